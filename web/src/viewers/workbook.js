import { rowWindow } from './row-window.js';
import { sheetRows } from './sheet-table.js';

// One reader for the page, started the first time a workbook is opened and kept; it reads one
// workbook after another. If it dies, the loads it had fail and the next one starts a new reader.
let reader = null;
const pending = new Map();
let nextId = 1;

function workbookReader() {
  if (reader) return reader;
  reader = new Worker(new URL('./workbook-worker.js', import.meta.url), { type: 'module', name: 'workbook reader' });
  reader.onmessage = ({ data }) => pending.get(data.id)?.(data);
  reader.onerror = (event) => {
    event.preventDefault();
    const failed = [...pending.values()];
    pending.clear();
    reader.terminate();
    reader = null;
    for (const settle of failed) settle({ error: event.message || 'The workbook reader stopped.' });
  };
  return reader;
}

// The workbook's sheet names and each sheet's cells; onEarly(names, firstSheet) may come first, with
// the leading rows of a big workbook's first sheet.
function readWorkbook(bytes, onEarly) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, (data) => {
      if (data.phase === 'early') return onEarly(data.names, data.sheets[0] ?? null);
      pending.delete(id);
      if (data.error !== undefined) reject(new Error(data.error));
      else resolve(data);
    });
    workbookReader().postMessage({ id, bytes }, [bytes]);
  });
}

const lineHeight = (row) => {
  const cell = row.firstElementChild;
  return cell ? parseFloat(getComputedStyle(cell).lineHeight) : 0;
};

// A sheet wider than this draws only the columns in sight too, in a table of fixed column widths.
const WIDE_COLUMNS = 64;
// A row of a sheet is many cells, each laid out anew when drawn: draw few beyond sight.
const MARGIN_COLUMNS = 1;
const MARGIN_ROWS = 4;
// Measuring texts gives way to the page after this long.
const MEASURE_SLICE_MS = 25;
// The table's margin in the sheet area.
const TABLE_MARGIN = 8;
let measuring = null;

// Where each column of a wide sheet begins, in a table laid out at widths that fit each column's
// longest text, measured with the font of the table's cells. Measuring thousands of texts takes long,
// so it gives way to the page every few milliseconds; null if stop() says to give up.
async function columnLefts(model, sheetArea, stop) {
  const probe = document.createElement('table').insertRow().insertCell();
  probe.textContent = '0';
  sheetArea.append(probe.closest('table'));
  const style = getComputedStyle(probe);
  const frame = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) + parseFloat(style.borderLeftWidth) + 2;
  const font = style.font;
  probe.closest('table').remove();
  measuring ??= document.createElement('canvas').getContext('2d');
  measuring.font = font;
  const { columns } = model.range;
  const lefts = new Float64Array(columns + 1);
  let since = performance.now();
  for (let c = 0; c < columns; c++) {
    if (performance.now() - since > MEASURE_SLICE_MS) {
      await new Promise((resolve) => setTimeout(resolve));
      if (stop()) return null;
      measuring.font = font;
      since = performance.now();
    }
    let widest = 0;
    for (const k of [model.widest[2 * c], model.widest[2 * c + 1]]) {
      if (k < 0) continue;
      for (const line of model.text.slice(k ? model.ends[k - 1] : 0, model.ends[k]).split('\n')) {
        widest = Math.max(widest, measuring.measureText(line).width);
      }
    }
    lefts[c + 1] = lefts[c] + Math.ceil(widest + frame);
  }
  return lefts;
}

export async function showWorkbook(view, content) {
  const bytes = await content.arrayBuffer();
  if (!view.current()) return;
  let names = null;
  let sheets = new Map();
  let selected = null;
  let rows = null;
  const tabs = document.createElement('div');
  tabs.className = 'vw-tabs';
  tabs.setAttribute('role', 'tablist');
  tabs.setAttribute('aria-label', 'Sheets');
  const sheetArea = document.createElement('div');
  sheetArea.className = 'vw-sheet';

  // Which drawing of a sheet is the latest; one still measuring its columns gives up when another begins.
  let drawing = 0;

  async function showSheet(name) {
    rows?.stop();
    rows = null;
    selected = name;
    const mine = ++drawing;
    for (const tab of tabs.children) tab.setAttribute('aria-selected', tab.dataset.s === name ? 'true' : 'false');
    const model = sheets.get(name) ?? null;
    if (model?.range) {
      const { columns } = model.range;
      // Until the columns are measured the rows drawn before stay in place.
      const lefts = columns > WIDE_COLUMNS ? await columnLefts(model, sheetArea, () => mine !== drawing || !view.current()) : null;
      if (mine !== drawing || (columns > WIDE_COLUMNS && !lefts)) return;
      sheetArea.style.padding = '';
      sheetArea.style.width = '';
      const table = document.createElement('table');
      const body = document.createElement('tbody');
      table.append(body);
      sheetArea.replaceChildren(table);
      // The columns drawn; in a wide sheet none until the first draw.
      let from = lefts ? -1 : 0;
      let to = columns - 1;
      // The rows in the table: rows shownFirst onwards.
      let shown = [];
      let shownFirst = 0;
      // The columns in sight, with a margin, in a wide sheet.
      const columnsInSight = () => {
        const left = view.area.scrollLeft - TABLE_MARGIN;
        const right = left + (view.area.clientWidth || 1440);
        const at = (x) => {
          let lo = 0;
          let hi = columns - 1;
          while (lo < hi) {
            const mid = (lo + hi + 1) >> 1;
            if (lefts[mid] <= x) lo = mid;
            else hi = mid - 1;
          }
          return lo;
        };
        return [Math.max(0, at(left) - MARGIN_COLUMNS), Math.min(columns - 1, at(right) + MARGIN_COLUMNS)];
      };
      if (lefts) {
        table.style.tableLayout = 'fixed';
        sheetArea.style.width = lefts[columns] + 2 * TABLE_MARGIN + 'px';
      }
      rows = rowWindow({
        scroller: view.area,
        table,
        count: model.range.rows,
        lines: model.lines,
        lineHeight,
        margin: MARGIN_ROWS,
        stale() {
          if (!lefts) return false;
          const [need, needTo] = columnsInSight();
          return need < from || needTo > to;
        },
        draw(first, last) {
          const [was, wasTo] = [from, to];
          if (lefts) {
            [from, to] = columnsInSight();
            if (from !== was || to !== wasTo) {
              const widths = document.createElement('colgroup');
              for (let c = from; c <= to; c++) {
                const col = document.createElement('col');
                col.style.width = lefts[c + 1] - lefts[c] + 'px';
                widths.append(col);
              }
              table.replaceChildren(widths, body);
              table.style.width = lefts[to + 1] - lefts[from] + 'px';
              sheetArea.style.paddingLeft = lefts[from] + 'px';
            }
          }
          // Rows still wanted stay in place, so only the rows new to sight are laid out. A merged
          // area is drawn from the first row drawn, so with merges every row is drawn anew.
          const keep = !model.merges.length && from === was && to === wasTo && shown.length;
          const keepFirst = keep ? Math.max(first, shownFirst) : 0;
          const keepLast = keep ? Math.min(last, shownFirst + shown.length - 1) : -1;
          let drawn;
          if (last < first) {
            drawn = [];
            body.replaceChildren();
          } else if (keepLast < keepFirst) {
            drawn = sheetRows(model, first, last, from, to);
            body.replaceChildren(...drawn);
          } else {
            const kept = shown.slice(keepFirst - shownFirst, keepLast - shownFirst + 1);
            shown.forEach((tr, i) => {
              if (i < keepFirst - shownFirst || i > keepLast - shownFirst) tr.remove();
            });
            const above = keepFirst > first ? sheetRows(model, first, keepFirst - 1, from, to) : [];
            const below = keepLast < last ? sheetRows(model, keepLast + 1, last, from, to) : [];
            body.prepend(...above);
            body.append(...below);
            drawn = [...above, ...kept, ...below];
          }
          shown = drawn;
          shownFirst = first;
          return drawn;
        },
        gap(above, below) {
          sheetArea.style.paddingTop = above + 'px';
          sheetArea.style.paddingBottom = below + 'px';
        },
      });
    } else {
      sheetArea.style.padding = '';
      sheetArea.style.width = '';
      sheetArea.replaceChildren();
    }
  }

  // The tabs and the first sheet, or (when the sheets come again, in full) the sheet shown.
  function show(nextNames, nextSheets) {
    const again = names !== null;
    names = nextNames;
    sheets = new Map(nextSheets.map((sheet, i) => [names[i], sheet]));
    if (again) {
      if (selected !== null) showSheet(selected);
      return;
    }
    for (const [i, name] of names.entries()) {
      const tab = document.createElement('button');
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.dataset.s = name;
      tab.setAttribute('aria-selected', i === 0 ? 'true' : 'false');
      tab.textContent = name;
      tabs.append(tab);
    }
    view.replace(tabs, sheetArea);
    if (names.length) showSheet(names[0]);
  }

  tabs.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab) showSheet(tab.dataset.s);
  });
  const workbook = await readWorkbook(bytes, (earlyNames, first) => {
    if (view.current() && names === null) show(earlyNames, [first]);
  });
  if (view.current()) show(workbook.names, workbook.sheets);
}
