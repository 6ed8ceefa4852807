import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, startStaticServer } from './support.mjs';

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function kitPage({ clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  if (clock) {
    // Installed clocks keep running with real time until paused.
    await page.clock.install({ time: new Date('2026-12-15T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-15T10:00:01Z'));
  }
  await page.goto(`${server.url}/tests/harness/kit.html`);
  await page.waitForFunction(() => window.kitReady);
  return page;
}

// A menu with a separator, a disabled entry and a submenu; chosen entries are logged.
const openMenu = (page, x = 100, y = 100, header) =>
  page.evaluate(
    ({ x, y, header }) => {
      const opener = document.getElementById('opener');
      opener.focus();
      const log = (name) => () => kit.log.push(name);
      kit.showContextMenu(
        x,
        y,
        [
          { label: 'Open <b>now</b>', run: log('open') },
          { sep: true },
          { label: 'Locked', disabled: true, run: log('locked') },
          { label: 'More', sub: [{ label: 'Deep one', run: log('deep1') }, { label: 'Deep two', run: log('deep2') }] },
          { label: 'Fails', run: () => Promise.reject(new Error('swallowed')) },
        ],
        { anchor: opener, header },
      );
    },
    { x, y, header },
  );

const focused = (page) => page.evaluate(() => document.activeElement?.textContent ?? null);
const menus = (page) => page.locator('.ctx').count();
const logged = (page) => page.evaluate(() => kit.log);

describe('context menu', () => {
  test('full keyboard use: arrows wrap, submenus open and close, Enter chooses', async () => {
    const page = await kitPage();
    await openMenu(page);
    assert.equal(await page.getAttribute('#opener', 'aria-expanded'), 'true');
    assert.equal(await focused(page), 'Open <b>now</b>');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(page), 'Fails', 'ArrowUp on the first entry wraps to the last');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'Open <b>now</b>', 'ArrowDown on the last wraps to the first');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'Locked', 'disabled entries take the focus, separators do not');
    await page.keyboard.press('Enter');
    assert.equal(await menus(page), 1, 'a disabled entry leaves the menu open');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    assert.equal(await menus(page), 2);
    assert.equal(await focused(page), 'Deep one');
    assert.equal(await page.getAttribute('.ctx[data-level="0"] [aria-haspopup]', 'aria-expanded'), 'true');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'Deep two');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await menus(page), 1);
    assert.equal(await focused(page), 'More›');
    assert.equal(await page.getAttribute('.ctx [aria-haspopup]', 'aria-expanded'), 'false');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await menus(page), 1, 'ArrowLeft on the first level does nothing');
    await page.keyboard.press('Enter'); // opens the submenu like a click
    assert.equal(await focused(page), 'Deep one');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.ctx-layer').count(), 0);
    assert.deepEqual(await logged(page), ['deep2']);
    assert.equal(await page.getAttribute('#opener', 'aria-expanded'), 'false');
    assert.notEqual(await focused(page), 'opener', 'choosing an entry does not return the focus');
    await page.context().close();
  });

  test('Escape and Tab close and return the focus; a rejected run is swallowed', async () => {
    const page = await kitPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    for (const key of ['Escape', 'Tab']) {
      await openMenu(page);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press(key);
      assert.equal(await page.locator('.ctx-layer').count(), 0, key);
      assert.equal(await focused(page), 'opener', key);
    }
    await openMenu(page);
    await page.click('.ctx button:has-text("Fails")');
    await page.waitForTimeout(50);
    assert.deepEqual(errors, []);
    assert.equal(await menus(page), 0);
    await page.context().close();
  });

  test('pointer: hover opens and collapses submenus, outside press closes, anchor press does not', async () => {
    const page = await kitPage();
    await openMenu(page);
    await page.hover('.ctx button:has-text("More")');
    assert.equal(await menus(page), 2);
    assert.equal(await focused(page), 'Open <b>now</b>', 'hover does not move the focus');
    await page.hover('.ctx[data-level="0"] button:has-text("Locked")');
    assert.equal(await menus(page), 1);
    assert.equal(await page.getAttribute('.ctx [aria-haspopup]', 'aria-expanded'), 'false');

    await page.waitForTimeout(10); // the outside listener is armed after a 0 ms timer
    await page.dispatchEvent('#opener', 'pointerdown');
    assert.equal(await menus(page), 1, 'a press on the anchor is not outside');
    await page.mouse.click(1000, 700);
    assert.equal(await menus(page), 0);
    assert.notEqual(await focused(page), 'opener');
    await page.context().close();
  });

  test('placement keeps 4 px from the edges; labels and a second menu', async () => {
    const page = await kitPage();
    await openMenu(page, 1200 - 10, 800 - 10, '<div class="menu-h"><b>Name</b><span>mail</span></div>');
    const box = await page.locator('.ctx').boundingBox();
    assert.equal(box.x, 1200 - box.width - 4);
    assert.equal(box.y, 800 - box.height - 4);
    assert.equal(await page.locator('.ctx .menu-h b').count(), 1, 'the header is markup');
    assert.equal(await page.locator('.ctx button b').count(), 0, 'labels are text');
    assert.equal(await page.locator('.ctx button').first().textContent(), 'Open <b>now</b>');

    const sub = await page.evaluate(() => {
      const entry = document.querySelector('.ctx [aria-haspopup]');
      entry.click();
      const r = entry.getBoundingClientRect();
      const s = document.querySelector('.ctx[data-level="1"]').getBoundingClientRect();
      return { entryRight: r.right, entryTop: r.top, subLeft: s.left, subTop: s.top, subW: s.width };
    });
    // Not enough room on the right: the submenu moves left to stay 4 px inside.
    assert.equal(sub.subLeft, Math.min(sub.entryRight - 2, 1200 - sub.subW - 4));

    // A second menu closes the first without moving the focus back.
    await page.evaluate(() => kit.showContextMenu(5, 5, [{ label: 'Only' }]));
    assert.equal(await menus(page), 1);
    assert.equal(await focused(page), 'Only');
    assert.equal(await page.getAttribute('#opener', 'aria-expanded'), 'false');
    await page.context().close();
  });
});

describe('prompt', () => {
  test('selects the name before the extension, traps Tab and returns the focus', async () => {
    const page = await kitPage();
    await page.focus('#opener');
    await page.evaluate(() => {
      window.answer = kit.promptDialog('Rename <i>it</i>', 'report.final.pdf', 'Rename');
    });
    assert.equal(await page.locator('dialog.dlg h2 i').count(), 0);
    assert.equal(await page.textContent('#dlg-t'), 'Rename <i>it</i>');
    assert.equal(await focused(page), '');
    const selection = await page.evaluate(() => {
      const i = document.getElementById('dlg-i');
      return i.value.slice(i.selectionStart, i.selectionEnd);
    });
    assert.equal(selection, 'report.final');
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('dialog.dlg')), true, `tab ${i}`);
    }
    await page.focus('#dlg-i');
    await page.fill('#dlg-i', '  new name.pdf  ');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => window.answer), 'new name.pdf');
    assert.equal(await page.locator('dialog').count(), 0);
    assert.equal(await focused(page), 'opener');
    await page.context().close();
  });

  test('Cancel, Escape and blank answers give null; whole value selected without an inner dot', async () => {
    const page = await kitPage();
    const cases = [
      ['.profile', '.profile', (p) => p.click('.dlg-c')],
      ['untitled folder', 'untitled folder', (p) => p.keyboard.press('Escape')],
      ['x', 'x', async (p) => { await p.fill('#dlg-i', '   '); await p.click('.dlg .pri'); }],
    ];
    for (const [value, selected, act] of cases) {
      await page.focus('#opener');
      await page.evaluate((v) => { window.answer = kit.promptDialog('Name', v); }, value);
      const sel = await page.evaluate(() => {
        const i = document.getElementById('dlg-i');
        return i.value.slice(i.selectionStart, i.selectionEnd);
      });
      assert.equal(sel, selected, value);
      await act(page);
      assert.equal(await page.evaluate(() => window.answer), null, value);
      assert.equal(await focused(page), 'opener', value);
    }
    await page.context().close();
  });
});

describe('toast and live region', () => {
  test('markup as text, action button, timers restart', async () => {
    const page = await kitPage({ clock: true });
    await page.evaluate(() => kit.toast('Saved <b>x</b>'));
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast show');
    assert.equal(await page.getAttribute('#toast', 'role'), 'status');
    assert.equal(await page.textContent('#toast'), 'Saved <b>x</b>');
    await page.clock.runFor(3000);
    await page.evaluate(() => kit.toast('Moved to Trash', true, { label: 'Undo <u>', run: () => kit.log.push('undo') }));
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast show bad act');
    assert.equal(await page.getAttribute('#toast', 'role'), 'alert');
    await page.clock.runFor(6900);
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast show bad act', 'the action keeps it 7 s');
    // The fake clock also holds animation frames, so click without the pointer's stability wait.
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('toast')).pointerEvents), 'auto');
    await page.evaluate(() => document.querySelector('#toast button').click());
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast bad act');
    assert.deepEqual(await logged(page), ['undo']);
    assert.equal(await page.textContent('#toast button'), 'Undo <u>');

    await page.evaluate(() => kit.toast('One'));
    await page.clock.runFor(3799);
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast show');
    assert.equal(await page.locator('#toast button').count(), 0);
    await page.clock.runFor(2);
    assert.equal(await page.getAttribute('#toast', 'class'), 'toast');

    await page.evaluate(() => { kit.announce('first'); kit.announce('<b>second</b>'); });
    assert.equal(await page.textContent('#live'), '');
    await page.clock.runFor(31);
    assert.equal(await page.textContent('#live'), '<b>second</b>');
    await page.context().close();
  });
});
