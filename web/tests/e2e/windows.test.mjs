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

async function kitPage(viewport = { width: 1440, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(`${server.url}/tests/harness/kit.html`);
  await page.waitForFunction(() => window.kitReady);
  return page;
}

// Opens a window whose body is a text field and a button; returns nothing (handles stay in the page).
const open = (page, id, extra = {}) =>
  page.evaluate(
    ({ id, extra }) => {
      const body = document.createElement('div');
      body.innerHTML = '<input class="field"><button type="button" class="inner">inner</button>';
      const h = kit.openWindow({ id, title: extra.title ?? id, body, ...extra });
      return h.id;
    },
    { id, extra },
  );

const geometry = (page, id) =>
  page.evaluate((id) => {
    const h = kit.listWindows().find((w) => w.id === id);
    const r = h.el.getBoundingClientRect();
    return {
      left: r.left, top: r.top, width: r.width, height: r.height,
      z: Number(h.el.style.zIndex), active: h.el.classList.contains('active'),
      hidden: h.el.hidden, minimized: h.minimized,
      style: { left: h.el.style.left, top: h.el.style.top, width: h.el.style.width },
    };
  }, id);

const state = (page) =>
  page.evaluate(() => ({
    ids: kit.listWindows().map((w) => w.id),
    active: kit.activeWindowTitle(),
    top: kit.topWindow()?.id ?? null,
    notified: kit.notified,
    elements: document.querySelectorAll('#wins .win').length,
  }));

describe('window manager', () => {
  test('cascade, z-order from 11 and one window per id', async () => {
    const page = await kitPage();
    const expected = [[200, 70], [228, 98], [256, 126], [284, 154], [312, 182], [340, 210], [200, 70]];
    for (let i = 0; i < 7; i++) await open(page, `w${i}`);
    for (let i = 0; i < 7; i++) {
      const g = await geometry(page, `w${i}`);
      assert.deepEqual([g.left, g.top, g.width, g.height], [...expected[i], 900, 580], `window ${i}`);
      assert.equal(g.z, 11 + i);
    }
    // Opening an open id brings it forward, keeps its body, and makes no second element.
    const reused = await page.evaluate(() => {
      const before = kit.listWindows().find((w) => w.id === 'w2');
      const body = document.createElement('p');
      body.className = 'new-body';
      const again = kit.openWindow({ id: 'w2', title: 'other', body });
      return { same: before === again, newBody: !!document.querySelector('.new-body') };
    });
    assert.deepEqual(reused, { same: true, newBody: false });
    const g2 = await geometry(page, 'w2');
    assert.equal(g2.z, 18);
    assert.equal(g2.active, true);
    const s = await state(page);
    assert.equal(s.elements, 7);
    assert.equal(s.active, 'w2');
    await page.context().close();
  });

  test('narrow viewport: width capped and left clamped to 12', async () => {
    const page = await kitPage({ width: 800, height: 900 });
    const lefts = [];
    for (let i = 0; i < 6; i++) {
      await open(page, `n${i}`, { w: 980 });
      lefts.push((await geometry(page, `n${i}`)).style.left);
    }
    assert.deepEqual(lefts, ['12px', '12px', '12px', '34px', '62px', '90px']);
    assert.equal((await geometry(page, 'n0')).style.width, '760px');
    await page.context().close();
  });

  test('minimise, restore, toggle and close pass the focus on', async () => {
    const page = await kitPage();
    await open(page, 'a');
    await open(page, 'b');
    await open(page, 'c');
    await page.click('.win.active .wb-min'); // minimises c
    let s = await state(page);
    assert.equal(s.active, 'b');
    assert.deepEqual((await geometry(page, 'c')).hidden, true);
    assert.deepEqual(s.ids, ['a', 'b', 'c'], 'minimised windows stay listed');

    assert.equal(await page.evaluate(() => kit.toggleWindow('b')), true); // active -> minimised
    s = await state(page);
    assert.equal(s.active, 'a');
    assert.equal(s.top, 'a');
    assert.equal(await page.evaluate(() => kit.toggleWindow('nope')), false);

    // Opening the id of a minimised window restores it.
    await open(page, 'c');
    const c = await geometry(page, 'c');
    assert.equal(c.hidden, false);
    assert.equal(c.minimized, false);
    assert.equal(c.active, true);

    await page.evaluate(() => kit.toggleWindow('a')); // visible, inactive -> focus only
    assert.equal((await state(page)).active, 'a');
    assert.equal((await geometry(page, 'c')).hidden, false);

    const closed = await page.evaluate(() => {
      const log = [];
      const body = document.createElement('div');
      const h = kit.openWindow({ id: 'd', title: 'd', body, onClose: () => log.push('d closed') });
      h.close();
      h.close();
      return log;
    });
    assert.deepEqual(closed, ['d closed']);
    assert.equal((await state(page)).active, 'a', 'the highest visible window becomes active');

    await page.click('.win.active .wb-close'); // a
    await page.click('.win.active .wb-close'); // c
    s = await state(page);
    assert.deepEqual(s.ids, ['b']);
    assert.equal(s.active, '', 'only a minimised window is left: nothing is active');
    assert.equal(s.top, null);

    const beforeAll = s.notified;
    const onCloseRan = await page.evaluate(() => {
      let ran = false;
      kit.openWindow({ id: 'e', title: 'e', body: document.createElement('div'), onClose: () => (ran = true) });
      const n = kit.notified;
      kit.closeAllWindows();
      return { ran, once: kit.notified - n };
    });
    assert.deepEqual(onCloseRan, { ran: false, once: 1 });
    assert.equal((await state(page)).elements, 0);
    assert.ok((await state(page)).notified > beforeAll);
    // Counters are not reset: the next window continues the z-order.
    await open(page, 'f');
    assert.ok((await geometry(page, 'f')).z > 11);
    await page.context().close();
  });

  test('maximise by button and double click, pinned by the style sheet', async () => {
    const page = await kitPage();
    await open(page, 'm');
    const before = await geometry(page, 'm');
    await page.dblclick('.win .wb-min'); // a double click on a button does not maximise
    await page.evaluate(() => kit.restoreWindow(kit.listWindows()[0]));
    assert.equal(await page.getAttribute('.win .wb-max', 'aria-pressed'), 'false');

    await page.click('.win .wb-max');
    assert.equal(await page.getAttribute('.win .wb-max', 'aria-pressed'), 'true');
    let g = await geometry(page, 'm');
    assert.deepEqual([g.left, g.top, g.width, g.height], [0, 30, 1440, 900 - 114]);
    assert.equal(g.style.left, before.style.left, 'inline geometry is untouched');

    // Dragging a maximised window moves nothing.
    await page.mouse.move(700, 45);
    await page.mouse.down();
    await page.mouse.move(800, 200, { steps: 4 });
    await page.mouse.up();
    g = await geometry(page, 'm');
    assert.equal(g.style.left, before.style.left);

    // It stays maximised through minimise and restore.
    await page.click('.win .wb-min');
    await page.evaluate(() => kit.toggleWindow('m'));
    assert.equal((await geometry(page, 'm')).left, 0);

    await page.dblclick('.win .win-title');
    assert.equal(await page.getAttribute('.win .wb-max', 'aria-pressed'), 'false');
    g = await geometry(page, 'm');
    assert.deepEqual([g.left, g.top], [before.left, before.top]);
    await page.context().close();
  });

  test('drag and resize by pointer, with their bounds', async () => {
    const page = await kitPage();
    await open(page, 'p');
    await open(page, 'q');
    // Pressing in the lower window brings it forward (capture phase).
    await page.mouse.click(210, 400);
    assert.equal((await state(page)).active, 'p');

    const drag = async (from, to) => {
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(...to, { steps: 5 });
      await page.mouse.up();
    };
    await drag([600, 85], [700, 135]);
    let g = await geometry(page, 'p');
    assert.deepEqual([g.left, g.top], [300, 120]);
    assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);

    await drag([400, 135], [-2000, -500]); // far left and up
    g = await geometry(page, 'p');
    assert.deepEqual([g.left, g.top], [80 - 900, 28]);
    await drag([40, 45], [4000, 2000]); // by the part still on screen, far right and down
    g = await geometry(page, 'p');
    assert.deepEqual([g.left, g.top], [1440 - 80, 900 - 60]);

    await page.evaluate(() => Object.assign(kit.listWindows()[0].el.style, { left: '100px', top: '100px' }));
    await drag([100 + 900 - 5, 100 + 580 - 5], [100 + 900 + 45, 100 + 580 + 35]);
    g = await geometry(page, 'p');
    assert.deepEqual([g.width, g.height], [950, 620]);
    await drag([100 + 950 - 5, 100 + 620 - 5], [0, 0]);
    g = await geometry(page, 'p');
    assert.deepEqual([g.width, g.height], [320, 220]);
    await page.context().close();
  });

  test('a drag ends when its window goes away: Escape, closeAllWindows', async () => {
    const dragging = (page) => page.evaluate(() => document.body.classList.contains('dragging'));
    for (const closeWindow of [
      (page) => page.keyboard.press('Escape'),
      (page) => page.evaluate(() => kit.closeAllWindows()),
    ]) {
      const page = await kitPage();
      // A frame beside the window, which must take clicks again afterwards.
      await page.evaluate(() => {
        const frame = document.createElement('iframe');
        frame.srcdoc = '<button onclick="parent.kit.log.push(\'frame click\')">in frame</button>';
        Object.assign(frame.style, { position: 'fixed', left: '20px', top: '760px', width: '200px', height: '80px' });
        document.body.append(frame);
        return new Promise((resolve) => frame.addEventListener('load', resolve));
      });
      await open(page, 'd');
      await page.mouse.move(600, 85);
      await page.mouse.down();
      await page.mouse.move(650, 120, { steps: 3 });
      assert.equal(await dragging(page), true);
      await closeWindow(page);
      assert.equal((await state(page)).elements, 0);
      assert.equal(await dragging(page), false, 'the drag ends with its window');
      await page.mouse.up();
      assert.equal(await dragging(page), false);
      await page.frameLocator('iframe').locator('button').click();
      assert.deepEqual(await page.evaluate(() => kit.log), ['frame click']);
      // The next window (second in the cascade: 228, 98) drags as usual.
      await open(page, 'e');
      await page.mouse.move(600, 112);
      await page.mouse.down();
      await page.mouse.move(620, 122, { steps: 2 });
      await page.mouse.up();
      assert.equal((await geometry(page, 'e')).style.left, `${228 + 20}px`);
      assert.equal(await dragging(page), false);
      await page.context().close();
    }
  });

  test('during a drag other pointers are ignored', async () => {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, hasTouch: true });
    const page = await context.newPage();
    await page.goto(`${server.url}/tests/harness/kit.html`);
    await page.waitForFunction(() => window.kitReady);
    await open(page, 'a');
    await open(page, 'b', { w: 400, h: 300 }); // left 228 + 250, top 98: its title bar is at y 113
    const cdp = await context.newCDPSession(page);
    const touch = (type, x, y) =>
      cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y, id: 7 }] });

    await page.mouse.move(300, 85); // the title bar of a
    await page.mouse.down();
    await page.mouse.move(310, 95, { steps: 2 });
    const bBefore = await geometry(page, 'b');
    // A finger on b's title bar, and one on a's own, neither start a drag nor end the mouse's.
    for (const [x, y] of [[600, 113], [700, 85]]) {
      await touch('touchStart', x, y);
      await touch('touchMove', x + 60, y + 60);
      await touch('touchEnd');
    }
    const bAfter = await geometry(page, 'b');
    assert.deepEqual([bAfter.style.left, bAfter.style.top], [bBefore.style.left, bBefore.style.top]);
    assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), true);
    await page.mouse.move(340, 125, { steps: 2 });
    await page.mouse.up();
    const a = await geometry(page, 'a');
    assert.deepEqual([a.style.left, a.style.top], [`${200 + 40}px`, `${70 + 40}px`]);
    assert.equal(await page.evaluate(() => document.body.classList.contains('dragging')), false);
    await context.close();
  });

  test("a closed window's handle: focus() changes nothing", async () => {
    const page = await kitPage();
    await open(page, 'old');
    await open(page, 'kept');
    const result = await page.evaluate(() => {
      const old = kit.listWindows().find((w) => w.id === 'old');
      old.close();
      const kept = kit.listWindows()[0];
      const before = { z: kept.el.style.zIndex, notified: kit.notified };
      old.focus();
      return {
        zKept: kept.el.style.zIndex === before.z,
        notified: kit.notified - before.notified,
        active: kit.activeWindowTitle(),
        oldActive: old.el.classList.contains('active'),
        next: (kit.openWindow({ id: 'new', title: 'new', body: document.createElement('div') }), kit.listWindows()[1].el.style.zIndex),
        keptZ: before.z,
      };
    });
    assert.equal(result.zKept, true);
    assert.equal(result.notified, 0);
    assert.equal(result.active, 'kept');
    assert.equal(result.oldActive, false);
    assert.equal(Number(result.next), Number(result.keptZ) + 1, 'the z-order counter did not move');
    await page.context().close();
  });

  test('keyboard: Alt+arrows move and resize, Escape closes except in fields', async () => {
    const page = await kitPage();
    await open(page, 'k');
    await page.evaluate(() =>
      Object.assign(kit.listWindows()[0].el.style, { left: '300px', top: '40px', width: '330px', height: '300px' }),
    );
    await page.focus('.win .inner');
    await page.keyboard.press('Alt+ArrowUp');
    await page.keyboard.press('Alt+ArrowRight');
    let g = await geometry(page, 'k');
    assert.deepEqual([g.left, g.top], [320, 28]);
    await page.keyboard.press('Alt+Shift+ArrowLeft');
    await page.keyboard.press('Alt+Shift+ArrowDown');
    g = await geometry(page, 'k');
    assert.deepEqual([g.width, g.height], [320, 320]);

    await page.focus('.win .field');
    await page.keyboard.press('Escape');
    assert.equal((await state(page)).elements, 1, 'Escape in a text field keeps the window');
    await page.focus('.win .wb-max');
    await page.keyboard.press('Escape');
    assert.equal((await state(page)).elements, 0, 'Escape on a title-bar button closes it');
    await page.context().close();
  });

  test('narrow screen pins every window and stops title-bar moves', async () => {
    const page = await kitPage({ width: 640, height: 800 });
    await open(page, 's', { w: 400, h: 300 });
    let g = await geometry(page, 's');
    assert.deepEqual([g.left, g.top, g.width], [0, 30, 640]);
    assert.equal(await page.isVisible('.win .win-rs'), false);
    assert.equal(await page.evaluate(() => kit.isNarrowScreen()), true);
    const inline = g.style.left;
    await page.mouse.move(320, 45);
    await page.mouse.down();
    await page.mouse.move(400, 200, { steps: 3 });
    await page.mouse.up();
    assert.equal((await geometry(page, 's')).style.left, inline);

    await page.setViewportSize({ width: 641, height: 800 });
    assert.equal(await page.evaluate(() => kit.isNarrowScreen()), false);
    g = await geometry(page, 's');
    assert.equal(g.width, 400);
    await page.context().close();
  });

  test('titles with markup appear as text; title() notifies nobody', async () => {
    const page = await kitPage();
    const title = '<img src=x onerror="window.pwned=1">"quoted" & \'apos\'';
    await open(page, 'x/../<b>', { title });
    const seen = await page.evaluate(() => {
      const h = kit.listWindows()[0];
      const n = kit.notified;
      const result = {
        span: h.el.querySelector('.win-title span').textContent,
        label: h.el.querySelector('.wb-close').getAttribute('aria-label'),
        labelledby: h.el.getAttribute('aria-labelledby'),
        imgs: h.el.querySelectorAll('img, b').length,
        active: kit.activeWindowTitle(),
      };
      h.title('Renamed <i>x</i>');
      result.renamed = kit.activeWindowTitle();
      result.notifiedByTitle = kit.notified - n;
      result.pwned = window.pwned ?? null;
      return result;
    });
    assert.equal(seen.span, title);
    assert.equal(seen.label, `Close ${title}`);
    assert.equal(seen.labelledby, 'wt-xb');
    assert.equal(seen.imgs, 0);
    assert.equal(seen.active, title);
    assert.equal(seen.renamed, 'Renamed <i>x</i>');
    assert.equal(seen.notifiedByTitle, 0);
    assert.equal(seen.pwned, null);
    await page.context().close();
  });

  test('opening without a windows layer fails before registering', async () => {
    const page = await kitPage();
    const result = await page.evaluate(() => {
      document.getElementById('wins').remove();
      try {
        kit.openWindow({ id: 'z', title: 'z', body: document.createElement('div') });
        return 'opened';
      } catch {
        return kit.listWindows().length;
      }
    });
    assert.equal(result, 0);
    await page.context().close();
  });
});
