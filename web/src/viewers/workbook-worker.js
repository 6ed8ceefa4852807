// Reads workbooks off the page's thread. SheetJS parses the bytes here and only plain cell texts go
// back: no markup, no workbook object, nothing the page could run.
import * as XLSX from 'xlsx';
import { sheetModel } from './sheet-model.js';

// A big file is read twice: first its leading rows, so the viewer can draw them at once, then whole.
const EARLY_BYTES = 1 << 20;
const EARLY_ROWS = 200;

function read(bytes, sheetRows) {
  const options = { type: 'array', dense: true, cellHTML: false };
  if (sheetRows) options.sheetRows = sheetRows;
  return XLSX.read(bytes, options);
}

function models(workbook, names) {
  return names.map((name) => sheetModel(Object.hasOwn(workbook.Sheets, name) ? workbook.Sheets[name] : null, XLSX.utils));
}

function post(id, phase, names, sheets) {
  const buffers = sheets.flatMap((sheet) => (sheet ? [sheet.rowStart.buffer, sheet.cols.buffer, sheet.ends.buffer, sheet.lines.buffer, sheet.merges.buffer, sheet.widest.buffer] : []));
  self.postMessage({ id, phase, names, sheets }, buffers);
}

self.onmessage = ({ data: { id, bytes } }) => {
  try {
    const data = new Uint8Array(bytes);
    if (data.length > EARLY_BYTES) {
      const early = read(data, EARLY_ROWS);
      const names = early.SheetNames;
      post(id, 'early', names, names.length ? models(early, names.slice(0, 1)) : []);
    }
    const workbook = read(data, 0);
    post(id, 'full', workbook.SheetNames, models(workbook, workbook.SheetNames));
  } catch (err) {
    self.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
  }
};
