import { formatSize } from '../files/index.js';
import { openWindow } from '../windows.js';
import { loadViewerContent } from './content.js';
import { downloadItem } from './download.js';
import { viewerNames, viewersFor } from './names.js';
import { messageParagraph } from './paragraph.js';

function viewerBody(node, viewer) {
  const body = document.createElement('div');
  body.className = `viewer v-${viewer}`;
  const bar = document.createElement('div');
  bar.className = 'vw-bar';
  const label = document.createElement('span');
  label.className = 'vw-n';
  label.textContent = `${node.name} · ${formatSize(node.size)}`;
  const spacer = document.createElement('span');
  spacer.className = 'f-sp';
  const download = document.createElement('button');
  download.type = 'button';
  download.className = 'btn vw-dl';
  download.textContent = 'Download';
  download.addEventListener('click', () => downloadItem(node));
  bar.append(label, spacer, download);
  const area = document.createElement('div');
  area.className = 'vw-c';
  area.tabIndex = 0;
  area.setAttribute('aria-label', node.name);
  area.append(messageParagraph('Loading…'));
  body.append(bar, area);
  return body;
}

// One window per file and viewer: opening it again brings it forward and fetches the content anew.
export function openViewer(node, viewer = viewersFor(node)[0] ?? 'info') {
  const handle = openWindow({
    id: `view-${viewer}-${node.id}`,
    title: `${node.name} — ${viewerNames[viewer] ?? viewer}`,
    body: viewerBody(node, viewer),
    w: viewer === 'preview' || viewer === 'media' ? 900 : 980,
    h: 640,
  });
  loadViewerContent(node, viewer, handle.el.querySelector('.vw-c'));
}
