import { formatSize } from '../files/index.js';
import { loadJszip } from './libraries.js';
import { rowWindow } from './row-window.js';
import { recordedSizes } from './zip-sizes.js';

function cell(tag, text) {
  const el = document.createElement(tag);
  el.textContent = text;
  return el;
}

function entryDate(entry) {
  const date = entry.date;
  return date instanceof Date && !Number.isNaN(date.getTime()) ? date.toLocaleDateString() : '';
}

// The size the archive records for the entry, uncompressed: from the central directory where it was
// read there, else JSZip's own reading of the 32-bit field, taken as unsigned.
function recordedSize(entry, bytes, sizes) {
  const data = entry._data;
  const stored = sizes.get(data?.compressedContent?.byteOffset - bytes.byteOffset);
  if (stored !== undefined) return stored;
  return typeof data?.uncompressedSize === 'number' ? data.uncompressedSize >>> 0 : undefined;
}

const lineHeight = (row) => parseFloat(getComputedStyle(row.firstElementChild).lineHeight);

export async function showArchive(view, content) {
  const JSZip = await loadJszip();
  const bytes = new Uint8Array(await content.arrayBuffer());
  const zip = await JSZip.loadAsync(bytes);
  if (!view.current()) return;
  const sizes = recordedSizes(bytes);
  const entries = Object.values(zip.files);
  const table = document.createElement('table');
  table.className = 'vw-tbl';
  const caption = cell('caption', `Contents of ${view.node.name}`);
  caption.className = 'sr';
  const head = document.createElement('thead');
  const headRow = document.createElement('tr');
  headRow.append(cell('th', 'Name'), cell('th', 'Modified'), cell('th', 'Size'));
  head.append(headRow);
  const body = document.createElement('tbody');
  table.append(caption, head, body);
  view.replace(table);
  rowWindow({
    scroller: view.area,
    table,
    count: entries.length,
    lineHeight,
    draw(first, last) {
      const rows = [];
      for (let i = first; i <= last; i++) {
        const entry = entries[i];
        const row = document.createElement('tr');
        row.append(
          cell('td', (entry.dir ? '📁 ' : '') + entry.name),
          cell('td', entryDate(entry)),
          cell('td', entry.dir ? '—' : formatSize(recordedSize(entry, bytes, sizes))),
        );
        rows.push(row);
      }
      body.replaceChildren(...rows);
      return rows;
    },
    gap(above, below) {
      table.style.marginTop = above + 'px';
      table.style.marginBottom = below + 'px';
    },
  });
}
