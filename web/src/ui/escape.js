const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The text form of any value; never throws, also for stored objects whose own "toString" is not a
// function ({"toString": 1} from JSON) or fails.
export function textForm(value) {
  if (value == null) return '';
  try {
    return String(value);
  } catch {
    try {
      return Object.prototype.toString.call(value);
    } catch {
      return '';
    }
  }
}

// Every outside text goes through this before it enters a template, in text and in attributes.
export function escapeHtml(value) {
  return textForm(value).replace(/[&<>"']/g, (c) => entities[c]);
}
