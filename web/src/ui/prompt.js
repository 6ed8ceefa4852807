import { escapeHtml } from './escape.js';

const focusableSelector = 'input, button, select, textarea, [href], [tabindex]:not([tabindex="-1"])';

// A modal one-line prompt; resolves with the trimmed text, or null for Cancel, Escape or nothing typed.
export function promptDialog(title, value = '', okLabel = 'OK') {
  return new Promise((resolve) => {
    const opener = document.activeElement;
    const dialog = document.createElement('dialog');
    dialog.className = 'dlg';
    dialog.setAttribute('aria-labelledby', 'dlg-t');
    dialog.innerHTML =
      `<form method="dialog"><h2 id="dlg-t">${escapeHtml(title)}</h2>` +
      `<label class="sr" for="dlg-i">${escapeHtml(title)}</label>` +
      '<input id="dlg-i" autocomplete="off">' +
      '<div class="dlg-b"><button type="button" class="btn dlg-c">Cancel</button>' +
      `<button type="submit" class="btn pri" value="ok">${escapeHtml(okLabel)}</button></div></form>`;
    const form = dialog.querySelector('form');
    const input = dialog.querySelector('input');
    input.value = value;
    let result = null;

    form.addEventListener('submit', () => {
      result = input.value.trim() || null;
    });
    dialog.querySelector('.dlg-c').addEventListener('click', () => dialog.close());
    // Keep Tab inside the dialog instead of letting it reach the browser's own controls.
    dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'Tab') return;
      const stops = [...dialog.querySelectorAll(focusableSelector)].filter((el) => !el.disabled);
      if (!stops.length) return;
      const first = stops[0];
      const last = stops[stops.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
      resolve(result);
    });

    document.body.append(dialog);
    dialog.showModal();
    input.focus();
    const dot = value.lastIndexOf('.');
    input.setSelectionRange(0, dot > 0 ? dot : value.length);
  });
}
