// The session record and the verification rule, free of browser state so they can be tested alone.

export function sessionFromResponse(response, nowMs) {
  let expiresAt;
  if (response.expires_at != null) expiresAt = response.expires_at;
  else expiresAt = Math.floor(nowMs / 1000) + (response.expires_in != null ? response.expires_in : 3600);
  return {
    access_token: response.access_token,
    refresh_token: response.refresh_token,
    expires_at: expiresAt,
    user: response.user,
  };
}

export function parseStoredSession(text) {
  if (text == null) return null;
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object' && typeof value.access_token === 'string' && value.access_token) {
      return value;
    }
  } catch {
    // Unreadable storage counts as signed out.
  }
  return null;
}

const present = (value) => value != null && value !== '';
// A confirmation time is a timestamp text; anything else in storage does not confirm an account.
const confirmationTime = (value) => typeof value === 'string' && value !== '';

export function isVerifiedUser(user) {
  if (!user || typeof user !== 'object') return false;
  if (confirmationTime(user.email_confirmed_at) || confirmationTime(user.confirmed_at)) return true;
  return user.app_metadata?.provider === 'google' && present(user.email);
}
