import { escapeHtml } from './escape.js';

// Closer of the open menu; at most one menu is open at a time.
let closeOpenMenu = null;

export function closeContextMenu() {
  if (closeOpenMenu) closeOpenMenu(false);
}

function runQuietly(run) {
  if (!run) return;
  try {
    const result = run();
    if (result && typeof result.then === 'function') result.then(undefined, () => {});
  } catch {
    // Entries report their own failures.
  }
}

function place(menu, x, y, count) {
  const rect = menu.getBoundingClientRect();
  const width = rect.width || 220;
  const height = rect.height || 32 * count;
  menu.style.left = Math.max(4, Math.min(x, innerWidth - width - 4)) + 'px';
  menu.style.top = Math.max(4, Math.min(y, innerHeight - height - 4)) + 'px';
}

function menuMarkup(items, header) {
  let html = header || '';
  items.forEach((item, i) => {
    if (item.sep) {
      html += '<hr>';
      return;
    }
    html +=
      `<button type="button" role="menuitem" data-i="${i}"` +
      (item.disabled ? ' aria-disabled="true"' : '') +
      (item.sub ? ' aria-haspopup="menu" aria-expanded="false"' : '') +
      `>${escapeHtml(item.label)}` +
      (item.sub ? '<span class="ctx-arr" aria-hidden="true">›</span>' : '') +
      '</button>';
  });
  return html;
}

export function showContextMenu(x, y, items, options = {}) {
  closeContextMenu();
  const anchor = options.anchor || null;
  const layer = document.createElement('div');
  layer.className = 'ctx-layer';
  document.body.append(layer);
  const returnTo = options.returnFocus || document.activeElement;
  // levels[L] = { el, parent }: the open menu of level L and the entry that opened it.
  const levels = [];

  function closeFrom(level) {
    for (let i = levels.length - 1; i >= level; i--) {
      levels[i].el.remove();
      if (levels[i].parent) levels[i].parent.setAttribute('aria-expanded', 'false');
    }
    if (levels.length > level) levels.length = level;
  }

  function openSubmenu(level, entry, item, focusFirst) {
    if (levels[level + 1]?.parent !== entry) {
      openLevel(level + 1, entry.getBoundingClientRect(), item.sub, entry);
      entry.setAttribute('aria-expanded', 'true');
    }
    if (focusFirst) levels[level + 1].entries[0]?.focus();
  }

  function onKey(event, level, entries, entry, item) {
    const i = entries.indexOf(entry);
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        entries[(i + 1) % entries.length].focus();
        break;
      case 'ArrowUp':
        event.preventDefault();
        entries[(i - 1 + entries.length) % entries.length].focus();
        break;
      case 'ArrowRight':
        event.preventDefault();
        if (item.sub && !item.disabled) openSubmenu(level, entry, item, true);
        break;
      case 'ArrowLeft':
        event.preventDefault();
        if (level > 0) {
          const parent = levels[level].parent;
          closeFrom(level);
          parent.focus();
        }
        break;
      case 'Escape':
      case 'Tab':
        event.preventDefault();
        closeAll(true);
        break;
    }
  }

  // from: the entry's rectangle for a submenu, or the point for level 0.
  function openLevel(level, from, list, parent) {
    closeFrom(level);
    const menu = document.createElement('div');
    menu.className = 'ctx';
    menu.setAttribute('role', 'menu');
    menu.dataset.level = String(level);
    menu.innerHTML = menuMarkup(list, level === 0 ? options.header : '');
    layer.append(menu);
    const entries = [...menu.querySelectorAll(':scope > button[data-i]')];
    levels[level] = { el: menu, parent, entries };
    if (parent) place(menu, from.right - 2, from.top - 5, list.length);
    else place(menu, from.x, from.y, list.length);

    for (const entry of entries) {
      const item = list[Number(entry.dataset.i)];
      entry.addEventListener('click', (event) => {
        event.stopPropagation();
        if (item.disabled) return;
        if (item.sub) {
          openSubmenu(level, entry, item, true);
          return;
        }
        closeAll(false);
        runQuietly(item.run);
      });
      entry.addEventListener('pointerenter', () => {
        if (item.sub && !item.disabled) openSubmenu(level, entry, item, false);
        else closeFrom(level + 1);
      });
      entry.addEventListener('keydown', (event) => onKey(event, level, entries, entry, item));
    }
    return entries;
  }

  function onOutsidePointer(event) {
    if (layer.contains(event.target) || (anchor && anchor.contains(event.target))) return;
    closeAll(false);
  }

  function closeAll(returnFocus) {
    if (closeOpenMenu !== closeAll) return;
    clearTimeout(listenTimer);
    document.removeEventListener('pointerdown', onOutsidePointer, true);
    layer.remove();
    closeOpenMenu = null;
    if (anchor) anchor.setAttribute('aria-expanded', 'false');
    if (returnFocus && returnTo && typeof returnTo.focus === 'function') returnTo.focus();
  }

  closeOpenMenu = closeAll;
  const first = openLevel(0, { x, y }, items, null);
  first[0]?.focus();
  if (anchor) anchor.setAttribute('aria-expanded', 'true');
  // Armed on the next turn so the event that opened the menu cannot close it.
  const listenTimer = setTimeout(() => document.addEventListener('pointerdown', onOutsidePointer, true), 0);
}
