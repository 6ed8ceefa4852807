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
