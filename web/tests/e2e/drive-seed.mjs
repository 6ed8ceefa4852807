// Seeds a user's Drive through the site's Drive API with the session's bearer token: folders and
// listings here, uploads through the shared upload helper.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { uploadToDrive } from './drive-upload.mjs';
import { settings } from './support.mjs';

const apiBase = settings.apiBaseUrl + '/drive/v1';

// The access token of the session the page keeps after sign-in.
export const sessionToken = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem('kq-dash-session')).access_token);

export function driveClient(token) {
  async function call(method, path, body) {
    const response = await fetch(apiBase + path, {
      method,
      headers: { Authorization: 'Bearer ' + token, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  return {
    call,
    list: (parentId) => call('GET', '/list' + (parentId ? '?parent=' + encodeURIComponent(parentId) : '')),
    mkdir: async (name, parentId = null) => (await call('POST', '/folders', { name, parentId })).node,
    upload(name, content, { parentId = null, mime = null } = {}) {
      const bytes = typeof content === 'string' ? Buffer.from(content) : content;
      return uploadToDrive(token, { name, bytes, mime, parentId });
    },
  };
}

// A small PNG made by ImageMagick.
export function pngBytes(size = '8x8', colour = 'orange') {
  const dir = mkdtempSync(join(tmpdir(), 'kq-png-'));
  try {
    const file = join(dir, 'p.png');
    execFileSync('/usr/bin/convert', ['-size', size, 'xc:' + colour, file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
