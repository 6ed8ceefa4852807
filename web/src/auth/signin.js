import { authBaseUrl } from '../config.js';
import { codeChallenge, createCodeVerifier } from './pkce.js';
import {
  authRequest,
  getSession,
  isVerifiedUser,
  noteActivity,
  notifySession,
  revokeSession,
  setSession,
} from './session.js';

const PKCE_KEY = 'kq-desktop-pkce';
const DESKTOP_REDIRECT = 'kestovardesktop://auth-callback';

export function isDesktopApp() {
  return Boolean(window.__KQ_DESKTOP_APP);
}

export function signInRedirectTarget() {
  return isDesktopApp() ? DESKTOP_REDIRECT : location.origin + location.pathname;
}

function jsonPost(body) {
  return { method: 'POST', body: JSON.stringify(body) };
}

function startSession(response) {
  setSession(response);
  noteActivity();
  notifySession();
}

export async function signInWithPassword(email, password) {
  const response = await authRequest('/auth/v1/token?grant_type=password', jsonPost({ email, password }));
  if (!isVerifiedUser(response.user)) {
    await revokeSession(response.access_token);
    throw new Error('Please confirm your email first. Check your inbox for the Kestovar link.');
  }
  startSession(response);
}

export async function signInWithGoogle() {
  const verifier = createCodeVerifier();
  localStorage.setItem(PKCE_KEY, verifier);
  const challenge = await codeChallenge(verifier);
  location.assign(
    authBaseUrl +
      '/auth/v1/authorize?provider=google&redirect_to=' +
      encodeURIComponent(signInRedirectTarget()) +
      '&code_challenge=' +
      challenge +
      '&code_challenge_method=s256',
  );
}

export async function finishSignInCallback() {
  const query = new URLSearchParams(location.search);
  if (query.has('code') || query.has('error_description')) {
    history.replaceState(history.state, '', location.pathname);
    if (query.has('error_description')) throw new Error(query.get('error_description'));
    const verifier = localStorage.getItem(PKCE_KEY);
    localStorage.removeItem(PKCE_KEY);
    if (!verifier) throw new Error('Google sign-in expired. Please try again.');
    const response = await authRequest(
      '/auth/v1/token?grant_type=pkce',
      jsonPost({ auth_code: query.get('code'), code_verifier: verifier }),
    );
    if (!isVerifiedUser(response.user)) {
      await revokeSession(response.access_token);
      throw new Error("That account isn't verified yet.");
    }
    startSession(response);
    return;
  }

  const fragment = new URLSearchParams(location.hash.slice(1));
  const accessToken = fragment.get('access_token');
  const refreshToken = fragment.get('refresh_token');
  if (!accessToken || !refreshToken) return;
  history.replaceState(history.state, '', location.pathname + location.search);
  // A link must not swap a signed-in user into another account (login CSRF): with a session
  // stored, the tokens of the link are ignored.
  if (getSession()) return;
  const user = await authRequest('/auth/v1/user', { headers: { Authorization: 'Bearer ' + accessToken } });
  if (!isVerifiedUser(user)) {
    await revokeSession(accessToken);
    throw new Error("That account isn't verified yet.");
  }
  const expiresIn = fragment.get('expires_in');
  startSession({
    access_token: accessToken,
    refresh_token: refreshToken,
    expires_in: expiresIn !== null ? Number(expiresIn) : 3600,
    user,
  });
}
