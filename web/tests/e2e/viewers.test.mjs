import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import JSZip from 'jszip';
import { accessToken, uploadToDrive } from './drive-upload.mjs';
import { deckLayout, makeFixtures } from './fixtures.mjs';
import { openHarness } from './harness.mjs';
import {
  PAGE_URL,
  desktopWithFinder,
  finderRow as row,
  launchBrowser,
  openInViewer as open,
  openWithMenu as openWith,
  signInWithPassword,
  startSite,
} from './support.mjs';

const user = { email: 'viewer@example.test', password: 'viewer pass 1' };
const EMU_PER_CM = 360000;
const BIG_PDF_PAGES = 250;
const HOSTILE_NAME = '<img src=x onerror=window.__pwned=3>.txt';

let fixtures;
let site;
let browser;
const nodes = new Map();

// A copy of a generated file with its parts changed by edit(zip).
async function edited(name, edit) {
  const zip = await JSZip.loadAsync(fixtures.bytes(name));
  await edit(zip);
  return zip.generateAsync({ type: 'nodebuffer' });
}
const editedDeck = (edit) => edited('deck.pptx', edit);

// The generated letter with a link that runs script and an embedded HTML part that does.
const hostileDocx = () =>
  edited('report.docx', async (zip) => {
    await replaceInPart(
      zip,
      'word/document.xml',
      '<w:body>',
      '<w:body><w:p><w:hyperlink r:id="rIdLink"><w:r><w:t>Click me</w:t></w:r></w:hyperlink></w:p><w:altChunk r:id="rIdHtml"/>',
    );
    await replaceInPart(
      zip,
      'word/_rels/document.xml.rels',
      '</Relationships>',
      '<Relationship Id="rIdLink" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" ' +
        'Target="javascript:parent.__pwned=9" TargetMode="External"/>' +
        '<Relationship Id="rIdHtml" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/aFChunk" Target="chunk.html"/>' +
        '</Relationships>',
    );
    zip.file('word/chunk.html', '<html><body><p>Embedded part</p><script>parent.__pwned=8</script></body></html>');
  });

const replaceInPart = async (zip, path, from, to) => {
  const text = await zip.file(path).async('string');
  assert.ok(from instanceof RegExp ? from.test(text) : text.includes(from), `${path} holds ${from}`);
  zip.file(path, text.replace(from, to));
};

before(async () => {
  fixtures = makeFixtures({ bigPdfPages: BIG_PDF_PAGES });
  site = await startSite([user]);
  const token = await accessToken(user);
  const files = [
    ['photo.png', 'image/png'],
    ['photo.jpg', 'image/jpeg'],
    ['tone.wav', 'audio/wav'],
    ['report.pdf', 'application/pdf'],
    ['big.pdf', 'application/pdf'],
    ['report.docx', null],
    ['budget.xlsx', null],
    ['budget.ods', null],
    ['budget.csv', 'text/csv'],
    ['deck.pptx', null],
    ['archive.zip', 'application/zip'],
    ['notes.txt', 'text/plain'],
    ['hostile.xlsx', null],
  ].map(([name, mime]) => ({ name, mime, bytes: fixtures.bytes(name) }));
  const notZip = Buffer.from('This is plain text, not an archive.\n');
  files.push(
    { name: 'hostile.docx', mime: null, bytes: await hostileDocx() },
    { name: HOSTILE_NAME, mime: 'text/plain', bytes: Buffer.from('a file with a hostile name\n') },
    { name: 'old.doc', mime: 'application/msword', bytes: Buffer.from('\xd0\xcf\x11\xe0 old word file', 'latin1') },
    { name: 'sums.numbers', mime: null, bytes: Buffer.from('PK not really numbers') },
    { name: 'broken.pdf', mime: 'application/pdf', bytes: Buffer.from('%PDF-1.7\nthis is not a real document\n') },
    { name: 'broken.docx', mime: null, bytes: notZip },
    { name: 'broken.pptx', mime: null, bytes: notZip },
    { name: 'broken.zip', mime: 'application/zip', bytes: notZip },
    { name: 'broken.xlsx', mime: null, bytes: Buffer.concat([Buffer.from('PK\x03\x04', 'latin1'), notZip]) },
    { name: 'broken.png', mime: 'image/png', bytes: notZip },
    {
      name: 'noslides.pptx',
      mime: null,
      bytes: await editedDeck((zip) => replaceInPart(zip, 'ppt/presentation.xml', /<p:sldIdLst>.*<\/p:sldIdLst>/s, '')),
    },
    { name: 'gap.pptx', mime: null, bytes: await editedDeck((zip) => zip.remove('ppt/slides/slide2.xml')) },
    {
      // Slide 1's body becomes a subtitle placeholder whose run has no size of its own.
      name: 'subtitle.pptx',
      mime: null,
      bytes: await editedDeck(async (zip) => {
        const path = 'ppt/slides/slide1.xml';
        const text = await zip.file(path).async('string');
        const at = text.indexOf('Body of slide 1');
        const shapeStart = text.lastIndexOf('<p:sp>', at);
        const shape = text.slice(shapeStart, at).replace('<p:nvPr/>', '<p:nvPr><p:ph type="subTitle"/></p:nvPr>').replace(/ sz="\d+"/g, '');
        zip.file(path, text.slice(0, shapeStart) + shape + text.slice(at));
      }),
    },
  );
  for (const file of files) nodes.set(file.name, { ...(await uploadToDrive(token, file)), bytes: file.bytes });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await site?.stop();
  fixtures?.remove();
});

// A signed-in desktop with the Finder on My Drive; requests lists every URL the page asked for.
async function desktop({ deviceScaleFactor = 1 } = {}) {
  const requests = [];
  const watch = (page) => page.on('request', (request) => requests.push(request.url()));
  return { ...(await desktopWithFinder(browser, user, { deviceScaleFactor, acceptDownloads: true, watch })), requests };
}

const failureOf = (area) => area.locator('p.f-empty[role="alert"]');

describe('viewer choices', () => {
  test('each file offers its viewers, the default first', async () => {
    const { page, context } = await desktop();
    const expected = {
      'budget.csv': ['Document Viewer', 'Text Viewer', 'File Info'],
      'budget.xlsx': ['Document Viewer', 'File Info'],
      'old.doc': ['File Info'],
      'sums.numbers': ['File Info'],
      'photo.png': ['Preview', 'File Info'],
      'tone.wav': ['Media Player', 'File Info'],
      'report.pdf': ['PDF Viewer', 'File Info'],
      'archive.zip': ['Archive Viewer', 'File Info'],
      'notes.txt': ['Text Viewer', 'File Info'],
    };
    for (const [name, [first, ...others]] of Object.entries(expected)) {
      // The maker's apps that take the kind follow the viewers; this checks the viewers.
      const viewers = (await (await openWith(page, name)).allTextContents()).filter((t) => !t.startsWith('Kestovar '));
      assert.deepEqual(viewers, [`${first} (default)`, ...others], name);
      await page.keyboard.press('Escape');
    }
    await context.close();
  });
});

describe('the libraries load on first use', () => {
  test('no library is fetched before its viewer opens, each one once', async () => {
    const { page, context, requests } = await desktop();
    const fetched = (pattern) => requests.filter((url) => pattern.test(new URL(url).pathname));
    const libraries = {
      pdf: /\/app\/pdf-[^/]+\.js$/,
      worker: /\/app\/pdf\.worker\.min-[^/]+\.mjs$/,
      sheet: /\/app\/xlsx-[^/]+\.js$/,
      zip: /\/app\/jszip\.min-[^/]+\.js$/,
      docx: /\/app\/docx-preview-[^/]+\.js$/,
      slides: /\/app\/pptx-[^/]+\.js$/,
    };
    const counts = () => Object.fromEntries(Object.entries(libraries).map(([k, re]) => [k, fetched(re).length]));
    await (await open(page, 'notes.txt', 'Text Viewer')).locator('pre.vw-txt').waitFor();
    assert.deepEqual(counts(), { pdf: 0, worker: 0, sheet: 0, zip: 0, docx: 0, slides: 0 });
    await (await open(page, 'report.pdf', 'PDF Viewer')).locator('canvas.vw-page').nth(1).waitFor();
    assert.deepEqual(counts(), { pdf: 1, worker: 1, sheet: 0, zip: 0, docx: 0, slides: 0 });
    await (await open(page, 'budget.xlsx', 'Document Viewer')).locator('.vw-sheet table').waitFor();
    assert.deepEqual(counts(), { pdf: 1, worker: 1, sheet: 1, zip: 0, docx: 0, slides: 0 });
    await (await open(page, 'archive.zip', 'Archive Viewer')).locator('table.vw-tbl').waitFor();
    assert.deepEqual(counts(), { pdf: 1, worker: 1, sheet: 1, zip: 1, docx: 0, slides: 0 });
    await (await open(page, 'deck.pptx', 'Document Viewer')).locator('.slide').first().waitFor();
    assert.deepEqual(counts(), { pdf: 1, worker: 1, sheet: 1, zip: 1, docx: 0, slides: 1 });
    await (await open(page, 'report.docx', 'Document Viewer')).getByText('Quarterly report').waitFor();
    await (await open(page, 'budget.ods', 'Document Viewer')).locator('.vw-sheet table').waitFor();
    assert.deepEqual(counts(), { pdf: 1, worker: 1, sheet: 1, zip: 1, docx: 1, slides: 1 });
    await context.close();
  });
});

describe('each viewer shows its content', () => {
  let session;
  before(async () => {
    session = await desktop();
  });
  after(() => session.context.close());

  test('PDF: every page drawn at the content width, none blank', async () => {
    const area = await open(session.page, 'report.pdf', 'PDF Viewer');
    await area.locator('canvas.vw-page').nth(1).waitFor();
    // The second page is appended before it is drawn; wait for the drawing to finish.
    await session.page.waitForFunction(() => {
      const canvas = document.querySelectorAll('.v-pdf canvas.vw-page')[1];
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      return data.some((v, i) => i % 4 !== 3 && v < 128);
    });
    const pages = await area.evaluate((el) =>
      [...el.querySelectorAll('canvas.vw-page')].map((canvas) => {
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let dark = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] < 128) dark += 1;
        return {
          label: canvas.getAttribute('aria-label'),
          role: canvas.getAttribute('role'),
          cssWidth: canvas.getBoundingClientRect().width,
          pixelWidth: canvas.width,
          expected: Math.min(el.clientWidth - 32, 1000),
          dpr: devicePixelRatio,
          dark,
        };
      }),
    );
    assert.equal(pages.length, 2);
    pages.forEach((p, i) => {
      assert.equal(p.label, `Page ${i + 1} of 2`);
      assert.equal(p.role, 'img');
      assert.equal(p.cssWidth, p.expected);
      assert.equal(p.pixelWidth, Math.floor(p.expected * p.dpr));
      assert.ok(p.dark > 50, `page ${i + 1} has text on it`);
    });
  });

  test('PDF: in a wide area the pages are 1,000 pixels wide, drawn at the device pixel ratio', async () => {
    const { page, context } = await desktop({ deviceScaleFactor: 2 });
    const area = await open(page, 'report.pdf', 'PDF Viewer');
    await area.locator('canvas.vw-page').nth(1).waitFor();
    await area.evaluate((el) => el.querySelectorAll('canvas').forEach((canvas) => canvas.setAttribute('data-old', '')));
    await page.locator('.win.active .wb-max').click();
    // Opened again, it is drawn anew into the maximised window's area.
    await open(page, 'report.pdf', 'PDF Viewer');
    await page.waitForFunction(() => {
      const canvases = document.querySelectorAll('.v-pdf canvas.vw-page');
      return canvases.length === 2 && ![...canvases].some((canvas) => canvas.hasAttribute('data-old'));
    });
    const drawn = await area.evaluate((el) => ({
      room: el.clientWidth - 32,
      pages: [...el.querySelectorAll('canvas.vw-page')].map((canvas) => [canvas.getBoundingClientRect().width, canvas.width]),
    }));
    assert.ok(drawn.room > 1000, `${drawn.room} px of room`);
    assert.deepEqual(drawn.pages, [
      [1000, 2000],
      [1000, 2000],
    ]);
    await context.close();
  });

  test(`PDF: a document of ${BIG_PDF_PAGES} pages draws its first 200`, async () => {
    const area = await open(session.page, 'big.pdf', 'PDF Viewer');
    await area.locator('canvas.vw-page').nth(199).waitFor({ timeout: 120_000 });
    // Give a 201st page the time to appear if it were going to.
    await session.page.waitForTimeout(500);
    const labels = await area.locator('canvas.vw-page').evaluateAll((all) => all.map((c) => c.getAttribute('aria-label')));
    assert.equal(labels.length, 200);
    assert.equal(labels[0], `Page 1 of ${BIG_PDF_PAGES}`);
    assert.equal(labels[199], `Page 200 of ${BIG_PDF_PAGES}`);
  });

  test('docx: the document text on its pages', async () => {
    const area = await open(session.page, 'report.docx', 'Document Viewer');
    await area.getByText('Second page of the report').waitFor();
    assert.ok(await area.getByText('Quarterly report').isVisible());
    assert.ok(await area.getByText('Sales went up.').isVisible());
  });

  for (const name of ['budget.xlsx', 'budget.ods']) {
    test(`${name}: a tab per sheet, and every sheet's cells`, async () => {
      const area = await open(session.page, name, 'Document Viewer');
      const tabs = area.locator('.vw-tabs[role="tablist"][aria-label="Sheets"] [role="tab"]');
      await tabs.first().waitFor();
      assert.deepEqual(await tabs.allTextContents(), ['Summary', 'Notes']);
      assert.deepEqual(await tabs.evaluateAll((all) => all.map((t) => [t.dataset.s, t.getAttribute('aria-selected')])), [
        ['Summary', 'true'],
        ['Notes', 'false'],
      ]);
      const cells = () => area.locator('.vw-sheet td').allTextContents();
      assert.deepEqual(await cells(), ['Item', 'Amount', 'Rent', '1200', 'Food', '300']);
      await tabs.nth(1).click();
      assert.deepEqual(await cells(), ['Remember the milk']);
      assert.deepEqual(await tabs.evaluateAll((all) => all.map((t) => t.getAttribute('aria-selected'))), ['false', 'true']);
      await tabs.nth(0).click();
      assert.deepEqual(await cells(), ['Item', 'Amount', 'Rent', '1200', 'Food', '300']);
    });
  }

  test('csv: one sheet in the Document Viewer, the bytes in the Text Viewer', async () => {
    const area = await open(session.page, 'budget.csv', 'Document Viewer');
    await area.locator('.vw-sheet td').first().waitFor();
    assert.equal(await area.locator('[role="tab"]').count(), 1);
    assert.deepEqual(await area.locator('.vw-sheet td').allTextContents(), ['Item', 'Amount', 'Rent', '1200', 'Food', '300']);
    const text = await open(session.page, 'budget.csv', 'Text Viewer');
    assert.equal(await text.locator('pre.vw-txt').textContent(), fixtures.bytes('budget.csv').toString('utf8'));
  });

  test('pptx: eleven slides in the presentation order, each text at its place', async () => {
    const area = await open(session.page, 'deck.pptx', 'Document Viewer');
    await area.locator('.pg').nth(10).waitFor();
    const slides = await area.evaluate((el) =>
      [...el.children].map((pg) => {
        const slide = pg.querySelector('.slide');
        const origin = slide.getBoundingClientRect();
        const boxOf = (text) => {
          const span = [...slide.querySelectorAll('span')].find((s) => s.textContent === text);
          const box = span?.closest('.slide > div')?.getBoundingClientRect();
          return box && { left: box.left - origin.left, top: box.top - origin.top, width: box.width, height: box.height };
        };
        return {
          cls: pg.className,
          label: slide.getAttribute('aria-label'),
          number: pg.querySelector('.n').textContent,
          width: origin.width,
          height: origin.height,
          container: el.clientWidth,
          texts: [...slide.querySelectorAll('p')].map((p) => p.textContent),
          boxes: Object.fromEntries(
            [...slide.querySelectorAll('p')].map((p) => [p.textContent, boxOf(p.textContent)]),
          ),
        };
      }),
    );
    assert.equal(slides.length, deckLayout.slides);
    const scale = Math.min(slides[0].container, 1200) / (deckLayout.width * EMU_PER_CM);
    const close = (actual, expectedCm, what) =>
      assert.ok(Math.abs(actual - expectedCm * EMU_PER_CM * scale) < 1, `${what}: ${actual} vs ${expectedCm * EMU_PER_CM * scale}`);
    slides.forEach((s, i) => {
      const n = i + 1;
      assert.equal(s.cls, 'pg');
      assert.equal(s.label, `Slide ${n} of ${deckLayout.slides}`);
      assert.equal(s.number, `${n} / ${deckLayout.slides}`);
      close(s.width, deckLayout.width, `slide ${n} width`);
      close(s.height, deckLayout.height, `slide ${n} height`);
      assert.ok(s.texts.includes(`Title ${n}`) && s.texts.includes(`Body of slide ${n}`), `slide ${n}: ${s.texts}`);
      const title = s.boxes[`Title ${n}`];
      const body = s.boxes[`Body of slide ${n}`];
      for (const [box, cm, what] of [[title, deckLayout.title, 'title'], [body, deckLayout.body(n), 'body']]) {
        close(box.left, cm.x, `slide ${n} ${what} left`);
        close(box.top, cm.y, `slide ${n} ${what} top`);
        close(box.width, cm.width, `slide ${n} ${what} width`);
        close(box.height, cm.height, `slide ${n} ${what} height`);
      }
    });

    // The picture, the filled shape, the background and the styled run.
    const details = await area.evaluate(async (el, L) => {
      const slide = (n) => el.children[n - 1].querySelector('.slide');
      const img = slide(L.picture.slide).querySelector('img');
      const rect = [...slide(L.rect.slide).children].find((box) => !box.textContent && box.style.backgroundColor);
      const run = [...slide(L.styledRun.slide).querySelectorAll('span')].find((s) => s.textContent === L.styledRun.text);
      const firstShape = slide(L.picture.slide).firstElementChild;
      return {
        img: img && {
          src: img.src.slice(0, 5),
          type: await fetch(img.src).then((r) => r.blob()).then((b) => b.type),
          alt: img.alt,
          style: img.getAttribute('style'),
          firstIsPicture: firstShape.contains(img),
        },
        imgBox: img && img.parentElement.getBoundingClientRect().toJSON(),
        slideBox: slide(L.picture.slide).getBoundingClientRect().toJSON(),
        rect: rect && getComputedStyle(rect).backgroundColor,
        background: getComputedStyle(slide(L.background.slide)).backgroundColor,
        plain: getComputedStyle(slide(1)).backgroundColor,
        run: run && { weight: run.style.fontWeight, colour: getComputedStyle(run).color, size: parseFloat(run.style.fontSize) },
      };
    }, { picture: deckLayout.picture, rect: deckLayout.rect, styledRun: deckLayout.styledRun, background: deckLayout.background });
    assert.deepEqual(details.img, {
      src: 'blob:',
      type: 'image/png',
      alt: '',
      style: 'width: 100%; height: 100%; object-fit: contain;',
      firstIsPicture: true,
    });
    close(details.imgBox.left - details.slideBox.left, deckLayout.picture.x, 'picture left');
    close(details.imgBox.top - details.slideBox.top, deckLayout.picture.y, 'picture top');
    assert.equal(details.rect, 'rgb(51, 102, 255)');
    assert.equal(details.background, 'rgb(255, 238, 204)');
    assert.equal(details.plain, 'rgb(255, 255, 255)');
    assert.equal(details.run.weight, '700');
    assert.equal(details.run.colour, 'rgb(170, 0, 0)');
    assert.ok(Math.abs(details.run.size - deckLayout.styledRun.size * 12700 * scale) < 0.01);
  });

  test('pptx: a missing slide part is skipped and keeps its number', async () => {
    const area = await open(session.page, 'gap.pptx', 'Document Viewer');
    await area.locator('.pg').nth(9).waitFor();
    const pages = await area.locator('.pg').evaluateAll((all) =>
      all.map((pg) => [pg.querySelector('.slide').getAttribute('aria-label'), pg.querySelector('.n').textContent]),
    );
    assert.equal(pages.length, 10);
    assert.deepEqual(pages.slice(0, 2), [
      ['Slide 1 of 11', '1 / 11'],
      ['Slide 3 of 11', '3 / 11'],
    ]);
  });

  test('pptx: a subtitle run without a size is drawn at 36 pt', async () => {
    const area = await open(session.page, 'subtitle.pptx', 'Document Viewer');
    await area.locator('.pg').nth(10).waitFor();
    const sized = await area.evaluate((el) => {
      const span = [...el.querySelectorAll('span')].find((s) => s.textContent === 'Body of slide 1');
      return { size: parseFloat(span.style.fontSize), width: el.querySelector('.slide').getBoundingClientRect().width };
    });
    const scale = sized.width / (deckLayout.width * EMU_PER_CM);
    assert.ok(Math.abs(sized.size - 36 * 12700 * scale) < 0.01, `${sized.size}`);
  });

  test('pptx: a wide content area draws the deck 1200 pixels wide', async () => {
    const { page } = session;
    // A new window, so that only one load is on its way.
    await page.locator('.win', { has: page.locator('.win-title', { hasText: 'deck.pptx — Document Viewer' }) }).locator('.wb-close').press('Enter');
    const area = await open(page, 'deck.pptx', 'Document Viewer');
    const rendered = (count) =>
      page.waitForFunction(
        (count) => document.querySelectorAll('.win.active .pg:not([data-old])').length === count,
        count,
      );
    await rendered(deckLayout.slides);
    await area.evaluate((el) => el.querySelectorAll('.pg').forEach((pg) => pg.setAttribute('data-old', '')));
    const win = page.locator('.win.active');
    await win.locator('.wb-max').click();
    // Opening it again draws it anew into the now wider area, replacing the earlier drawing whole.
    await open(page, 'deck.pptx', 'Document Viewer');
    await rendered(deckLayout.slides);
    assert.ok((await area.evaluate((el) => el.clientWidth)) > 1200);
    assert.equal(await area.locator('.pg').count(), deckLayout.slides, 'one rendering');
    const widths = await area.locator('.slide').evaluateAll((all) => all.map((s) => s.getBoundingClientRect().width));
    assert.ok(widths.every((w) => Math.abs(w - 1200) < 0.5), `${widths}`);
    await win.locator('.wb-max').click();
  });

  test('archive: one row per entry, folders marked, empty sizes as a dash', async () => {
    const area = await open(session.page, 'archive.zip', 'Archive Viewer');
    await area.locator('table.vw-tbl tbody tr').first().waitFor();
    assert.equal(await area.locator('caption.sr').textContent(), 'Contents of archive.zip');
    assert.deepEqual(await area.locator('thead th').allTextContents(), ['Name', 'Modified', 'Size']);
    const rows = await area.locator('tbody tr').evaluateAll((all) => all.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(
      rows.map((r) => [r[0], r[2]]),
      [
        ['top.txt', '10 B'],
        ['empty.txt', '—'],
        ['📁 docs/', '—'],
        ['docs/readme.txt', '8 B'],
        ['📁 docs/deep/', '—'],
        ['docs/deep/more.txt', '5 B'],
      ],
    );
    const today = await session.page.evaluate(() => new Date().toLocaleDateString());
    assert.ok(rows.every((r) => r[1] === today), 'each entry dated');
  });

  test('text, picture and sound', async () => {
    const text = await open(session.page, 'notes.txt', 'Text Viewer');
    assert.equal(await text.locator('pre.vw-txt').textContent(), fixtures.bytes('notes.txt').toString('utf8'));

    const picture = await open(session.page, 'photo.png', 'Preview');
    const img = picture.locator('img.vw-img');
    await session.page.waitForFunction(() => document.querySelector('.v-preview img.vw-img')?.complete);
    assert.deepEqual(await img.evaluate((el) => [el.alt, el.naturalWidth, el.naturalHeight, el.src.startsWith('blob:')]), [
      'photo.png',
      64,
      48,
      true,
    ]);
    const jpeg = await open(session.page, 'photo.jpg', 'Preview');
    await session.page.waitForFunction(() => [...document.querySelectorAll('.v-preview img.vw-img')].every((i) => i.complete && i.naturalWidth));
    assert.equal(await jpeg.locator('img').evaluate((el) => el.naturalWidth), 80);

    const sound = await open(session.page, 'tone.wav', 'Media Player');
    const audio = sound.locator('audio.vw-media');
    await audio.waitFor();
    assert.deepEqual(await audio.evaluate((el) => [el.controls, el.autoplay, el.getAttribute('aria-label')]), [true, true, 'tone.wav']);
    await session.page.waitForFunction(() => document.querySelector('audio.vw-media').duration > 0.4);
  });

  test('File Info fetches nothing and works offline', async () => {
    await session.context.setOffline(true);
    try {
      const area = await open(session.page, 'old.doc', 'File Info');
      const panel = area.locator('.launch');
      await panel.waitFor();
      assert.equal(await panel.locator('h3').textContent(), 'old.doc');
      assert.equal(await panel.locator('svg.ico').getAttribute('width'), '96');
      const paragraphs = await panel.locator('p').allTextContents();
      assert.equal(paragraphs[0], `${nodes.get('old.doc').mime || 'File'} · ${nodes.get('old.doc').bytes.length} B`);
      assert.equal(paragraphs[1], "There's no built-in viewer for this type yet. Download it to open it on your computer.");
      assert.equal(await panel.locator('p.fine').count(), 1);
    } finally {
      await session.context.setOffline(false);
    }
  });
});

describe('failures', () => {
  test('a broken file of each library ends in the error message', async () => {
    const { page, context, errors } = await desktop();
    const cases = [
      ['broken.pdf', 'PDF Viewer'],
      ['broken.docx', 'Document Viewer'],
      ['broken.xlsx', 'Document Viewer'],
      ['broken.pptx', 'Document Viewer'],
      ['broken.zip', 'Archive Viewer'],
    ];
    for (const [name, viewer] of cases) {
      const message = await failureOf(await open(page, name, viewer)).textContent();
      assert.match(message, new RegExp(`^Couldn't open ${name.replace('.', '\\.')}: \\S.*`), message);
    }
    assert.equal(await failureOf(await open(page, 'noslides.pptx', 'Document Viewer')).textContent(), "Couldn't open noslides.pptx: no slides found");

    // A picture the browser cannot decode shows the image's own broken state.
    const picture = await open(page, 'broken.png', 'Preview');
    await page.waitForFunction(() => document.querySelector('.v-preview img.vw-img')?.complete);
    assert.equal(await picture.locator('img.vw-img').evaluate((el) => el.naturalWidth), 0);
    assert.equal(await failureOf(picture).count(), 0);

    // A Drive failure shows the Drive's message.
    await page.route('**/drive/v1/nodes/*/content?inline=1', (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ message: 'The disk is on fire.' }) }),
    );
    assert.equal(await failureOf(await open(page, 'notes.txt', 'Text Viewer')).textContent(), "Couldn't open notes.txt: The disk is on fire.");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a viewer without a drawing of its own, or a document of another type, is not shown', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(PAGE_URL);
    await signInWithPassword(page, user);
    await page.waitForSelector('.menubar');
    await openHarness(page, 'viewers.html', 'viewersReady');
    await page.evaluate((node) => {
      viewers.openViewer(node, 'document');
      viewers.openViewer(node, 'slideshow');
    }, { ...nodes.get('notes.txt'), bytes: undefined });
    const message = (id) => `.v-${id} .vw-c p.f-empty`;
    await page.waitForFunction(
      (selectors) => selectors.every((sel) => document.querySelector(sel)?.textContent.endsWith('here.')),
      [message('document'), message('slideshow')],
    );
    const shown = [await page.textContent(message('document')), await page.textContent(message('slideshow'))];
    assert.deepEqual(shown, ["This file can't be shown here.", "This file can't be shown here."]);
    await context.close();
  });
});

describe('hostile content stays text', () => {
  test('a sheet of markup and a file named like markup', async () => {
    const { page, context } = await desktop();
    const sheet = await open(page, 'hostile.xlsx', 'Document Viewer');
    await sheet.locator('.vw-sheet td').first().waitFor();
    assert.deepEqual(await sheet.locator('.vw-sheet td').allTextContents(), [
      '<img src=x onerror="window.__pwned=1">',
      '<script>window.__pwned=2</script>',
    ]);
    assert.equal(await sheet.locator('img, script').count(), 0);

    const text = await open(page, HOSTILE_NAME, 'Text Viewer');
    await text.locator('pre.vw-txt').waitFor();
    assert.equal(await page.locator('.win-title span', { hasText: HOSTILE_NAME }).count(), 1);
    assert.equal(await page.locator('.vw-n', { hasText: HOSTILE_NAME }).count(), 1);
    assert.equal(await row(page, HOSTILE_NAME).count(), 1);
    // The menu bar's logo is the page's only picture.
    assert.equal(await page.locator('img:not([src="/favicon.svg"])').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await context.close();
  });

  test('a document cannot run script through a link or an embedded HTML part', async () => {
    const { page, context } = await desktop();
    const area = await open(page, 'hostile.docx', 'Document Viewer');
    await area.getByText('Quarterly report').waitFor();
    const link = area.locator('a', { hasText: 'Click me' });
    assert.equal(await link.getAttribute('href'), null);
    const frame = area.locator('iframe');
    assert.equal(await frame.getAttribute('sandbox'), '');
    await link.click();
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await context.close();
  });

  test("a sheet's cells become table structure and text, never markup", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await openHarness(page, 'viewers.html', 'viewersReady');
    const result = await page.evaluate(async () => {
      const texts = [
        '<img src=x onerror="window.__pwned=4">',
        '<a href="javascript:window.__pwned=5">link</a>\n<svg onload="window.__pwned=6"></svg>',
        '<iframe srcdoc="<script>parent.__pwned=7</script>"></iframe><style>*{display:none}</style>',
      ];
      const ends = texts.map((_, i) => texts.slice(0, i + 1).join('').length);
      const model = {
        range: { rows: 2, columns: 3 },
        rowStart: Uint32Array.of(0, 2, 3),
        cols: Uint32Array.of(0, 2, 1),
        ends: Uint32Array.from(ends),
        text: texts.join(''),
        lines: Uint32Array.of(2, 1),
        merges: Int32Array.of(0, 0, 1, 0),
      };
      const body = document.createElement('tbody');
      body.append(...viewers.sheetRows(model, 0, 1));
      document.body.append(body);
      await new Promise((resolve) => setTimeout(resolve, 200));
      return { html: body.innerHTML, pwned: window.__pwned };
    });
    assert.equal(
      result.html,
      '<tr><td rowspan="2">&lt;img src=x onerror="window.__pwned=4"&gt;</td><td></td>' +
        '<td>&lt;a href="javascript:window.__pwned=5"&gt;link&lt;/a&gt;<br>&lt;svg onload="window.__pwned=6"&gt;&lt;/svg&gt;</td></tr>' +
        '<tr><td>&lt;iframe srcdoc="&lt;script&gt;parent.__pwned=7&lt;/script&gt;"&gt;&lt;/iframe&gt;&lt;style&gt;*{display:none}&lt;/style&gt;</td><td></td></tr>',
    );
    assert.equal(result.pwned, undefined);
    await context.close();
  });
});

describe('windows, downloads and object URLs', () => {
  test('the same file in the same viewer is one window, fetched again', async () => {
    const { page, context, requests } = await desktop();
    const contentFetches = () => requests.filter((url) => url.includes('/content?inline=1')).length;
    const area = await open(page, 'notes.txt', 'Text Viewer');
    await area.locator('pre.vw-txt').waitFor();
    assert.equal(contentFetches(), 1);
    const fetchedAgain = page.waitForResponse((r) => r.url().includes('/content?inline=1'));
    await open(page, 'notes.txt', 'Text Viewer');
    await fetchedAgain;
    const viewerWindows = page.locator('.win').filter({ has: page.locator('.win-title', { hasText: 'notes.txt — Text Viewer' }) });
    assert.equal(await viewerWindows.count(), 1);
    assert.equal(await page.locator('.win').count(), 2, 'the Finder and one viewer window');
    assert.equal(contentFetches(), 2);
    await context.close();
  });

  test('an object URL lives while its window shows it', async () => {
    const { page, context } = await desktop();
    const srcOf = async () => {
      await page.waitForFunction(() => document.querySelector('.v-preview img.vw-img')?.complete);
      return page.locator('.v-preview img.vw-img').getAttribute('src');
    };
    const alive = (url) =>
      page.evaluate((url) => fetch(url).then(() => true, () => false), url);
    await open(page, 'photo.png', 'Preview');
    const first = await srcOf();
    assert.equal(await alive(first), true);
    // Drawn again: the new picture has its own URL and the old one is released.
    await open(page, 'photo.png', 'Preview');
    await page.waitForFunction((old) => document.querySelector('.v-preview img.vw-img')?.getAttribute('src') !== old, first);
    const second = await srcOf();
    assert.equal(await alive(first), false);
    assert.equal(await alive(second), true);
    await page.locator('.win.active .wb-close').click();
    assert.equal(await alive(second), false);
    await context.close();
  });

  test('Download saves the bytes and says so; a failure says why', async () => {
    const { page, context } = await desktop();
    await open(page, 'report.pdf', 'PDF Viewer');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.win.active .vw-dl').click()]);
    assert.equal(download.suggestedFilename(), 'report.pdf');
    const saved = await download.createReadStream();
    const chunks = [];
    for await (const chunk of saved) chunks.push(chunk);
    assert.ok(Buffer.concat(chunks).equals(fixtures.bytes('report.pdf')));
    await page.locator('#toast.show', { hasText: 'Downloading report.pdf' }).waitFor();
    assert.equal(await page.locator('#toast').getAttribute('role'), 'status');

    await page.route(/\/drive\/v1\/nodes\/[^/]+\/content$/, (route) =>
      route.fulfill({ status: 500, contentType: 'text/html', body: '<h1>oops</h1>' }),
    );
    await page.locator('.win.active .vw-dl').click();
    await page.locator('#toast.show.bad', { hasText: 'Download failed: Drive error 500' }).waitFor();
    assert.equal(await page.locator('#toast').getAttribute('role'), 'alert');
    await context.close();
  });
});
