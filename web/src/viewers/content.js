import { driveApi } from '../drive/index.js';
import { showArchive } from './archive.js';
import { showDocument } from './document.js';
import { showInfo } from './info.js';
import { showMedia, showPicture } from './media.js';
import { releaseUrls } from './object-urls.js';
import { showPdf } from './pdf.js';
import { messageParagraph } from './paragraph.js';
import { showText } from './text.js';

const viewerDrawers = new Map([
  ['preview', showPicture],
  ['media', showMedia],
  ['pdf', showPdf],
  ['document', showDocument],
  ['text', showText],
  ['zip', showArchive],
]);

// The newest load of each content area, and the run that draws it. A load draws only after the one
// before it on the same area has settled, and an outdated load stops drawing at its next step, so the
// area ends with one complete rendering.
const newestLoad = new WeakMap();
const lastRun = new WeakMap();

export const errorText = (err) => (err instanceof Error ? err.message : String(err));

export function showFailure(area, node, err) {
  releaseUrls(area);
  const p = messageParagraph(`Couldn't open ${node.name}: ${errorText(err)}`);
  p.setAttribute('role', 'alert');
  area.replaceChildren(p);
}

async function draw(node, viewer, area, load, previous) {
  const view = {
    area,
    node,
    // Still the area's newest load, in a window that is still open.
    current: () => newestLoad.get(area) === load && area.isConnected,
    replace(...children) {
      releaseUrls(area);
      area.replaceChildren(...children);
    },
  };
  try {
    if (viewer === 'info') {
      await previous;
      if (view.current()) showInfo(view);
      return;
    }
    const drawer = viewerDrawers.get(viewer);
    const content = await driveApi.blob(node.id);
    await previous;
    if (!view.current()) return;
    if (drawer) await drawer(view, content);
    else view.replace(messageParagraph("This file can't be shown here."));
  } catch (err) {
    await previous;
    if (view.current()) showFailure(area, node, err);
  }
}

// Fills a viewer's content area; every failure ends in the area's error message, never in a throw.
export async function loadViewerContent(node, viewer, area) {
  const load = {};
  newestLoad.set(area, load);
  const run = draw(node, viewer, area, load, lastRun.get(area));
  lastRun.set(area, run);
  await run;
}
