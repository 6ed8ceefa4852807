import { driveApi, notifyDriveChange, onDriveChange, uploadFile } from '../drive/index.js';
import { desktopStacks, formatSize, stackIcon, uiIcons } from '../files/index.js';
import { announce } from '../ui/announce.js';
import { html, setMarkup } from '../ui/html.js';
import { showContextMenu } from '../ui/menu.js';
import { toast } from '../ui/toast.js';
import { onWindowsChange } from '../windows.js';
import { createFolder, itemMenu, openItem, trashItem } from './actions.js';
import { NODE_TYPE, carriesFiles, carriesNode, droppedPayload, startNodeDrag } from './drag.js';
import { createItemArea } from './items.js';
import { arrowTarget, isArrow } from './keys.js';
import { fetchListing } from './listing.js';
import {
  isTrash,
  locationTitle,
  parentLocation,
  pathEntries,
  sidebarKey,
  sidebarLocation,
  sortNodes,
  uploadTarget,
} from './location.js';
import { createPreview } from './preview.js';

const VIEW_KEY = 'kq-desktop-view';
const separator = html`<span class="f-sep" aria-hidden="true">›</span>`;
const SEARCH_DELAY = 300;

const go = (value, icon, label) =>
  html`<button type="button" data-go="${value}">${uiIcons[icon]}<span>${label}</span></button>`;
const stackButton = (stack) =>
  html`<button type="button" data-stack="${stack.id}">${stackIcon(stack.id, 18)}<span>${stack.name}</span></button>`;
const tool = (cls, label, icon) => html`<button type="button" class="ib ${cls}" aria-label="${label}">${uiIcons[icon]}</button>`;
const toggle = (cls, label, icon) =>
  html`<button type="button" class="ib ${cls}" aria-label="${label}" aria-pressed="false">${uiIcons[icon]}</button>`;

function shellMarkup() {
  const stacks = desktopStacks.map(stackButton);
  return html`<nav class="f-side" aria-label="Locations"><h3 class="f-sh">Drive</h3>${go('root', 'home', 'My Drive')}${go('recent', 'clock', 'Recent')}${go('starred', 'star', 'Starred')}${go('shared', 'people', 'Shared')}<h3 class="f-sh">Desktop stacks</h3>${stacks}<h3 class="f-sh"></h3>${go('trash', 'trash', 'Trash')}<div class="f-quota" aria-live="polite"></div></nav><div class="f-main"><div class="f-tool" role="toolbar" aria-label="Folder actions">${tool('f-back', 'Back', 'back')}${tool('f-fwd', 'Forward', 'fwd')}<h3 class="f-name"></h3><span class="f-sp"></span><div class="seg" role="group" aria-label="View">${toggle('f-vg', 'Icons', 'grid')}${toggle('f-vl', 'List', 'list')}</div>${toggle('f-prev', 'Preview', 'eye')}${tool('f-new', 'New folder', 'plus')}${tool('f-up', 'Upload files', 'upload')}<label class="f-search">${uiIcons.search}<span class="sr">Search Drive</span><input type="search" class="f-q" placeholder="Search"></label><input type="file" class="f-file" multiple hidden></div><div class="f-split"><div class="f-items" tabindex="0" role="listbox" aria-label="Files" aria-multiselectable="false"></div><aside class="f-pv" aria-label="Preview" hidden></aside></div><nav class="f-path" aria-label="Path"></nav><div class="f-drop" aria-hidden="true">Drop to upload here</div></div>`;
}

// What a view lets go of when its window closes (one by one or all at sign-out) or another view
// replaces it: its listeners and the preview's content.
const disposers = new WeakMap();

export function disposeFinderView(root) {
  disposers.get(root)?.();
  disposers.delete(root);
}

const messageOf = (err) => (err instanceof Error ? err.message : String(err));

export function finderView(startLocation, onTitle) {
  const root = document.createElement('div');
  root.className = 'finder';
  setMarkup(root, shellMarkup());
  const $ = (selector) => root.querySelector(selector);
  const side = $('.f-side');
  const main = $('.f-main');
  const heading = $('.f-name');
  const itemsEl = $('.f-items');
  const pathBar = $('.f-path');
  const fileInput = $('.f-file');
  const searchInput = $('.f-q');

  const storedMode = localStorage.getItem(VIEW_KEY);
  const state = {
    location: startLocation,
    backStack: [],
    forwardStack: [],
    viewMode: storedMode === 'list' ? 'list' : 'grid',
    items: [],
    path: [],
    selectedId: null,
    previewOn: false,
    nodeCache: new Map(),
  };
  const area = createItemArea(itemsEl);
  const preview = createPreview($('.f-pv'), $('.f-prev'), {
    isOn: () => state.previewOn,
    selectedNode: () => (state.selectedId === null ? null : (state.nodeCache.get(state.selectedId) ?? null)),
    openEntry: (node) => openEntry(node),
  });

  // Navigation and loading.

  let loadSeq = 0;
  let loadStartedThisTurn = false;
  // The location whose listing is drawn; a reload of it keeps the scroll position.
  let shownLocation = null;

  async function reloadListing() {
    const seq = ++loadSeq;
    const location = state.location;
    const keepScroll = location === shownLocation ? itemsEl.scrollTop : 0;
    loadStartedThisTurn = true;
    queueMicrotask(() => (loadStartedThisTurn = false));
    area.showMessage('Loading…');
    itemsEl.setAttribute('aria-busy', 'true');
    try {
      const listing = await fetchListing(location);
      if (seq !== loadSeq) return;
      for (const node of listing.items) state.nodeCache.set(node.id, node);
      state.items = sortNodes(listing.items);
      state.path = location.t === 'folder' ? listing.path : [];
      shownLocation = location;
      renderListing(keepScroll);
    } catch (err) {
      if (seq !== loadSeq) return;
      area.showMessage(messageOf(err), true);
    }
    itemsEl.removeAttribute('aria-busy');
  }
  const reload = () => {
    reloadListing();
  };

  function navigateTo(location, record = true) {
    if (record) {
      state.backStack.push(state.location);
      state.forwardStack = [];
    }
    state.location = location;
    state.selectedId = null;
    reloadListing();
  }

  function goBack() {
    const location = state.backStack.pop();
    if (!location) return;
    state.forwardStack.push(state.location);
    navigateTo(location, false);
  }

  function goForward() {
    const location = state.forwardStack.pop();
    if (!location) return;
    state.backStack.push(state.location);
    navigateTo(location, false);
  }

  // Rendering.

  function renderListing(scrollTop = itemsEl.scrollTop) {
    const title = locationTitle(state.location, state.path);
    heading.textContent = title;
    onTitle(title);
    $('.f-back').disabled = !state.backStack.length;
    $('.f-fwd').disabled = !state.forwardStack.length;
    $('.f-vg').setAttribute('aria-pressed', state.viewMode === 'grid' ? 'true' : 'false');
    $('.f-vl').setAttribute('aria-pressed', state.viewMode === 'list' ? 'true' : 'false');
    const marked = sidebarKey(state.location);
    for (const button of side.querySelectorAll('button')) {
      const key = button.dataset.stack ? 'stack:' + button.dataset.stack : 'go:' + button.dataset.go;
      button.setAttribute('aria-current', key === marked ? 'location' : 'false');
    }
    renderPathBar(title);
    itemsEl.className = 'f-items ' + (state.viewMode === 'grid' ? 'v-grid' : 'v-list');
    if (!state.items.length) {
      const empty = isTrash(state.location)
        ? 'Trash is empty.'
        : state.location.t === 'search'
          ? 'Nothing matches.'
          : 'This folder is empty. Drop files here to upload.';
      area.showMessage(empty);
    } else {
      area.show(state.items, state.viewMode, state.selectedId, scrollTop);
    }
    preview.refresh();
  }

  function renderPathBar(title) {
    const entries = pathEntries(state.location, state.path, title);
    const last = entries.length - 1;
    setMarkup(
      pathBar,
      html`${entries.map(
        (entry, i) =>
          html`${i ? separator : ''}<button type="button" data-i="${i}" aria-current="${i === last ? 'location' : 'false'}">${i ? '' : uiIcons.home}<span>${entry.label}</span></button>`,
      )}`,
    );
    for (const button of pathBar.querySelectorAll('button')) {
      const entry = entries[Number(button.dataset.i)];
      button.addEventListener('click', () => navigateTo(entry.location));
      if (entry.folder) addDropTarget(button, entry.folder);
    }
  }

  function setViewMode(mode) {
    state.viewMode = mode;
    localStorage.setItem(VIEW_KEY, mode);
    renderListing(0);
  }

  // Selection and opening.

  function selectItem(id) {
    state.selectedId = id;
    area.select(id);
    if (id !== null) area.reveal(id);
    preview.refresh();
  }

  function openEntry(node) {
    if (isTrash(state.location)) return;
    if (node.kind === 'folder') navigateTo({ t: 'folder', id: node.id });
    else openItem(node);
  }

  const selectedNode = () => (state.selectedId === null ? undefined : state.nodeCache.get(state.selectedId));
  const entryNode = (target) => {
    const entry = target.closest?.('.f-it');
    return entry && itemsEl.contains(entry) ? state.nodeCache.get(entry.dataset.id) : undefined;
  };

  // Menus.

  function showItemMenu(point, node) {
    showContextMenu(point.x, point.y, itemMenu(node, reload, isTrash(state.location)), { returnFocus: itemsEl });
  }

  function showBackgroundMenu(point) {
    const target = uploadTarget(state.location);
    showContextMenu(
      point.x,
      point.y,
      [
        { label: 'New Folder…', disabled: !target, run: () => createFolder(target.id, reload) },
        { label: 'Upload Files…', disabled: !target, run: () => fileInput.click() },
        { sep: true },
        {
          label: state.viewMode === 'grid' ? 'View as List' : 'View as Icons',
          run: () => setViewMode(state.viewMode === 'grid' ? 'list' : 'grid'),
        },
        { label: 'Refresh', run: reload },
      ],
      { returnFocus: itemsEl },
    );
  }

  // Moves and uploads.

  async function moveNode(nodeId, folder) {
    if (nodeId === folder.id) return;
    try {
      await driveApi.move(nodeId, folder.id);
    } catch (err) {
      toast(messageOf(err), true);
      return;
    }
    const name = folder.id === null ? 'My Drive' : (state.nodeCache.get(folder.id)?.name ?? 'folder');
    toast('Moved to ' + name);
    reload();
    notifyDriveChange();
  }

  async function uploadInto(files, target) {
    if (!target) {
      toast('Open a folder to upload into it.', true);
      return;
    }
    for (const file of files) {
      announce('Uploading ' + file.name);
      try {
        await uploadFile(file, target.id, (fraction) => {
          heading.textContent = `Uploading ${file.name} ${Math.round(fraction * 100)}%`;
        });
        toast('Uploaded ' + file.name);
      } catch (err) {
        toast(`${file.name}: ${messageOf(err)}`, true);
      }
    }
    reload();
    notifyDriveChange();
  }

  function takeDrop(event, folder) {
    event.preventDefault();
    event.stopPropagation();
    root.classList.remove('dropping');
    const payload = droppedPayload(event);
    if (payload?.nodeId) moveNode(payload.nodeId, folder);
    else if (payload?.files) uploadInto(payload.files, folder);
  }

  function acceptDrag(event, el) {
    if (!carriesNode(event) && !carriesFiles(event)) return false;
    event.preventDefault();
    event.stopPropagation();
    el.classList.add('drop-on');
    return true;
  }

  function addDropTarget(el, folder) {
    el.addEventListener('dragenter', (event) => acceptDrag(event, el));
    el.addEventListener('dragover', (event) => acceptDrag(event, el));
    el.addEventListener('dragleave', (event) => {
      if (!el.contains(event.relatedTarget)) el.classList.remove('drop-on');
    });
    el.addEventListener('drop', (event) => {
      el.classList.remove('drop-on');
      takeDrop(event, folder);
    });
  }

  // Pointer, drag and keys on the item area; the entries come and go with the scroll position,
  // so their events are taken here.

  const folderEntry = (event) => {
    const node = entryNode(event.target);
    return node?.kind === 'folder' ? event.target.closest('.f-it') : null;
  };
  let dropEntry = null;
  const clearDropEntry = () => {
    dropEntry?.classList.remove('drop-on');
    dropEntry = null;
  };

  itemsEl.addEventListener('click', (event) => {
    const node = entryNode(event.target);
    selectItem(node ? node.id : null);
  });
  itemsEl.addEventListener('dblclick', (event) => {
    const node = entryNode(event.target);
    if (node) openEntry(node);
  });
  let keyMenuAt = -Infinity;
  itemsEl.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    // The menu key also raises this event; its menu is already open.
    if (performance.now() - keyMenuAt < 500) return;
    const node = entryNode(event.target);
    const point = { x: event.clientX, y: event.clientY };
    if (node) {
      selectItem(node.id);
      showItemMenu(point, node);
    } else {
      showBackgroundMenu(point);
    }
  });
  itemsEl.addEventListener('dragstart', (event) => {
    const node = entryNode(event.target);
    if (node) startNodeDrag(event, node);
  });
  for (const type of ['dragenter', 'dragover']) {
    itemsEl.addEventListener(type, (event) => {
      const entry = folderEntry(event);
      if (entry !== dropEntry) clearDropEntry();
      if (entry && acceptDrag(event, entry)) dropEntry = entry;
    });
  }
  itemsEl.addEventListener('dragleave', (event) => {
    if (dropEntry && !dropEntry.contains(event.relatedTarget)) clearDropEntry();
  });
  itemsEl.addEventListener('drop', (event) => {
    const entry = folderEntry(event);
    clearDropEntry();
    if (entry) takeDrop(event, { id: entry.dataset.id });
  });

  itemsEl.addEventListener('keydown', (event) => {
    const key = event.key;
    const node = selectedNode();
    if (isArrow(key) && !event.altKey) {
      if (!state.items.length) return;
      event.preventDefault();
      const index = state.selectedId === null ? -1 : area.indexOf(state.selectedId);
      const next = arrowTarget(key, index, state.items.length, area.columns());
      selectItem(state.items[next].id);
    } else if (key === 'Enter' && node) {
      openEntry(node);
    } else if (key === ' ') {
      event.preventDefault();
      state.previewOn = !state.previewOn;
      preview.refresh();
    } else if (key === 'Backspace' && !event.metaKey && parentLocation(state.location, state.path)) {
      event.preventDefault();
      navigateTo(parentLocation(state.location, state.path));
    } else if ((key === 'Delete' || (key === 'Backspace' && event.metaKey)) && node && !isTrash(state.location)) {
      event.preventDefault();
      trashItem(node, reload);
    } else if (key === 'ContextMenu' && node) {
      const entry = area.entry(node.id);
      if (!entry) return;
      event.preventDefault();
      keyMenuAt = performance.now();
      const rect = entry.getBoundingClientRect();
      showItemMenu({ x: rect.left + 20, y: rect.bottom }, node);
    }
  });

  // Files dragged over the main area upload into the shown folder.
  main.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    root.classList.add('dropping');
  });
  main.addEventListener('dragleave', (event) => {
    if (!main.contains(event.relatedTarget)) root.classList.remove('dropping');
  });
  main.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    root.classList.remove('dropping');
    uploadInto([...event.dataTransfer.files], uploadTarget(state.location));
  });

  // Sidebar.

  for (const button of side.querySelectorAll('button')) {
    button.addEventListener('click', () => navigateTo(sidebarLocation(button)));
  }
  addDropTarget(side.querySelector('[data-go="root"]'), { id: null });
  const trashButton = side.querySelector('[data-go="trash"]');
  trashButton.addEventListener('dragover', (event) => {
    if (carriesNode(event)) event.preventDefault();
  });
  trashButton.addEventListener('drop', (event) => {
    if (!carriesNode(event)) return;
    event.preventDefault();
    const node = state.nodeCache.get(event.dataTransfer.getData(NODE_TYPE));
    if (node) trashItem(node, reload);
  });

  // Toolbar.

  $('.f-back').addEventListener('click', goBack);
  $('.f-fwd').addEventListener('click', goForward);
  $('.f-vg').addEventListener('click', () => setViewMode('grid'));
  $('.f-vl').addEventListener('click', () => setViewMode('list'));
  $('.f-prev').addEventListener('click', () => {
    state.previewOn = !state.previewOn;
    preview.refresh();
  });
  $('.f-new').addEventListener('click', () => {
    const target = uploadTarget(state.location);
    if (target) createFolder(target.id, reload);
    else toast('Open a folder first.', true);
  });
  $('.f-up').addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', () => {
    const files = [...fileInput.files];
    fileInput.value = '';
    if (files.length) uploadInto(files, uploadTarget(state.location));
  });
  let searchTimer = 0;
  searchInput.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const q = searchInput.value.trim();
      if (q) navigateTo({ t: 'search', q });
    }, SEARCH_DELAY);
  });

  // Quota, asked once.

  driveApi.quota().then(
    ({ used, limit }) => {
      const percent = Math.min(100, (Number(used) / Math.max(1, Number(limit))) * 100) || 0;
      setMarkup(
        $('.f-quota'),
        html`<div class="bar"><i style="width:${percent}%"></i></div><span>${formatSize(used)} of ${formatSize(limit)} used</span>`,
      );
    },
    () => {},
  );

  // Changes made elsewhere in the page (another Finder window, the desktop) redraw this view.
  const stopDrive = onDriveChange(() => {
    // The view that made the change has just started its own reload.
    if (root.isConnected && !loadStartedThisTurn) reloadListing();
  });
  const stopWindows = onWindowsChange(() => {
    if (!root.isConnected) disposeFinderView(root);
  });
  disposers.set(root, () => {
    stopDrive();
    stopWindows();
    preview.release();
  });
  reloadListing();
  return root;
}
