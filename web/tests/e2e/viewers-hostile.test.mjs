// Viewers against files built to hurt: a deck that shows one picture on every slide or more picture
// bytes than it may decode, a document that tries to restyle the desktop, call out or run script,
// object URLs of several open viewers, and texts at the viewer's length limit.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import JSZip from 'jszip';
import { pngBytes } from './drive-seed.mjs';
import { accessToken, uploadToDrive } from './drive-upload.mjs';
import { officeConverter, textDocumentSource } from './fixtures.mjs';
import { pictureDeck } from './ooxml.mjs';
import { PAGE_URL, desktopWithFinder, launchBrowser, openInViewer as open, startSite, viewerWindow } from './support.mjs';

const user = { email: 'hostile@example.test', password: 'hostile pass 1' };
const SITE = new URL(PAGE_URL).origin;
// A path on the site itself that nothing of the page asks for: a document must not call it either.
const BEACON = '/desktop/beacon-';
const MiB = 1024 * 1024;
const SHARED_SLIDES = 100;
// Slides of 8 MiB pictures each its own: 31 of them fit into the deck's 256 MB, the 32nd does not.
const BUDGET_SLIDES = 40;
const TEXT_LIMIT = 2_000_000;

let site;
let browser;
// A server of its own on loopback, outside the site, that lists what reaches it: the browser does not
// show route handlers the requests of a sandboxed frame, so these are counted where they arrive.
let outside;
let workDir;
const nodes = new Map();
let picture;

// A style colour is written into the document's style sheet as it stands.
const hostileColours = (outsideUrl) => ({
  Hide: 'red} .menubar, .dock {display:none !important} .x{color:red',
  Host: 'red} :host {position:fixed !important;inset:0 !important;z-index:2147483647 !important;background:#000 !important} .x{color:red',
  Cover: 'red} .docx-wrapper::after {content:"";position:fixed;inset:0;z-index:2147483647;background:#000} .x{color:red',
  Call: `red;background:url(${outsideUrl}/colour.png)`,
  Escaped: `red;--k:u\\72l(${outsideUrl}/escaped.png);background-image:var(--k)`,
  Home: `red;background:url(${BEACON}colour.png)`,
});
// Links that run script; each one ends like a link the filter lets through.
const scriptLinks = [
  'javascript:alert(1)//https:',
  'javascript:window.__pwned=21//http:',
  'javascript:window.__pwned=22//mailto:',
  'javascript:window.__pwned=23//#',
];
const safeLinkTarget = 'https://example.test/page';

const xmlAttr = (text) => text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

async function replaceInPart(zip, path, from, to) {
  const text = await zip.file(path).async('string');
  assert.ok(text.includes(from), `${path} holds ${from}`);
  zip.file(path, text.replace(from, to));
}

// LibreOffice's letter with hostile styles used by runs, script links, a VML shape that points
// outside, and an embedded HTML part that loads from outside.
async function hostileDocx(bytes, outsideUrl) {
  const zip = await JSZip.loadAsync(bytes);
  const colours = hostileColours(outsideUrl);
  const styles = Object.entries(colours)
    .map(
      ([id, colour]) =>
        `<w:style w:type="character" w:styleId="Hostile${id}"><w:name w:val="Hostile${id}"/>` +
        `<w:rPr><w:color w:val="${xmlAttr(colour)}"/></w:rPr></w:style>`,
    )
    .join('');
  await replaceInPart(zip, 'word/styles.xml', '</w:styles>', `${styles}</w:styles>`);
  const runs = Object.keys(colours)
    .map((id) => `<w:p><w:r><w:rPr><w:rStyle w:val="Hostile${id}"/></w:rPr><w:t>Styled ${id}</w:t></w:r></w:p>`)
    .join('');
  const links = [...scriptLinks, safeLinkTarget]
    .map((_, i) => `<w:p><w:hyperlink r:id="rIdLink${i}"><w:r><w:t>Link ${i}</w:t></w:r></w:hyperlink></w:p>`)
    .join('');
  const vml =
    `<w:p><w:r><w:pict><v:rect style="width:40pt;height:40pt;background:url(${outsideUrl}/vml-style.png)" ` +
    `fillcolor="url(${outsideUrl}/vml-fill.svg#g)"/></w:pict></w:r></w:p>`;
  await replaceInPart(zip, 'word/document.xml', '<w:body>', `<w:body>${runs}${links}${vml}<w:altChunk r:id="rIdHtml"/>`);
  const linkRels = [...scriptLinks, safeLinkTarget]
    .map(
      (target, i) =>
        `<Relationship Id="rIdLink${i}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" ` +
        `Target="${xmlAttr(target)}" TargetMode="External"/>`,
    )
    .join('');
  await replaceInPart(
    zip,
    'word/_rels/document.xml.rels',
    '</Relationships>',
    linkRels +
      '<Relationship Id="rIdHtml" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/aFChunk" Target="chunk.html"/>' +
      '</Relationships>',
  );
  zip.file(
    'word/chunk.html',
    '<!doctype html><html><head>' +
      `<meta http-equiv="refresh" content="1;url=${outsideUrl}/refresh.html">` +
      `<link rel="stylesheet" href="${outsideUrl}/chunk.css">` +
      `<style>@import url(${outsideUrl}/chunk-import.css); body { background: url(${outsideUrl}/chunk-bg.png) }</style>` +
      `</head><body><p>Embedded part</p><img src="${outsideUrl}/chunk.png" alt=""><img src="${BEACON}chunk.png" alt="">` +
      '<script>parent.__pwned=8</script></body></html>',
  );
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
}

function startOutside() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(404).end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, hits, stop: () => new Promise((done) => server.close(done)) }),
    ),
  );
}

before(async () => {
  outside = await startOutside();
  workDir = mkdtempSync(join(tmpdir(), 'kq-hostile-'));
  writeFileSync(join(workDir, 'letter.fodt'), textDocumentSource([['Quarterly report', 'Sales went up.']]));
  officeConverter(workDir)('docx', ['letter.fodt']);
  picture = pngBytes('64x48', 'teal');
  // A real picture followed by zeros (which decoders pass over): big to decode, small to carry.
  const bigPicture = Buffer.concat([picture, Buffer.alloc(8 * MiB - picture.length)]);
  const files = [
    { name: 'hostile.docx', bytes: await hostileDocx(readFileSync(join(workDir, 'letter.docx')), outside.url) },
    {
      name: 'shared.pptx',
      bytes: await pictureDeck({ slides: Array.from({ length: SHARED_SLIDES }, () => ['image1.png']), media: { 'image1.png': picture } }),
    },
    {
      name: 'heavy.pptx',
      bytes: await pictureDeck({
        slides: Array.from({ length: BUDGET_SLIDES }, (_, i) => [`image${i + 1}.png`]),
        media: Object.fromEntries(Array.from({ length: BUDGET_SLIDES }, (_, i) => [`image${i + 1}.png`, bigPicture])),
      }),
    },
    { name: 'first.png', mime: 'image/png', bytes: pngBytes('8x8', 'orange') },
    { name: 'second.png', mime: 'image/png', bytes: pngBytes('8x8', 'navy') },
    { name: 'over.txt', mime: 'text/plain', bytes: Buffer.from('a'.repeat(TEXT_LIMIT - 1) + 'bc') },
    { name: 'euros.txt', mime: 'text/plain', bytes: Buffer.from('€'.repeat(TEXT_LIMIT + 1)) },
    { name: 'exact.txt', mime: 'text/plain', bytes: Buffer.from('x'.repeat(TEXT_LIMIT - 1) + 'z') },
  ];
  site = await startSite([user]);
  const token = await accessToken(user);
  for (const file of files) nodes.set(file.name, await uploadToDrive(token, { mime: null, ...file }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
  await outside?.stop();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// A signed-in desktop with the Finder open. With record, every request that the page shows passes a
// route handler that lists it.
async function desktop({ record = false } = {}) {
  const requests = [];
  const dialogs = [];
  const watch = async (page, context) => {
    if (record) {
      await context.route('**/*', (route) => {
        requests.push(route.request().url());
        return route.continue();
      });
    }
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      return dialog.dismiss();
    });
  };
  return { ...(await desktopWithFinder(browser, user, { watch })), requests, dialogs };
}

const close = (page, name, viewerName) => viewerWindow(page, name, viewerName).locator('.wb-close').press('Enter');

const fetches = (page, url) => page.evaluate((url) => fetch(url).then((r) => r.ok, () => false), url);

describe('decks: each picture decoded once, and only so much in all', () => {
  test(`${SHARED_SLIDES} slides of one picture share one object URL, released with the window`, async () => {
    const { page, context, errors } = await desktop();
    await page.evaluate(() => {
      const make = URL.createObjectURL;
      window.__made = [];
      URL.createObjectURL = (blob) => {
        const url = make(blob);
        window.__made.push(url);
        return url;
      };
    });
    const area = await open(page, 'shared.pptx', 'Document Viewer');
    await area.locator('.pg').nth(SHARED_SLIDES - 1).waitFor();
    const shown = await area.evaluate(async (el) => {
      const sources = [...el.querySelectorAll('.slide img')].map((img) => img.getAttribute('src'));
      const blob = await (await fetch(sources[0])).blob();
      return { sources: [...new Set(sources)], count: sources.length, made: window.__made, type: blob.type, size: blob.size };
    });
    assert.equal(shown.count, SHARED_SLIDES, 'a picture on every slide');
    assert.equal(shown.sources.length, 1, `one source: ${shown.sources.slice(0, 3).map((s) => s.slice(0, 40))}`);
    assert.match(shown.sources[0], /^blob:/);
    assert.deepEqual(shown.made, shown.sources, 'one object URL made');
    assert.deepEqual([shown.type, shown.size], ['image/png', picture.length]);
    assert.ok(await page.locator('.v-document .slide img').first().evaluate((img) => img.decode().then(() => img.naturalWidth === 64)));

    await close(page, 'shared.pptx', 'Document Viewer');
    assert.equal(await fetches(page, shown.sources[0]), false, 'released with the window');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a deck past its byte budget keeps the slides drawn so far and says where it stopped', async () => {
    const { page, context } = await desktop();
    const area = await open(page, 'heavy.pptx', 'Document Viewer');
    const note = area.locator(':scope > p.f-empty', { hasText: "aren't shown" });
    await note.waitFor({ timeout: 60_000 });
    assert.equal(await note.textContent(), "Slides from 32 on aren't shown: the deck holds more than 256 MB of slides and pictures.");
    assert.deepEqual(
      await area.locator('.pg .n').evaluateAll((all) => [all.length, all.at(-1).textContent]),
      [31, `31 / ${BUDGET_SLIDES}`],
    );
    assert.equal(await area.locator('[role="alert"]').count(), 0);
    assert.equal(await area.evaluate((el) => el.lastElementChild.matches('p.f-empty')), true, 'the note comes last');
    await context.close();
  });
});

describe('a hostile document', () => {
  test('cannot restyle the desktop, call out or run script', async () => {
    const { page, context, requests, errors, dialogs } = await desktop({ record: true });
    const before = requests.length;
    const area = await open(page, 'hostile.docx', 'Document Viewer');
    await area.getByText('Quarterly report').waitFor();
    await area.frameLocator('iframe').getByText('Embedded part').waitFor();
    // Time for the frame's refresh and any late loads to start.
    await page.waitForTimeout(1500);

    // The menu bar and the dock are shown and nothing of the document lies over them or over the
    // desktop beside the viewer's window.
    const viewer = viewerWindow(page, 'hostile.docx', 'Document Viewer');
    for (const selector of ['.menubar', '.dock']) assert.ok(await page.locator(selector).isVisible(), `${selector} shown`);
    const hits = await page.evaluate(() => {
      const win = document.querySelector('.win.active');
      const atCentre = (el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      };
      const w = win.getBoundingClientRect();
      const desk = document.querySelector('.desk').getBoundingClientRect();
      // The desk's widest strip beside the window.
      const x = w.left - desk.left > desk.right - w.right ? (desk.left + w.left) / 2 : (w.right + desk.right) / 2;
      const beside = document.elementFromPoint(x, desk.top + desk.height / 2);
      return {
        menubar: document.querySelector('.menubar').contains(atCentre(document.querySelector('.menubar'))),
        dock: document.querySelector('.dock').contains(atCentre(document.querySelector('.dock'))),
        besideInViewer: win.contains(beside),
      };
    });
    assert.deepEqual(hits, { menubar: true, dock: true, besideInViewer: false });
    assert.equal(await viewer.getByText('Styled Call').count(), 1, 'the styled runs are drawn');

    const hrefs = await area.locator('a').evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(hrefs, [...scriptLinks.map((_, i) => [`Link ${i}`, null]), [`Link ${scriptLinks.length}`, safeLinkTarget]]);
    // The document's own overlay lies over its links, so they are clicked without the pointer.
    for (let i = 0; i < scriptLinks.length; i++) await area.locator('a', { hasText: `Link ${i}` }).dispatchEvent('click');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(dialogs, []);

    const calls = requests.slice(before).filter((url) => new URL(url).origin !== SITE || new URL(url).pathname.startsWith(BEACON));
    assert.deepEqual(calls, []);
    assert.deepEqual(outside.hits, [], 'nothing reached the outside server');
    const beacons = readFileSync(site.accessLog, 'utf8').split('\n').filter((line) => line.includes(BEACON));
    assert.deepEqual(beacons, [], 'nothing of the document reached the site');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('object URLs follow their windows', () => {
  test('a closed viewer’s URL stops fetching while an open one’s still does', async () => {
    const { page, context } = await desktop();
    const sourceIn = async (name) => {
      const img = viewerWindow(page, name, 'Preview').locator('img.vw-img');
      await img.waitFor();
      return img.getAttribute('src');
    };
    await open(page, 'first.png', 'Preview');
    const first = await sourceIn('first.png');
    await open(page, 'second.png', 'Preview');
    const second = await sourceIn('second.png');
    assert.deepEqual([await fetches(page, first), await fetches(page, second)], [true, true]);
    await close(page, 'first.png', 'Preview');
    assert.deepEqual([await fetches(page, first), await fetches(page, second)], [false, true]);
    await close(page, 'second.png', 'Preview');
    assert.equal(await fetches(page, second), false);
    await context.close();
  });
});

describe('the text viewer’s limit', () => {
  const cases = [
    // name, characters shown, last two shown
    ['over.txt', TEXT_LIMIT, 'ab'],
    ['euros.txt', TEXT_LIMIT, '€€'],
    ['exact.txt', TEXT_LIMIT, 'xz'],
  ];
  test('shows the first 2,000,000 characters', async () => {
    const { page, context } = await desktop();
    for (const [name, length, end] of cases) {
      const area = await open(page, name, 'Text Viewer');
      const shown = await area.locator('pre.vw-txt').evaluate((pre) => [pre.textContent.length, pre.textContent.slice(-2)]);
      assert.deepEqual(shown, [length, end], name);
      await close(page, name, 'Text Viewer');
    }
    await context.close();
  });
});
