// The rows of a sheet's table, built from the cell texts alone (see sheet-model.js): each cell's text
// goes in as text, with a line break where it holds "\n", and merged areas become row and column
// spans. Nothing from the workbook becomes markup.

// Spans longer than this are left out, as the table has always shown them.
const MAX_SPAN = 99999;

function cellElement(text) {
  const td = document.createElement('td');
  if (!text.includes('\n')) {
    if (text) td.textContent = text;
    return td;
  }
  text.split('\n').forEach((part, i) => {
    if (i) td.append(document.createElement('br'));
    if (part) td.append(part);
  });
  return td;
}

function cellTextAt(model, row, column) {
  const { rowStart, cols, ends, text } = model;
  let lo = rowStart[row];
  let hi = rowStart[row + 1] - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cols[mid] < column) lo = mid + 1;
    else if (cols[mid] > column) hi = mid - 1;
    else return text.slice(mid ? ends[mid - 1] : 0, ends[mid]);
  }
  return '';
}

function setSpans(td, rows, columns) {
  if (columns > 1 && columns <= MAX_SPAN) td.colSpan = columns;
  if (rows > 1 && rows <= MAX_SPAN) td.rowSpan = rows;
}

// Rows first..last, columns from..to (all of them by default), as <tr> elements. A cell covered by a
// merged area is left out, and the area's first cell spans it, as far as the first merged area that
// covers a cell (in the sheet's order) says. An area that begins above or left of the part drawn is
// drawn from its first row or column there, with its first cell's text, and spans no further right than
// the part drawn.
export function sheetRows(model, first, last, from = 0, to = (model.range?.columns ?? 0) - 1) {
  const { rowStart, cols, ends, text, merges } = model;
  const columns = model.range?.columns ?? 0;
  const clipRight = to < columns - 1;
  const areas = [];
  for (let j = 0; j < merges.length; j += 4) {
    if (merges[j] <= last && merges[j + 2] >= first && merges[j + 1] <= to && merges[j + 3] >= from) areas.push(j);
  }
  const width = to - from + 1;
  const owner = areas.length ? new Int32Array(width) : null;
  const out = [];
  for (let r = first; r <= last; r++) {
    const tr = document.createElement('tr');
    if (owner) {
      owner.fill(-1);
      for (const j of areas) {
        if (merges[j] > r || merges[j + 2] < r) continue;
        const end = Math.min(to, merges[j + 3]);
        for (let c = Math.max(from, merges[j + 1]); c <= end; c++) if (owner[c - from] < 0) owner[c - from] = j;
      }
    }
    let k = rowStart[r];
    const end = rowStart[r + 1];
    while (k < end && cols[k] < from) k++;
    for (let c = from; c <= to; c++) {
      while (k < end && cols[k] < c) k++;
      const own = k < end && cols[k] === c ? text.slice(k ? ends[k - 1] : 0, ends[k]) : '';
      const j = owner ? owner[c - from] : -1;
      if (j < 0) {
        tr.append(cellElement(own));
        continue;
      }
      const [r0, c0, r1, c1] = [merges[j], merges[j + 1], merges[j + 2], merges[j + 3]];
      const rowStarts = r0 === r || (r === first && r0 >= 0 && r0 < first);
      const columnStarts = c0 === c || (c === from && c0 >= 0 && c0 < from);
      if (!rowStarts || !columnStarts) continue;
      const td = cellElement(r0 === r && c0 === c ? own : cellTextAt(model, r0, c0));
      setSpans(td, r1 - r + 1, (clipRight ? Math.min(c1, to) : c1) - c + 1);
      tr.append(td);
    }
    out.push(tr);
  }
  return out;
}
