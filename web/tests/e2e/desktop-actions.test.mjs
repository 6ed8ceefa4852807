// What the desktop's menus, icons and page-wide listeners do, against the real local site.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { driveClient, pngBytes, sessionToken } from './drive-seed.mjs';
import { launchBrowser, signInWithPassword, signOutFromDesktop, signedInDesktop, startSite } from './support.mjs';

const users = Object.fromEntries(
  ['menus', 'upload', 'icons', 'taps', 'touch', 'failed', 'once', 'layers', 'empty'].map((name) => [
    name,
    { email: `${name}@desktop.test`, password: `desktop ${name} 1`, name: 'Desk Top' },
  ]),
);

let site;
let browser;

before(async () => {
  site = await startSite(Object.values(users));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

const withoutSwitcher = (page) => page.route('**/assets/kq-apps.js*', (route) => route.abort());
// The open menu's rows, separators as "-".
const menuRows = (page) =>
  page.$$eval('.ctx[data-level="0"] > button, .ctx[data-level="0"] > hr', (els) =>
    els.map((el) => (el.tagName === 'HR' ? '-' : el.textContent)),
  );
const choose = (page, label) => page.click(`.ctx[data-level="0"] button:text-is("${label}")`);
const toastShown = (page) =>
  page.$eval('#toast.show', (el) => ({ text: el.firstChild.textContent, bad: el.classList.contains('bad') }));
// The windows as [title element id, hidden, active], in opening order.
const windows = (page) =>
  page.$$eval('.win', (all) => all.map((w) => [w.querySelector('.win-title').id, w.hidden, w.classList.contains('active')]));
const finderHeading = (page, windowId = 'finder') =>
  page.waitForFunction((id) => {
    const view = document.querySelector(`.win:has(#wt-${id}) .f-items`);
    return view && !view.hasAttribute('aria-busy') && document.querySelector(`.win:has(#wt-${id}) .f-name`).textContent;
  }, windowId).then((handle) => handle.jsonValue());
const icon = (page, text) => page.locator('.icons .di').filter({ hasText: text });

describe('menu bar', () => {
  test('the logo menu: About, the dashboard and Sign out; the account menu opens its pages, an open one unreloaded', async () => {
    const page = await signedInDesktop(browser, users.menus, { beforeLoad: withoutSwitcher });
    await page.click('.mb-logo');
    assert.deepEqual(await menuRows(page), ['About Kestovar Desktop', 'Kestovar Dashboard', '-', 'Sign out']);
    await choose(page, 'About Kestovar Desktop');
    assert.deepEqual(await toastShown(page), {
      text: 'Kestovar Desktop: every Kestovar app and your Drive files on one desktop.',
      bad: false,
    });

    // Each site page opens in its own app window, on its own address.
    const sitePages = [
      ['.mb-logo', 'Kestovar Dashboard', 'home', 'Dashboard', '/app/#apps'],
      ['.mb-user', 'Account', 'account', 'Account', '/app/#account'],
      ['.mb-user', 'Plan & points', 'billing', 'Plan & points', '/app/#billing'],
    ];
    for (const [button, label, id, title, src] of sitePages) {
      await page.click(button);
      await choose(page, label);
      const frame = page.locator(`.win.active:has(#wt-app-${id}) .appwin iframe`);
      await frame.waitFor();
      assert.deepEqual([await frame.getAttribute('title'), await frame.getAttribute('src')], [title, src], label);
      await page.frameLocator(`.win:has(#wt-app-${id}) iframe`).locator('#title', { hasText: title }).waitFor();
      assert.equal(await page.textContent('.mb-app'), title);
    }
    // "Account" again while its window is open: brought forward, the same page, no second window.
    const account = page.frame({ url: /#account$/ });
    await account.evaluate(() => (window.loadedOnce = true));
    await page.click('.mb-user');
    await choose(page, 'Account');
    assert.deepEqual(await windows(page), [
      ['wt-app-home', false, false],
      ['wt-app-account', false, true],
      ['wt-app-billing', false, false],
    ]);
    assert.equal(await account.evaluate(() => window.loadedOnce), true);

    await page.click('.mb-logo');
    await choose(page, 'Sign out');
    await page.waitForSelector('main.login');
    assert.equal(await page.textContent('.lerr'), '');
    assert.equal(await page.$('.win'), null);
    await page.context().close();
  });

  test('"Upload files…" turns the window "finder" to My Drive and asks for the files that it uploads there', async () => {
    const page = await signedInDesktop(browser, users.upload, { beforeLoad: withoutSwitcher });
    await page.click('.mb-menus [data-m="go"]');
    await choose(page, 'Trash');
    assert.equal(await finderHeading(page), 'Trash');

    const chooser = page.waitForEvent('filechooser', { timeout: 5000 });
    await page.click('.mb-menus [data-m="file"]');
    await choose(page, 'Upload files…');
    const files = await chooser;
    assert.equal(await finderHeading(page), 'My Drive');
    assert.deepEqual(await windows(page), [['wt-finder', false, true]]);
    await files.setFiles({ name: 'chosen.txt', mimeType: 'text/plain', buffer: Buffer.from('chosen\n') });
    await page.locator('.win.active .f-it', { hasText: 'chosen.txt' }).waitFor();
    const drive = driveClient(await sessionToken(page));
    assert.deepEqual((await drive.list(null)).items.map((node) => node.name), ['chosen.txt']);
    await page.context().close();
  });
});

describe('desktop icons', () => {
  test("each icon's menu, and what its entries, a double click and Enter open", async () => {
    const page = await signedInDesktop(browser, users.icons, { beforeLoad: withoutSwitcher });
    const drive = driveClient(await sessionToken(page));
    await drive.mkdir('Plans');
    await drive.upload('beach.png', pngBytes());
    await page.reload();
    await icon(page, 'Plans').waitFor();
    const menuOf = async (text) => {
      await icon(page, text).click({ button: 'right' });
      return menuRows(page);
    };
    const opens = ['Open', 'Open in New Window'];
    assert.deepEqual(await menuOf('My Drive'), opens);
    await page.keyboard.press('Escape');
    assert.deepEqual(await menuOf('Pictures'), opens);
    await page.keyboard.press('Escape');
    assert.deepEqual(await menuOf('Plans'), [...opens, '-', 'Rename…', 'Add to Starred', '-', 'Move to Trash']);
    await page.keyboard.press('Escape');
    // A click only selects, on a wide screen with a mouse.
    await icon(page, 'Plans').click();
    await icon(page, 'My Drive').click();
    assert.deepEqual(await page.$$eval('.icons .di', (all) => all.map((b) => b.classList.contains('sel'))), [true, false, false]);
    assert.equal(await page.$('.win'), null);

    // Where each way of opening leads: [how, the window, its heading].
    const ways = [
      ['Open on the stack', () => menuOf('Pictures').then(() => choose(page, 'Open')), 'finder', 'Pictures'],
      ['a double click on the folder', () => icon(page, 'Plans').dblclick(), 'finder', 'Plans'],
      ['Enter on My Drive', () => icon(page, 'My Drive').press('Enter'), 'finder', 'My Drive'],
      ['Open in New Window on the folder', () => menuOf('Plans').then(() => choose(page, 'Open in New Window')), 'finder-1', 'Plans'],
    ];
    for (const [how, run, windowId, heading] of ways) {
      await run();
      assert.equal(await finderHeading(page, windowId), heading, how);
      assert.equal(await page.locator('.win.active .win-title').getAttribute('id'), `wt-${windowId}`);
    }
    for (const close of await page.$$('.win .wb-close')) await close.click();

    // The folder's own entries act on it and redraw the icons.
    await menuOf('Plans');
    await choose(page, 'Rename…');
    await page.waitForSelector('dialog.dlg[open]');
    assert.equal(await page.inputValue('#dlg-i'), 'Plans');
    await page.fill('#dlg-i', 'Plans 2027');
    await page.press('#dlg-i', 'Enter');
    await icon(page, 'Plans 2027').waitFor();
    await menuOf('Plans 2027');
    await choose(page, 'Add to Starred');
    await page.waitForSelector('#toast.show:text("Added to Starred")');
    assert.ok((await menuOf('Plans 2027')).includes('Remove from Starred'));
    await choose(page, 'Move to Trash');
    await page.waitForSelector('#toast.show:text("Moved “Plans 2027” to Trash")');
    await page.waitForFunction(() => !document.querySelector('.icons .di[data-folder]'));
    const listed = (await drive.list(null)).items.map((node) => node.name);
    assert.deepEqual(listed, ['beach.png']);
    await page.context().close();
  });

  test('a single tap opens an icon on a touch screen or at 640 px and below; elsewhere a click selects', async () => {
    const cases = [
      // [context, viewport width, opens]
      ['mouse', 1440, false],
      ['mouse', 641, false],
      ['mouse', 640, true],
      ['mouse', 390, true],
      ['touch', 1440, true],
    ];
    const pages = {
      mouse: await signedInDesktop(browser, users.taps, { beforeLoad: withoutSwitcher }),
      touch: await signedInDesktop(browser, users.touch, { beforeLoad: withoutSwitcher, hasTouch: true }),
    };
    for (const [kind, width, opens] of cases) {
      const page = pages[kind];
      await page.setViewportSize({ width, height: 800 });
      const myDrive = icon(page, 'My Drive');
      if (kind === 'touch') await myDrive.tap();
      else await myDrive.click();
      assert.equal(await myDrive.evaluate((b) => b.classList.contains('sel')), true);
      if (opens) {
        assert.equal(await finderHeading(page), 'My Drive', `${kind} at ${width} px`);
        await page.click('.win.active .wb-close');
      } else {
        // A click that opens makes the window in its own handler, before the click returns.
        assert.equal(await page.$('.win'), null, `${kind} at ${width} px`);
      }
    }
    for (const page of Object.values(pages)) await page.context().close();
  });

  test("a failed root listing shows its message in a bad toast and leaves only My Drive", async () => {
    const page = await signedInDesktop(browser, users.failed, { beforeLoad: withoutSwitcher });
    const drive = driveClient(await sessionToken(page));
    await drive.mkdir('Kept');
    await drive.upload('kept.png', pngBytes());
    await page.route('**/drive/v1/list', (route) =>
      route.fulfill({ status: 503, contentType: 'application/json', body: '{"message":"Drive is resting"}' }),
    );
    await page.reload();
    await page.waitForSelector('#toast.show');
    assert.deepEqual(await toastShown(page), { text: 'Drive is resting', bad: true });
    assert.equal(await page.getAttribute('#toast', 'role'), 'alert');
    assert.deepEqual(await page.$$eval('.icons .di', (all) => all.map((b) => b.textContent)), ['My Drive']);
    await page.context().close();
  });
});

describe('page-wide listeners', () => {
  test('come with the first desktop only, and act on the desktop drawn after a sign-out and a new sign-in', async () => {
    const who = users.once;
    const page = await signedInDesktop(browser, who, {
      beforeLoad: async (p) => {
        await withoutSwitcher(p);
        await p.clock.install();
      },
      beforeSignIn: (p) => p.clock.pauseAt(Date.now() + 1000),
    });
    // What the listeners do to the desktop now drawn: the clock's writes in one 15,000 ms tick, the
    // dock's redraws when a window opens and when it is minimised, and the title they leave.
    const effects = async () => {
      await page.waitForSelector('.dock-ul .dk[data-app]');
      await page.evaluate(() => {
        const seen = { clock: 0, dock: 0 };
        window.effects = seen;
        new MutationObserver((records) => (seen.clock += records.length)).observe(document.querySelector('.mb-clock'), {
          attributeFilter: ['datetime'],
        });
        new MutationObserver((records) => (seen.dock += records.length)).observe(document.querySelector('.dock-ul'), {
          childList: true,
        });
      });
      const take = () => page.evaluate(() => ({ ...window.effects, title: document.querySelector('.mb-app').textContent }));
      await page.clock.runFor(15000);
      const tick = await take();
      await page.click('.dock [data-id="finder"]');
      await finderHeading(page);
      const opened = await take();
      await page.click('.win.active .wb-min');
      await page.waitForSelector('.win[hidden]', { state: 'attached' });
      const minimised = await take();
      await page.click('.dock [data-id="finder"]');
      await page.waitForSelector('.win.active');
      return { tick, opened, minimised };
    };
    const first = await effects();
    assert.equal(first.tick.clock, 1, 'one write of the clock per tick');
    assert.ok(first.opened.dock > 0, 'the dock is redrawn');
    assert.equal(first.opened.title, 'My Drive');
    assert.equal(first.minimised.title, 'Finder');

    await signOutFromDesktop(page);
    await page.waitForSelector('main.login');
    await signInWithPassword(page, who);
    await page.waitForSelector('.menubar .mb-user');
    assert.deepEqual(await effects(), first);
    await page.context().close();
  });
});

describe('layering', () => {
  test('a window brought forward thousands of times stays under the menu bar and the dock, context menus over it', async () => {
    const page = await signedInDesktop(browser, users.layers, { beforeLoad: withoutSwitcher });
    await page.click('.dock [data-id="finder"]');
    await finderHeading(page);
    const win = page.locator('.win.active');
    // Every pointerdown in a window brings it forward: its z-index climbs past every fixed layer's.
    const z = await win.evaluate((el) => {
      const layers = ['.menubar', '.dock'].map((s) => Number(getComputedStyle(document.querySelector(s)).zIndex) || 0);
      const highest = Math.max(...layers);
      for (let i = 0; i < 20000 && Number(el.style.zIndex) <= highest; i++) {
        el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      }
      return { window: Number(el.style.zIndex), highest };
    });
    assert.ok(z.window > z.highest, `z-index ${z.window}`);
    await win.focus();

    // Up against the menu bar (the keyboard stops at 28 px, under the bar's lower edge).
    for (let i = 0; i < 3; i++) await page.keyboard.press('Alt+ArrowUp');
    const top = await win.evaluate((el) => el.getBoundingClientRect().top);
    assert.equal(top, 28);
    const onBar = await page.evaluate((y) => {
      const w = document.querySelector('.win.active').getBoundingClientRect();
      return document.elementFromPoint(w.left + w.width / 2, y).closest('.menubar, .win')?.className;
    }, 29);
    assert.equal(onBar, 'menubar');

    // Down over the dock: its tiles show and take the click.
    for (let i = 0; i < 14; i++) await page.keyboard.press('Alt+ArrowDown');
    const hit = await page.evaluate(() => {
      const tile = document.querySelector('.dk[data-id="trash"]').getBoundingClientRect();
      const w = document.querySelector('.win.active').getBoundingClientRect();
      const x = tile.left + tile.width / 2;
      const y = tile.top + tile.height / 2;
      return { under: w.top < y && w.bottom > y && w.left < x && w.right > x, at: document.elementFromPoint(x, y).closest('.dk, .win')?.dataset.id };
    });
    assert.deepEqual(hit, { under: true, at: 'trash' });
    await page.click('.dk[data-id="trash"]');
    assert.equal(await finderHeading(page), 'Trash');

    // A context menu opened in the window lies over it.
    await page.click('.win.active .f-items', { button: 'right', position: { x: 200, y: 100 } });
    const menuOnTop = await page.$eval('.ctx', (menu) => {
      const r = menu.getBoundingClientRect();
      return menu.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    });
    assert.equal(menuOnTop, true);
    await page.context().close();
  });
});

describe('app catalogue', () => {
  // Switchers that load but list no app: without a panel, and with only links that are not apps.
  const switchers = {
    'no panel': 'customElements.define("kq-apps", class extends HTMLElement {});',
    'no app in the panel':
      'customElements.define("kq-apps", class extends HTMLElement { connectedCallback() {' +
      ' if (this.classList.contains("kqa-portal") || this.done) return; this.done = true;' +
      ' const panel = document.createElement("kq-apps"); panel.className = "kqa-portal";' +
      ' panel.innerHTML = \'<input class="kqa-q"><a data-app="extra" href="/x"><strong>More</strong></a><a data-app="" href="/y">?</a>\';' +
      ' document.body.append(panel); } });',
  };
  test('a switcher that lists nothing gives the built-in apps at once, not after 4,000 ms', async () => {
    for (const [what, script] of Object.entries(switchers)) {
      const page = await signedInDesktop(browser, users.empty, {
        beforeLoad: async (p) => {
          await p.route('**/assets/kq-apps.js*', (route) => route.fulfill({ contentType: 'text/javascript', body: script }));
          await p.clock.install();
        },
        beforeSignIn: (p) => p.clock.pauseAt(Date.now() + 1000),
      });
      // Once the switcher has loaded, an animation frame, far short of the 4,000 ms wait.
      await page.waitForSelector('#kq-apps-host kq-apps', { state: 'attached' });
      await page.clock.runFor(100);
      await page.waitForSelector('.dock-ul .dk[data-app]', { timeout: 5000 });
      assert.deepEqual(
        await page.$$eval('.dock-ul .dk[data-app]', (all) => all.map((b) => b.dataset.app)),
        ['drive', 'docs', 'sheets', 'slides', 'pdf', 'sign', 'photos', 'video', 'mortgage'],
        what,
      );
      await page.context().close();
    }
  });
});
