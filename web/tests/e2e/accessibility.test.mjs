// axe-core on the real page: the sign-in screen, the desktop, a Finder window and a viewer, on a wide
// and on a phone-sized screen, must show no serious or critical violation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { seriousViolations } from './axe.mjs';
import { driveClient, pngBytes, sessionToken } from './drive-seed.mjs';
import { PAGE_URL, launchBrowser, signInWithPassword, startSite } from './support.mjs';

const sizes = [
  [1440, 900],
  [390, 844],
];
const users = sizes.map(([width]) => ({ email: `axe${width}@example.test`, password: 'axe password 1', name: 'Ada Lovelace' }));

let site;
let browser;

before(async () => {
  site = await startSite(users);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

describe('accessibility', () => {
  for (const [[width, height], who] of sizes.map((size, i) => [size, users[i]])) {
    test(`no serious or critical violation at ${width} x ${height}: sign-in, desktop, Finder, viewer`, async () => {
      const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
      const page = await context.newPage();
      await page.goto(PAGE_URL);
      await page.waitForSelector('.login-card');
      assert.deepEqual(await seriousViolations(page), [], 'sign-in screen');

      await signInWithPassword(page, who);
      await page.waitForSelector('.menubar .mb-user');
      const drive = driveClient(await sessionToken(page));
      await drive.mkdir('Projects');
      await drive.upload('beach.png', pngBytes('64x40', 'skyblue'), { mime: 'image/png' });
      await drive.upload('notes.txt', 'Shopping list\n', { mime: 'text/plain' });
      await page.reload();
      await page.waitForSelector('.icons .di[data-folder]');
      await page.waitForSelector('.dock-ul .dk[data-app]');
      assert.deepEqual(await seriousViolations(page), [], 'desktop');

      await page.dblclick('.di[data-root]');
      await page.waitForSelector('.win .f-it');
      await page.click('.win .f-it:has-text("notes.txt")');
      assert.deepEqual(await seriousViolations(page), [], 'Finder, icons with a selection');
      await page.click('.win .f-vl');
      await page.waitForSelector('.win .v-list .f-it[aria-selected="true"]');
      await page.click('.win .f-prev');
      await page.waitForSelector('.win .f-pv:not([hidden]) .pv-txt');
      assert.deepEqual(await seriousViolations(page), [], 'Finder, list with the preview');
      await page.click('.win .f-prev');

      await page.dblclick('.win .f-it:has-text("beach.png")');
      await page.waitForSelector('.win .vw-img');
      assert.deepEqual(await seriousViolations(page), [], 'viewer');
      await context.close();
    });
  }
});
