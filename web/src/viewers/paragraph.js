// The viewers' one-line messages: loading, nothing to show, and failures.
export function messageParagraph(text) {
  const p = document.createElement('p');
  p.className = 'f-empty';
  p.textContent = text;
  return p;
}
