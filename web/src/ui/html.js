import { escapeHtml } from './escape.js';

// Markup made by `html` (or by the page's own icon tables); nothing else is ever inserted unescaped.
const trustedMarkup = new WeakSet();

function markup(text) {
  const value = Object.freeze({ toString: () => text });
  trustedMarkup.add(value);
  return value;
}

export function isMarkup(value) {
  return trustedMarkup.has(value);
}

function piece(value) {
  if (trustedMarkup.has(value)) return String(value);
  if (Array.isArray(value)) return value.map(piece).join('');
  return escapeHtml(value);
}

// Tagged template: html`<b>${name}</b>` escapes every interpolated value unless it is itself markup
// from this tag (lists of either are joined), so templates compose without handing raw text around.
export function html(strings, ...values) {
  let text = strings[0];
  for (let i = 0; i < values.length; i++) text += piece(values[i]) + strings[i + 1];
  return markup(text);
}

// The markup as nodes, ready to append.
export function fragment(value) {
  if (!trustedMarkup.has(value)) throw new TypeError('fragment() takes markup made by html``');
  const template = document.createElement('template');
  template.innerHTML = String(value);
  return template.content;
}

// Replaces an element's children with the markup.
export function setMarkup(element, value) {
  element.replaceChildren(fragment(value));
}
