// Puts files into a user's Drive through the real API, as the page's upload does: create, chunks, commit.
import { createHash } from 'node:crypto';
// The site of the build under test, as the other browser tests use it.
import { settings } from './support.mjs';

async function call(url, options) {
  const response = await fetch(url, options);
  const text = await response.text();
  if (!response.ok) throw new Error(`${options.method} ${url}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export async function accessToken(user) {
  const session = await call(`${settings.authBaseUrl}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: settings.authAnonKey, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  return session.access_token;
}

// Uploads one file into a folder (by default the top of My Drive); resolves with the new node.
export async function uploadToDrive(token, { name, bytes, mime = null, parentId = null }) {
  const auth = { Authorization: `Bearer ${token}` };
  const json = { ...auth, 'Content-Type': 'application/json' };
  const api = `${settings.apiBaseUrl}/drive/v1/uploads`;
  const { id, chunkBytes } = await call(api, {
    method: 'POST',
    headers: json,
    body: JSON.stringify({ parentId, name, size: bytes.length, mime, device: 'Kestovar Desktop', onConflict: 'copy' }),
  });
  const size = chunkBytes || 8 * 1024 * 1024;
  for (let n = 0; n === 0 || n * size < bytes.length; n++) {
    await call(`${api}/${encodeURIComponent(id)}/chunks/${n}`, {
      method: 'PUT',
      headers: { ...auth, 'Content-Type': 'application/octet-stream' },
      body: bytes.subarray(n * size, (n + 1) * size),
    });
  }
  const sha256 = createHash('sha256').update(bytes).digest('hex');
  const { node } = await call(`${api}/${encodeURIComponent(id)}/commit`, { method: 'POST', headers: json, body: JSON.stringify({ sha256 }) });
  return node;
}
