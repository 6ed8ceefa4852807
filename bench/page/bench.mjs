// Measures the built page against the real local site; prints a small table.
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

import { median, openSiteAndBrowser, pageSupport } from '../common/page.mjs';

const support = await pageSupport(process.argv[2]);
const { PAGE_URL, distDir } = support;

// --quick: two runs, to prove the benchmark still runs; no figure is judged.
const quick = process.argv.includes('--quick');
const RUNS = quick ? 2 : 20;
// The drawn sign-in screen as a static page on the same site: the same style sheet, the same markup,
// no script. The floor that the page's boot is measured against.
const STATIC_NAME = 'bench-static-sign-in.html';
const user = { email: 'bench@example.test', password: 'bench password 1' };

// Resolves in the page once the frame after `selector` appears has been produced.
async function drawnAt(page, selector) {
  return page.evaluate(
    (selector) =>
      new Promise((resolve) => {
        const done = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
        if (document.querySelector(selector)) return done();
        const observer = new MutationObserver(() => {
          if (document.querySelector(selector)) {
            observer.disconnect();
            done();
          }
        });
        observer.observe(document, { childList: true, subtree: true });
      }),
    selector,
  );
}

// The page's own traffic up to a moment: every response body, raw and as gzip (level 9) and brotli
// (quality 11) would carry it.
function trafficRecorder(page) {
  const bodies = [];
  page.on('response', (response) => {
    if (response.request().method() === 'OPTIONS') return;
    bodies.push(response.body().then((body) => ({ url: response.url(), body }), () => null));
  });
  return async () => {
    const seen = (await Promise.all([...bodies])).filter(Boolean);
    const sum = (f) => seen.reduce((total, { body }) => total + f(body), 0);
    return {
      requests: seen.length,
      raw: sum((b) => b.length),
      gzip: sum((b) => gzipSync(b, { level: 9 }).length),
      brotli: sum((b) => brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length),
      viewerLibraries: seen.filter(({ url }) => /\/desktop\/app\/(?!index-)/.test(url)).length,
    };
  };
}

const { browser, close } = await openSiteAndBrowser(support, [user]);
const toLogin = [];
const toStatic = [];
const toDesktop = [];
const answerToDesktop = [];
let traffic = null;
// Navigation to the frame after `selector` appears, in a fresh context (nothing cached).
async function navigationToDrawn(url, selector, onPage) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const before = onPage?.(page);
  await page.goto(url, { waitUntil: 'commit' });
  // performance.now() counts from the navigation's start.
  return { context, page, before, ms: await drawnAt(page, selector) };
}

try {
  // The static copy of the drawn sign-in screen, made from the page itself.
  {
    const { context, page } = await navigationToDrawn(PAGE_URL, '.login-card');
    const copy = await page.evaluate(() => {
      const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href'));
      const links = sheets.map((href) => `<link rel="stylesheet" href="${href}">`).join('');
      const body = document.body.cloneNode(true);
      for (const script of body.querySelectorAll('script')) script.remove();
      return `<!doctype html><html lang="en"><head><meta charset="utf-8">${links}</head>${body.outerHTML}</html>`;
    });
    writeFileSync(join(distDir, STATIC_NAME), copy);
    await context.close();
  }
  for (let i = 0; i < RUNS; i++) {
    // Interleaved, the static page first in every other pair.
    const staticRun = async () => {
      const { context, ms } = await navigationToDrawn(new URL(STATIC_NAME, PAGE_URL).href, '.login-card');
      toStatic.push(ms);
      await context.close();
    };
    if (i % 2 === 0) await staticRun();
    const { context, page, before: trafficSoFar, ms } = await navigationToDrawn(PAGE_URL, '.login-card', (p) =>
      i === 0 ? trafficRecorder(p) : null,
    );
    toLogin.push(ms);
    await page.fill('#le', user.email);
    await page.fill('#lp', user.password);
    await page.evaluate(() => {
      window.__benchClick = 0;
      document.querySelector('.lform .btn').addEventListener('click', () => (window.__benchClick = performance.now()), { capture: true });
    });
    // The desktop counts as drawn with its icons (after the Drive listing) and its dock.
    const drawn = drawnAt(page, 'body:has(.icons .di):has(.dock-ul .dk)');
    await page.click('.lform .btn');
    const end = await drawn;
    if (trafficSoFar) traffic = await trafficSoFar();
    const { click, answer } = await page.evaluate(() => ({
      click: window.__benchClick,
      answer: performance.getEntriesByType('resource').find((e) => e.name.includes('/auth/v1/token'))?.responseEnd,
    }));
    toDesktop.push(end - click);
    // The site's password check is most of the wait; what follows its answer is the page's own work.
    answerToDesktop.push(end - answer);
    await context.close();
    if (i % 2 === 1) await staticRun();
  }
} finally {
  rmSync(join(distDir, STATIC_NAME), { force: true });
  await close();
}

const pairRatios = toLogin.map((ms, i) => ms / toStatic[i]);
const rows = [
  ['navigation to drawn sign-in screen', `${median(toLogin).toFixed(1)} ms`],
  ['  the same screen as a static page (same style sheet)', `${median(toStatic).toFixed(1)} ms`],
  ['  ratio, median of the pairs (target <= 1.5)', `${median(pairRatios).toFixed(2)}x`],
  ['sign-in click to drawn desktop (icons and dock)', `${median(toDesktop).toFixed(1)} ms`],
  ['  of which after the sign-in answer', `${median(answerToDesktop).toFixed(1)} ms`],
  [
    `transferred at the first drawn desktop (${traffic.requests} responses) raw / gzip / brotli`,
    `${traffic.raw} / ${traffic.gzip} / ${traffic.brotli} B`,
  ],
  ['viewer libraries loaded by then', String(traffic.viewerLibraries)],
];
const appDir = join(distDir, 'app');
for (const name of readdirSync(appDir).filter((n) => /^index-.*\.(js|css)$/.test(n)).sort()) {
  const bytes = readFileSync(join(appDir, name));
  const gz = gzipSync(bytes, { level: 9 }).length;
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  rows.push([`${name} raw / gzip / brotli`, `${bytes.length} / ${gz} / ${br} B`]);
}
const width = Math.max(...rows.map(([k]) => k.length));
console.log(`page benchmark (headless Chromium, medians of ${RUNS}${quick ? ', quick pass' : ''}; load ${loadavg().map((l) => l.toFixed(2)).join(' ')})`);
for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
