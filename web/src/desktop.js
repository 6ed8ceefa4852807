import { getSession, signOut } from './auth/session.js';
import { pageRoot } from './dom.js';
import { registerItemHooks } from './finder/actions.js';
import { myDrive } from './finder/location.js';
import { openFinder } from './finder/open.js';
import { escapeHtml } from './ui/escape.js';

let hooksRegistered = false;

// The signed-in screen: the menu bar with a way into the Finder and the account, and the windows layer.
export function renderDesktop() {
  const email = getSession()?.user?.email ?? '';
  document.title = 'Kestovar Desktop';
  pageRoot.innerHTML =
    '<header class="menubar"><button type="button" class="mb-finder">Finder</button>' +
    '<button type="button" class="mb-new-finder">New Finder window</button><span class="mb-sp"></span>' +
    `<span class="mb-email">${escapeHtml(email)}</span>` +
    '<button type="button" class="mb-signout">Sign out</button></header>' +
    '<main id="desk" class="desk" aria-label="Desktop"><h1 class="sr">Kestovar Desktop</h1>' +
    '<div id="wins"></div></main>';
  pageRoot.querySelector('.mb-finder').addEventListener('click', () => openFinder(myDrive()));
  pageRoot.querySelector('.mb-new-finder').addEventListener('click', () => openFinder(myDrive(), true));
  pageRoot.querySelector('.mb-signout').addEventListener('click', () => signOut());
  if (!hooksRegistered) {
    hooksRegistered = true;
    registerItemHooks({ app: () => {}, appName: () => null, folder: (id) => openFinder({ t: 'folder', id }) });
  }
}
