// Opens a 50-page PDF, a 5,000-row workbook and a 1,000 x 1,000 workbook in the viewers, against the
// real local site, beside the libraries' own bare calls on the same bytes in the same page; prints
// medians and their ratio. --quick: small files, two runs, to show that it runs end to end.
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';

import { median, openSiteAndBrowser, pageSupport } from '../common/page.mjs';

const quick = process.argv.includes('--quick');
const support = await pageSupport(process.argv[2]);
const { PAGE_URL, distDir, signInWithPassword, webDir } = support;
const { officeConverter, textDocumentSource, workbookSource } = await import('../../web/tests/e2e/fixtures.mjs');
const { accessToken, uploadToDrive } = await import('../../web/tests/e2e/drive-upload.mjs');
const { bigWorkbook, uploadAgainIfDropped } = await import('../../web/tests/e2e/large-files.mjs');

const RUNS = quick ? 2 : 15;
const PDF_PAGES = quick ? 3 : 50;
const SHEET_ROWS = quick ? 200 : 5000;
// The million-cell sheet takes SheetJS alone a long time; fewer runs of it.
const BIG_SIDE = quick ? 60 : 1000;
const BIG_RUNS = quick ? 1 : 3;
const user = { email: 'bench@example.test', password: 'bench password 1' };

console.error('making the files with LibreOffice…');
const dir = mkdtempSync(join(tmpdir(), 'kq-bench-viewers-'));
writeFileSync(join(dir, 'pages.fodt'), textDocumentSource(Array.from({ length: PDF_PAGES }, (_, i) => [`Page ${i + 1}`, 'Some text on the page. '.repeat(40)])));
writeFileSync(
  join(dir, 'rows.fods'),
  workbookSource([{ name: 'Rows', rows: Array.from({ length: SHEET_ROWS }, (_, i) => [`Row ${i + 1}`, i + 1, (i + 1) * 3, `Note ${i % 97}`, i % 2 ? 'odd' : 'even']) }]),
);
const convert = officeConverter(dir);
convert('pdf', ['pages.fodt']);
convert('xlsx', ['rows.fods']);
const pdfBytes = readFileSync(join(dir, 'pages.pdf'));
const sheetBytes = readFileSync(join(dir, 'rows.xlsx'));
rmSync(dir, { recursive: true, force: true });
const bigBytes = bigWorkbook(BIG_SIDE, BIG_SIDE);

const appDir = join(distDir, 'app');
const chunk = (pattern) => '/desktop/app/' + readdirSync(appDir).find((name) => pattern.test(name));
// The viewers read workbooks in a worker; the bare side runs SheetJS's own module in the page.
const sheetjsPath = '/desktop/__bench/xlsx.mjs';
const sheetjsSource = readFileSync(join(webDir, 'node_modules', 'xlsx', 'xlsx.mjs'));

const { browser, close } = await openSiteAndBrowser(support, [user]);
const results = {};
try {
  const token = await accessToken(user);
  for (const file of [
    { name: 'pages.pdf', bytes: pdfBytes, mime: 'application/pdf' },
    { name: 'rows.xlsx', bytes: sheetBytes },
    { name: 'cells.xlsx', bytes: bigBytes },
  ]) {
    await uploadAgainIfDropped(() => uploadToDrive(token, file));
  }

  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  await signInWithPassword(page, user);
  await page.click('.dock [data-id="finder"]');
  await page.locator('.finder .f-it').first().waitFor();
  await page.route(`**${sheetjsPath}`, (route) => route.fulfill({ body: sheetjsSource, contentType: 'text/javascript' }));
  await page.evaluate(
    async ({ pdf, worker, xlsx, pdfB64, sheetB64, bigB64 }) => {
      const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const pdfjs = await import(pdf);
      pdfjs.GlobalWorkerOptions.workerSrc = new URL(worker, location.href).href;
      const sheets = { 'rows.xlsx': bytes(sheetB64), 'cells.xlsx': bytes(bigB64) };
      window.__bench = { pdfjs, XLSX: await import(xlsx), pdfBytes: bytes(pdfB64), sheets };
    },
    {
      pdf: chunk(/^pdf-.*\.js$/),
      worker: chunk(/^pdf\.worker\.min-.*\.mjs$/),
      xlsx: sheetjsPath,
      pdfB64: pdfBytes.toString('base64'),
      sheetB64: sheetBytes.toString('base64'),
      bigB64: bigBytes.toString('base64'),
    },
  );
  await page.unroute(`**${sheetjsPath}`);

  // From the double click on the file in the Finder (its default viewer) to the frame after `count`
  // elements match `selector`; the viewer's window is closed first, so every open makes a new window
  // and fetches the file again.
  const openViewer = (name, { selector, count }) =>
    page.evaluate(
      ({ name, selector, count }) =>
        new Promise((resolve) => {
          for (const close of document.querySelectorAll('.win:not(:has(.finder)) .wb-close')) close.click();
          const item = [...document.querySelectorAll('.finder .f-it')].find((el) => el.title === name);
          const check = () => document.querySelectorAll(selector).length >= count;
          let start = 0;
          const observer = new MutationObserver(() => {
            if (!check()) return;
            observer.disconnect();
            requestAnimationFrame(() =>
              setTimeout(() => resolve({ ms: performance.now() - start, width: document.querySelector('.win .vw-c').clientWidth })),
            );
          });
          observer.observe(document.body, { childList: true, subtree: true });
          start = performance.now();
          item.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
        }),
      { name, selector, count },
    );

  // PDF.js alone: open the bytes, draw page 1 as the viewer sizes it, to the next frame.
  const barePdf = (areaWidth) =>
    page.evaluate(async (areaWidth) => {
      const { pdfjs, pdfBytes } = window.__bench;
      const holder = document.createElement('div');
      holder.style.cssText = 'position:fixed;left:0;top:30px;width:980px;height:600px;overflow:auto;z-index:99;background:#5a524e';
      document.body.append(holder);
      const start = performance.now();
      const task = pdfjs.getDocument({ data: pdfBytes.slice(), isEvalSupported: false });
      const pdf = await task.promise;
      const first = await pdf.getPage(1);
      const width = Math.min(areaWidth - 32, 1000);
      const viewport = first.getViewport({ scale: (width / first.getViewport({ scale: 1 }).width) * devicePixelRatio });
      const canvas = document.createElement('canvas');
      canvas.width = Math.floor(viewport.width);
      canvas.height = Math.floor(viewport.height);
      canvas.style.width = width + 'px';
      holder.append(canvas);
      await first.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
      const ms = await new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start))));
      await task.destroy();
      holder.remove();
      return ms;
    }, areaWidth);

  // SheetJS alone: read the bytes, make the first sheet's HTML, put it in the page, to the next frame.
  const bareSheet = (name) =>
    page.evaluate(async (name) => {
      const { XLSX, sheets } = window.__bench;
      const sheetBytes = sheets[name];
      const holder = document.createElement('div');
      holder.style.cssText = 'position:fixed;left:0;top:30px;width:980px;height:600px;overflow:auto;z-index:99;background:#fff;color:#000';
      document.body.append(holder);
      const start = performance.now();
      const workbook = XLSX.read(sheetBytes, { type: 'array' });
      holder.innerHTML = XLSX.utils.sheet_to_html(workbook.Sheets[workbook.SheetNames[0]], { editable: false });
      const ms = await new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start))));
      holder.remove();
      return ms;
    }, name);

  // Page 2 is started only once page 1 is drawn; a sheet's first rows are its first cells.
  const pdfReady = { selector: '.v-pdf canvas.vw-page', count: 2 };
  const sheetReady = { selector: '.v-document .vw-sheet td', count: 1 };
  // The first open also fetches the library; it is reported on its own and not in the medians.
  const coldPdf = await openViewer('pages.pdf', pdfReady);
  const coldSheet = await openViewer('rows.xlsx', sheetReady);
  await barePdf(coldPdf.width);
  await bareSheet('rows.xlsx');
  const samples = { viewerPdf: [], barePdf: [], viewerSheet: [], bareSheet: [], viewerBig: [], bareBig: [] };
  // Interleaved pairs: each viewer run is followed by its bare run.
  for (let i = 0; i < RUNS; i++) {
    samples.viewerPdf.push((await openViewer('pages.pdf', pdfReady)).ms);
    samples.barePdf.push(await barePdf(coldPdf.width));
    samples.viewerSheet.push((await openViewer('rows.xlsx', sheetReady)).ms);
    samples.bareSheet.push(await bareSheet('rows.xlsx'));
  }
  for (let i = 0; i < BIG_RUNS; i++) {
    samples.viewerBig.push((await openViewer('cells.xlsx', sheetReady)).ms);
    samples.bareBig.push(await bareSheet('cells.xlsx'));
  }
  Object.assign(results, { coldPdf: coldPdf.ms, coldSheet: coldSheet.ms, samples });
  await context.close();
} finally {
  await close();
}

const m = Object.fromEntries(Object.entries(results.samples).map(([k, v]) => [k, median(v)]));
const rows = [
  [`PDF (${PDF_PAGES} pages) to first drawn page, viewer`, `${m.viewerPdf.toFixed(1)} ms`],
  ['  PDF.js bare: open + render page 1', `${m.barePdf.toFixed(1)} ms`],
  ['  ratio (target at most 1.3x)', `${(m.viewerPdf / m.barePdf).toFixed(2)}x`],
  [`sheet (${SHEET_ROWS} rows) to first drawn rows, viewer`, `${m.viewerSheet.toFixed(1)} ms`],
  ['  SheetJS bare: read + sheet_to_html + insert', `${m.bareSheet.toFixed(1)} ms`],
  ['  ratio (target at most 1.3x)', `${(m.viewerSheet / m.bareSheet).toFixed(2)}x`],
  [`sheet (${BIG_SIDE} x ${BIG_SIDE} cells) to first drawn rows, viewer`, `${m.viewerBig.toFixed(1)} ms`],
  ['  SheetJS bare: read + sheet_to_html + insert', `${m.bareBig.toFixed(1)} ms`],
  ['  ratio (target at most 1.3x)', `${(m.viewerBig / m.bareBig).toFixed(2)}x`],
  ['first open, library fetched: PDF / sheet', `${results.coldPdf.toFixed(1)} / ${results.coldSheet.toFixed(1)} ms`],
];
const width = Math.max(...rows.map(([k]) => k.length));
console.log(
  `viewers benchmark (headless Chromium, medians of ${RUNS} (${BIG_RUNS} for the big sheet), after one first open; load ${loadavg()[0].toFixed(1)})`,
);
for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
