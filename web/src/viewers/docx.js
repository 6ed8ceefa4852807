import { dropFetchingAttributes, inertStyleSheet } from './inert-css.js';
import { loadDocxPreview } from './libraries.js';

const safeLink = /^(https?:|mailto:|#)/i;

// An embedded HTML part loads nothing: no network, its own pictures and styles inline only.
const FRAME_POLICY =
  '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data:; style-src \'unsafe-inline\'; ' +
  'font-src data:; form-action \'none\'">';

// The document's markup is made from hostile input: an embedded HTML part would run in the page's
// own origin and a link could run script, so such frames are sandboxed and such links made plain text.
function inertElements(make) {
  return (node) => {
    const el = make(node);
    if (el instanceof HTMLIFrameElement) el.setAttribute('sandbox', '');
    if (el instanceof HTMLAnchorElement && !safeLink.test(el.getAttribute('href') ?? '')) el.removeAttribute('href');
    return el;
  };
}

// The rendering is still out of the page here, so none of its styles apply yet and nothing has loaded.
// Its style sheets move into the shadow root cleaned, so do its elements' attributes, and each
// embedded part gets the policy ahead of its own markup.
function contain(rendered) {
  const host = document.createElement('div');
  host.className = 'vw-docx';
  const root = host.attachShadow({ mode: 'open' });
  const sheets = [];
  for (const style of rendered.querySelectorAll('style')) {
    sheets.push(inertStyleSheet(style.textContent));
    style.remove();
  }
  root.adoptedStyleSheets = sheets;
  for (const el of rendered.querySelectorAll('*')) {
    // A frame's markup is a whole page of its own, kept from the network by its policy.
    if (el instanceof HTMLIFrameElement) el.srcdoc = FRAME_POLICY + el.srcdoc;
    else dropFetchingAttributes(el);
  }
  // Parts for the viewer's style sheet, which cannot reach into the shadow root otherwise.
  rendered.querySelector('.docx-wrapper')?.setAttribute('part', 'wrapper');
  for (const page of rendered.querySelectorAll('.docx-wrapper > section.docx')) page.setAttribute('part', 'page');
  root.append(...rendered.childNodes);
  return host;
}

export async function showDocx(view, content) {
  const { defaultOptions, renderAsync } = await loadDocxPreview();
  if (!view.current()) return;
  const rendered = document.createElement('div');
  await renderAsync(content, rendered, undefined, {
    inWrapper: true,
    ignoreLastRenderedPageBreak: true,
    // Pictures and fonts inline, so they go with the content instead of leaving object URLs behind.
    useBase64URL: true,
    h: inertElements(defaultOptions.h),
  });
  if (!view.current()) return;
  view.replace(contain(rendered));
}
