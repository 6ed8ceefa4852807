import { driveApi } from '../drive/index.js';
import { fileIcon, fileKind, formatSize } from '../files/index.js';
import { fragment, html, setMarkup } from '../ui/html.js';
import { downloadItem } from '../viewers/download.js';

const PREVIEW_LIMIT = 209_715_200;
const TEXT_CHARS = 20_000;
// Enough bytes of UTF-8 for the shown characters: at most 4 bytes per character.
const TEXT_BYTES = TEXT_CHARS * 4;
const shownKinds = new Set(['image', 'video', 'audio', 'text', 'pdf']);

function localDateTime(value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '—' : date.toLocaleString();
}

// The preview pane of one view. refresh() draws the selected node (or the hint) and, for the kinds
// that show content, fetches it; a result that arrives after another refresh is dropped.
export function createPreview(pane, button, { isOn, selectedNode, openEntry }) {
  let objectUrl = null;
  let generation = 0;

  function release() {
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = null;
  }

  async function refresh() {
    const on = isOn();
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    pane.hidden = !on;
    generation += 1;
    release();
    if (!on) return;
    const node = selectedNode();
    if (!node) {
      setMarkup(pane, html`<p class="f-empty">Select a file to preview it.</p>`);
      return;
    }
    const kind = fileKind(node);
    const folder = node.kind === 'folder';
    const action = folder
      ? html`<button type="button" class="btn pv-open">Open</button>`
      : html`<button type="button" class="btn pv-dl">Download</button>`;
    setMarkup(
      pane,
      html`<div class="pv-media">${fileIcon(kind, 96)}</div><h4>${node.name}</h4><dl><dt>Kind</dt><dd>${folder ? 'Folder' : node.mime || kind}</dd><dt>Size</dt><dd>${formatSize(node.size)}</dd><dt>Modified</dt><dd>${localDateTime(node.updatedAt)}</dd></dl><div class="pv-acts">${action}</div>`,
    );
    pane.querySelector('.pv-open')?.addEventListener('click', () => openEntry(node));
    pane.querySelector('.pv-dl')?.addEventListener('click', () => downloadItem(node));
    if (folder || node.size > PREVIEW_LIMIT || !shownKinds.has(kind)) return;

    const mine = generation;
    let content;
    try {
      content = await driveApi.blob(node.id);
    } catch {
      return;
    }
    // A window closed meanwhile (or a view replaced) would hold the content for the page's life.
    if (mine !== generation || !pane.isConnected) return;
    const media = pane.querySelector('.pv-media');
    if (kind === 'text') {
      const text = new TextDecoder().decode(await content.slice(0, TEXT_BYTES).arrayBuffer());
      if (mine !== generation) return;
      const block = document.createElement('pre');
      block.className = 'pv-txt';
      block.tabIndex = 0;
      block.textContent = text.slice(0, TEXT_CHARS);
      media.replaceChildren(block);
      return;
    }
    objectUrl = URL.createObjectURL(content);
    const url = objectUrl;
    const name = node.name;
    if (kind === 'image') setMarkup(media, html`<img src="${url}" alt="${name}">`);
    else if (kind === 'video') setMarkup(media, html`<video src="${url}" controls playsinline aria-label="${name}"></video>`);
    else if (kind === 'audio') {
      setMarkup(media, html`${fileIcon(kind, 96)}<audio src="${url}" controls aria-label="${name}"></audio>`);
    } else {
      pane.querySelector('.pv-acts').prepend(fragment(html`<a class="btn" href="${url}" target="_blank" rel="noopener">Open PDF</a>`));
    }
  }

  return { refresh, release };
}
