import { authAnonKey, authBaseUrl, makerCookieDomain } from '../config.js';
import { cookieDomainApplies, signedInCookieText } from './cookie.js';
import { listenerSet } from '../listeners.js';
import { isVerifiedUser, parseStoredSession, sessionFromResponse } from './record.js';

export { isVerifiedUser };

const SESSION_KEY = 'kq-dash-session';
const ACTIVE_KEY = 'kq-desktop-last-active';
const MESSAGE_KEY = 'kq-desktop-msg';
const IDLE_LIMIT_MS = 900_000;

const sessionListeners = listenerSet();
let session = loadSession();
let refreshInFlight = null;
let lastActivityWrite = 0;

export function loadSession() {
  try {
    return parseStoredSession(localStorage.getItem(SESSION_KEY));
  } catch {
    return null;
  }
}

export function getSession() {
  return session;
}

export function onSessionChange(listener) {
  return sessionListeners.add(listener);
}

export function notifySession() {
  sessionListeners.notify(session);
}

export function setSignedInCookie(signedIn) {
  if (!cookieDomainApplies(location.hostname, makerCookieDomain)) return;
  document.cookie = signedInCookieText(signedIn, makerCookieDomain);
}

export function setSession(response) {
  if (response) {
    session = sessionFromResponse(response, Date.now());
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    setSignedInCookie(true);
  } else {
    session = null;
    localStorage.removeItem(SESSION_KEY);
    setSignedInCookie(false);
  }
}

export async function authRequest(path, options = {}) {
  const response = await fetch(authBaseUrl + path, {
    method: options.method || 'GET',
    body: options.body,
    headers: { apikey: authAnonKey, 'Content-Type': 'application/json', ...(options.headers || {}) },
  });
  let body;
  try {
    body = await response.json();
  } catch {
    body = {};
  }
  if (!body || typeof body !== 'object') body = {};
  if (!response.ok) {
    const text = [body.error_description, body.msg, body.message].find((v) => v != null);
    throw new Error(text != null ? String(text) : 'Something went wrong.');
  }
  return body;
}

export async function revokeSession(accessToken) {
  try {
    await fetch(authBaseUrl + '/auth/v1/logout?scope=local', {
      method: 'POST',
      headers: { apikey: authAnonKey, Authorization: 'Bearer ' + accessToken },
    });
  } catch {
    // The local sign-out stands whatever the backend says.
  }
}

export async function signOut(message) {
  const previous = session;
  setSession(null);
  localStorage.removeItem(ACTIVE_KEY);
  if (previous) await revokeSession(previous.access_token);
  if (message) sessionStorage.setItem(MESSAGE_KEY, message);
  notifySession();
}

// A refresh settles only on the session it was started from (the one still holding its refresh
// token): a sign-out, a new sign-in or another tab's refresh may have replaced it while the call was out.
async function refreshSession(started) {
  const unchanged = () => session?.refresh_token === started.refresh_token;
  let response;
  try {
    response = await authRequest('/auth/v1/token?grant_type=refresh_token', {
      method: 'POST',
      body: JSON.stringify({ refresh_token: started.refresh_token }),
    });
  } catch (err) {
    if (unchanged()) await signOut('Your session ended. Please sign in again.');
    throw err;
  }
  if (unchanged()) {
    setSession(response);
    return response.access_token;
  }
  // Another tab stored the same answer first (the backend answers a refresh token's reuse with the
  // session's current tokens).
  if (session && session.refresh_token === response.refresh_token) return session.access_token;
  // Signed out meanwhile: these tokens must not sign anyone back in.
  if (!session) await revokeSession(response.access_token);
  throw new Error('signed out');
}

export async function getAccessToken() {
  if (!session) throw new Error('signed out');
  if (session.expires_at - 60 > Date.now() / 1000) return session.access_token;
  if (!refreshInFlight) {
    refreshInFlight = refreshSession(session).finally(() => {
      refreshInFlight = null;
    });
  }
  return refreshInFlight;
}

export function noteActivity() {
  const now = Date.now();
  if (now - lastActivityWrite > 5000) {
    localStorage.setItem(ACTIVE_KEY, String(now));
    lastActivityWrite = now;
  }
}

// The last recorded activity. A missing, unreadable or future time counts as now and is written
// again, so the idle limit runs from here instead of never.
function lastActivity(now) {
  const stored = localStorage.getItem(ACTIVE_KEY);
  const last = stored !== null && /^\d+$/.test(stored) ? Number(stored) : NaN;
  if (last <= now) return last;
  localStorage.setItem(ACTIVE_KEY, String(now));
  lastActivityWrite = now;
  return now;
}

function idleCheck() {
  if (!session) return;
  const now = Date.now();
  if (now - lastActivity(now) >= IDLE_LIMIT_MS) signOut('You were signed out after 15 minutes of inactivity.');
}

export function startIdleTracking() {
  for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart', 'pointermove']) {
    window.addEventListener(type, noteActivity, { passive: true });
  }
  setInterval(idleCheck, 15_000);
  document.addEventListener('visibilitychange', idleCheck);
  // Other tabs' sign-ins, refreshes and sign-outs arrive here.
  window.addEventListener('storage', (event) => {
    if (event.key !== SESSION_KEY) return;
    session = loadSession();
    notifySession();
  });
  if (session) {
    if (localStorage.getItem(ACTIVE_KEY) === null) noteActivity();
    idleCheck();
    if (session && !isVerifiedUser(session.user)) signOut('Please confirm your email first.');
  }
}
