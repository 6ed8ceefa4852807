import { uiIcons } from '../files/index.js';
import { openWindow } from '../windows.js';
import { disposeFinderView, finderView } from './view.js';

// Numbered Finder windows count up for the page's life; a number is never used twice.
let windowCount = 0;

export function openFinder(location, newWindow = false) {
  const id = newWindow ? `finder-${++windowCount}` : 'finder';
  const handle = openWindow({
    id,
    title: 'My Drive',
    icon: uiIcons.finder,
    w: 980,
    h: 600,
  });
  const body = handle.el.querySelector('.win-body');
  if (body.firstElementChild) disposeFinderView(body.firstElementChild);
  body.replaceChildren(finderView(location, (title) => handle.title(title)));
}
