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

// Rows first..last as <tr> elements. A cell covered by a merged area is left out, and the area's first
// cell spans it, as far as the first merged area that covers a cell (in the sheet's order) says. An area
// that begins above the first row drawn is drawn from that row, with its first cell's text.
export function sheetRows(model, first, last) {
  const { rowStart, cols, ends, text, merges } = model;
  const columns = model.range?.columns ?? 0;
  const areas = [];
  for (let j = 0; j < merges.length; j += 4) {
    if (merges[j] <= last && merges[j + 2] >= first && merges[j + 1] < columns && merges[j + 3] >= 0) areas.push(j);
  }
  const owner = areas.length ? new Int32Array(columns) : null;
  const out = [];
  for (let r = first; r <= last; r++) {
    const tr = document.createElement('tr');
    if (owner) {
      owner.fill(-1);
      for (const j of areas) {
        if (merges[j] > r || merges[j + 2] < r) continue;
        const to = Math.min(columns - 1, merges[j + 3]);
        for (let c = Math.max(0, merges[j + 1]); c <= to; c++) if (owner[c] < 0) owner[c] = j;
      }
    }
    let k = rowStart[r];
    const end = rowStart[r + 1];
    for (let c = 0; c < columns; c++) {
      while (k < end && cols[k] < c) k++;
      const j = owner ? owner[c] : -1;
      if (j >= 0) {
        const [r0, c0, r1, c1] = [merges[j], merges[j + 1], merges[j + 2], merges[j + 3]];
        const start = r0 === r || (r === first && r0 >= 0 && r0 < first);
        if (!start || c0 !== c) continue;
        const td = cellElement(r0 === r && k < end && cols[k] === c ? text.slice(k ? ends[k - 1] : 0, ends[k]) : cellTextAt(model, r0, c0));
        setSpans(td, r1 - r + 1, c1 - c0 + 1);
        tr.append(td);
        continue;
      }
      tr.append(cellElement(k < end && cols[k] === c ? text.slice(k ? ends[k - 1] : 0, ends[k]) : ''));
    }
    out.push(tr);
  }
  return out;
}
