// Drag data of a Drive node, shared with the desktop's folder icons.
export const NODE_TYPE = 'application/x-kq-node';

export const carriesNode = (event) => !!event.dataTransfer?.types.includes(NODE_TYPE);
export const carriesFiles = (event) => !!event.dataTransfer?.types.includes('Files');

export function startNodeDrag(event, node) {
  event.dataTransfer.setData(NODE_TYPE, node.id);
  event.dataTransfer.setData('text/plain', node.name);
  event.dataTransfer.effectAllowed = 'move';
}

// The node id or the files a drop carries: {nodeId} or {files}; null when it carries neither.
export function droppedPayload(event) {
  const nodeId = event.dataTransfer.getData(NODE_TYPE);
  if (nodeId) return { nodeId };
  const files = [...event.dataTransfer.files];
  return files.length ? { files } : null;
}

// Takes a drag of a node or of files over `el`, marking it as the place of the drop.
function acceptDrag(event, el) {
  if (!carriesNode(event) && !carriesFiles(event)) return false;
  event.preventDefault();
  event.stopPropagation();
  el.classList.add('drop-on');
  return true;
}

// A folder's button (sidebar, path bar) as a drop target; `drop(event)` takes what was dropped.
export function addDropTarget(el, drop) {
  el.addEventListener('dragenter', (event) => acceptDrag(event, el));
  el.addEventListener('dragover', (event) => acceptDrag(event, el));
  el.addEventListener('dragleave', (event) => {
    if (!el.contains(event.relatedTarget)) el.classList.remove('drop-on');
  });
  el.addEventListener('drop', (event) => {
    el.classList.remove('drop-on');
    drop(event);
  });
}

// The folder entries of the item area as drop targets. Entries come and go with the scroll position,
// so their events are taken on the area; `folderEntry(event)` names the folder entry under the pointer.
export function addEntryDropTargets(area, folderEntry, drop) {
  let dropEntry = null;
  const clearDropEntry = () => {
    dropEntry?.classList.remove('drop-on');
    dropEntry = null;
  };
  for (const type of ['dragenter', 'dragover']) {
    area.addEventListener(type, (event) => {
      const entry = folderEntry(event);
      if (entry !== dropEntry) clearDropEntry();
      if (entry && acceptDrag(event, entry)) dropEntry = entry;
    });
  }
  area.addEventListener('dragleave', (event) => {
    if (dropEntry && !dropEntry.contains(event.relatedTarget)) clearDropEntry();
  });
  area.addEventListener('drop', (event) => {
    const entry = folderEntry(event);
    clearDropEntry();
    if (entry) drop(event, entry);
  });
}

// Files dragged over `area` upload into the shown folder; `marked` shows the drop hint meanwhile.
export function addUploadArea(area, marked, upload) {
  area.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    marked.classList.add('dropping');
  });
  area.addEventListener('dragleave', (event) => {
    if (!area.contains(event.relatedTarget)) marked.classList.remove('dropping');
  });
  area.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    marked.classList.remove('dropping');
    upload([...event.dataTransfer.files]);
  });
}

// A node dropped on the Trash button is trashed; `trash(nodeId)` does it.
export function addTrashTarget(button, trash) {
  button.addEventListener('dragover', (event) => {
    if (carriesNode(event)) event.preventDefault();
  });
  button.addEventListener('drop', (event) => {
    if (!carriesNode(event)) return;
    event.preventDefault();
    trash(event.dataTransfer.getData(NODE_TYPE));
  });
}
