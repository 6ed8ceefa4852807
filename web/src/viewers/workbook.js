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

  function showSheet(name) {
    rows?.stop();
    rows = null;
    selected = name;
    const model = sheets.get(name) ?? null;
    sheetArea.style.padding = '';
    if (model?.range) {
      const table = document.createElement('table');
      const body = document.createElement('tbody');
      table.append(body);
      sheetArea.replaceChildren(table);
      rows = rowWindow({
        scroller: view.area,
        table,
        count: model.range.rows,
        lines: model.lines,
        lineHeight,
        draw(first, last) {
          const drawn = last < first ? [] : sheetRows(model, first, last);
          body.replaceChildren(...drawn);
          return drawn;
        },
        gap(above, below) {
          sheetArea.style.paddingTop = above + 'px';
          sheetArea.style.paddingBottom = below + 'px';
        },
      });
    } else {
      sheetArea.replaceChildren();
    }
    for (const tab of tabs.children) tab.setAttribute('aria-selected', tab.dataset.s === name ? 'true' : 'false');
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
