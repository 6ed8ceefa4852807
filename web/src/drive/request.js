import { getAccessToken } from '../auth/session.js';
import { apiBaseUrl } from '../config.js';
import { DriveError, UNREACHABLE_MESSAGE, driveErrorMessage } from './error.js';

// One authenticated call to the Drive API. A failure to get a token is passed on as it is; every
// other failure is a DriveError. A 401 neither refreshes the token nor signs the user out.
export async function driveRequest(path, options = {}) {
  const token = await getAccessToken();
  const headers = new Headers({ Authorization: 'Bearer ' + token });
  new Headers(options.headers).forEach((value, name) => headers.set(name, value));
  if (typeof options.body === 'string') headers.set('Content-Type', 'application/json');
  let response;
  try {
    response = await fetch(apiBaseUrl + path, { ...options, headers });
  } catch {
    throw new DriveError(0, UNREACHABLE_MESSAGE);
  }
  if (!response.ok) {
    let body;
    try {
      body = await response.json();
    } catch {
      body = {};
    }
    throw new DriveError(response.status, driveErrorMessage(response.status, body));
  }
  return response;
}

export async function driveJson(path, options) {
  const response = await driveRequest(path, options);
  return response.json();
}

export function jsonPost(value) {
  return { method: 'POST', body: JSON.stringify(value ?? {}) };
}

export function jsonPatch(value) {
  return { method: 'PATCH', body: JSON.stringify(value) };
}
