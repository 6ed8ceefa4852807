// Big workbooks and archives for the viewers' tests and benchmark, written in their real formats at
// run time, zips byte by byte (so that an archive can record sizes far larger than the bytes it holds),
// an .xlsx as such a zip of its OOXML parts.
import { deflateRawSync } from 'node:zlib';

const columnName = (c) => {
  let name = '';
  for (let n = c + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
};

// The text of cell (r, c) in the big workbook: a number, written inline.
export const bigCellValue = (r, c) => (r * 7 + c * 13) % 100000;

// An .xlsx of one sheet "Big", rows × columns numbers.
export function bigWorkbook(rows, columns) {
  const part = (name, text) => ({ name, data: Buffer.from(text) });
  const parts = [];
  parts.push(part(
    '[Content_Types].xml',
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
      '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
  ));
  parts.push(part(
    '_rels/.rels',
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
  ));
  parts.push(part(
    'xl/workbook.xml',
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Big" sheetId="1" r:id="rId1"/></sheets></workbook>',
  ));
  parts.push(part(
    'xl/_rels/workbook.xml.rels',
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
  ));
  const names = Array.from({ length: columns }, (_, c) => columnName(c));
  const sheet = [
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
      `<dimension ref="A1:${names[columns - 1]}${rows}"/><sheetData>`,
  ];
  for (let r = 0; r < rows; r++) {
    let row = `<row r="${r + 1}">`;
    for (let c = 0; c < columns; c++) row += `<c r="${names[c]}${r + 1}"><v>${bigCellValue(r, c)}</v></c>`;
    sheet.push(row + '</row>');
  }
  sheet.push('</sheetData></worksheet>');
  parts.push(part('xl/worksheets/sheet1.xml', sheet.join('')));
  return zipOf(parts);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

// A zip of entries { name, data (Buffer), size? }: each deflated, recording `size` as its uncompressed
// size when given (however few bytes it holds). A size that needs them, or zip64: true, goes in ZIP64
// fields. 16 December 2026, 12:00, as every entry's date.
export function zipOf(entries) {
  const time = 12 << 11;
  const date = ((2026 - 1980) << 9) | (12 << 5) | 16;
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, 'utf8');
    // Folders and empty files are stored, everything else deflated.
    const stored = !entry.data?.length;
    const packed = stored ? Buffer.alloc(0) : deflateRawSync(entry.data);
    const size = entry.size ?? (entry.data?.length ?? 0);
    const zip64 = entry.zip64 || size >= 0xffffffff;
    const extra = zip64 ? Buffer.alloc(20) : Buffer.alloc(0);
    if (zip64) {
      extra.writeUInt16LE(1, 0);
      extra.writeUInt16LE(16, 2);
      extra.writeBigUInt64LE(BigInt(size), 4);
      extra.writeBigUInt64LE(BigInt(packed.length), 12);
    }
    const fields = (head) => {
      head.writeUInt16LE(45, 0);
      head.writeUInt16LE(0x0800, 2);
      head.writeUInt16LE(stored ? 0 : 8, 4);
      head.writeUInt16LE(time, 6);
      head.writeUInt16LE(date, 8);
      head.writeUInt32LE(crc32(entry.data ?? []), 10);
      head.writeUInt32LE(zip64 ? 0xffffffff : packed.length, 14);
      head.writeUInt32LE(zip64 ? 0xffffffff : size, 18);
      head.writeUInt16LE(name.length, 22);
      head.writeUInt16LE(extra.length, 24);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    fields(local.subarray(4));
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(45, 4);
    fields(central.subarray(6));
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, extra, packed);
    centrals.push(central, name, extra);
    offset += local.length + name.length + extra.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  // Too many entries for the 16-bit count: the ZIP64 end record holds it.
  const zip64End = entries.length > 0xfffe;
  end.writeUInt16LE(zip64End ? 0xffff : entries.length, 8);
  end.writeUInt16LE(zip64End ? 0xffff : entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  if (zip64End) {
    const record = Buffer.alloc(56);
    record.writeUInt32LE(0x06064b50, 0);
    record.writeBigUInt64LE(44n, 4);
    record.writeUInt16LE(45, 12);
    record.writeUInt16LE(45, 14);
    record.writeBigUInt64LE(BigInt(entries.length), 24);
    record.writeBigUInt64LE(BigInt(entries.length), 32);
    record.writeBigUInt64LE(BigInt(directory.length), 40);
    record.writeBigUInt64LE(BigInt(offset), 48);
    const locator = Buffer.alloc(20);
    locator.writeUInt32LE(0x07064b50, 0);
    locator.writeBigUInt64LE(BigInt(offset + directory.length), 8);
    locator.writeUInt32LE(1, 16);
    return Buffer.concat([...locals, directory, record, locator, end]);
  }
  return Buffer.concat([...locals, directory, end]);
}

// The name of entry i of the many-entry archive: a letter and two letters or digits, so that 100,000
// empty entries fit in one upload chunk (8 MiB) and no name reads as a number (JSZip's map would put
// those first).
const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export const manyEntryName = (i) => alphabet[Math.floor(i / 3844) % 52] + alphabet[Math.floor(i / 62) % 62] + alphabet[i % 62];

export function manyEntryZip(count) {
  return zipOf(Array.from({ length: count }, (_, i) => ({ name: manyEntryName(i) })));
}

// Uploads through upload(), up to three times while the site drops the connection under the call (it
// closes a connection left idle for 5 s, and on a loaded machine a client can pick one up as it goes).
export async function uploadAgainIfDropped(upload) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await upload();
    } catch (err) {
      if (err?.cause?.code !== 'UND_ERR_SOCKET' || attempt === 3) throw err;
    }
  }
}
