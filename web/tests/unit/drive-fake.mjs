// The Drive client against a fake fetch: a signed-in session in a stand-in local storage and the
// build's settings as globals, set before the client's modules are first loaded.
export const API_BASE = 'https://drive.test/api';
export const ACCESS_TOKEN = 'token-of-ada';

globalThis.__KQ_API_BASE_URL__ = API_BASE;
globalThis.__KQ_AUTH_BASE_URL__ = 'https://auth.test';
globalThis.__KQ_AUTH_ANON_KEY__ = 'anon';
globalThis.__KQ_MAKER_DOMAIN__ = 'example.test';
globalThis.location = { hostname: 'drive.test' };

const stored = new Map([
  ['kq-dash-session', JSON.stringify({ access_token: ACCESS_TOKEN, refresh_token: 'r', expires_at: 4e9, user: {} })],
]);
globalThis.localStorage = {
  getItem: (key) => (stored.has(key) ? stored.get(key) : null),
  setItem: (key, value) => stored.set(key, String(value)),
  removeItem: (key) => stored.delete(key),
};

// Every request the client makes, in order; `respond` gives each its answer.
export const calls = [];
let respond = () => Response.json({});
let inFlight = 0;
export let mostInFlight = 0;

export function answerWith(handler) {
  respond = handler;
  calls.length = 0;
  mostInFlight = 0;
}

globalThis.fetch = async (url, init = {}) => {
  const call = { url, method: init.method ?? 'GET', headers: new Headers(init.headers), body: init.body };
  calls.push(call);
  inFlight += 1;
  mostInFlight = Math.max(mostInFlight, inFlight);
  try {
    // One turn of the event loop, so requests sent without waiting would overlap here.
    await new Promise((resolve) => setTimeout(resolve, 0));
    return await respond(call);
  } finally {
    inFlight -= 1;
  }
};

export const drive = await import('../../src/drive/index.js');
export const session = await import('../../src/auth/session.js');
