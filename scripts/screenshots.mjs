// Screenshots of the web desktop on the local site: node scripts/screenshots.mjs OUT_DIR
// At 1440 x 900 and 390 x 844: the sign-in screen, the desktop with a Finder and a viewer open, and a
// context menu open.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const outDir = resolve(process.argv[2] || 'build/screenshots');
const { PAGE_URL, launchBrowser, signInWithPassword, startSite } = await import('../web/tests/e2e/support.mjs');
const { driveClient, pngBytes, sessionToken } = await import('../web/tests/e2e/drive-seed.mjs');

const user = { email: 'look@example.test', password: 'look password 1', name: 'Ada Lovelace' };
const sizes = [
  ['desktop', 1440, 900],
  ['phone', 390, 844],
];

async function seed(page) {
  const drive = driveClient(await sessionToken(page));
  const projects = await drive.mkdir('Projects');
  await drive.mkdir('Photos 2026');
  await drive.mkdir('Invoices');
  await drive.upload('notes.txt', 'Shopping list\n- bread\n- coffee\n- oranges\n', { mime: 'text/plain' });
  await drive.upload('beach.png', pngBytes('640x400', 'skyblue'), { mime: 'image/png' });
  await drive.upload('sunset.png', pngBytes('640x400', 'orange'), { mime: 'image/png' });
  await drive.upload('Holiday pictures from the long beach weekend.png', pngBytes('64x40', 'teal'), { mime: 'image/png' });
  await drive.upload('plan.md', '# Plan\n\nShip the desktop.\n', { parentId: projects.id });
}

mkdirSync(outDir, { recursive: true });
const site = await startSite([user]);
const browser = await launchBrowser();
try {
  let seeded = false;
  for (const [name, width, height] of sizes) {
    const context = await browser.newContext({ viewport: { width, height }, locale: 'en-US' });
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    await page.waitForSelector('.login-card');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(outDir, `${name}-sign-in.png`) });

    await signInWithPassword(page, user);
    await page.waitForSelector('.menubar .mb-user');
    if (!seeded) {
      await seed(page);
      seeded = true;
      await page.reload();
    }
    await page.waitForSelector('.icons .di[data-folder]');
    await page.waitForSelector('.dock-ul .dk[data-app]');
    await page.screenshot({ path: join(outDir, `${name}-desktop.png`) });

    // A Finder on My Drive, and a viewer on a picture opened from it.
    await page.dblclick('.di[data-root]');
    await page.waitForSelector('.win .f-it');
    await page.dblclick('.win .f-it:has-text("beach.png")');
    await page.waitForSelector('.win .vw-img');
    if (width > 640) {
      // Off to the lower right, so that the Finder shows beside it.
      const bar = await page.$eval('.win.active .win-bar', (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await page.mouse.move(bar.x, bar.y);
      await page.mouse.down();
      await page.mouse.move(bar.x + 240, bar.y + 60, { steps: 8 });
      await page.mouse.up();
    }
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(outDir, `${name}-finder-viewer.png`) });

    // The item menu of a Finder entry, with its "Open With" submenu where there is room beside it.
    await page.click('.win.active .wb-close');
    await page.click('.win .f-it:has-text("notes.txt")', { button: 'right' });
    await page.waitForSelector('.ctx');
    if (width > 640) {
      await page.focus('.ctx[data-level="0"] button:has-text("Open With")');
      await page.keyboard.press('ArrowRight');
      await page.waitForSelector('.ctx[data-level="1"]');
    }
    await page.screenshot({ path: join(outDir, `${name}-context-menu.png`) });
    await context.close();
  }
} finally {
  await browser.close();
  await site.stop();
}
console.log(`screenshots in ${outDir}`);
