import { driveApi, notifyDriveChange, onDriveChange, uploadFile } from '../drive/index.js';
import { uiIcons } from '../files/index.js';
import { announce } from '../ui/announce.js';
import { html, setMarkup } from '../ui/html.js';
import { showContextMenu } from '../ui/menu.js';
import { toast } from '../ui/toast.js';
import { onWindowsChange } from '../windows.js';
import { createFolder, itemMenu, openItem, trashItem } from './actions.js';
import { addDropTarget, addEntryDropTargets, addTrashTarget, addUploadArea, droppedPayload } from './drag.js';
import { createHistory } from './history.js';
import { createItemArea } from './items.js';
import { arrowTarget, itemKeyAction } from './keys.js';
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
import { shellMarkup } from './markup.js';
import { wireItemPointer } from './pointer.js';
import { createPreview } from './preview.js';
import { showQuota } from './quota.js';
import { showToolbarState, wireToolbar } from './toolbar.js';

const VIEW_KEY = 'kq-desktop-view';
const separator = html`<span class="f-sep" aria-hidden="true">›</span>`;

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
  const heading = $('.f-name');
  const itemsEl = $('.f-items');
  const pathBar = $('.f-path');

  const storedMode = localStorage.getItem(VIEW_KEY);
  const state = {
    location: startLocation,
    viewMode: storedMode === 'list' ? 'list' : 'grid',
    items: [],
    path: [],
    selectedId: null,
    previewOn: false,
    nodeCache: new Map(),
  };
  const history = createHistory();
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
    if (record) history.leave(state.location);
    state.location = location;
    state.selectedId = null;
    reloadListing();
  }

  function goBack() {
    const location = history.back(state.location);
    if (location) navigateTo(location, false);
  }

  function goForward() {
    const location = history.forward(state.location);
    if (location) navigateTo(location, false);
  }

  // Rendering.

  function renderListing(scrollTop = itemsEl.scrollTop) {
    const title = locationTitle(state.location, state.path);
    heading.textContent = title;
    onTitle(title);
    showToolbarState(root, {
      canGoBack: history.canGoBack(),
      canGoForward: history.canGoForward(),
      viewMode: state.viewMode,
    });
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
      if (entry.folder) addDropTarget(button, (event) => takeDrop(event, entry.folder));
    }
  }

  function setViewMode(mode) {
    state.viewMode = mode;
    localStorage.setItem(VIEW_KEY, mode);
    renderListing(0);
  }

  function togglePreview() {
    state.previewOn = !state.previewOn;
    preview.refresh();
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
  const folderEntry = (event) => {
    const node = entryNode(event.target);
    return node?.kind === 'folder' ? event.target.closest('.f-it') : null;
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
        { label: 'Upload Files…', disabled: !target, run: () => toolbar.pickFiles() },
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

  // The item area.

  const pointer = wireItemPointer(itemsEl, {
    entryNode,
    select: selectItem,
    open: openEntry,
    itemMenu: showItemMenu,
    backgroundMenu: showBackgroundMenu,
  });
  addEntryDropTargets(itemsEl, folderEntry, (event, entry) => takeDrop(event, { id: entry.dataset.id }));

  itemsEl.addEventListener('keydown', (event) => {
    const node = selectedNode();
    const parent = parentLocation(state.location, state.path);
    const action = itemKeyAction(event, { selected: !!node, inTrash: isTrash(state.location), hasParent: !!parent });
    if (action === 'move') {
      if (!state.items.length) return;
      event.preventDefault();
      const index = state.selectedId === null ? -1 : area.indexOf(state.selectedId);
      const next = arrowTarget(event.key, index, state.items.length, area.columns());
      selectItem(state.items[next].id);
    } else if (action === 'open') {
      openEntry(node);
    } else if (action === 'preview') {
      event.preventDefault();
      togglePreview();
    } else if (action === 'parent') {
      event.preventDefault();
      navigateTo(parent);
    } else if (action === 'trash') {
      event.preventDefault();
      trashItem(node, reload);
    } else if (action === 'menu') {
      const entry = area.entry(node.id);
      if (!entry) return;
      event.preventDefault();
      pointer.keyMenuOpened();
      const rect = entry.getBoundingClientRect();
      showItemMenu({ x: rect.left + 20, y: rect.bottom }, node);
    }
  });

  addUploadArea($('.f-main'), root, (files) => uploadInto(files, uploadTarget(state.location)));

  // Sidebar and toolbar.

  for (const button of side.querySelectorAll('button')) {
    button.addEventListener('click', () => navigateTo(sidebarLocation(button)));
  }
  addDropTarget(side.querySelector('[data-go="root"]'), (event) => takeDrop(event, { id: null }));
  addTrashTarget(side.querySelector('[data-go="trash"]'), (nodeId) => {
    const node = state.nodeCache.get(nodeId);
    if (node) trashItem(node, reload);
  });

  const toolbar = wireToolbar(root, {
    back: goBack,
    forward: goForward,
    viewAs: setViewMode,
    togglePreview,
    newFolder: () => {
      const target = uploadTarget(state.location);
      if (target) createFolder(target.id, reload);
      else toast('Open a folder first.', true);
    },
    upload: (files) => uploadInto(files, uploadTarget(state.location)),
    search: (q) => navigateTo({ t: 'search', q }),
  });
  showQuota($('.f-quota'));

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
