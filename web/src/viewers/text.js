export const TEXT_LIMIT = 2_000_000;

// One UTF-16 code unit needs at most three UTF-8 bytes, so this many bytes always hold the limit.
const BYTES_FOR_LIMIT = 3 * TEXT_LIMIT + 4;

export async function showText(view, content) {
  const bytes = await content.slice(0, BYTES_FOR_LIMIT).arrayBuffer();
  const text = new TextDecoder('utf-8').decode(bytes).slice(0, TEXT_LIMIT);
  if (!view.current()) return;
  const pre = document.createElement('pre');
  pre.className = 'vw-txt';
  pre.textContent = text;
  view.replace(pre);
}
