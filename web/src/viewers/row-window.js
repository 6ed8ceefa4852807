// Keeps only the rows near the scroll position of a long table drawn, so a table of any length costs
// about one screenful of elements; the rows above and below are stood in for by empty space of their
// height. A row's height is one line's row plus a line for each further line of text it holds, both
// measured from the rows drawn.
const MARGIN_ROWS = 16;
// Until the scroller has been laid out, draw as if it were this tall.
const FALLBACK_HEIGHT = 900;

// scroller: the scrolling element; count: the rows; lines: each row's line count, or null for one each;
// draw(first, last): puts rows first..last in place of those drawn and returns them, the first row
// element first; gap(above, below): the empty space before and after them, in pixels; lineHeight(row):
// a text line's height in a row; stale(): whether the rows drawn must be drawn again though they are
// still the ones in sight (their columns, say); margin: the rows drawn beyond sight on either side, fewer
// for rows that cost more to lay out. It follows the scroller for as long as table is in it.
export function rowWindow({ scroller, table, count, lines = null, draw, gap, lineHeight, stale = () => false, margin = MARGIN_ROWS }) {
  // Lines beyond the first before each row, so row i starts at i × pitch + extra[i] × lineHeight.
  let extra = null;
  if (lines) {
    let sum = 0;
    extra = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) {
      extra[i] = sum;
      sum += Math.max(1, lines[i]) - 1;
    }
    extra[count] = sum;
  }
  let pitch = 24;
  let line = 17;
  let originY = 0;
  let measured = false;
  let first = 0;
  let last = -1;

  const extraAt = (i) => (extra ? extra[i] : 0);
  const topOf = (i) => i * pitch + extraAt(i) * line;

  // The row at y (from row 0's top), by bisection over the rows' tops.
  function rowAt(y) {
    let lo = 0;
    let hi = count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (topOf(mid) <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  function place() {
    gap(topOf(first), topOf(count) - topOf(last + 1));
  }

  // Finds row 0's place in the scroller and the row heights from the rows just drawn.
  function measure(drawn) {
    const head = drawn[0];
    const tail = drawn[drawn.length - 1];
    if (!head?.isConnected) return;
    line = lineHeight(head) || line;
    const box = scroller.getBoundingClientRect();
    const top = head.getBoundingClientRect().top;
    const height = tail.getBoundingClientRect().bottom - top;
    const rows = last - first + 1;
    const more = extraAt(last + 1) - extraAt(first);
    if (height > 0) pitch = (height - more * line) / rows;
    originY = top - box.top + scroller.scrollTop - topOf(first);
    measured = true;
  }

  function update(force) {
    if (!scroller.contains(table)) {
      stop();
      return;
    }
    if (!count) {
      if (force) draw(0, -1);
      gap(0, 0);
      return;
    }
    const viewTop = scroller.scrollTop - originY;
    const viewBottom = viewTop + (scroller.clientHeight || FALLBACK_HEIGHT);
    const needFirst = rowAt(Math.max(0, viewTop));
    const needLast = rowAt(Math.max(0, viewBottom));
    if (!force && needFirst >= first && needLast <= last && !stale()) return;
    first = Math.max(0, needFirst - margin);
    last = Math.min(count - 1, needLast + margin);
    const drawn = draw(first, last);
    place();
    if (!measured) {
      measure(drawn);
      place();
      // With the true heights the rows in sight may be others than those drawn.
      if (measured) update(false);
    }
  }

  let lastWidth = -1;
  let lastHeight = -1;
  const resizes = new ResizeObserver(() => {
    if (scroller.clientWidth === lastWidth && scroller.clientHeight === lastHeight) return;
    lastWidth = scroller.clientWidth;
    lastHeight = scroller.clientHeight;
    update(false);
  });
  resizes.observe(scroller);
  const onScroll = () => update(false);
  scroller.addEventListener('scroll', onScroll, { passive: true });
  function stop() {
    resizes.disconnect();
    scroller.removeEventListener('scroll', onScroll);
  }
  update(true);
  return { stop };
}
