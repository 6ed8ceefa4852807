import { desktopStacks } from '../files/index.js';

// Where a Finder view looks: {t: 'folder', id} (id null for My Drive), {t: 'section', s},
// {t: 'stack', id} or {t: 'search', q}.
export const myDrive = () => ({ t: 'folder', id: null });

const sectionTitles = { recent: 'Recent', starred: 'Starred', shared: 'Shared', trash: 'Trash' };

export const isMyDrive = (location) => location.t === 'folder' && !location.id;
export const isTrash = (location) => location.t === 'section' && location.s === 'trash';

export function locationTitle(location, path) {
  switch (location.t) {
    case 'folder':
      return path.length ? path[path.length - 1].name : 'My Drive';
    case 'section':
      return sectionTitles[location.s] ?? location.s;
    case 'stack':
      return desktopStacks.find((stack) => stack.id === location.id)?.name ?? 'Stack';
    case 'search':
      return 'Search: ' + location.q;
    default:
      return '';
  }
}

// Made on first use: a collator's locale data costs more than the rest of the page script's start, and
// the sign-in screen never sorts.
let collator = null;

// Folders first, then by name in the user's locale with numbers in numeric order.
export function sortNodes(nodes) {
  const folders = [];
  const files = [];
  for (const node of nodes) (node.kind === 'folder' ? folders : files).push(node);
  collator ??= new Intl.Collator(undefined, { numeric: true });
  const byName = (a, b) => collator.compare(a.name, b.name);
  return folders.sort(byName).concat(files.sort(byName));
}

// Where new folders and uploads go: {id} (null for My Drive), or null for sections and searches.
export function uploadTarget(location) {
  if (location.t === 'folder') return { id: location.id || null };
  if (location.t === 'stack') return { id: null };
  return null;
}

// The sidebar button that marks a location: "go:root", "go:<section>", "stack:<id>", or none.
export function sidebarKey(location) {
  if (isMyDrive(location)) return 'go:root';
  if (location.t === 'section') return 'go:' + location.s;
  if (location.t === 'stack') return 'stack:' + location.id;
  return null;
}

export function sidebarLocation(button) {
  if (button.dataset.stack) return { t: 'stack', id: button.dataset.stack };
  if (button.dataset.go === 'root') return myDrive();
  return { t: 'section', s: button.dataset.go };
}

// The path bar's entries: My Drive, then the folders of the path, or the location's own title.
export function pathEntries(location, path, title) {
  const entries = [{ label: 'My Drive', location: myDrive(), folder: { id: null } }];
  if (location.t === 'folder') {
    for (const step of path) {
      entries.push({ label: step.name, location: { t: 'folder', id: step.id }, folder: { id: step.id } });
    }
  } else {
    entries.push({ label: title, location, folder: null });
  }
  return entries;
}

// The parent of a folder below My Drive, or null where there is none to go up to.
export function parentLocation(location, path) {
  if (location.t !== 'folder' || !path.length) return null;
  return path.length === 1 ? myDrive() : { t: 'folder', id: path[path.length - 2].id };
}
