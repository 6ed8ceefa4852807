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
