import { inertTables } from './inert-table.js';
import { loadSheetjs } from './libraries.js';

export async function showWorkbook(view, content) {
  const XLSX = await loadSheetjs();
  const workbook = XLSX.read(new Uint8Array(await content.arrayBuffer()), { type: 'array' });
  if (!view.current()) return;
  const tabs = document.createElement('div');
  tabs.className = 'vw-tabs';
  tabs.setAttribute('role', 'tablist');
  tabs.setAttribute('aria-label', 'Sheets');
  const sheetArea = document.createElement('div');
  sheetArea.className = 'vw-sheet';
  const names = workbook.SheetNames;
  for (const [i, name] of names.entries()) {
    const tab = document.createElement('button');
    tab.type = 'button';
    tab.setAttribute('role', 'tab');
    tab.dataset.s = name;
    tab.setAttribute('aria-selected', i === 0 ? 'true' : 'false');
    tab.textContent = name;
    tabs.append(tab);
  }

  function showSheet(name) {
    const sheet = Object.hasOwn(workbook.Sheets, name) ? workbook.Sheets[name] : null;
    // The non-editable form writes cell values, number formats and link targets into attributes
    // unescaped, so a cell's text could turn into markup; the editable form has the same table and
    // text, and its editing spans are dropped with everything else that is not table or text.
    if (sheet) sheetArea.replaceChildren(inertTables(XLSX.utils.sheet_to_html(sheet, { editable: true })));
    else sheetArea.replaceChildren();
    for (const tab of tabs.children) tab.setAttribute('aria-selected', tab.dataset.s === name ? 'true' : 'false');
  }

  tabs.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab) showSheet(tab.dataset.s);
  });
  if (names.length) showSheet(names[0]);
  view.replace(tabs, sheetArea);
}
