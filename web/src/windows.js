import { listenerSet } from './listeners.js';
import { escapeHtml } from './ui/escape.js';

// Registry in opening order; minimised windows stay in it.
const registry = new Map();
const titleSpans = new WeakMap();
const listeners = listenerSet();
// Both counters only grow for the page's life; the first focused window gets z-index 11.
let zCounter = 10;
let cascade = 0;

export function onWindowsChange(listener) {
  return listeners.add(listener);
}

function notifyWindows() {
  listeners.notify();
}

export function isNarrowScreen() {
  return window.matchMedia('(max-width: 640px)').matches;
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

export function listWindows() {
  return [...registry.values()];
}

export function topWindow() {
  let top = null;
  let topZ = -Infinity;
  for (const handle of registry.values()) {
    if (handle.minimized) continue;
    const z = Number(handle.el.style.zIndex) || 0;
    if (z > topZ) {
      top = handle;
      topZ = z;
    }
  }
  return top;
}

export function minimizeWindow(handle) {
  handle.minimized = true;
  handle.el.hidden = true;
  handle.el.classList.remove('active');
  notifyWindows();
  topWindow()?.focus();
}

export function restoreWindow(handle) {
  handle.minimized = false;
  handle.el.hidden = false;
  handle.focus();
}

export function toggleWindow(id) {
  const handle = registry.get(id);
  if (!handle) return false;
  if (handle.minimized) restoreWindow(handle);
  else if (handle.el.classList.contains('active')) minimizeWindow(handle);
  else handle.focus();
  return true;
}

export function closeAllWindows() {
  for (const handle of registry.values()) handle.el.remove();
  registry.clear();
  endDetachedDrag();
  notifyWindows();
}

export function activeWindowTitle() {
  for (const handle of registry.values()) {
    if (handle.el.classList.contains('active')) return titleSpans.get(handle).textContent;
  }
  return '';
}

// The drag under way: one at a time, for the one pointer that started it.
let activeDrag = null;

// A drag whose handle left the page (its window was closed) ends at once: the browser sends its
// lostpointercapture to the document then, not to the handle.
function endDetachedDrag() {
  if (activeDrag && !activeDrag.handle.isConnected) activeDrag.end();
}

export function makeDraggable(handleEl, onMove, box) {
  handleEl.addEventListener('pointerdown', (event) => {
    if (activeDrag || event.button !== 0 || event.target.closest('button')) return;
    const pointerId = event.pointerId;
    try {
      handleEl.setPointerCapture(pointerId);
    } catch {
      return; // the pointer is already gone: nothing would ever end the drag
    }
    event.preventDefault();
    const startX = event.clientX;
    const startY = event.clientY;
    const start = box.getBoundingClientRect();
    const move = (e) => {
      if (e.pointerId === pointerId) onMove(e.clientX - startX, e.clientY - startY, start);
    };
    const finish = (e) => {
      if (e.pointerId === pointerId) end();
    };
    const endEvents = ['pointerup', 'pointercancel', 'lostpointercapture'];
    const end = () => {
      handleEl.removeEventListener('pointermove', move);
      for (const type of endEvents) handleEl.removeEventListener(type, finish);
      document.body.classList.remove('dragging');
      activeDrag = null;
    };
    activeDrag = { handle: handleEl, end };
    document.body.classList.add('dragging');
    handleEl.addEventListener('pointermove', move);
    for (const type of endEvents) handleEl.addEventListener(type, finish);
  });
}

function toggleMaximized(el) {
  const max = el.classList.toggle('max');
  el.querySelector('.wb-max').setAttribute('aria-pressed', max ? 'true' : 'false');
}

function onWindowKey(event, handle) {
  const el = handle.el;
  if (event.key === 'Escape' && !event.target.closest('input, textarea, select')) {
    event.preventDefault();
    handle.close();
  }
  if (event.altKey && event.key.startsWith('Arrow')) {
    event.preventDefault();
    const dx = event.key === 'ArrowLeft' ? -20 : event.key === 'ArrowRight' ? 20 : 0;
    const dy = event.key === 'ArrowUp' ? -20 : event.key === 'ArrowDown' ? 20 : 0;
    const rect = el.getBoundingClientRect();
    if (event.shiftKey) {
      el.style.width = Math.max(320, rect.width + dx) + 'px';
      el.style.height = Math.max(220, rect.height + dy) + 'px';
    } else {
      el.style.left = rect.left + dx + 'px';
      el.style.top = Math.max(28, rect.top + dy) + 'px';
    }
  }
}

export function openWindow({ id, title = '', icon = '', body, w, h, onClose }) {
  const existing = registry.get(id);
  if (existing) {
    if (existing.minimized) restoreWindow(existing);
    existing.focus();
    return existing;
  }
  const layer = document.getElementById('wins');
  if (!layer) throw new Error('The desktop is not shown.');

  const cleanId = String(id).replace(/[^A-Za-z0-9-]/g, '');
  const el = document.createElement('section');
  el.className = 'win';
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-modal', 'false');
  el.setAttribute('aria-labelledby', 'wt-' + cleanId);
  el.tabIndex = -1;

  const width = Math.min(w || 900, innerWidth - 40);
  const height = Math.min(h || 580, innerHeight - 140);
  const step = (cascade % 6) * 28;
  cascade += 1;
  el.style.left = Math.max(12, Math.round((innerWidth - width) / 2) + step - 70) + 'px';
  el.style.top = 70 + step + 'px';
  el.style.width = width + 'px';
  el.style.height = height + 'px';

  const safeTitle = escapeHtml(title);
  el.innerHTML =
    '<header class="win-bar"><div class="win-btns">' +
    `<button type="button" class="wb wb-close" aria-label="Close ${safeTitle}"></button>` +
    `<button type="button" class="wb wb-min" aria-label="Minimize ${safeTitle}"></button>` +
    `<button type="button" class="wb wb-max" aria-label="Maximize ${safeTitle}" aria-pressed="false"></button>` +
    `</div><h2 class="win-title" id="wt-${cleanId}">${icon || ''}<span>${safeTitle}</span></h2>` +
    '<span class="win-sp"></span></header><div class="win-body"></div>' +
    '<div class="win-rs" aria-hidden="true"></div>';
  if (body) el.querySelector('.win-body').append(body);
  layer.append(el);

  const titleSpan = el.querySelector('.win-title').lastElementChild;
  const handle = {
    id,
    el,
    minimized: false,
    title(text) {
      titleSpan.textContent = text;
    },
    focus() {
      // A closed window's handle changes nothing.
      if (registry.get(id) !== handle) return;
      zCounter += 1;
      el.style.zIndex = String(zCounter);
      for (const other of document.querySelectorAll('.win.active')) other.classList.remove('active');
      el.classList.add('active');
      if (!el.contains(document.activeElement)) el.focus({ preventScroll: true });
      notifyWindows();
    },
    close() {
      // A second close (or one after closeAllWindows) must not drop a newer window of the same id.
      if (registry.get(id) !== handle) return;
      el.remove();
      registry.delete(id);
      endDetachedDrag();
      if (onClose) onClose();
      notifyWindows();
      topWindow()?.focus();
    },
  };
  registry.set(id, handle);
  titleSpans.set(handle, titleSpan);

  el.addEventListener('pointerdown', () => handle.focus(), true);
  el.querySelector('.wb-close').addEventListener('click', () => handle.close());
  el.querySelector('.wb-min').addEventListener('click', () => minimizeWindow(handle));
  el.querySelector('.wb-max').addEventListener('click', () => toggleMaximized(el));
  const bar = el.querySelector('.win-bar');
  bar.addEventListener('dblclick', (event) => {
    if (!event.target.closest('.win-btns button')) toggleMaximized(el);
  });
  el.addEventListener('keydown', (event) => onWindowKey(event, handle));

  makeDraggable(
    bar,
    (dx, dy, start) => {
      if (el.classList.contains('max') || isNarrowScreen()) return;
      el.style.left = clamp(start.left + dx, 80 - start.width, innerWidth - 80) + 'px';
      el.style.top = clamp(start.top + dy, 28, innerHeight - 60) + 'px';
    },
    el,
  );
  makeDraggable(
    el.querySelector('.win-rs'),
    (dx, dy, start) => {
      el.style.width = Math.max(320, start.width + dx) + 'px';
      el.style.height = Math.max(220, start.height + dy) + 'px';
    },
    el,
  );

  handle.focus();
  return handle;
}
