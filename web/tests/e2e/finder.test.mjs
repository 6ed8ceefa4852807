// The Finder against the real local site, with each user's Drive seeded through the Drive API.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { driveClient, pngBytes, sessionToken } from './drive-seed.mjs';
import { PAGE_URL, launchBrowser, signInWithPassword, signOutFromDesktop, startSite } from './support.mjs';

const user = (name) => ({ email: `${name}@finder.test`, password: `pass of ${name} 1`, name });
const users = Object.fromEntries(
  ['browse', 'keys', 'drag', 'actions', 'preview', 'release', 'hostile', 'windows', 'axe', 'empty', 'failures', 'limits'].map((n) => [n, user(n)]),
);
const HOSTILE = '<img src=x onerror=alert(1)>';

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

async function signedIn(who, viewport = { width: 1440, height: 900 }, beforeLoad) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  const alerts = [];
  page.on('dialog', (dialog) => {
    alerts.push(dialog.message());
    dialog.dismiss();
  });
  await page.goto(PAGE_URL);
  await signInWithPassword(page, who);
  await page.waitForSelector('.menubar');
  return { page, alerts, drive: driveClient(await sessionToken(page)) };
}

const active = '.win.active';
const drawnNames = (page) => page.$$eval(`${active} .f-it .f-nm`, (els) => els.map((el) => el.textContent));
const entry = (page, name) =>
  page.locator(`${active} .f-it`).filter({ has: page.getByText(name, { exact: true }) });
const heading = (page) => page.textContent(`${active} .f-name`);
const itemArea = `${active} .f-items`;

// Waits for a condition in the page; on a time-out, the assertion shows what the page had instead.
async function until(page, read, expected) {
  const deadline = Date.now() + 8000;
  let actual;
  for (;;) {
    actual = await read();
    try {
      assert.deepEqual(actual, expected);
      return;
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await page.waitForTimeout(40);
  }
}
const untilNames = (page, names) => until(page, () => drawnNames(page), names);
const untilHeading = (page, text) => until(page, () => heading(page), text);
const toastText = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('#toast.show');
    return el ? el.firstChild?.textContent ?? '' : null;
  });
const untilToast = (page, text) => until(page, () => toastText(page), text);

const fromDock = (page) => page.click('.dock [data-id="finder"]');
const fromFileMenu = async (page) => {
  await page.click('.mb-menus [data-m="file"]');
  await page.getByRole('menuitem', { name: 'New Finder window' }).click();
};

async function openFinderWindow(page, open = fromDock) {
  await open(page);
  await page.waitForSelector(`${active} .finder`);
  await page.waitForFunction(
    (sel) => {
      const el = document.querySelector(sel);
      return el && !el.hasAttribute('aria-busy') && !el.textContent.includes('Loading…');
    },
    itemArea,
  );
}

const pathBar = (page) =>
  page.$$eval(`${active} .f-path button`, (els) =>
    els.map((el) => (el.getAttribute('aria-current') === 'location' ? `[${el.textContent}]` : el.textContent)),
  );
const sideMark = (page) =>
  page.$$eval(`${active} .f-side button[aria-current="location"]`, (els) => els.map((el) => el.textContent));
const menuLabels = (page) => page.$$eval('.ctx[data-level="0"] > button', (els) => els.map((el) => el.textContent));

async function answerPrompt(page, expectedTitle, expectedValue, answer) {
  await page.waitForSelector('dialog.dlg[open]');
  assert.equal(await page.textContent('#dlg-t'), expectedTitle);
  assert.equal(await page.inputValue('#dlg-i'), expectedValue);
  await page.fill('#dlg-i', answer);
  await page.press('#dlg-i', 'Enter');
}

async function chooseFromMenu(page, name, label) {
  await entry(page, name).click({ button: 'right' });
  await page.click(`.ctx button:text-is("${label}")`);
}

// Records every text the toast and the location heading show, for changes too quick to poll.
async function recordTexts(page) {
  await page.evaluate(() => {
    window.seen = { toast: [], heading: [] };
    const note = () => {
      const toastEl = document.querySelector('#toast');
      const text = toastEl?.firstChild?.textContent;
      if (text && window.seen.toast.at(-1) !== text) window.seen.toast.push(text);
      const headingEl = document.querySelector('.win.active .f-name');
      if (headingEl && window.seen.heading.at(-1) !== headingEl.textContent) window.seen.heading.push(headingEl.textContent);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

describe('Finder', () => {
  test('browsing folders, sections and stacks with history, both views, sorting, search and the quota', async () => {
    const { page, drive } = await signedIn(users.browse);
    const projects = await drive.mkdir('Projects');
    const plans = await drive.mkdir('Plans', projects.id);
    await drive.upload('deep.txt', 'deep', { parentId: plans.id });
    const photos = await drive.mkdir('Photos');
    await drive.upload('beach.png', pngBytes(), { parentId: photos.id, mime: 'image/png' });
    await drive.upload('file 10.txt', 'ten', { mime: 'text/plain' });
    await drive.upload('file 2.txt', 'two', { mime: 'text/plain' });
    await drive.upload('b.png', pngBytes(), { mime: 'image/png' });
    await drive.mkdir('archive 9');

    await openFinderWindow(page);
    assert.equal(await heading(page), 'My Drive');
    assert.equal(await page.textContent(`${active} .win-title span`), 'My Drive');
    // Folders first, then files, names compared with numbers in numeric order.
    await untilNames(page, ['archive 9', 'Photos', 'Projects', 'b.png', 'file 2.txt', 'file 10.txt']);
    assert.deepEqual(await sideMark(page), ['My Drive']);
    assert.deepEqual(await pathBar(page), ['[My Drive]']);
    assert.equal(await page.isDisabled(`${active} .f-back`), true);
    assert.equal(await page.isDisabled(`${active} .f-fwd`), true);

    await entry(page, 'Projects').dblclick();
    await untilHeading(page, 'Projects');
    await entry(page, 'Plans').dblclick();
    await untilNames(page, ['deep.txt']);
    assert.deepEqual(await pathBar(page), ['My Drive', 'Projects', '[Plans]']);
    assert.equal(await page.textContent(`${active} .win-title span`), 'Plans');
    assert.deepEqual(await sideMark(page), [], 'a sub-folder has no sidebar entry');

    // The path bar navigates (recorded); Back and Forward walk the history.
    await page.locator(`${active} .f-path button`).filter({ has: page.getByText('Projects', { exact: true }) }).click();
    await untilNames(page, ['Plans']);
    await page.click(`${active} .f-back`);
    await untilHeading(page, 'Plans');
    await page.click(`${active} .f-back`);
    await untilHeading(page, 'Projects');
    await page.click(`${active} .f-fwd`);
    await untilHeading(page, 'Plans');
    assert.equal(await page.isDisabled(`${active} .f-fwd`), false);
    // A new navigation after Back empties Forward.
    await page.click(`${active} .f-back`);
    await untilHeading(page, 'Projects');
    await page.click(`${active} .f-side [data-go="root"]`);
    await untilHeading(page, 'My Drive');
    assert.equal(await page.isDisabled(`${active} .f-fwd`), true);

    // A stack holds the top-level files of its kinds only; sections show their empty texts.
    await page.click(`${active} .f-side [data-stack="pictures"]`);
    await untilNames(page, ['b.png']);
    assert.deepEqual(await sideMark(page), ['Pictures']);
    assert.deepEqual(await pathBar(page), ['My Drive', '[Pictures]']);
    for (const [go, text] of [
      ['starred', 'This folder is empty. Drop files here to upload.'],
      ['trash', 'Trash is empty.'],
    ]) {
      await page.click(`${active} .f-side [data-go="${go}"]`);
      await until(page, () => page.textContent(`${itemArea} .f-empty`), text);
    }
    await page.click(`${active} .f-side [data-stack="music"]`);
    await until(page, () => page.textContent(`${itemArea} .f-empty`), 'This folder is empty. Drop files here to upload.');

    // List view: header, cells, and the choice kept for the next Finder.
    await page.click(`${active} .f-side [data-go="root"]`);
    await untilHeading(page, 'My Drive');
    await page.click(`${active} .f-vl`);
    assert.equal(await page.getAttribute(itemArea, 'class'), 'f-items v-list');
    assert.equal(await page.getAttribute(`${active} .f-vl`, 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute(`${active} .f-vg`, 'aria-pressed'), 'false');
    assert.equal(await page.textContent(`${itemArea} .f-lh`), 'NameModifiedSizeKind');
    const cells = (name) =>
      entry(page, name).evaluate((el) => [...el.querySelectorAll('.f-sz, .f-kd')].map((c) => c.textContent));
    assert.deepEqual(await cells('Photos'), ['—', 'Folder']);
    assert.deepEqual(await cells('file 10.txt'), ['3 B', 'TEXT']);
    assert.equal((await cells('b.png'))[1], 'IMAGE');
    assert.equal(await page.evaluate(() => localStorage.getItem('kq-desktop-view')), 'list');
    await page.reload();
    await page.waitForSelector('.menubar');
    await openFinderWindow(page);
    assert.equal(await page.getAttribute(itemArea, 'class'), 'f-items v-list');
    await page.click(`${active} .f-vg`);
    assert.equal(await page.evaluate(() => localStorage.getItem('kq-desktop-view')), 'grid');

    // Search runs once the typing pauses; a blank query does nothing.
    await page.fill(`${active} .f-q`, '   ');
    await page.waitForTimeout(450);
    assert.equal(await heading(page), 'My Drive');
    await page.fill(`${active} .f-q`, 'file');
    await untilHeading(page, 'Search: file');
    await untilNames(page, ['file 2.txt', 'file 10.txt']);
    assert.deepEqual(await pathBar(page), ['My Drive', '[Search: file]']);
    await page.fill(`${active} .f-q`, 'nothing like it');
    await until(page, () => page.textContent(`${itemArea} .f-empty`), 'Nothing matches.');

    // The quota as the API reports it.
    const quota = await drive.call('GET', '/quota');
    const quotaText = await page.textContent(`${active} .f-quota span`);
    assert.match(quotaText, /^\S+ \S+ of \S+ \S+ used$/);
    const width = await page.$eval(`${active} .f-quota .bar i`, (el) => el.style.width);
    assert.equal(parseFloat(width).toFixed(3), Math.min(100, (quota.used / Math.max(1, quota.limit)) * 100).toFixed(3));
    await page.context().close();
  });

  test('the keyboard alone: arrows by columns, Enter, Space, Backspace, Delete and the menu key', async () => {
    const { page, drive } = await signedIn(users.keys);
    const sub = await drive.mkdir('a sub');
    await drive.upload('inner.txt', 'inner', { parentId: sub.id });
    await drive.upload('inner gone.txt', 'gone', { parentId: sub.id });
    for (const name of ['f1.txt', 'f2.txt', 'f3.txt', 'f4.txt', 'f5.txt']) await drive.upload(name, name);
    await openFinderWindow(page);
    await untilNames(page, ['a sub', 'f1.txt', 'f2.txt', 'f3.txt', 'f4.txt', 'f5.txt']);

    // Make the item area exactly 300 px wide: two columns for the arrows.
    await page.evaluate((sel) => {
      const area = document.querySelector(sel);
      const win = area.closest('.win');
      win.style.width = win.getBoundingClientRect().width - (area.getBoundingClientRect().width - 300) + 'px';
    }, itemArea);
    assert.equal(await page.$eval(itemArea, (el) => el.clientWidth), 300);
    const selected = () => page.$$eval(`${active} .f-it[aria-selected="true"] .f-nm`, (els) => els.map((e) => e.textContent));
    const active_ = () => page.$eval(itemArea, (el) => el.getAttribute('aria-activedescendant'));

    await page.focus(itemArea);
    const steps = [
      ['ArrowUp', 'a sub'], // no selection: the first item, whatever the arrow
      ['ArrowRight', 'f1.txt'],
      ['ArrowDown', 'f3.txt'],
      ['ArrowDown', 'f5.txt'],
      ['ArrowDown', 'f5.txt'], // held at the last item
      ['ArrowLeft', 'f4.txt'],
      ['ArrowUp', 'f2.txt'],
      ['ArrowUp', 'a sub'],
      ['ArrowLeft', 'a sub'], // held at the first
    ];
    for (const [key, name] of steps) {
      await page.keyboard.press(key);
      assert.deepEqual(await selected(), [name], `after ${key}`);
    }
    const subId = sub.id;
    assert.equal(await active_(), 'fi-' + subId);

    // In the list the vertical step is one row.
    await page.click(`${active} .f-vl`);
    await page.focus(itemArea);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selected(), ['f1.txt']);
    await page.click(`${active} .f-vg`);
    await page.focus(itemArea);

    // Space shows and hides the preview; Enter opens a folder in the same view.
    await page.keyboard.press('Space');
    assert.equal(await page.isVisible(`${active} .f-pv`), true);
    assert.equal(await page.getAttribute(`${active} .f-prev`, 'aria-pressed'), 'true');
    await page.keyboard.press('Space');
    assert.equal(await page.isVisible(`${active} .f-pv`), false);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await selected(), ['a sub']);
    await page.keyboard.press('Enter');
    await untilNames(page, ['inner gone.txt', 'inner.txt']);
    assert.deepEqual(await selected(), [], 'a navigation clears the selection');

    // Meta+Backspace trashes in a sub-folder; Backspace goes up; in My Drive it does nothing.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Meta+Backspace');
    await untilToast(page, 'Moved “inner gone.txt” to Trash');
    await untilNames(page, ['inner.txt']);
    await page.keyboard.press('Backspace');
    await untilHeading(page, 'My Drive');
    await untilNames(page, ['a sub', 'f1.txt', 'f2.txt', 'f3.txt', 'f4.txt', 'f5.txt']);
    await page.keyboard.press('Backspace');
    await page.waitForTimeout(200);
    assert.equal(await heading(page), 'My Drive');

    // Delete trashes outside the Trash.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await selected(), ['f1.txt']);
    await page.keyboard.press('Delete');
    await untilToast(page, 'Moved “f1.txt” to Trash');
    await untilNames(page, ['a sub', 'f2.txt', 'f3.txt', 'f4.txt', 'f5.txt']);

    // The trashed item is still the selection but no longer listed: an arrow starts from the first.
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await selected(), ['a sub']);
    await page.keyboard.press('ArrowRight');
    // The menu key opens the item menu under the entry; Escape gives the focus back.
    await page.keyboard.press('ContextMenu');
    await page.waitForSelector('.ctx');
    assert.deepEqual(await menuLabels(page), ['Open', 'Open With›', 'Download', 'Rename…', 'Add to Starred', 'Move to Trash']);
    const [menuBox, entryBox] = await Promise.all([
      page.$eval('.ctx', (el) => el.getBoundingClientRect().toJSON()),
      entry(page, 'f2.txt').evaluate((el) => el.getBoundingClientRect().toJSON()),
    ]);
    assert.equal(Math.round(menuBox.left), Math.round(entryBox.left + 20));
    assert.equal(Math.round(menuBox.top), Math.round(entryBox.bottom));
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.ctx'), null);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('f-items')), true);

    // In the Trash, Enter, Delete and Meta+Backspace do nothing.
    await page.click(`${active} .f-side [data-go="trash"]`);
    await untilNames(page, ['f1.txt', 'inner gone.txt']);
    await page.focus(itemArea);
    await page.keyboard.press('ArrowDown');
    // Nothing is asked of Drive (a trashed item trashed again succeeds) and nothing opens.
    const changes = [];
    page.on('request', (request) => {
      if (request.method() !== 'GET') changes.push(`${request.method()} ${new URL(request.url()).pathname}`);
    });
    for (const key of ['Delete', 'Meta+Backspace', 'Enter']) await page.keyboard.press(key);
    await page.waitForTimeout(300);
    assert.deepEqual(changes, []);
    assert.equal(await page.locator('.win').count(), 1);
    assert.equal(await heading(page), 'Trash');
    await untilNames(page, ['f1.txt', 'inner gone.txt']);
    await page.keyboard.press('ContextMenu');
    await page.waitForSelector('.ctx');
    assert.deepEqual(await menuLabels(page), ['Put Back']);
    await page.keyboard.press('Escape');
    await page.context().close();
  });

  test('a large folder draws only what is in sight and scrolls to its end', async () => {
    const { page, drive } = await signedIn(users.keys);
    const many = await drive.mkdir('Many');
    for (let i = 1; i <= 300; i++) await drive.upload(`n ${i}.txt`, '', { parentId: many.id });
    await openFinderWindow(page);
    await entry(page, 'Many').dblclick();
    await until(page, async () => (await drawnNames(page)).slice(0, 3), ['n 1.txt', 'n 2.txt', 'n 3.txt']);
    // The drawn slice: places missing from it, entries out of their place (list rows 30 px under the
    // 28 px header; grid rows 120 px apart under the 12 px padding, cells 6 px apart), and whether
    // every entry in sight is drawn.
    const slice = (list) =>
      page.$eval(
        itemArea,
        (el, list) => {
          const box = el.getBoundingClientRect();
          const entries = [...el.querySelectorAll('.f-it')];
          const columns = list ? 1 : getComputedStyle(el.querySelector('.f-rows')).gridTemplateColumns.split(' ').length;
          const place = (i) => (list ? 28 + i * 30 : 12 + Math.floor(i / columns) * 120);
          const index = entries.map((e) => Number(e.getAttribute('aria-posinset')) - 1);
          const misplaced = entries
            .filter((e, k) => {
              const r = e.getBoundingClientRect();
              const left = list ? 0 : 12 + (index[k] % columns) * (r.width + 6);
              return Math.abs(r.top - box.top + el.scrollTop - place(index[k])) > 1 || Math.abs(r.left - box.left - left) > 1;
            })
            .map((e) => e.getAttribute('aria-posinset'));
          const inSight = [...Array(300).keys()].filter(
            (i) => place(i) < el.scrollTop + el.clientHeight && place(i) + (list ? 30 : 114) > el.scrollTop,
          );
          return {
            gaps: index.filter((i, k) => k && i !== index[k - 1] + 1),
            misplaced,
            inSight: index[0] <= inSight[0] && index.at(-1) >= inSight.at(-1),
          };
        },
        list,
      );
    for (const mode of ['.f-vl', '.f-vg']) {
      await page.click(`${active} ${mode}`);
      assert.ok((await drawnNames(page)).length < 150, 'only a slice of the 300 entries is drawn');
      const list = mode === '.f-vl';
      // Row by row, past the drawn margin (8 list rows, 2 grid rows): down from the top, then up
      // from the end and down again, so that the slice grows and shrinks at either edge.
      const scrollRows = async (rows, where) => {
        for (let row = 1; row <= Math.abs(rows); row++) {
          await page.$eval(itemArea, (el, step) => (el.scrollTop += step), (list ? 30 : 120) * Math.sign(rows));
          await page.evaluate(() => new Promise(requestAnimationFrame));
          assert.deepEqual(await slice(list), { gaps: [], misplaced: [], inSight: true }, `${mode}, ${row} rows ${where}`);
        }
      };
      await scrollRows(3, 'down');
      await scrollRows(9, 'further down');
      await page.$eval(itemArea, (el) => (el.scrollTop = el.scrollHeight));
      await until(page, async () => (await drawnNames(page)).at(-1), 'n 300.txt');
      assert.deepEqual(await slice(list), { gaps: [], misplaced: [], inSight: true }, `${mode}, at the end`);
      await scrollRows(-12, 'up from the end');
      await scrollRows(12, 'down again');
      await page.$eval(itemArea, (el) => (el.scrollTop = el.scrollHeight));
      // The keyboard brings the selection into view from anywhere: here the first entry, from the end.
      const selectedPlaces = () =>
        page.$$eval(`${active} .f-it[aria-selected="true"]`, (els) => els.map((e) => e.getAttribute('aria-posinset')));
      await page.focus(itemArea);
      await page.keyboard.press('ArrowDown');
      await until(page, selectedPlaces, ['1']);
      assert.equal(await page.$eval(itemArea, (el) => el.getAttribute('aria-activedescendant')), `fi-${await entry(page, 'n 1.txt').getAttribute('data-id')}`);
      await page.keyboard.press('ArrowRight');
      await until(page, selectedPlaces, ['2']);
      // Scrolled out of the drawn slice, the selected entry is no longer named as active.
      const activeEntry = () => page.$eval(itemArea, (el) => el.getAttribute('aria-activedescendant'));
      const second = `fi-${await entry(page, 'n 2.txt').getAttribute('data-id')}`;
      await page.$eval(itemArea, (el) => (el.scrollTop = el.scrollHeight));
      await until(page, async () => (await drawnNames(page)).at(-1), 'n 300.txt');
      assert.equal(await activeEntry(), null);
      await page.$eval(itemArea, (el) => (el.scrollTop = 0));
      await until(page, activeEntry, second);
      await page.click(`${active} .f-side [data-go="root"]`);
      await untilHeading(page, 'My Drive');
      await entry(page, 'Many').dblclick();
      await untilHeading(page, 'Many');
    }
    await page.context().close();
  });

  test('dragging to folders and the sidebar, and dropping files to upload', async () => {
    const { page, drive } = await signedIn(users.drag);
    const target = await drive.mkdir('Target');
    await drive.upload('move-me.txt', 'move');
    await drive.upload('bin-me.txt', 'bin');
    await openFinderWindow(page);
    await untilNames(page, ['Target', 'bin-me.txt', 'move-me.txt']);

    await entry(page, 'move-me.txt').dragTo(entry(page, 'Target'));
    await untilToast(page, 'Moved to Target');
    await untilNames(page, ['Target', 'bin-me.txt']);
    assert.deepEqual((await drive.list(target.id)).items.map((n) => n.name), ['move-me.txt']);

    await entry(page, 'bin-me.txt').dragTo(page.locator(`${active} .f-side [data-go="trash"]`));
    await untilToast(page, 'Moved “bin-me.txt” to Trash');
    await untilNames(page, ['Target']);

    await entry(page, 'Target').dblclick();
    await untilNames(page, ['move-me.txt']);
    await entry(page, 'move-me.txt').dragTo(page.locator(`${active} .f-side [data-go="root"]`));
    await untilToast(page, 'Moved to My Drive');
    await until(page, () => page.textContent(`${itemArea} .f-empty`), 'This folder is empty. Drop files here to upload.');

    // Two files dropped on the item area upload one after the other into the shown folder.
    await recordTexts(page);
    const drop = (selector) =>
      page.evaluate((selector) => {
        const data = new DataTransfer();
        data.items.add(new File(['alpha'], 'one.txt', { type: 'text/plain' }));
        data.items.add(new File(['beta beta'], 'two.txt', { type: 'text/plain' }));
        const el = document.querySelector(selector);
        for (const type of ['dragenter', 'dragover']) {
          el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
        }
        const dropping = el.closest('.finder').classList.contains('dropping');
        el.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
        return dropping;
      }, selector);
    assert.equal(await drop(itemArea), true, 'the overlay shows while files are over the main area');
    await untilNames(page, ['one.txt', 'two.txt']);
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.heading.includes('Uploading one.txt 100%'), seen.heading.join(' | '));
    assert.ok(seen.heading.includes('Uploading two.txt 100%'), seen.heading.join(' | '));
    assert.deepEqual(seen.toast.filter((t) => t.startsWith('Uploaded')), ['Uploaded one.txt', 'Uploaded two.txt']);
    assert.equal(await heading(page), 'Target');
    assert.equal(await page.$eval(`${active} .finder`, (el) => el.classList.contains('dropping')), false);

    // Files dropped on a folder entry go into that folder; in a section nowhere.
    await page.click(`${active} .f-side [data-go="root"]`);
    await untilNames(page, ['Target', 'move-me.txt']);
    await drop(`${active} .f-it[data-id="${target.id}"]`);
    await until(page, async () => (await drive.list(target.id)).items.map((n) => n.name).sort(), [
      'one (2).txt', 'one.txt', 'two (2).txt', 'two.txt',
    ].sort());
    await page.click(`${active} .f-side [data-go="recent"]`);
    await untilHeading(page, 'Recent');
    await drop(itemArea);
    await untilToast(page, 'Open a folder to upload into it.');
    await page.context().close();
  });

  test('rename, new folder, trash and Undo, Put Back, star and download', async () => {
    const { page, drive } = await signedIn(users.actions);
    await drive.upload('draft.final.txt', 'the draft', { mime: 'text/plain' });
    await drive.upload('keep.txt', 'keep me');
    await openFinderWindow(page);
    await untilNames(page, ['draft.final.txt', 'keep.txt']);

    await chooseFromMenu(page, 'draft.final.txt', 'Rename…');
    await answerPrompt(page, 'Rename “draft.final.txt”', 'draft.final.txt', 'report.txt');
    await untilToast(page, 'Renamed to report.txt');
    await untilNames(page, ['keep.txt', 'report.txt']);

    await page.click(`${active} .f-new`);
    await answerPrompt(page, 'New folder', 'untitled folder', 'Reports');
    await untilToast(page, 'Created Reports');
    await untilNames(page, ['Reports', 'keep.txt', 'report.txt']);

    // The background menu offers the same, and the view switch.
    await page.click(itemArea, { button: 'right', position: { x: 200, y: 300 } });
    assert.deepEqual(await menuLabels(page), ['New Folder…', 'Upload Files…', 'View as List', 'Refresh']);
    await page.click('.ctx button:text-is("New Folder…")');
    await answerPrompt(page, 'New folder', 'untitled folder', 'More');
    await untilNames(page, ['More', 'Reports', 'keep.txt', 'report.txt']);

    await chooseFromMenu(page, 'keep.txt', 'Move to Trash');
    await untilToast(page, 'Moved “keep.txt” to Trash');
    await untilNames(page, ['More', 'Reports', 'report.txt']);
    await page.click('#toast button:text-is("Undo")');
    await untilToast(page, 'Restored');
    await untilNames(page, ['More', 'Reports', 'keep.txt', 'report.txt']);

    await chooseFromMenu(page, 'Reports', 'Move to Trash');
    await untilNames(page, ['More', 'keep.txt', 'report.txt']);
    await page.click(`${active} .f-side [data-go="trash"]`);
    await untilNames(page, ['Reports']);
    await chooseFromMenu(page, 'Reports', 'Put Back');
    await untilToast(page, 'Restored');
    await until(page, () => page.textContent(`${itemArea} .f-empty`), 'Trash is empty.');

    await page.click(`${active} .f-side [data-go="root"]`);
    await untilNames(page, ['More', 'Reports', 'keep.txt', 'report.txt']);
    await chooseFromMenu(page, 'keep.txt', 'Add to Starred');
    await untilToast(page, 'Added to Starred');
    await entry(page, 'keep.txt').click({ button: 'right' });
    assert.ok((await menuLabels(page)).includes('Remove from Starred'));
    await page.keyboard.press('Escape');
    await page.click(`${active} .f-side [data-go="starred"]`);
    await untilNames(page, ['keep.txt']);

    const [download] = await Promise.all([page.waitForEvent('download'), chooseFromMenu(page, 'keep.txt', 'Download')]);
    assert.equal(download.suggestedFilename(), 'keep.txt');
    assert.equal(readFileSync(await download.path(), 'utf8'), 'keep me');
    await untilToast(page, 'Downloading keep.txt');

    // A failing action says so and leaves the view as it was.
    await page.route('**/api/drive/v1/nodes/**', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"disk on fire"}' }),
    );
    await chooseFromMenu(page, 'keep.txt', 'Remove from Starred');
    await untilToast(page, 'Star failed: disk on fire');
    await untilNames(page, ['keep.txt']);
    await page.context().close();
  });

  test('failures and refusals: no target, a failed move and upload, each with its own toast', async () => {
    const { page, drive } = await signedIn(users.failures);
    await drive.mkdir('Target');
    await drive.upload('stay.txt', 'stay');
    await openFinderWindow(page);
    await untilNames(page, ['Target', 'stay.txt']);
    const badToast = () => page.$eval('#toast', (el) => [el.firstChild?.textContent, el.classList.contains('bad')]);
    const untilBad = (text) => until(page, badToast, [text, true]);

    // A section has no upload target: New folder refuses, and the background menu offers it disabled.
    await page.click(`${active} .f-side [data-go="recent"]`);
    await untilHeading(page, 'Recent');
    await page.click(`${active} .f-new`);
    await untilBad('Open a folder first.');
    await page.click(itemArea, { button: 'right', position: { x: 300, y: 350 } });
    assert.deepEqual(
      await page.$$eval('.ctx[data-level="0"] > button', (els) => els.map((el) => [el.textContent, el.getAttribute('aria-disabled')])),
      [['New Folder…', 'true'], ['Upload Files…', 'true'], ['View as List', null], ['Refresh', null]],
    );
    await page.keyboard.press('Escape');

    // A failed move shows the bare message; a failed upload names the file.
    await page.click(`${active} .f-side [data-go="root"]`);
    await untilNames(page, ['Target', 'stay.txt']);
    const refuse = (route) => route.fulfill({ status: 507, contentType: 'application/json', body: '{"message":"no room"}' });
    await page.route('**/drive/v1/nodes/*', (route) => (route.request().method() === 'PATCH' ? refuse(route) : route.continue()));
    await entry(page, 'stay.txt').dragTo(entry(page, 'Target'));
    await untilBad('no room');
    await untilNames(page, ['Target', 'stay.txt']);
    await page.route('**/drive/v1/uploads', refuse);
    await page.setInputFiles(`${active} .f-file`, { name: 'new.txt', mimeType: 'text/plain', buffer: Buffer.from('new') });
    await untilBad('new.txt: no room');
    await untilNames(page, ['Target', 'stay.txt']);
    assert.equal(await heading(page), 'My Drive', 'the reload puts the heading back');
    await page.context().close();
  });

  test('preview limits: 20,000 characters of text, files up to 200 MiB; the quota in words', async () => {
    const limit200MiB = 209_715_200;
    const quotas = [
      // [used, limit, text, bar width]
      [1536, 1024 ** 3, '1.5 KB of 1.0 GB used', 0.000143],
      [0, 1024 ** 3, '— of 1.0 GB used', 0],
      [10, 0, '10 B of — used', 100],
    ];
    for (const [used, limit, text, width] of quotas) {
      const { page, drive } = await signedIn(users.limits, undefined, (page) =>
        page.route('**/drive/v1/quota', (route) => route.fulfill({ json: { used, limit } })),
      );
      if (used === 1536) {
        await drive.upload('long.txt', 'a'.repeat(19_999) + '€€', { mime: 'text/plain' });
        await drive.upload('big.png', pngBytes(), { mime: 'image/png' });
        await drive.upload('bigger.png', pngBytes(), { mime: 'image/png' });
        // The listing says the pictures are 200 MiB and one byte more.
        await page.route('**/drive/v1/list', async (route) => {
          const answer = await route.fetch();
          const listing = await answer.json();
          for (const node of listing.items) if (node.name.startsWith('big')) node.size = limit200MiB + (node.name === 'bigger.png' ? 1 : 0);
          await route.fulfill({ response: answer, json: listing });
        });
        await openFinderWindow(page);
        await untilNames(page, ['big.png', 'bigger.png', 'long.txt']);
        const pane = `${active} .f-pv`;
        await page.click(`${active} .f-prev`);
        await entry(page, 'long.txt').click();
        const shown = await (await page.waitForSelector(`${pane} .pv-txt`)).textContent();
        assert.equal(shown, 'a'.repeat(19_999) + '€');
        const fetches = [];
        page.on('request', (r) => r.url().includes('/content?inline=1') && fetches.push(r.url()));
        await entry(page, 'bigger.png').click();
        await until(page, () => page.textContent(`${pane} h4`), 'bigger.png');
        await page.waitForTimeout(300);
        assert.deepEqual(fetches, [], 'one byte over 200 MiB is not fetched');
        await entry(page, 'big.png').click();
        await page.waitForSelector(`${pane} .pv-media img`);
        assert.equal(fetches.length, 1, 'exactly 200 MiB is');
      } else {
        await openFinderWindow(page);
      }
      await until(page, () => page.textContent(`${active} .f-quota span`).catch(() => null), text);
      const bar = await page.$eval(`${active} .f-quota .bar i`, (el) => parseFloat(el.style.width));
      assert.ok(Math.abs(bar - width) < 0.000001, `${text}: ${bar}`);
      await page.context().close();
    }
  });

  test('the preview pane follows the selection', async () => {
    const { page, drive } = await signedIn(users.preview);
    await drive.mkdir('Folder');
    const notes = await drive.upload('notes.txt', 'first line\nsecond line', { mime: 'text/plain' });
    await drive.upload('pic.png', pngBytes('16x12'), { mime: 'image/png' });
    await drive.upload('doc.pdf', '%PDF-1.4 not really', { mime: 'application/pdf' });
    await drive.upload('tune.mp3', 'ID3', { mime: 'audio/mpeg' });
    await drive.upload('data.bin', 'zz');
    await openFinderWindow(page);
    await untilNames(page, ['Folder', 'data.bin', 'doc.pdf', 'notes.txt', 'pic.png', 'tune.mp3']);
    const pane = `${active} .f-pv`;

    await page.click(`${active} .f-prev`);
    assert.equal(await page.textContent(pane), 'Select a file to preview it.');
    await entry(page, 'notes.txt').click();
    await until(page, () => page.textContent(`${pane} .pv-txt`).catch(() => null), 'first line\nsecond line');
    assert.equal(await page.textContent(`${pane} h4`), 'notes.txt');
    const facts = await page.$$eval(`${pane} dt`, (els) => els.map((el) => el.textContent));
    assert.deepEqual(facts, ['Kind', 'Size', 'Modified']);
    assert.equal(await page.textContent(`${pane} dd`), 'text/plain');

    await entry(page, 'pic.png').click();
    await page.waitForFunction((sel) => document.querySelector(`${sel} .pv-media img`)?.naturalWidth === 16, pane);
    assert.equal(await page.getAttribute(`${pane} .pv-media img`, 'alt'), 'pic.png');

    await entry(page, 'doc.pdf').click();
    await page.waitForSelector(`${pane} .pv-acts a.btn`);
    assert.deepEqual(
      await page.$$eval(`${pane} .pv-acts > *`, (els) => els.map((el) => el.textContent)),
      ['Open PDF', 'Download'],
    );
    assert.equal(await page.getAttribute(`${pane} .pv-acts a`, 'target'), '_blank');

    await entry(page, 'tune.mp3').click();
    await page.waitForSelector(`${pane} .pv-media audio[controls]`);
    assert.equal(await page.getAttribute(`${pane} audio`, 'aria-label'), 'tune.mp3');

    await entry(page, 'data.bin').click();
    assert.equal(await page.textContent(`${pane} h4`), 'data.bin');
    assert.equal(await page.$(`${pane} .pv-media img, ${pane} .pv-txt`), null);

    await entry(page, 'Folder').click();
    assert.deepEqual(await page.$$eval(`${pane} .pv-acts button`, (els) => els.map((el) => el.className)), ['btn pv-open']);
    assert.equal(await page.$eval(`${pane} dd`, (el) => el.textContent), 'Folder');

    // A slow preview whose selection moved on is dropped: only the second file shows.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/content?inline=1', async (route) => {
      if (route.request().url().includes(`/nodes/${encodeURIComponent(notes.id)}/`)) await held;
      await route.continue();
    });
    await entry(page, 'notes.txt').click();
    await entry(page, 'pic.png').click();
    await page.waitForSelector(`${pane} .pv-media img`);
    release();
    await page.waitForTimeout(300);
    assert.equal(await page.textContent(`${pane} h4`), 'pic.png');
    assert.equal(await page.$(`${pane} .pv-txt`), null);

    // Clearing the selection brings the hint back.
    await page.click(itemArea, { position: { x: 300, y: 350 } });
    assert.equal(await page.textContent(pane), 'Select a file to preview it.');
    await page.context().close();
  });

  test('the preview lets go of its content: window closed, view replaced, signed out, fetch ending late', async () => {
    // Every object URL the page makes is noted; one that still loads holds its content in memory.
    const noteUrls = (page) =>
      page.addInitScript(() => {
        const make = URL.createObjectURL.bind(URL);
        window.madeUrls = [];
        URL.createObjectURL = (blob) => {
          const url = make(blob);
          window.madeUrls.push(url);
          return url;
        };
      });
    const liveUrls = (page) =>
      page.evaluate(() =>
        Promise.all(window.madeUrls.map((url) => fetch(url).then(() => url, () => null))).then((urls) => urls.filter(Boolean)),
      );
    const pane = `${active} .f-pv`;
    const showPicture = async (page) => {
      await openFinderWindow(page);
      await page.click(`${active} .f-prev`);
      await entry(page, 'pic.png').click();
    };
    const cases = [
      ['its window closes', (page) => page.click(`${active} .wb-close`)],
      [
        'the window "finder" gets a new view',
        async (page) => {
          await page.click('.mb-menus [data-m="go"]');
          await page.getByRole('menuitem', { name: 'Recent' }).click();
          await untilHeading(page, 'Recent');
        },
      ],
      ['the user signs out', (page) => signOutFromDesktop(page).then(() => page.waitForSelector('main.login'))],
    ];
    let seeded = false;
    for (const [what, leave] of cases) {
      const { page, drive } = await signedIn(users.release, undefined, noteUrls);
      if (!seeded) {
        await drive.upload('pic.png', pngBytes('16x12'), { mime: 'image/png' });
        seeded = true;
      }
      await showPicture(page);
      await page.waitForFunction((sel) => document.querySelector(`${sel} .pv-media img`)?.naturalWidth === 16, pane);
      assert.equal((await liveUrls(page)).length, 1, what);
      await leave(page);
      assert.deepEqual(await liveUrls(page), [], what);
      await page.context().close();
    }

    // The content arrives after the window has closed: nothing is kept of it.
    const { page } = await signedIn(users.release, undefined, noteUrls);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let asked;
    const fetched = new Promise((resolve) => (asked = resolve));
    await page.route('**/content?inline=1', async (route) => {
      asked();
      await held;
      await route.continue();
    });
    await showPicture(page);
    await fetched;
    await page.click(`${active} .wb-close`);
    release();
    await page.waitForResponse('**/content?inline=1');
    await page.waitForTimeout(200);
    assert.deepEqual(await liveUrls(page), []);
    await page.context().close();
  });

  test('a hostile name stays text in both views, menus, toasts, the path bar and the preview', async () => {
    const { page, drive, alerts } = await signedIn(users.hostile);
    const folder = await drive.mkdir(HOSTILE);
    await drive.upload(HOSTILE, 'x', { parentId: folder.id, mime: 'text/plain' });
    await openFinderWindow(page);
    await recordTexts(page);
    await untilNames(page, [HOSTILE]);
    await page.click(`${active} .f-vl`);
    await untilNames(page, [HOSTILE]);
    await entry(page, HOSTILE).dblclick();
    await untilHeading(page, HOSTILE);
    assert.deepEqual(await pathBar(page), ['My Drive', `[${HOSTILE}]`]);
    assert.equal(await page.textContent(`${active} .win-title span`), HOSTILE);
    await page.click(`${active} .f-prev`);
    await entry(page, HOSTILE).click();
    await until(page, () => page.textContent(`${active} .f-pv h4`), HOSTILE);
    await until(page, () => page.textContent(`${active} .f-pv .pv-txt`).catch(() => null), 'x');
    await chooseFromMenu(page, HOSTILE, 'Rename…');
    await page.waitForSelector('dialog.dlg[open]');
    assert.equal(await page.textContent('#dlg-t'), `Rename “${HOSTILE}”`);
    await page.keyboard.press('Escape');
    await entry(page, HOSTILE).click({ button: 'right' });
    await page.click('.ctx button[aria-haspopup="menu"]');
    assert.deepEqual(
      await page.$$eval('.ctx[data-level="1"] button', (els) => els.map((el) => el.textContent)),
      ['Text Viewer (default)', 'File Info'],
    );
    await page.keyboard.press('Escape');
    await chooseFromMenu(page, HOSTILE, 'Move to Trash');
    await untilToast(page, `Moved “${HOSTILE}” to Trash`);
    await page.click(`${active} .f-side [data-go="trash"]`);
    await untilNames(page, [HOSTILE]);
    await page.click(`${active} .f-vg`);
    await untilNames(page, [HOSTILE]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
    assert.deepEqual(alerts, []);
    await page.context().close();
  });

  test('a change in one Finder window redraws the other', async () => {
    const { page, drive } = await signedIn(users.windows, { width: 2000, height: 900 });
    await drive.upload('shared.txt', 'both see it');
    await openFinderWindow(page);
    await openFinderWindow(page, fromFileMenu);
    const first = '.win:has(#wt-finder)';
    const second = '.win:has(#wt-finder-1)';
    // Side by side, so that either can be clicked.
    await page.$eval(first, (el) => (el.style.left = '0px'));
    await page.$eval(second, (el) => (el.style.left = '1000px'));
    const namesIn = (win) => page.$$eval(`${win} .f-it .f-nm`, (els) => els.map((el) => el.textContent));
    await until(page, () => namesIn(first), ['shared.txt']);
    await until(page, () => namesIn(second), ['shared.txt']);

    await page.click(`${second} .f-new`);
    await answerPrompt(page, 'New folder', 'untitled folder', 'From two');
    await until(page, () => namesIn(first), ['From two', 'shared.txt']);
    await until(page, () => namesIn(second), ['From two', 'shared.txt']);

    // Starring in one window redraws the other's "Starred".
    await page.click(`${second} .f-side [data-go="starred"]`);
    await until(page, () => page.textContent(`${second} .f-empty`), 'This folder is empty. Drop files here to upload.');
    await page.locator(`${first} .f-it`).filter({ hasText: 'shared.txt' }).click({ button: 'right' });
    await page.click('.ctx button:text-is("Add to Starred")');
    await until(page, () => namesIn(second), ['shared.txt']);
    await page.click(`${second} .f-side [data-go="root"]`);
    await until(page, () => namesIn(second), ['From two', 'shared.txt']);

    await page.locator(`${first} .f-it`).filter({ hasText: 'shared.txt' }).click({ button: 'right' });
    await page.click('.ctx button:text-is("Move to Trash")');
    await until(page, () => namesIn(second), ['From two']);
    await until(page, () => namesIn(first), ['From two']);

    // A closed window no longer listens.
    await page.click(`${second} .wb-close`);
    await page.click(`${first} .f-new`);
    await answerPrompt(page, 'New folder', 'untitled folder', 'After close');
    await until(page, () => namesIn(first), ['After close', 'From two']);
    await page.context().close();
  });

  test('an empty folder and a failed listing leave no active entry behind and pass axe', async () => {
    const { page, drive } = await signedIn(users.empty);
    await drive.mkdir('Empty');
    await drive.upload('a.txt', 'a', { mime: 'text/plain' });
    await openFinderWindow(page);
    await untilNames(page, ['Empty', 'a.txt']);
    // The element the item area names as active, or why there is none.
    const activeEntry = () =>
      page.$eval(itemArea, (el) => {
        const id = el.getAttribute('aria-activedescendant');
        if (id === null) return 'none';
        return document.getElementById(id)?.querySelector('.f-nm').textContent ?? `missing ${id}`;
      });
    const cases = [
      ['an empty folder', 'This folder is empty. Drop files here to upload.', () => entry(page, 'Empty').dblclick()],
      [
        'a failed listing',
        'listing on fire',
        async () => {
          await page.route('**/drive/v1/list', (route) =>
            route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"listing on fire"}' }),
          );
          await page.click(itemArea, { button: 'right', position: { x: 300, y: 350 } });
          await page.click('.ctx button:text-is("Refresh")');
        },
      ],
    ];
    for (const [what, message, leave] of cases) {
      await page.click(`${active} .f-side [data-go="root"]`);
      await untilNames(page, ['Empty', 'a.txt']);
      await entry(page, 'a.txt').click();
      assert.equal(await activeEntry(), 'a.txt');
      await leave();
      await until(page, () => page.textContent(`${itemArea} .f-empty`), message);
      assert.equal(await activeEntry(), 'none', what);
      assert.deepEqual(await seriousViolations(page, active), [], what);
    }
    await page.context().close();
  });

  test('axe finds no serious or critical problem in either view', async () => {
    const { page, drive } = await signedIn(users.axe);
    await drive.mkdir('Folder');
    await drive.upload('a.txt', 'a', { mime: 'text/plain' });
    await drive.upload('b.png', pngBytes(), { mime: 'image/png' });
    await openFinderWindow(page);
    await untilNames(page, ['Folder', 'a.txt', 'b.png']);
    await entry(page, 'a.txt').click();
    await page.click(`${active} .f-prev`);
    for (const mode of ['.f-vg', '.f-vl']) {
      await page.click(`${active} ${mode}`);
      await until(page, async () => (await drawnNames(page)).length, 3);
      assert.deepEqual(await seriousViolations(page, active), [], `in ${mode}`);
    }
    await page.context().close();
  });
});
