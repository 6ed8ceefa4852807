// Test files made at test time by the real tools: LibreOffice's headless converter from small flat ODF
// sources, ImageMagick, sox and zip. Each maker returns the path of what it made.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const CONVERT = '/usr/bin/convert';

function tool(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8', timeout: 180_000 });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed (${result.status}): ${result.stderr || result.stdout}`);
  }
}

const xmlText = (text) => String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

const odfNamespaces =
  'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
  'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" ' +
  'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" ' +
  'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" ' +
  'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" ' +
  'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" ' +
  'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" ' +
  'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" ' +
  'xmlns:xlink="http://www.w3.org/1999/xlink"';

const odfDocument = (mimetype, styles, body) =>
  `<?xml version="1.0" encoding="UTF-8"?>\n<office:document ${odfNamespaces} office:version="1.3" ` +
  `office:mimetype="application/vnd.oasis.opendocument.${mimetype}">${styles}<office:body>${body}</office:body></office:document>`;

// A text document: one page per entry of pages, each a list of paragraphs.
export function textDocumentSource(pages) {
  const styles =
    '<office:automatic-styles><style:style style:name="Break" style:family="paragraph">' +
    '<style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>';
  const body = pages
    .map((paragraphs, i) =>
      paragraphs.map((p, j) => `<text:p${i > 0 && j === 0 ? ' text:style-name="Break"' : ''}>${xmlText(p)}</text:p>`).join(''),
    )
    .join('');
  return odfDocument('text', styles, `<office:text>${body}</office:text>`);
}

// A workbook: sheets as { name, rows: [[cell, ...], ...] }; numbers become number cells.
export function workbookSource(sheets) {
  const cell = (value) =>
    typeof value === 'number'
      ? `<table:table-cell office:value-type="float" office:value="${value}"><text:p>${value}</text:p></table:table-cell>`
      : `<table:table-cell office:value-type="string"><text:p>${xmlText(value)}</text:p></table:table-cell>`;
  const tables = sheets
    .map(
      (sheet) =>
        `<table:table table:name="${xmlText(sheet.name)}">` +
        sheet.rows.map((row) => `<table:table-row>${row.map(cell).join('')}</table:table-row>`).join('') +
        '</table:table>',
    )
    .join('');
  return odfDocument('spreadsheet', '', `<office:spreadsheet>${tables}</office:spreadsheet>`);
}

// The deck's geometry, in centimetres, for the tests to check positions against.
export const deckLayout = {
  // LibreOffice's default slide size.
  width: 28,
  height: 15.75,
  slides: 11,
  title: { x: 1, y: 0.5, width: 20, height: 2 },
  body: (n) => ({ x: 2 + n * 0.25, y: 4 + n * 0.5, width: 15, height: 2 }),
  // Slide 3 holds a picture, slide 4 a filled rectangle, slide 5 a coloured background.
  picture: { slide: 3, x: 18, y: 5, width: 4, height: 3 },
  rect: { slide: 4, x: 18, y: 8, width: 5, height: 3, fill: '#3366ff' },
  background: { slide: 5, colour: '#ffeecc' },
  styledRun: { slide: 6, text: 'Bold red words', size: 20, colour: '#aa0000' },
};

export function deckSource(pngBase64) {
  const L = deckLayout;
  const frame = (box, inner, extra = '') =>
    `<draw:frame ${extra} svg:x="${box.x}cm" svg:y="${box.y}cm" svg:width="${box.width}cm" svg:height="${box.height}cm">${inner}</draw:frame>`;
  const styles =
    '<office:automatic-styles>' +
    '<style:style style:name="dp1" style:family="drawing-page"/>' +
    `<style:style style:name="dp2" style:family="drawing-page"><style:drawing-page-properties draw:background-size="full" draw:fill="solid" draw:fill-color="${L.background.colour}"/></style:style>` +
    `<style:style style:name="gr1" style:family="graphic"><style:graphic-properties draw:stroke="none" draw:fill="solid" draw:fill-color="${L.rect.fill}"/></style:style>` +
    `<style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold" fo:color="${L.styledRun.colour}" fo:font-size="${L.styledRun.size}pt"/></style:style>` +
    '</office:automatic-styles>';
  let pages = '';
  for (let n = 1; n <= L.slides; n++) {
    const style = n === L.background.slide ? 'dp2' : 'dp1';
    let shapes = frame(L.title, `<draw:text-box><text:p>Title ${n}</text:p></draw:text-box>`, 'presentation:class="title"');
    shapes += frame(L.body(n), `<draw:text-box><text:p>Body of slide ${n}</text:p></draw:text-box>`);
    if (n === L.picture.slide) {
      shapes += frame(L.picture, `<draw:image><office:binary-data>${pngBase64}</office:binary-data></draw:image>`);
    }
    if (n === L.rect.slide) {
      const r = L.rect;
      shapes += `<draw:rect draw:style-name="gr1" svg:x="${r.x}cm" svg:y="${r.y}cm" svg:width="${r.width}cm" svg:height="${r.height}cm"/>`;
    }
    if (n === L.styledRun.slide) {
      shapes += frame(
        { x: 2, y: 10, width: 15, height: 2 },
        `<draw:text-box><text:p><text:span text:style-name="T1">${L.styledRun.text}</text:span></text:p></draw:text-box>`,
      );
    }
    pages += `<draw:page draw:name="Slide ${n}" draw:style-name="${style}">${shapes}</draw:page>`;
  }
  return odfDocument('presentation', styles, `<office:presentation>${pages}</office:presentation>`);
}

// LibreOffice with a profile of its own (a shared one would clash with other runs on the machine),
// kept for all conversions of one set: its first start is the slow one.
export function officeConverter(dir) {
  const profile = join(dir, '.office-profile');
  return (format, sources) =>
    tool(
      'soffice',
      [`-env:UserInstallation=${pathToFileURL(profile).href}`, '--headless', '--norestore', '--convert-to', format, '--outdir', dir, ...sources],
      dir,
    );
}

// Makes every fixture in a new folder: big.pdf has bigPdfPages pages, rows.xlsx (only when sheetRows is
// given) that many rows. Returns { dir, path(name), bytes(name), remove() }.
export function makeFixtures({ bigPdfPages = 250, sheetRows = 0 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kq-fixtures-'));
  const path = (name) => join(dir, name);
  const write = (name, text) => writeFileSync(path(name), text);

  tool(CONVERT, ['-size', '64x48', 'gradient:#ff0000-#0000ff', path('photo.png')]);
  tool(CONVERT, ['-size', '80x60', 'plasma:fractal', '-seed', '7', path('photo.jpg')]);
  tool('sox', ['-n', '-r', '8000', '-c', '1', path('tone.wav'), 'synth', '0.5', 'sine', '440']);

  write('report.fodt', textDocumentSource([['Quarterly report', 'Sales went up.'], ['Second page of the report']]));
  write('big.fodt', textDocumentSource(Array.from({ length: bigPdfPages }, (_, i) => [`Page ${i + 1} of the long document`])));
  write(
    'budget.fods',
    workbookSource([
      { name: 'Summary', rows: [['Item', 'Amount'], ['Rent', 1200], ['Food', 300]] },
      { name: 'Notes', rows: [['Remember the milk']] },
    ]),
  );
  write(
    'hostile.fods',
    workbookSource([{ name: 'Sheet1', rows: [['<img src=x onerror="window.__pwned=1">', '<script>window.__pwned=2</script>']] }]),
  );
  if (sheetRows > 0) {
    write(
      'rows.fods',
      workbookSource([
        { name: 'Rows', rows: Array.from({ length: sheetRows }, (_, i) => [`Row ${i + 1}`, i + 1, (i + 1) * 3, `Note ${i % 97}`]) },
      ]),
    );
  }
  write('deck.fodp', deckSource(readFileSync(path('photo.png')).toString('base64')));

  const convert = officeConverter(dir);
  convert('pdf', ['report.fodt', 'big.fodt']);
  convert('docx', ['report.fodt']);
  convert('xlsx', ['budget.fods', 'hostile.fods', ...(sheetRows > 0 ? ['rows.fods'] : [])]);
  convert('ods', ['budget.fods']);
  convert('csv', ['budget.fods']);
  convert('pptx', ['deck.fodp']);

  mkdirSync(path('pack/docs/deep'), { recursive: true });
  writeFileSync(path('pack/top.txt'), 'top level\n');
  writeFileSync(path('pack/empty.txt'), '');
  writeFileSync(path('pack/docs/readme.txt'), 'read me\n');
  writeFileSync(path('pack/docs/deep/more.txt'), 'more\n');
  tool('zip', ['-q', '-r', path('archive.zip'), 'top.txt', 'empty.txt', 'docs'], path('pack'));

  write('notes.txt', 'First line\nSecond line with <b>tags</b> & more\n');
  return {
    dir,
    path,
    bytes: (name) => readFileSync(path(name)),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
