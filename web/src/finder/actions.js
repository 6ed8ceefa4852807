import { driveApi, notifyDriveChange } from '../drive/index.js';
import { fileKind } from '../files/index.js';
import { promptDialog } from '../ui/prompt.js';
import { toast } from '../ui/toast.js';
import { downloadItem } from '../viewers/download.js';
import { viewerNames, viewersFor } from '../viewers/names.js';
import { openViewer } from '../viewers/open.js';

// Catalogue ids of the maker's web apps that take files of a kind, offered under "Open With" when the
// catalogue holds them: Design and Audio come with the switcher's list, not with the built-in one.
export const appsForKind = {
  doc: ['docs'],
  sheet: ['sheets'],
  slides: ['slides'],
  pdf: ['pdf', 'sign'],
  image: ['photos', 'design'],
  video: ['video'],
  audio: ['audio'],
};

// Set once by the desktop; until then apps open nowhere and folders open nothing.
const hooks = { app: () => {}, appName: () => null, folder: () => {} };

export function registerItemHooks({ app, appName, folder }) {
  hooks.app = app;
  hooks.appName = appName;
  hooks.folder = folder;
}

const messageOf = (err) => (err instanceof Error ? err.message : String(err));

export function failureToast(action, err) {
  toast(`${action} failed: ${messageOf(err)}`, true);
}

export function openItem(node) {
  if (node.kind === 'folder') hooks.folder(node.id);
  else openViewer(node);
}

export function openWithMenu(node) {
  const items = viewersFor(node).map((viewer, i) => ({
    label: viewerNames[viewer] + (i === 0 ? ' (default)' : ''),
    run: () => openViewer(node, viewer),
  }));
  const apps = (appsForKind[fileKind(node)] ?? [])
    .map((id) => ({ id, name: hooks.appName(id) }))
    .filter((app) => app.name);
  if (apps.length) {
    items.push({ sep: true });
    for (const app of apps) items.push({ label: 'Kestovar ' + app.name, run: () => hooks.app(app.id) });
  }
  return items;
}

export function itemMenu(node, afterChange, inTrash = false) {
  if (inTrash) return [{ label: 'Put Back', run: () => restoreItem(node, afterChange) }];
  const items = [{ label: 'Open', run: () => openItem(node) }];
  if (node.kind === 'file') {
    items.push({ label: 'Open With', sub: openWithMenu(node) });
    items.push({ label: 'Download', run: () => downloadItem(node) });
  }
  items.push(
    { sep: true },
    { label: 'Rename…', run: () => renameItem(node, afterChange) },
    {
      label: node.starred ? 'Remove from Starred' : 'Add to Starred',
      run: () => toggleStar(node, afterChange),
    },
    { sep: true },
    { label: 'Move to Trash', run: () => trashItem(node, afterChange) },
  );
  return items;
}

// One Drive change of an item action: a failure is one toast naming the action; after a success the
// caller's view is brought up to date and the rest of the page (other Finder windows, the desktop)
// hears of it. Tells whether the change was made.
async function driveAction(action, change, afterChange) {
  try {
    await change();
  } catch (err) {
    failureToast(action, err);
    return false;
  }
  afterChange();
  notifyDriveChange();
  return true;
}

export async function renameItem(node, afterChange) {
  const name = await promptDialog(`Rename “${node.name}”`, node.name, 'Rename');
  if (!name || name === node.name) return;
  if (await driveAction('Rename', () => driveApi.rename(node.id, name), afterChange)) toast('Renamed to ' + name);
}

export async function toggleStar(node, afterChange) {
  const starred = !node.starred;
  const change = async () => {
    await driveApi.star(node.id, starred);
    // The record answers the next menu before any reload.
    node.starred = starred;
  };
  if (await driveAction('Star', change, afterChange)) toast(starred ? 'Added to Starred' : 'Removed from Starred');
}

async function restore(node, afterChange, action) {
  if (await driveAction(action, () => driveApi.restore(node.id), afterChange)) toast('Restored');
}

export async function trashItem(node, afterChange) {
  if (!(await driveAction('Move to Trash', () => driveApi.trash(node.id), afterChange))) return;
  toast(`Moved “${node.name}” to Trash`, false, {
    label: 'Undo',
    run: () => restore(node, afterChange, 'Undo'),
  });
}

export function restoreItem(node, afterChange) {
  return restore(node, afterChange, 'Restore');
}

export async function createFolder(parentId, afterChange) {
  const name = await promptDialog('New folder', 'untitled folder', 'Create');
  if (!name) return;
  if (await driveAction('New folder', () => driveApi.mkdir(name, parentId ?? null), afterChange)) toast('Created ' + name);
}
