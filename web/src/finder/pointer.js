import { startNodeDrag } from './drag.js';

// A context-menu event this soon after the menu key opened a menu is that key's own echo.
const KEY_MENU_ECHO_MS = 500;

// Clicks, double-clicks, context menus and drag starts on the item area. Entries come and go with the
// scroll position, so their events are taken on the area; `entryNode(target)` names the node of an entry.
export function wireItemPointer(area, { entryNode, select, open, itemMenu, backgroundMenu }) {
  let keyMenuAt = -Infinity;
  area.addEventListener('click', (event) => {
    const node = entryNode(event.target);
    select(node ? node.id : null);
  });
  area.addEventListener('dblclick', (event) => {
    const node = entryNode(event.target);
    if (node) open(node);
  });
  area.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (performance.now() - keyMenuAt < KEY_MENU_ECHO_MS) return;
    const node = entryNode(event.target);
    const point = { x: event.clientX, y: event.clientY };
    if (node) {
      select(node.id);
      itemMenu(point, node);
    } else {
      backgroundMenu(point);
    }
  });
  area.addEventListener('dragstart', (event) => {
    const node = entryNode(event.target);
    if (node) startNodeDrag(event, node);
  });
  return { keyMenuOpened: () => (keyMenuAt = performance.now()) };
}
