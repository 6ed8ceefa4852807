import { formatSize } from '../files/index.js';
import { loadZipListing } from './libraries.js';
import { rowWindow } from './row-window.js';

function cell(tag, text) {
  const el = document.createElement(tag);
  el.textContent = text;
  return el;
}

const entryDate = (ms) => (Number.isNaN(ms) ? '' : new Date(ms).toLocaleDateString());

const lineHeight = (row) => parseFloat(getComputedStyle(row.firstElementChild).lineHeight);

export async function showArchive(view, content) {
  const { readListing } = await loadZipListing();
  const { names, folders, dates, sizes } = await readListing(await content.arrayBuffer());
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
  table.append(caption, head, body);
  view.replace(table);
  rowWindow({
    scroller: view.area,
    table,
    count: names.length,
    lineHeight,
    draw(first, last) {
      const rows = [];
      for (let i = first; i <= last; i++) {
        const row = document.createElement('tr');
        row.append(
          cell('td', (folders[i] ? '📁 ' : '') + names[i]),
          cell('td', entryDate(dates[i])),
          cell('td', folders[i] ? '—' : formatSize(sizes[i])),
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
