// One sheet as plain data: every cell's text as SheetJS shows it, row by row, and its merged areas.
// The sheet's range is kept as the workbook states it, so the table has its rows and columns.
//   range    { rows, columns } or null for a sheet without a range
//   rowStart row r's cells are rowStart[r] .. rowStart[r + 1] - 1
//   cols     each cell's column; ends: where its text ends in text (it starts where the one before ends)
//   lines    the most lines a cell of the row holds (cell text breaks at "\n")
//   merges   four numbers per merged area, in the sheet's order: first row, first column, last row,
//            last column, all counted from the range's top left
//   widest   per column, the two cells with the longest line of text (-1 for none), to size the
//            column by without drawing all of it
export function sheetModel(sheet, utils) {
  if (!sheet || !sheet['!ref']) return sheet ? emptyModel() : null;
  const { s, e } = utils.decode_range(sheet['!ref']);
  const rows = Math.max(0, e.r - s.r + 1);
  const columns = Math.max(0, e.c - s.c + 1);
  const rowStart = new Uint32Array(rows + 1);
  const lines = new Uint32Array(rows);
  const cols = [];
  const ends = [];
  const texts = [];
  const widest = new Int32Array(columns * 2).fill(-1);
  const longest = new Uint32Array(columns * 2);
  let length = 0;
  for (let r = 0; r < rows; r++) {
    rowStart[r] = cols.length;
    lines[r] = 1;
    // The workbook is read dense: an array of rows, each an array of cells.
    const row = sheet[s.r + r];
    if (!row) continue;
    // Only as far as the row holds cells: a range can be far larger than what is in it.
    const lastColumn = Math.min(e.c, row.length - 1);
    for (let c = s.c; c <= lastColumn; c++) {
      const text = cellText(row[c], utils);
      if (!text) continue;
      cols.push(c - s.c);
      texts.push(text);
      length += text.length;
      ends.push(length);
      let count = 1;
      let lineLength = 0;
      for (let from = 0, at = text.indexOf('\n'); ; from = at + 1, at = text.indexOf('\n', from), count += 1) {
        lineLength = Math.max(lineLength, (at < 0 ? text.length : at) - from);
        if (at < 0) break;
      }
      if (count > lines[r]) lines[r] = count;
      const w = (c - s.c) * 2;
      if (lineLength > longest[w]) {
        longest[w + 1] = longest[w];
        widest[w + 1] = widest[w];
        longest[w] = lineLength;
        widest[w] = cols.length - 1;
      } else if (lineLength > longest[w + 1]) {
        longest[w + 1] = lineLength;
        widest[w + 1] = cols.length - 1;
      }
    }
  }
  rowStart[rows] = cols.length;
  const merges = [];
  for (const m of sheet['!merges'] ?? []) merges.push(m.s.r - s.r, m.s.c - s.c, m.e.r - s.r, m.e.c - s.c);
  return {
    range: { rows, columns },
    rowStart,
    cols: Uint32Array.from(cols),
    ends: Uint32Array.from(ends),
    text: texts.join(''),
    lines,
    merges: Int32Array.from(merges),
    widest,
  };
}

function emptyModel() {
  return { range: null, rowStart: new Uint32Array(1), cols: new Uint32Array(0), ends: new Uint32Array(0), text: '', lines: new Uint32Array(0), merges: new Int32Array(0), widest: new Int32Array(0) };
}

// The cell's formatted text; a cell without a value shows nothing.
function cellText(cell, utils) {
  if (!cell || cell.v == null) return '';
  if (cell.w) return cell.w;
  utils.format_cell(cell);
  return cell.w || '';
}
