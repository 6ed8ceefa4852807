import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import JSZip from 'jszip';
import * as XLSX from 'xlsx';
import { sheetModel } from '../../src/viewers/sheet-model.js';
import { recordedSizes } from '../../src/viewers/zip-sizes.js';
import { zipOf } from '../e2e/large-files.mjs';

// A workbook written by SheetJS and read back as the viewer's reader reads it.
function readBack(rows, edit) {
  const sheet = XLSX.utils.aoa_to_sheet(rows);
  edit?.(sheet);
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, sheet, 'S');
  const bytes = XLSX.write(book, { type: 'buffer', bookType: 'xlsx' });
  return XLSX.read(bytes, { type: 'buffer', dense: true, cellHTML: false }).Sheets.S;
}

const cellTexts = (model) =>
  Array.from({ length: model.range.rows }, (_, r) =>
    Array.from({ length: model.rowStart[r + 1] - model.rowStart[r] }, (_, i) => {
      const k = model.rowStart[r] + i;
      return [model.cols[k], model.text.slice(k ? model.ends[k - 1] : 0, model.ends[k])];
    }),
  );

describe('sheetModel', () => {
  test('the formatted texts row by row, line counts and merged areas', () => {
    const model = sheetModel(
      readBack([['Item', null, 'two\nlines'], [1200, true, '<b>x</b>'], [null, null, 0.5]], (sheet) => {
        sheet['!merges'] = [XLSX.utils.decode_range('A1:B1'), XLSX.utils.decode_range('C2:D3')];
        sheet.C3.z = '0%';
      }),
      XLSX.utils,
    );
    assert.deepEqual(model.range, { rows: 3, columns: 3 });
    assert.deepEqual(cellTexts(model), [
      [[0, 'Item'], [2, 'two\nlines']],
      [[0, '1200'], [1, 'TRUE'], [2, '<b>x</b>']],
      [[2, '50%']],
    ]);
    assert.deepEqual([...model.lines], [2, 1, 1]);
    assert.deepEqual([...model.merges], [0, 0, 0, 1, 1, 2, 2, 3]);
  });

  test('a sheet without a range has no rows; a missing sheet no model', () => {
    assert.equal(sheetModel({}, XLSX.utils).range, null);
    assert.equal(sheetModel(null, XLSX.utils), null);
  });

  test('a range far larger than its cells costs only what the rows hold', () => {
    const sheet = readBack([['a']]);
    sheet['!ref'] = 'A1:XFD1000';
    const model = sheetModel(sheet, XLSX.utils);
    assert.deepEqual(model.range, { rows: 1000, columns: 16384 });
    assert.equal(model.cols.length, 1);
  });
});

describe('recordedSizes', () => {
  // Each JSZip entry's recorded size, found as the archive viewer finds it.
  async function sizesOf(file) {
    const bytes = new Uint8Array(file);
    const zip = await JSZip.loadAsync(bytes);
    const sizes = recordedSizes(bytes);
    return Object.values(zip.files).map((entry) => [entry.name, sizes.get(entry._data.compressedContent?.byteOffset)]);
  }

  test('sizes past 2 GiB, in 32-bit and ZIP64 fields, read unsigned', async () => {
    const bytes = zipOf([
      { name: 'a.bin', data: Buffer.from('x'), size: 3 * 2 ** 30 },
      { name: 'b.bin', data: Buffer.from('x'), size: 0xfffffffe },
      { name: 'c.bin', data: Buffer.from('x'), size: 5 * 2 ** 30 },
      { name: 'd.bin', data: Buffer.from('twelve bytes'), zip64: true },
      { name: 'dir/' },
    ]);
    assert.deepEqual(await sizesOf(bytes), [
      ['a.bin', 3221225472],
      ['b.bin', 4294967294],
      ['c.bin', 5368709120],
      ['d.bin', 12],
      ['dir/', undefined],
    ]);
  });

  test('bytes before the archive, and a count in the ZIP64 end record', async () => {
    const stub = Buffer.concat([Buffer.from('#!/bin/sh\nexit 0\n'), zipOf([{ name: 'x.txt', data: Buffer.from('abc') }])]);
    assert.deepEqual(await sizesOf(stub), [['x.txt', 3]]);
    const many = await sizesOf(zipOf(Array.from({ length: 70_000 }, (_, i) => ({ name: `f${i}.txt`, data: Buffer.from('ab') }))));
    assert.equal(many.length, 70_000);
    assert.ok(many.every(([, size]) => size === 2));
  });

  test('what is not an archive yields nothing', () => {
    for (const bytes of [Buffer.alloc(0), Buffer.from('PK\x05\x06 short'), Buffer.alloc(100, 0xff)]) {
      assert.equal(recordedSizes(new Uint8Array(bytes)).size, 0);
    }
  });
});
