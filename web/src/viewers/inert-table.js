// SheetJS 0.18.5 reads hostile files with known flaws and has no fixed release, so its HTML never
// reaches the page as it is: it is parsed inert, and only table structure, spans and text are copied
// into new elements. No script, event attribute, link, style or id survives.
const structure = new Set(['TABLE', 'CAPTION', 'THEAD', 'TBODY', 'TFOOT', 'TR', 'TD', 'TH']);
const spans = ['colspan', 'rowspan'];

const dropped = new Set(['SCRIPT', 'STYLE', 'TITLE', 'TEMPLATE']);

function copyNode(target, node) {
  if (node.nodeType === Node.TEXT_NODE) {
    target.append(node.data);
  } else if (node.nodeType !== Node.ELEMENT_NODE || dropped.has(node.tagName)) {
    // Comments and the like, and elements whose text is not cell text.
  } else if (node.tagName === 'BR') {
    target.append(document.createElement('br'));
  } else if (structure.has(node.tagName)) {
    const copy = document.createElement(node.tagName);
    for (const name of spans) {
      const value = node.getAttribute(name);
      if (value && /^[0-9]{1,5}$/.test(value)) copy.setAttribute(name, value);
    }
    for (const child of node.childNodes) copyNode(copy, child);
    target.append(copy);
  } else {
    // Links, spans and the like keep only their text.
    for (const child of node.childNodes) copyNode(target, child);
  }
}

// The tables of the markup, as new inert elements of this document.
export function inertTables(markup) {
  const parsed = new DOMParser().parseFromString(markup, 'text/html');
  const out = document.createDocumentFragment();
  for (const table of parsed.querySelectorAll('table')) {
    if (table.parentElement?.closest('table')) continue;
    copyNode(out, table);
  }
  return out;
}
