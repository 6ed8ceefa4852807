import { loadDocxPreview } from './libraries.js';

const safeLink = /^(https?:|mailto:|#)/i;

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

export async function showDocx(view, content) {
  const { defaultOptions, renderAsync } = await loadDocxPreview();
  if (!view.current()) return;
  view.replace();
  await renderAsync(content, view.area, undefined, {
    inWrapper: true,
    ignoreLastRenderedPageBreak: true,
    // Pictures and fonts inline, so they go with the content instead of leaving object URLs behind.
    useBase64URL: true,
    h: inertElements(defaultOptions.h),
  });
}
