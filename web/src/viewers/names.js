import { fileKind } from '../files/index.js';

export const viewerNames = {
  preview: 'Preview',
  media: 'Media Player',
  pdf: 'PDF Viewer',
  document: 'Document Viewer',
  text: 'Text Viewer',
  zip: 'Archive Viewer',
  info: 'File Info',
};

// The part of the name after its last "."; a name without one is taken whole.
export function fileExtension(node) {
  const name = String(node.name ?? '');
  return name.slice(name.lastIndexOf('.') + 1).toLowerCase();
}

// kind -> viewers before "info"; an object for a kind whose viewers depend on the extension.
const viewerTable = new Map([
  ['image', ['preview']],
  ['video', ['media']],
  ['audio', ['media']],
  ['pdf', ['pdf']],
  ['doc', { docx: ['document'] }],
  ['sheet', { csv: ['document', 'text'], xlsx: ['document'], xls: ['document'], ods: ['document'] }],
  ['slides', { pptx: ['document'] }],
  ['text', ['text']],
  ['archive', { zip: ['zip'] }],
]);

// The viewers that can open a node, its default first; "info" always ends the list.
export function viewersFor(node) {
  const entry = viewerTable.get(fileKind(node));
  const own = Array.isArray(entry) ? entry : entry && Object.hasOwn(entry, fileExtension(node)) ? entry[fileExtension(node)] : [];
  return [...own, 'info'];
}
