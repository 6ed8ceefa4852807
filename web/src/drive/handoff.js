import { getAccessToken } from '../auth/session.js';
import { apiBaseUrl } from '../config.js';

// The account hand-off: a single-use token hash for the sister app, or null whenever it cannot be had
// (no token, no answer, an error status, a body that is not JSON or has no tokenHash).
export async function accountHandoffToken() {
  try {
    const token = await getAccessToken();
    const response = await fetch(apiBaseUrl + '/account/handoff', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token },
    });
    if (!response.ok) return null;
    const answer = await response.json();
    const tokenHash = answer?.tokenHash;
    return typeof tokenHash === 'string' && tokenHash !== '' ? tokenHash : null;
  } catch {
    return null;
  }
}
