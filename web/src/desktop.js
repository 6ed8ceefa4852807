import { getSession, signOut } from './auth/session.js';
import { pageRoot } from './dom.js';
import { showDriveFiles } from './drive-files.js';
import { escapeHtml } from './ui/escape.js';

// The signed-in screen: the menu bar with the account, and the windows layer.
export function renderDesktop() {
  const email = getSession()?.user?.email ?? '';
  document.title = 'Kestovar Desktop';
  pageRoot.innerHTML =
    '<header class="menubar"><span class="mb-sp"></span>' +
    `<span class="mb-email">${escapeHtml(email)}</span>` +
    '<button type="button" class="mb-signout">Sign out</button></header>' +
    '<main id="desk" class="desk" aria-label="Desktop"><h1 class="sr">Kestovar Desktop</h1>' +
    '<div id="wins"></div></main>';
  pageRoot.querySelector('.mb-signout').addEventListener('click', () => signOut());
  showDriveFiles(pageRoot.querySelector('#desk'));
}
