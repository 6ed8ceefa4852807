import { driveApi } from '../drive/index.js';
import { desktopStacks, fileIcon, fileKind, stackIcon, stackOf } from '../files/index.js';
import { itemMenu } from '../finder/actions.js';
import { NODE_TYPE, carriesNode } from '../finder/drag.js';
import { myDrive } from '../finder/location.js';
import { openFinder } from '../finder/open.js';
import { html, setMarkup } from '../ui/html.js';
import { showContextMenu } from '../ui/menu.js';
import { toast } from '../ui/toast.js';

const messageOf = (err) => (err instanceof Error ? err.message : String(err));
const opensOnTap = () => window.matchMedia('(pointer: coarse), (max-width: 640px)').matches;

// Icons drawn by an older call that finished late must not replace newer ones.
let drawCount = 0;

async function rootItems() {
  try {
    return (await driveApi.list(null)).items;
  } catch (err) {
    toast(messageOf(err), true);
    return [];
  }
}

function iconsMarkup(items) {
  const folders = items.filter((node) => node.kind === 'folder').sort((a, b) => a.name.localeCompare(b.name));
  const counts = new Map();
  for (const node of items) {
    if (node.kind !== 'file') continue;
    const stack = stackOf(fileKind(node));
    counts.set(stack, (counts.get(stack) ?? 0) + 1);
  }
  const stacks = desktopStacks.filter((stack) => counts.get(stack.id) > 0);
  const folderIcon = fileIcon('folder', 56);
  return {
    folders,
    markup: html`<li><button type="button" class="di" data-root="1">${folderIcon}<span>My Drive</span></button></li>${stacks.map(
      (stack) =>
        html`<li><button type="button" class="di" data-stack="${stack.id}" aria-label="${stack.name}, ${counts.get(stack.id)} files">${stackIcon(stack.id, 56)}<span>${stack.name}</span></button></li>`,
    )}${folders.map(
      (node) =>
        html`<li><button type="button" class="di" data-folder="${node.id}">${folderIcon}<span>${node.name}</span></button></li>`,
    )}`,
  };
}

function placeOf(button) {
  if (button.dataset.stack !== undefined) return { t: 'stack', id: button.dataset.stack };
  if (button.dataset.folder !== undefined) return { t: 'folder', id: button.dataset.folder };
  return myDrive();
}

// The folder item menu without its own "Open" and the separator after it.
function folderActions(node) {
  const items = itemMenu(node, renderDesktopIcons);
  const rest = items.slice(1);
  return rest[0]?.sep ? rest.slice(1) : rest;
}

async function moveInto(button, folderId, event) {
  event.preventDefault();
  button.classList.remove('drop-on');
  const nodeId = event.dataTransfer.getData(NODE_TYPE);
  if (!nodeId) return;
  try {
    await driveApi.move(nodeId, folderId);
    toast('Moved');
    renderDesktopIcons();
  } catch (err) {
    toast(messageOf(err), true);
  }
}

function acceptNodeDrops(button, folderId) {
  const over = (event) => {
    if (!carriesNode(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    button.classList.add('drop-on');
  };
  button.addEventListener('dragenter', over);
  button.addEventListener('dragover', over);
  button.addEventListener('dragleave', (event) => {
    if (!button.contains(event.relatedTarget)) button.classList.remove('drop-on');
  });
  button.addEventListener('drop', (event) => moveInto(button, folderId, event));
}

function wireIcon(list, button, foldersById) {
  const place = placeOf(button);
  const open = () => openFinder(place);
  button.addEventListener('dblclick', (event) => {
    event.preventDefault();
    open();
  });
  button.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    open();
  });
  button.addEventListener('click', () => {
    for (const other of list.querySelectorAll('.di.sel')) other.classList.remove('sel');
    button.classList.add('sel');
    if (opensOnTap()) open();
  });
  button.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    const items = [
      { label: 'Open', run: open },
      { label: 'Open in New Window', run: () => openFinder(place, true) },
    ];
    const folder = foldersById.get(button.dataset.folder);
    if (folder) items.push({ sep: true }, ...folderActions(folder));
    showContextMenu(event.clientX, event.clientY, items, { returnFocus: button });
  });
  if (place.t === 'folder') acceptNodeDrops(button, place.id ?? null);
}

// Never fails: a failed listing shows its message and leaves only "My Drive".
export async function renderDesktopIcons() {
  const list = document.querySelector('.icons');
  if (!list) return;
  const draw = ++drawCount;
  const items = await rootItems();
  if (draw !== drawCount || !list.isConnected) return;
  try {
    const { folders, markup } = iconsMarkup(items);
    setMarkup(list, markup);
    const foldersById = new Map(folders.map((node) => [node.id, node]));
    for (const button of list.querySelectorAll('.di')) wireIcon(list, button, foldersById);
  } catch (err) {
    toast(messageOf(err), true);
  }
}
