import { findApp, loadAppCatalogue, setAppCatalogue } from '../apps/catalogue.js';
import { onSwitcherClick, openAppById } from '../apps/open.js';
import { getSession } from '../auth/session.js';
import { renderDock } from './dock.js';
import { renderDesktopIcons } from './icons.js';
import { updateClock, wireMenuBar } from './menubar.js';
import { pageRoot } from '../dom.js';
import { onDriveChange } from '../drive/index.js';
import { registerItemHooks } from '../finder/actions.js';
import { openFinder } from '../finder/open.js';
import { announce } from '../ui/announce.js';
import { textForm } from '../ui/escape.js';
import { html, setMarkup } from '../ui/html.js';
import { activeWindowTitle, onWindowsChange } from '../windows.js';

const CLOCK_TICK_MS = 15000;

// The page-wide listeners and the clock come with the first desktop and stay for the page's life.
let wired = false;

const present = (value) => value !== undefined && value !== null;

function displayName(user) {
  const meta = user?.user_metadata ?? {};
  const name = [meta.full_name, meta.name, user?.email].find(present);
  return textForm(name);
}

function wirePage() {
  registerItemHooks({
    app: openAppById,
    appName: (id) => findApp(id)?.name ?? null,
    folder: (id) => openFinder({ t: 'folder', id }),
  });
  document.addEventListener('click', onSwitcherClick, true);
  setInterval(updateClock, CLOCK_TICK_MS);
  onWindowsChange(() => {
    renderDock();
    const title = document.querySelector('.mb-app');
    if (title) title.textContent = activeWindowTitle() || 'Finder';
  });
  onDriveChange(() => renderDesktopIcons());
}

export function renderDesktop() {
  const session = getSession();
  if (!session) return;
  const name = displayName(session.user);
  const initial = name.trim() ? Array.from(name.trim())[0].toUpperCase() : 'K';
  document.title = 'Kestovar Desktop';
  setMarkup(
    pageRoot,
    html`<header class="menubar"><button type="button" class="mb-logo" aria-haspopup="menu" aria-expanded="false" aria-label="Kestovar menu"><img src="/favicon.svg" alt="" width="18" height="18"></button><strong class="mb-app">Finder</strong><nav class="mb-menus" aria-label="Menu bar"><button type="button" aria-haspopup="menu" aria-expanded="false" data-m="file">File</button><button type="button" aria-haspopup="menu" aria-expanded="false" data-m="go">Go</button><button type="button" aria-haspopup="menu" aria-expanded="false" data-m="window">Window</button></nav><span class="mb-sp"></span><div id="kq-apps-host" class="mb-apps"></div><time class="mb-clock"></time><button type="button" class="mb-user" aria-haspopup="menu" aria-expanded="false" aria-label="Account: ${name}">${initial}</button></header><main id="desk" class="desk" aria-label="Desktop"><h1 class="sr">Kestovar Desktop</h1><ul class="icons" aria-label="Desktop items"></ul><div id="wins"></div></main><nav class="dock" aria-label="Dock"><ul class="dock-ul"></ul></nav>`,
  );
  wireMenuBar(name, session.user?.email ?? '');
  updateClock();
  renderDock();
  loadAppCatalogue().then((list) => {
    setAppCatalogue(list);
    renderDock();
  });
  renderDesktopIcons();
  if (!wired) {
    wired = true;
    wirePage();
  }
  announce('Desktop ready');
}
