import { formatSize } from '../files/index.js';
import { loadJszip } from './libraries.js';

function cell(tag, text) {
  const el = document.createElement(tag);
  el.textContent = text;
  return el;
}

function entryDate(entry) {
  const date = entry.date;
  return date instanceof Date && !Number.isNaN(date.getTime()) ? date.toLocaleDateString() : '';
}

// The size the archive records for the entry, uncompressed; JSZip keeps it with the entry's data.
const recordedSize = (entry) => entry._data?.uncompressedSize;

export async function showArchive(view, content) {
  const JSZip = await loadJszip();
  const zip = await JSZip.loadAsync(content);
  if (!view.current()) return;
  const table = document.createElement('table');
  table.className = 'vw-tbl';
  const caption = cell('caption', `Contents of ${view.node.name}`);
  caption.className = 'sr';
  const head = document.createElement('thead');
  const headRow = document.createElement('tr');
  headRow.append(cell('th', 'Name'), cell('th', 'Modified'), cell('th', 'Size'));
  head.append(headRow);
  const body = document.createElement('tbody');
  for (const path of Object.keys(zip.files)) {
    const entry = zip.files[path];
    const row = document.createElement('tr');
    row.append(
      cell('td', (entry.dir ? '📁 ' : '') + entry.name),
      cell('td', entryDate(entry)),
      cell('td', entry.dir ? '—' : formatSize(recordedSize(entry))),
    );
    body.append(row);
  }
  table.append(caption, head, body);
  view.replace(table);
}
