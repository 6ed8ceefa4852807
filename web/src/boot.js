import { renderLogin } from './auth/login.js';
import { getSession, isVerifiedUser, onSessionChange, startIdleTracking } from './auth/session.js';
import { finishSignInCallback } from './auth/signin.js';
import { renderDesktop } from './desktop/index.js';
import { closeContextMenu } from './ui/menu.js';
import { closeAllWindows } from './windows.js';

const MESSAGE_KEY = 'kq-desktop-msg';

// The failed sign-in callback's message, shown once on the first sign-in screen without a stored one.
let pendingMessage = '';
let currentScreen = '';

function renderScreen() {
  const session = getSession();
  if (session && isVerifiedUser(session.user)) {
    // A refreshed token or another tab's change to the same session must not redraw the desktop.
    if (currentScreen !== 'desk') {
      currentScreen = 'desk';
      renderDesktop();
    }
    return;
  }
  const stored = sessionStorage.getItem(MESSAGE_KEY);
  const message = stored !== null ? stored : pendingMessage;
  sessionStorage.removeItem(MESSAGE_KEY);
  pendingMessage = '';
  closeAllWindows();
  closeContextMenu();
  for (const panel of document.querySelectorAll('.ctx')) panel.remove();
  currentScreen = 'login';
  renderLogin(message);
}

export async function boot() {
  pendingMessage = '';
  try {
    await finishSignInCallback();
  } catch (err) {
    pendingMessage = err instanceof Error ? err.message : String(err);
  }
  startIdleTracking();
  currentScreen = '';
  onSessionChange(renderScreen);
  renderScreen();
}
