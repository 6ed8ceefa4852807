// Races and bad data around the stored session, against the real local site: refreshes that settle
// after the session changed, two tabs refreshing at once, sign-in links while signed in, stored data
// of the wrong shape.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openHarness } from './harness.mjs';
import { PAGE_URL, desktopAccount, launchBrowser, settings, signInWithPassword, startSite, testUsers, texts } from './support.mjs';

const { ada } = testUsers;
const cy = { email: 'cy@example.test', password: 'second account 1', name: 'Cy' };
let site;
let browser;

before(async () => {
  site = await startSite([ada, cy]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

// A password sign-in made outside the page: the backend's token response.
async function backendSignIn(request, user) {
  const answer = await request.post(`${settings.authBaseUrl}/auth/v1/token?grant_type=password`, {
    headers: { apikey: settings.authAnonKey },
    data: { email: user.email, password: user.password },
  });
  assert.equal(answer.status(), 200);
  return answer.json();
}

async function userStatus(request, accessToken) {
  const answer = await request.get(`${settings.authBaseUrl}/auth/v1/user`, {
    headers: { apikey: settings.authAnonKey, Authorization: `Bearer ${accessToken}` },
  });
  return answer.status();
}

const storedRecord = (tokens, expiresAt) =>
  JSON.stringify({ access_token: tokens.access_token, refresh_token: tokens.refresh_token, expires_at: expiresAt, user: tokens.user });

// The sign-in and session modules, unbundled, on the site's own origin, with this session stored.
async function harnessPage(context, record) {
  const page = await context.newPage();
  await page.goto(new URL('/favicon.svg', PAGE_URL).href);
  await page.evaluate((record) => localStorage.setItem('kq-dash-session', record), record);
  await openHarness(page, 'session.html', 'sessionReady');
  return page;
}

// Holds the page's refresh calls until released.
function holdRefreshes(page) {
  const held = [];
  let arrived;
  const waiting = new Promise((resolve) => (arrived = resolve));
  page.route('**/auth/v1/token?grant_type=refresh_token', (route) => {
    held.push(route);
    arrived();
  });
  return { held, arrived: waiting };
}

const startRefresh = (page) =>
  page.evaluate(() => {
    window.refreshed = session.getAccessToken().then((token) => ({ token }), (err) => ({ error: err.message }));
  });

// Signs the page out and signs cy in, while the refresh is out.
const switchAccount = (page) =>
  page.evaluate(async (cy) => {
    await session.signOut();
    await signin.signInWithPassword(cy.email, cy.password);
  }, cy);

const afterRefresh = (page) =>
  page.evaluate(async () => ({
    outcome: await window.refreshed,
    current: session.getSession(),
    stored: JSON.parse(localStorage.getItem('kq-dash-session')),
    msg: sessionStorage.getItem('kq-desktop-msg'),
  }));

describe('a refresh lands only on the session it started from', () => {
  test('its request goes out after a sign-out and a new sign-in: the new session stays', async () => {
    const context = await browser.newContext();
    const ada1 = await backendSignIn(context.request, ada);
    const page = await harnessPage(context, storedRecord(ada1, Math.floor(Date.now() / 1000) + 30));
    const refreshes = holdRefreshes(page);
    await startRefresh(page);
    await refreshes.arrived;
    await switchAccount(page);
    // Ada's session is over at the backend, so her refresh is refused.
    await refreshes.held[0].continue();
    const { outcome, current, stored, msg } = await afterRefresh(page);
    assert.match(outcome.error, /Refresh Token/);
    assert.equal(current?.user.email, cy.email, 'the new user is not signed out');
    assert.equal(stored?.user.email, cy.email);
    assert.equal(msg, null, 'no "session ended" message for the new user');
    await context.close();
  });

  test('its answer comes back after a sign-out and a new sign-in: the old tokens are not stored', async () => {
    const context = await browser.newContext();
    const ada1 = await backendSignIn(context.request, ada);
    const page = await harnessPage(context, storedRecord(ada1, Math.floor(Date.now() / 1000) + 30));
    const refreshes = holdRefreshes(page);
    await startRefresh(page);
    await refreshes.arrived;
    // The backend refreshes Ada's session; its answer is held while the account changes.
    const answer = await refreshes.held[0].fetch();
    const adaTokens = await answer.json();
    await switchAccount(page);
    const cyRecord = await page.evaluate(() => session.getSession());
    await refreshes.held[0].fulfill({ response: answer });
    const { outcome, current, stored } = await afterRefresh(page);
    assert.equal(outcome.error, 'signed out');
    assert.equal(current.access_token, cyRecord.access_token);
    assert.equal(stored.access_token, cyRecord.access_token);
    assert.notEqual(stored.refresh_token, adaTokens.refresh_token);
    assert.equal(stored.user.email, cy.email);
    await context.close();
  });
});

describe('token requests', () => {
  // The page's clock stands still, so the margin is exact: [seconds left on the token, refresh calls].
  for (const [left, calls] of [
    [61, 0],
    [60, 1],
    [-5, 1],
  ]) {
    test(`two at once with ${left} s left: ${calls} refresh call${calls === 1 ? ', shared' : 's'}`, async () => {
      const context = await browser.newContext();
      const now = Math.floor(Date.now() / 1000) * 1000;
      await context.clock.setFixedTime(now);
      const tokens = await backendSignIn(context.request, ada);
      const page = await harnessPage(context, storedRecord(tokens, now / 1000 + left));
      const refreshes = [];
      page.on('request', (r) => {
        if (r.url().includes('grant_type=refresh_token')) refreshes.push(r.url());
      });
      const [first, second] = await page.evaluate(() => Promise.all([session.getAccessToken(), session.getAccessToken()]));
      assert.equal(refreshes.length, calls);
      assert.equal(first, second);
      assert.equal(first === tokens.access_token, calls === 0);
      await context.close();
    });
  }
});

test('idle tracking: five activity events written at most every 5,000 ms; checks on visibilitychange and every 15,000 ms', async () => {
  const context = await browser.newContext();
  const t0 = Math.floor(Date.now() / 1000) * 1000;
  await context.clock.install({ time: t0 });
  await context.clock.pauseAt(t0);
  const tokens = await backendSignIn(context.request, ada);
  const record = storedRecord(tokens, t0 / 1000 + 7200);
  const page = await context.newPage();
  await page.goto(new URL('/favicon.svg', PAGE_URL).href);
  await page.evaluate(([record, now]) => {
    localStorage.setItem('kq-dash-session', record);
    localStorage.setItem('kq-desktop-last-active', String(now));
  }, [record, t0]);
  await openHarness(page, 'session.html', 'sessionReady');
  const now = () => page.evaluate(() => Date.now());
  const lastActive = () => page.evaluate(() => Number(localStorage.getItem('kq-desktop-last-active')));
  const setLastActive = (time) => page.evaluate((time) => localStorage.setItem('kq-desktop-last-active', String(time)), time);
  const signedIn = () => page.evaluate(() => session.getSession() !== null);
  // The interval's ticks fall at t0 + 15,000 ms, + 30,000 ms, …
  await page.evaluate(() => session.startIdleTracking());
  assert.equal(await now(), t0);

  // [ms to wait, event, whether it writes the time]: the first always does, then only after more
  // than 5,000 ms since this page last wrote it.
  const steps = [
    [1000, 'pointerdown', true],
    [5000, 'keydown', false],
    [1, 'keydown', true],
    [5001, 'wheel', true],
    [5001, 'touchstart', true],
    [5001, 'pointermove', true],
    [5001, 'scroll', false],
  ];
  let written = t0;
  for (const [wait, type, writes] of steps) {
    await context.clock.runFor(wait);
    await page.evaluate((type) => window.dispatchEvent(new Event(type)), type);
    if (writes) written = await now();
    assert.equal(await lastActive(), written, `${type} after ${wait} ms`);
  }

  // Idle for 15 minutes: the tab shown again checks at once.
  await setLastActive((await now()) - 900_000);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.equal(await signedIn(), false, 'visibilitychange');

  // Signed in again (as another tab would), idle since 1 ms short of 15 minutes at the tick of
  // 30,000 ms: that tick lets it be, the next one signs out, and nothing checks in between.
  await page.evaluate((record) => {
    localStorage.setItem('kq-dash-session', record);
    window.dispatchEvent(new StorageEvent('storage', { key: 'kq-dash-session' }));
  }, record);
  await setLastActive(t0 + 30_000 - 900_000 + 1);
  await context.clock.runFor(t0 + 44_999 - (await now()));
  assert.equal(await signedIn(), true, 'until 44,999 ms');
  await context.clock.runFor(1);
  assert.equal(await signedIn(), false, 'the tick at 45,000 ms');
  await context.close();
});

test('two tabs refreshing an expired token at once both stay signed in', async () => {
  const context = await browser.newContext();
  const tokens = await backendSignIn(context.request, ada);
  const record = storedRecord(tokens, Math.floor(Date.now() / 1000) - 5);
  const tabs = [await harnessPage(context, record), await harnessPage(context, record)];
  // Both requests leave before either is answered.
  const held = tabs.map(holdRefreshes);
  for (const tab of tabs) await startRefresh(tab);
  await Promise.all(held.map((h) => h.arrived));
  for (const h of held) await h.held[0].continue();
  const results = await Promise.all(tabs.map(afterRefresh));
  for (const { outcome, current } of results) {
    assert.ok(outcome.token, `a token, not ${outcome.error}`);
    assert.equal(current.refresh_token, results[0].current.refresh_token);
  }
  assert.equal(results[0].outcome.token, results[1].outcome.token);
  assert.notEqual(results[0].outcome.token, tokens.access_token);
  assert.equal(await userStatus(context.request, results[0].outcome.token), 200, 'the session lives on');
  await context.close();
});

async function expectDesktop(page, email) {
  assert.equal((await desktopAccount(page)).email, email);
}

async function loadWithStorage(page, entries) {
  await page.goto(new URL('/favicon.svg', PAGE_URL).href);
  await page.evaluate((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, entries);
  await page.goto(PAGE_URL);
}

test("a sign-in link with another account's tokens is ignored while signed in, and the address cleaned", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  await signInWithPassword(page, ada);
  await expectDesktop(page, ada.email);
  const adaSession = await page.evaluate(() => JSON.parse(localStorage.getItem('kq-dash-session')));
  const other = await backendSignIn(context.request, cy);
  const userCalls = [];
  page.on('request', (r) => { if (r.url().includes('/auth/v1/user')) userCalls.push(r.url()); });
  await page.goto(`${PAGE_URL}?keep=1#access_token=${other.access_token}&refresh_token=${other.refresh_token}&expires_in=3600`);
  await expectDesktop(page, ada.email);
  assert.equal(page.url(), `${PAGE_URL}?keep=1`);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kq-dash-session')));
  assert.deepEqual(stored, adaSession);
  assert.deepEqual(userCalls, []);
  assert.equal(await userStatus(context.request, adaSession.access_token), 200);
  await context.close();
});

describe('bad stored data never blanks the page', () => {
  test('a stored user whose fields are objects: the desktop or the sign-in screen, never nothing', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    const far = 4102444800;
    await loadWithStorage(page, {
      'kq-dash-session': JSON.stringify({
        access_token: 'stale', refresh_token: 'r', expires_at: far,
        user: { email: { toString: 1, valueOf: '<b>' }, email_confirmed_at: '2026-01-01T00:00:00Z' },
      }),
    });
    await expectDesktop(page, '[object Object]');
    // A confirmation time that is not a text does not verify the account.
    await loadWithStorage(page, {
      'kq-dash-session': JSON.stringify({
        access_token: 'stale', refresh_token: 'r', expires_at: far, user: { email: 'x@example.test', email_confirmed_at: {} },
      }),
    });
    await page.waitForFunction((m) => document.querySelector('.lerr')?.textContent === m, texts.confirmFirst);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [name, lastActive] of [
    ['unreadable', () => 'soon'],
    ['in the future', () => String(Date.now() + 10 * 86_400_000)],
  ]) {
    test(`an ${name} last-activity time keeps the idle sign-out`, async () => {
      const context = await browser.newContext();
      await context.clock.install({ time: new Date() });
      const page = await context.newPage();
      await page.goto(PAGE_URL);
      await signInWithPassword(page, ada);
      await expectDesktop(page, ada.email);
      await page.evaluate(`localStorage.setItem('kq-desktop-last-active', (${lastActive})())`);
      await page.reload();
      await expectDesktop(page, ada.email);
      await context.clock.runFor(14 * 60_000);
      assert.equal(await page.locator('.menubar').count(), 1);
      await context.clock.runFor(60_000 + 15_000);
      await page.waitForFunction((m) => document.querySelector('.lerr')?.textContent === m, texts.idle);
      await context.close();
    });
  }
});
