// Grid columns as the keyboard counts them; the grid is laid out with the same count.
const GRID_CELL = 112;
export const gridColumns = (width) => Math.max(1, Math.floor(width / GRID_CELL));

const steps = { ArrowRight: () => 1, ArrowLeft: () => -1, ArrowDown: (c) => c, ArrowUp: (c) => -c };

export const isArrow = (key) => key in steps;

// The index an arrow key selects: the selected index plus the step, held inside the list; the first
// item when nothing listed is selected (index -1); -1 when there are no items.
export function arrowTarget(key, index, count, columns) {
  if (!count) return -1;
  if (index < 0) return 0;
  return Math.min(count - 1, Math.max(0, index + steps[key](columns)));
}

// What a key pressed in the item area does: 'move' (an arrow), 'open', 'preview', 'parent', 'trash',
// 'menu', or null for nothing. Delete and Meta+Backspace do nothing in the Trash.
export function itemKeyAction(event, { selected, inTrash, hasParent }) {
  const key = event.key;
  if (isArrow(key) && !event.altKey) return 'move';
  if (key === 'Enter') return selected ? 'open' : null;
  if (key === ' ') return 'preview';
  if (key === 'Backspace' && !event.metaKey) return hasParent ? 'parent' : null;
  if (key === 'Delete' || (key === 'Backspace' && event.metaKey)) return selected && !inTrash ? 'trash' : null;
  if (key === 'ContextMenu') return selected ? 'menu' : null;
  return null;
}
