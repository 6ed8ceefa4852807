// The signed-in desktop against the real local site: menu bar, icons, dock, app catalogue and app windows.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { driveClient, pngBytes, sessionToken } from './drive-seed.mjs';
import { PAGE_URL, launchBrowser, settings, signInWithPassword, startSite, testUsers } from './support.mjs';

const { ada } = testUsers;
// Every test signs in with its own account, so Drive contents never leak from one test to another.
const users = ['icons', 'catalogue', 'fallback', 'apps', 'handoff', 'openwith', 'drops', 'keys', 'clock', 'narrow', 'labels', 'glass', 'dock', 'finderdock', 'noname'].map((name) => ({
  email: `${name}@example.test`,
  password: 'desktop pass 1',
  name: name === 'icons' ? ada.name : 'Desk Top',
}));
const user = (name) => users.find((u) => u.email.startsWith(name + '@'));

const fallbackNames = ['Drive', 'Docs', 'Sheets', 'Slides', 'PDF', 'Sign', 'Photos', 'Video', 'Mortgage'];
const switcherIds = ['drive', 'docs', 'sheets', 'slides', 'pdf', 'sign', 'photos', 'design', 'video', 'audio', 'mortgage'];

let site;
let browser;

before(async () => {
  site = await startSite([ada, ...users]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

async function newPage({ width = 1440, height = 900, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US', timezoneId: 'UTC' });
  const page = await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  await page.goto(PAGE_URL);
  return page;
}

async function signIn(page, who) {
  await signInWithPassword(page, who);
  await page.waitForSelector('.menubar .mb-user');
}

const dockLabels = (page) => page.$$eval('.dock-ul .dk', (buttons) => buttons.map((b) => b.getAttribute('aria-label')));
const iconLabels = (page) =>
  page.$$eval('.icons .di', (buttons) => buttons.map((b) => b.getAttribute('aria-label') || b.textContent));

// Waits until the switcher's list (or the built-in one) has reached the dock.
const dockHasApps = (page) => page.waitForSelector('.dock-ul .dk[data-app]');

describe('desktop', () => {
  test('after sign-in: the menu bar, the icons (My Drive, the non-empty stacks, the top folders) and the dock', async () => {
    const who = user('icons');
    const page = await newPage();
    await signIn(page, who);
    const drive = driveClient(await sessionToken(page));
    await drive.upload('report.pdf', '%PDF-1.4\n%%EOF\n', { mime: 'application/pdf' });
    await drive.upload('one.png', pngBytes());
    await drive.upload('two.png', pngBytes('4x4', 'blue'));
    for (const name of ['Zeta', 'file 2', 'alpha', 'file 10']) await drive.mkdir(name);
    await drive.upload('inside.png', pngBytes(), { parentId: (await drive.mkdir('Holder')).id });
    await page.reload();
    await page.waitForSelector('.icons .di[data-folder]');

    assert.equal(await page.title(), 'Kestovar Desktop');
    assert.equal(await page.getAttribute('.mb-user', 'aria-label'), `Account: ${who.name}`);
    assert.equal(await page.textContent('.mb-user'), 'A');
    assert.equal(await page.textContent('.mb-app'), 'Finder');
    assert.deepEqual(await page.$$eval('.mb-menus button', (b) => b.map((x) => x.textContent)), ['File', 'Go', 'Window']);
    assert.match(await page.textContent('.mb-clock'), /^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \d{1,2}:\d\d (AM|PM)$/);
    assert.deepEqual(await iconLabels(page), [
      'My Drive',
      'Documents, 1 files',
      'Pictures, 2 files',
      'alpha',
      'file 10',
      'file 2',
      'Holder',
      'Zeta',
    ]);
    await dockHasApps(page);
    const labels = await dockLabels(page);
    assert.equal(labels[0], 'Finder');
    assert.equal(labels.at(-1), 'Trash');
    assert.equal(await page.$$eval('.dock-ul .dk-sep', (s) => s.length), 1);
    await page.context().close();
  });

  test('the switcher answering: its list without the dashboard is the dock; its links open apps', async () => {
    const page = await newPage();
    await signIn(page, user('catalogue'));
    await dockHasApps(page);
    assert.deepEqual(await page.$$eval('.dock-ul .dk[data-app]', (b) => b.map((x) => x.dataset.app)), switcherIds);
    assert.ok(await page.$('#kq-apps-host kq-apps .kqa-btn'), 'the switcher shows in the menu bar');

    // The dashboard link opens its window on the dashboard page, and the panel closes.
    await page.click('#kq-apps-host .kqa-btn');
    await page.click('kq-apps.kqa-portal a[data-app="home"]');
    await page.waitForSelector('.win .appwin iframe');
    assert.equal(await page.getAttribute('.win .appwin iframe', 'src'), '/app/#apps');
    assert.equal(await page.$eval('kq-apps.kqa-portal', (p) => p.hidden), true);
    assert.equal(await page.textContent('.mb-app'), 'Dashboard');
    await page.context().close();
  });

  test('the switcher never answering: Finder and Trash until 4,000 ms, then the nine built-in apps', async () => {
    const page = await newPage({
      beforeLoad: async (p) => {
        await p.route('**/assets/kq-apps.js*', () => {}); // held open: neither load nor error
        await p.clock.install();
      },
    });
    await page.clock.pauseAt(Date.now() + 1000);
    await signIn(page, user('fallback'));
    await page.waitForSelector('.dock-ul .dk');
    assert.deepEqual(await dockLabels(page), ['Finder', 'Trash']);
    await page.clock.runFor(3999);
    assert.deepEqual(await dockLabels(page), ['Finder', 'Trash']);
    await page.clock.runFor(1);
    await dockHasApps(page);
    assert.deepEqual(await dockLabels(page), ['Finder', ...fallbackNames, 'Trash']);
    // Letter tiles: the app's first letter on its colour.
    const tile = await page.$eval('.dk[data-app="sheets"] .kqa-ico', (t) => ({
      letter: t.querySelector('text').textContent,
      colour: t.style.background,
      hidden: t.getAttribute('aria-hidden'),
    }));
    assert.deepEqual(tile, { letter: 'S', colour: 'rgb(31, 157, 85)', hidden: 'true' });
    await page.context().close();
  });
});

describe('app windows', () => {
  test('opening an app makes one window whose frame loads; opening it again brings it forward without a reload', async () => {
    const page = await newPage();
    await signIn(page, user('apps'));
    await dockHasApps(page);
    await page.click('.dk[data-app="docs"]');
    const frameEl = await page.waitForSelector('.win .appwin iframe[title="Docs"]');
    assert.equal(
      await frameEl.getAttribute('allow'),
      'microphone; camera; clipboard-read; clipboard-write; fullscreen; display-capture',
    );
    const frame = await frameEl.contentFrame();
    await frame.waitForFunction(() => document.getElementById('title')?.textContent === 'Docs');
    await frame.evaluate(() => (window.__loadedOnce = true));
    assert.equal(await page.getAttribute('.dk[data-app="docs"]', 'aria-label'), 'Docs (open)');
    assert.ok(await page.$('.dk[data-app="docs"] .dk-dot'));

    await page.click('.dk[data-app="sheets"]');
    await page.waitForSelector('.win.active .appwin iframe[title="Sheets"]');
    // Through the switcher's link: brought forward, same frame, no second window.
    await page.click('#kq-apps-host .kqa-btn');
    await page.click('kq-apps.kqa-portal a[data-app="docs"]');
    await page.waitForSelector('.win.active .appwin iframe[title="Docs"]');
    assert.equal(await page.$$eval('.appwin iframe[title="Docs"]', (f) => f.length), 1);
    assert.equal(await frame.evaluate(() => window.__loadedOnce), true);
    assert.equal(await page.textContent('.mb-app'), 'Docs');

    // The dock's button minimises the active app window and restores it.
    await page.click('.dk[data-app="docs"]');
    await page.waitForFunction(() => document.querySelector('.appwin iframe[title="Docs"]').closest('.win').hidden);
    await page.click('.dk[data-app="docs"]');
    await page.waitForSelector('.win.active .appwin iframe[title="Docs"]');
    assert.equal(await frame.evaluate(() => window.__loadedOnce), true);
    await page.context().close();
  });

  test('the mortgage broker gets "#kq_handoff=" and the token; a failed hand-off opens its plain URL silently', async () => {
    const page = await newPage();
    await signIn(page, user('handoff'));
    await dockHasApps(page);
    const answer = page.waitForResponse((r) => r.url().endsWith('/account/handoff'));
    await page.click('.dk[data-app="mortgage"]');
    const { tokenHash } = await (await answer).json();
    assert.ok(tokenHash);
    const frameEl = await page.waitForSelector('.appwin iframe[title="Mortgage"][src]');
    const expected = `${settings.mortgageAppOrigin}/auth-kestovar.html#kq_handoff=${encodeURIComponent(tokenHash)}`;
    assert.equal(await frameEl.getAttribute('src'), expected);
    const frame = await frameEl.contentFrame();
    await frame.waitForFunction((t) => document.getElementById('token')?.textContent === t, tokenHash);
    await page.click('.win.active .wb-close');

    await page.route('**/account/handoff', (route) => route.fulfill({ status: 500, body: 'down' }));
    await page.click('.dk[data-app="mortgage"]');
    const plain = await page.waitForSelector('.appwin iframe[title="Mortgage"][src]');
    assert.equal(await plain.getAttribute('src'), `${settings.mortgageAppOrigin}/`);
    await (await plain.contentFrame()).waitForSelector('text=Compare mortgages');
    assert.equal(await page.$('#toast.show'), null, 'no message');
    await page.context().close();
  });
});

describe('Open With', () => {
  // The Finder's menu for a file, by keyboard from its selected entry: the app entries of "Open With".
  async function appsOffered(page, name) {
    await page.locator('.finder .f-it').filter({ hasText: name }).dispatchEvent('click');
    await page.locator('.finder .f-items').press('ContextMenu');
    await page.locator('.ctx[data-level="0"] button[aria-haspopup="menu"]').click();
    const entries = await page.locator('.ctx[data-level="1"] > *').evaluateAll((els) =>
      els.map((el) => (el.tagName === 'HR' ? '-' : el.textContent)),
    );
    await page.keyboard.press('Escape');
    const sep = entries.indexOf('-');
    return sep < 0 ? [] : entries.slice(sep + 1);
  }

  test("names the catalogue's apps for the file's kind: every one with the switcher, the built-in ones without", async () => {
    const files = { 'photo.png': ['Kestovar Photos', 'Kestovar Design'], 'tone.wav': ['Kestovar Audio'], 'notes.txt': [] };
    const builtIn = { 'photo.png': ['Kestovar Photos'], 'tone.wav': [], 'notes.txt': [] };
    for (const [switcher, expected] of [
      [true, files],
      [false, builtIn],
    ]) {
      const page = await newPage({
        beforeLoad: switcher ? undefined : (p) => p.route('**/assets/kq-apps.js*', (route) => route.abort()),
      });
      await signIn(page, user('openwith'));
      if (switcher) {
        const drive = driveClient(await sessionToken(page));
        await drive.upload('photo.png', pngBytes());
        await drive.upload('tone.wav', 'RIFF....WAVE', { mime: 'audio/wav' });
        await drive.upload('notes.txt', 'hello\n', { mime: 'text/plain' });
      }
      await dockHasApps(page);
      await page.click('.dock [data-id="finder"]');
      await page.locator('.finder .f-it').first().waitFor();
      for (const [name, apps] of Object.entries(expected)) assert.deepEqual(await appsOffered(page, name), apps, name);

      // An app of the menu opens its window, as the dock would.
      await page.locator('.finder .f-it').filter({ hasText: 'photo.png' }).dispatchEvent('click');
      await page.locator('.finder .f-items').press('ContextMenu');
      await page.locator('.ctx[data-level="0"] button[aria-haspopup="menu"]').click();
      await page.click('.ctx[data-level="1"] button:text-is("Kestovar Photos")');
      await page.waitForSelector('.win.active .appwin iframe[title="Photos"]');
      await page.context().close();
    }
  });
});

describe('icons', () => {
  test('My Drive and folder icons take node drops as moves; stacks refuse them', async () => {
    const page = await newPage();
    await signIn(page, user('drops'));
    const drive = driveClient(await sessionToken(page));
    const inbox = await drive.mkdir('Inbox');
    const file = await drive.upload('note.png', pngBytes());
    await page.reload();
    await page.waitForSelector('.di[data-folder]');

    // What the Finder's drags carry: the node id under its own type, the name as text.
    const drag = (selector, type, nodeId) =>
      page.$eval(
        selector,
        (el, [type, nodeId]) => {
          const data = new DataTransfer();
          data.setData(type, nodeId);
          data.setData('text/plain', 'note.png');
          const fire = (name) => {
            const event = new DragEvent(name, { bubbles: true, cancelable: true, dataTransfer: data });
            el.dispatchEvent(event);
            return { accepted: event.defaultPrevented, marked: el.classList.contains('drop-on') };
          };
          const over = fire('dragover');
          fire('dragleave');
          const left = el.classList.contains('drop-on');
          fire('dragenter');
          return { over, left, drop: fire('drop') };
        },
        [type, nodeId],
      );
    const onFolder = await drag('.di[data-folder]', 'application/x-kq-node', file.id);
    assert.deepEqual(onFolder, { over: { accepted: true, marked: true }, left: false, drop: { accepted: true, marked: false } });
    await page.waitForSelector('#toast.show:text("Moved")');
    await page.waitForFunction(() => !document.querySelector('.di[data-stack]'));
    assert.deepEqual((await drive.list(inbox.id)).items.map((n) => n.name), ['note.png']);

    const onStack = await page.$$eval('.di', (b) => b.length);
    assert.equal(onStack, 2, 'My Drive and Inbox');
    await drive.call('PATCH', '/nodes/' + encodeURIComponent(file.id), { parentId: null });
    await page.reload();
    await page.waitForSelector('.di[data-stack="pictures"]');
    const refused = await drag('.di[data-stack="pictures"]', 'application/x-kq-node', file.id);
    assert.equal(refused.over.accepted, false);
    assert.equal(refused.drop.accepted, false);
    const textOnly = await drag('.di[data-folder]', 'text/plain', 'not a node');
    assert.equal(textOnly.over.accepted, false, 'only node drags are taken');

    // Into the folder, then back onto "My Drive".
    await drag('.di[data-folder]', 'application/x-kq-node', file.id);
    await page.waitForFunction(() => !document.querySelector('.di[data-stack]'));
    await drag('.di[data-root]', 'application/x-kq-node', file.id);
    await page.waitForSelector('.di[data-stack="pictures"]');
    assert.deepEqual((await drive.list(null)).items.map((n) => n.name).sort(), ['Inbox', 'note.png']);
    await page.context().close();
  });
});

describe('menu bar', () => {
  test('its menus work by keyboard alone', async () => {
    const page = await newPage();
    const who = user('keys');
    await signIn(page, who);
    await page.focus('.mb-logo');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.m), 'file');

    await page.keyboard.press('Enter');
    await page.waitForSelector('.ctx');
    assert.equal(await page.getAttribute('[data-m="file"]', 'aria-expanded'), 'true');
    const entries = () => page.$$eval('.ctx button', (b) => b.map((x) => x.textContent));
    assert.deepEqual(await entries(), ['New Finder window', 'Upload files…']);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'New Finder window');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.ctx'), null);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.m), 'file');

    // Window with nothing open.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.ctx');
    assert.deepEqual(await entries(), ['No open windows']);
    await page.keyboard.press('Escape');

    // Go › Trash opens a Finder on the Trash; the Window menu then lists it.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    assert.deepEqual(await entries(), ['My Drive', 'Recent', 'Starred', 'Shared', 'Trash']);
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.win.active .win-title span')?.textContent === 'Trash');
    // The title came after the window's opening, which is what the menu bar shows.
    assert.equal(await page.textContent('.mb-app'), 'My Drive');
    await page.focus('[data-m="window"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(await entries(), ['Trash']);
    await page.keyboard.press('Escape');

    // The account menu: the escaped name and the address in its header.
    await page.focus('.mb-user');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.ctx .menu-h');
    assert.deepEqual(await page.$eval('.menu-h', (h) => [h.querySelector('b').textContent, h.querySelector('span').textContent]), [
      who.name,
      who.email,
    ]);
    assert.deepEqual(await entries(), ['Account', 'Plan & points', 'Sign out']);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await page.waitForSelector('main.login');
    await page.context().close();
  });

  test('the clock ticks on a controlled clock', async () => {
    const page = await newPage({
      beforeLoad: (p) => p.clock.install({ time: new Date('2026-03-02T15:07:30Z') }),
    });
    await page.clock.pauseAt(new Date('2026-03-02T15:07:40Z'));
    await signIn(page, user('clock'));
    const clock = () => page.$eval('.mb-clock', (t) => [t.textContent, t.dateTime]);
    assert.deepEqual(await clock(), ['Mon 3:07 PM', '2026-03-02T15:07:40.000Z']);
    await page.clock.runFor(15000);
    assert.deepEqual(await clock(), ['Mon 3:07 PM', '2026-03-02T15:07:55.000Z']);
    await page.clock.runFor(15000);
    assert.deepEqual(await clock(), ['Mon 3:08 PM', '2026-03-02T15:08:10.000Z']);
    await page.context().close();
  });
});

describe('narrow screens', () => {
  test('at 640 px and below windows sit full width under the menu bar and cannot be dragged', async () => {
    for (const [width, height] of [
      [640, 800],
      [390, 844],
    ]) {
      const page = await newPage({ width, height });
      await signIn(page, user('narrow'));
      await dockHasApps(page);
      await page.click('.dk[data-app="docs"]');
      const win = await page.waitForSelector('.win.active');
      const box = await win.boundingBox();
      assert.deepEqual(box, { x: 0, y: 30, width, height: height - 110 });
      const bar = await (await page.$('.win.active .win-title')).boundingBox();
      await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
      await page.mouse.down();
      await page.mouse.move(bar.x + bar.width / 2 + 120, bar.y + 200, { steps: 5 });
      await page.mouse.up();
      assert.deepEqual(await win.boundingBox(), box);
      assert.equal(await page.isVisible('.win.active .win-rs'), false);
      assert.equal(await page.isVisible('.mb-menus'), false);
      assert.equal(await page.isVisible('.mb-clock'), false);

      // The Finder drops its sidebar and search; its preview takes the items' place and the toolbar
      // keeps the button that closes it.
      await page.click('.dock [data-id="finder"]');
      await page.waitForSelector('.win.active .finder');
      assert.equal(await page.isVisible('.win.active .f-side'), false);
      assert.equal(await page.isVisible('.win.active .f-search'), false);
      await page.click('.win.active .f-prev');
      const pane = await (await page.waitForSelector('.win.active .f-pv:not([hidden])')).boundingBox();
      const split = await (await page.$('.win.active .f-split')).boundingBox();
      assert.deepEqual(pane, split);
      await page.click('.win.active .f-prev');
      await page.waitForSelector('.win.active .f-pv[hidden]', { state: 'attached' });
      await page.context().close();
    }
  });
});

describe('dock', () => {
  test('a tapped or keyboard-focused tile rises and grows without being cut off, also on a phone', async () => {
    for (const [width, height] of [
      [1440, 900],
      [390, 844],
    ]) {
      const page = await newPage({ width, height });
      await signIn(page, user('dock'));
      await dockHasApps(page);
      // How far the raised tile reaches past the dock's list, which clips what overflows it.
      const cutOff = (selector) =>
        page.$eval(selector, async (button) => {
          await Promise.all(button.getAnimations().map((a) => a.finished));
          const tile = button.querySelector('.dk-ic').getBoundingClientRect();
          const list = button.closest('.dock-ul').getBoundingClientRect();
          return { raised: getComputedStyle(button).transform !== 'none', above: Math.max(0, list.top - tile.top) };
        });
      const fine = { raised: true, above: 0 };
      // A tap on a touch screen leaves the tile hovered, as the pointer resting on it does.
      await page.hover('.dk[data-id="trash"]');
      assert.deepEqual(await cutOff('.dk[data-id="trash"]'), fine, `hovered at ${width} px`);
      await page.$eval('.dk[data-id="finder"]', (el) => el.focus());
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => document.activeElement.getAttribute('data-app'));
      assert.ok(focused, 'Tab moves to the first app');
      assert.deepEqual(await cutOff(`.dk[data-app="${focused}"]`), fine, `focused at ${width} px`);
      await page.context().close();
    }
  });
});

describe('dock and account button', () => {
  test('the Finder tile minimises the active "finder", restores it, and opens it when only a numbered one is open', async () => {
    const page = await newPage();
    await signIn(page, user('finderdock'));
    const finder = '.win:has(#wt-finder)';
    const state = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.win')].map((w) => [w.querySelector('.win-title').id, w.hidden, w.classList.contains('active')]),
      );
    await page.click('.mb-menus [data-m="file"]');
    await page.getByRole('menuitem', { name: 'New Finder window' }).click();
    await page.waitForSelector('.win:has(#wt-finder-1)');
    assert.equal(await page.getAttribute('.dk[data-id="finder"]', 'aria-label'), 'Finder (open)');
    // Only a numbered Finder is open: the tile opens the window "finder" beside it.
    await page.click('.dk[data-id="finder"]');
    await page.waitForSelector(finder);
    assert.deepEqual(await state(), [['wt-finder-1', false, false], ['wt-finder', false, true]]);
    await page.click('.dk[data-id="finder"]');
    assert.deepEqual(await state(), [['wt-finder-1', false, true], ['wt-finder', true, false]], 'minimised');
    await page.click('.dk[data-id="finder"]');
    assert.deepEqual(await state(), [['wt-finder-1', false, false], ['wt-finder', false, true]], 'restored');
    // Not active: brought forward, not minimised.
    await page.click('.win:has(#wt-finder-1) .win-bar', { position: { x: 200, y: 10 } });
    assert.deepEqual(await state(), [['wt-finder-1', false, true], ['wt-finder', false, false]]);
    await page.click('.dk[data-id="finder"]');
    assert.deepEqual(await state(), [['wt-finder-1', false, false], ['wt-finder', false, true]], 'focused');
    await page.context().close();
  });

  test('a user with neither a name nor an e-mail address: the maker\'s initial and "Account: "', async () => {
    const page = await newPage({
      beforeLoad: (page) =>
        page.route('**/auth/v1/token?grant_type=password', async (route) => {
          const answer = await route.fetch();
          const tokens = await answer.json();
          const user = { ...tokens.user, user_metadata: {} };
          delete user.email;
          await route.fulfill({ response: answer, json: { ...tokens, user } });
        }),
    });
    await signIn(page, user('noname'));
    assert.equal(await page.getAttribute('.mb-user', 'aria-label'), 'Account: ');
    assert.equal(await page.textContent('.mb-user'), 'K');
    await page.context().close();
  });
});

describe('labels', () => {
  test('a long name shows two whole lines cut with an ellipsis, under a desktop icon and in a Finder cell', async () => {
    const page = await newPage();
    await signIn(page, user('labels'));
    const long = 'A folder whose name runs on and on well past two lines of any label';
    const drive = driveClient(await sessionToken(page));
    await drive.mkdir(long);
    await page.reload();
    await page.waitForSelector('.di[data-folder]');
    await page.click('.dock [data-id="finder"]');
    await page.waitForSelector('.finder .f-it');
    const fit = (selector) =>
      page.$eval(selector, (label) => {
        const box = label.getBoundingClientRect();
        const cell = label.parentElement.getBoundingClientRect();
        const style = getComputedStyle(label);
        const text = label.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
        return {
          // Whole lines only: a label squeezed by its cell shows part of a line.
          lines: Math.round((text / parseFloat(style.lineHeight)) * 10) / 10,
          cut: label.scrollHeight > label.clientHeight,
          inside: box.top >= cell.top && box.bottom <= cell.bottom,
        };
      });
    const whole = { lines: 2, cut: true, inside: true };
    assert.deepEqual(await fit('.di[data-folder] span'), whole, 'desktop icon');
    assert.deepEqual(await fit('.finder .f-it .f-nm'), whole, 'Finder cell');
    await page.context().close();
  });
});

describe('look', () => {
  // The built style sheet, as Chromium (the engine of the Windows program's web view) reads it.
  test('the sign-in screen, the menu bar and the dock blur the photograph behind them', async () => {
    const page = await newPage();
    const filter = (selector) => page.$eval(selector, (el) => getComputedStyle(el).backdropFilter);
    assert.equal(await filter('main.login'), 'blur(18px) saturate(1.2)');
    await signIn(page, user('glass'));
    assert.equal(await filter('.menubar'), 'blur(20px) saturate(1.4)');
    assert.equal(await filter('.dock'), 'blur(24px) saturate(1.5)');
    await page.context().close();
  });
});
