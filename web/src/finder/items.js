import { fileIcon, fileKind, formatSize } from '../files/index.js';
import { fragment, html, setMarkup } from '../ui/html.js';
import { gridColumns } from './keys.js';

// Fixed geometry, kept in step with finder.css: only the rows in sight (and a margin) are drawn,
// so a folder of any size costs about one screenful of elements.
const LIST_ROW = 30;
const LIST_HEAD = 28;
const GRID_PAD = 12;
const GRID_GAP = 6;
// A grid row: a 114 px cell (the 56 px icon and two lines of name in its padding) and the gap.
const GRID_ROW = 120;
const MARGIN_ROWS = { list: 8, grid: 2 };
// Until the area has been laid out, draw as if it were this tall.
const FALLBACK_HEIGHT = 900;

const icons = new Map();
function icon(kind, size) {
  const key = kind + size;
  if (!icons.has(key)) icons.set(key, fileIcon(kind, size));
  return icons.get(key);
}

// Made on first use, like the Finder's collator: not at the page script's start.
let dateFormat = null;
function localDate(value) {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '—';
  dateFormat ??= new Intl.DateTimeFormat();
  return dateFormat.format(date);
}

function listCells(node, kind) {
  const folder = node.kind === 'folder';
  return html`<span class="f-md">${localDate(node.updatedAt)}</span><span class="f-sz">${folder ? '—' : formatSize(node.size)}</span><span class="f-kd">${folder ? 'Folder' : kind.toUpperCase()}</span>`;
}

function entryMarkup(node, index, count, list, selected) {
  const kind = fileKind(node);
  return html`<div class="f-it" role="option" id="fi-${node.id}" data-id="${node.id}" aria-selected="${selected}" aria-setsize="${count}" aria-posinset="${index + 1}" draggable="true" title="${node.name}"><span class="f-ic">${icon(kind, list ? 20 : 56)}</span><span class="f-nm">${node.name}</span>${list ? listCells(node, kind) : ''}</div>`;
}

const listHeader = html`<div class="f-lh" aria-hidden="true"><span></span><span>Name</span><span>Modified</span><span>Size</span><span>Kind</span></div>`;

// The item area of one view: draws a sorted listing as icons or rows and keeps the drawn slice
// following the scroll position.
export function createItemArea(el) {
  let items = [];
  let list = false;
  let selectedId = null;
  let indexOf = new Map();
  let rows = null;
  let columns = 1;
  let drawnFirst = 0;
  let drawnLast = -1;

  const pitch = () => (list ? LIST_ROW : GRID_ROW);
  const top = () => (list ? LIST_HEAD : GRID_PAD);
  const perRow = () => (list ? 1 : columns);
  const viewHeight = () => el.clientHeight || FALLBACK_HEIGHT;

  function rowRange(margin) {
    const rowCount = Math.ceil(items.length / perRow());
    const from = Math.floor((el.scrollTop - top()) / pitch());
    const to = Math.floor((el.scrollTop + viewHeight() - top()) / pitch());
    return [Math.max(0, from - margin), Math.min(rowCount - 1, to + margin)];
  }

  const markupOf = (from, to) => {
    const entries = [];
    for (let i = from; i <= to; i++) {
      const node = items[i];
      entries.push(entryMarkup(node, i, items.length, list, node.id === selectedId));
    }
    return html`${entries}`;
  };

  // Draws the slice around the scroll position; entries already drawn stay, so a scroll step only
  // adds the entries that come into the slice and drops those that leave it.
  function draw(force) {
    if (!rows) return;
    const [needFirst, needLast] = rowRange(0);
    const firstIndex = needFirst * perRow();
    const lastIndex = Math.min(items.length - 1, (needLast + 1) * perRow() - 1);
    if (!force && firstIndex >= drawnFirst && lastIndex <= drawnLast) return;
    const [firstRow, lastRow] = rowRange(MARGIN_ROWS[list ? 'list' : 'grid']);
    const first = firstRow * perRow();
    const last = Math.min(items.length - 1, (lastRow + 1) * perRow() - 1);
    if (force || first > drawnLast || last < drawnFirst) {
      setMarkup(rows, markupOf(first, last));
    } else {
      for (let i = drawnFirst; i < first; i++) rows.firstElementChild.remove();
      for (let i = drawnLast; i > last; i--) rows.lastElementChild.remove();
      if (first < drawnFirst) rows.prepend(fragment(markupOf(first, drawnFirst - 1)));
      if (last > drawnLast) rows.append(fragment(markupOf(drawnLast + 1, last)));
    }
    drawnFirst = first;
    drawnLast = last;
    rows.style.paddingTop = firstRow * pitch() + 'px';
    markActive();
  }

  const findEntry = (id) => {
    if (!rows) return null;
    for (const entry of rows.children) if (entry.dataset.id === id) return entry;
    return null;
  };

  // The active entry is named only while it is drawn: a scrolled-away one has no element.
  function markActive() {
    const entry = selectedId === null ? null : findEntry(selectedId);
    if (entry) el.setAttribute('aria-activedescendant', entry.id);
    else el.removeAttribute('aria-activedescendant');
  }

  function layout() {
    if (!rows) return;
    columns = list ? 1 : gridColumns(el.clientWidth);
    const rowCount = Math.ceil(items.length / perRow());
    rows.style.height = (list ? rowCount * LIST_ROW : Math.max(0, rowCount * GRID_ROW - GRID_GAP)) + 'px';
    if (!list) rows.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
  }

  let lastWidth = -1;
  let lastHeight = -1;
  new ResizeObserver(() => {
    if (el.clientWidth === lastWidth && el.clientHeight === lastHeight) return;
    lastWidth = el.clientWidth;
    lastHeight = el.clientHeight;
    layout();
    draw(true);
  }).observe(el);
  el.addEventListener('scroll', () => draw(false), { passive: true });

  return {
    show(nextItems, mode, selected, scrollTop = 0) {
      items = nextItems;
      list = mode === 'list';
      selectedId = selected;
      indexOf = new Map(items.map((node, i) => [node.id, i]));
      el.setAttribute('role', 'listbox');
      el.setAttribute('aria-multiselectable', 'false');
      setMarkup(el, html`${list ? listHeader : ''}<div class="f-rows" role="none"></div>`);
      rows = el.lastElementChild;
      drawnLast = -1;
      layout();
      el.scrollTop = scrollTop;
      draw(true);
    },
    // A message (loading, empty, failed) is no choice: the area is a labelled group while it shows
    // one, so that neither the message nor a stale active entry sits in a listbox.
    showMessage(text, alert = false) {
      rows = null;
      el.setAttribute('role', 'group');
      el.removeAttribute('aria-multiselectable');
      markActive();
      setMarkup(el, alert ? html`<p class="f-empty" role="alert">${text}</p>` : html`<p class="f-empty">${text}</p>`);
    },
    // Marks the selected entry among the drawn ones.
    select(id) {
      selectedId = id;
      if (!rows) return;
      for (const entry of rows.children) {
        entry.setAttribute('aria-selected', entry.dataset.id === id ? 'true' : 'false');
      }
      markActive();
    },
    // Scrolls the entry of an id into view at the nearest edge, drawn.
    reveal(id) {
      const index = indexOf.get(id);
      if (index === undefined || !rows) return;
      const rowTop = top() + Math.floor(index / perRow()) * pitch();
      const hidden = list ? LIST_HEAD : 0;
      const rowHeight = list ? LIST_ROW : GRID_ROW - GRID_GAP;
      if (rowTop - hidden < el.scrollTop) el.scrollTop = rowTop - hidden;
      else if (rowTop + rowHeight > el.scrollTop + viewHeight()) el.scrollTop = rowTop + rowHeight - viewHeight();
      draw(false);
    },
    entry: findEntry,
    indexOf: (id) => indexOf.get(id) ?? -1,
    columns: () => (list ? 1 : gridColumns(el.clientWidth)),
  };
}
