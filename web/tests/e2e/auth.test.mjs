// Sign-in and session against the real local site (kq-site) and the built page.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { PAGE_URL, desktopAccount, launchBrowser, settings, signInWithPassword, signOutFromDesktop, sourceFile, startSite, testUsers, texts } from './support.mjs';

const { ada, ben } = testUsers;
let site;
let browser;

before(async () => {
  site = await startSite([ada, ben]);
  browser = await launchBrowser();
});
after(async () => {
  // The browser closes its connections first, so the site's port is free again at once.
  await browser?.close();
  await site?.stop();
});

async function newPage({ desktopFlag = false, clock } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (desktopFlag) await context.addInitScript(() => { window.__KQ_DESKTOP_APP = true; });
  const page = await context.newPage();
  if (clock) await clock(page);
  return page;
}

const errorLine = (page) => page.textContent('.lerr');
const storage = (page) =>
  page.evaluate(() => ({
    session: JSON.parse(localStorage.getItem('kq-dash-session')),
    lastActive: localStorage.getItem('kq-desktop-last-active'),
    pkce: localStorage.getItem('kq-desktop-pkce'),
    msg: sessionStorage.getItem('kq-desktop-msg'),
  }));

async function expectDesktop(page, user = ada) {
  assert.equal((await desktopAccount(page)).email, user.email);
  assert.equal(await page.title(), 'Kestovar Desktop');
}

async function expectLogin(page, message) {
  await page.waitForSelector('main.login#desk');
  if (message !== undefined) await page.waitForFunction((m) => document.querySelector('.lerr').textContent === m, message);
  assert.equal(await page.title(), 'Sign in · Kestovar Desktop');
}

// Writes storage from a document of the site that is not the page, so the page's own listeners
// (its idle check runs at "visibilitychange" while it unloads) see none of it; then loads the page.
async function loadWithStorage(page, entries) {
  await page.goto(new URL('/favicon.svg', PAGE_URL).href);
  await page.evaluate((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, entries);
  await page.goto(PAGE_URL);
}

function countRequests(page, pattern) {
  const seen = [];
  page.on('request', (r) => { if (pattern.test(r.url())) seen.push(r); });
  return seen;
}

describe('password sign-in', () => {
  test('reaches the desktop, stores the session, and signs out to an empty error line', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await expectLogin(page, '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'le');
    const logouts = countRequests(page, /\/auth\/v1\/logout\?scope=local$/);
    await signInWithPassword(page, ada);
    await expectDesktop(page);
    const stored = await storage(page);
    assert.deepEqual(Object.keys(stored.session), ['access_token', 'refresh_token', 'expires_at', 'user']);
    assert.ok(stored.session.expires_at > Date.now() / 1000);
    assert.ok(Number(stored.lastActive) > 0);
    const cookie = (await page.context().cookies()).find((c) => c.name === 'kq_signed_in');
    assert.deepEqual([cookie?.value, cookie?.domain, cookie?.secure, cookie?.sameSite], ['1', 'localhost', true, 'Lax']);
    assert.ok(cookie.expires > Date.now() / 1000 + 29 * 86400);

    await signOutFromDesktop(page);
    await expectLogin(page, '');
    const after = await storage(page);
    assert.equal(after.session, null);
    assert.equal((await page.context().cookies()).find((c) => c.name === 'kq_signed_in'), undefined);
    assert.equal(after.lastActive, null);
    assert.equal(logouts.length, 1);
    assert.equal(logouts[0].headers().authorization, `Bearer ${stored.session.access_token}`);
    // The revoked token is refused by the backend from now on.
    const user = await page.evaluate(async ({ base, key, token }) => {
      const r = await fetch(base + '/auth/v1/user', { headers: { apikey: key, Authorization: 'Bearer ' + token } });
      return r.status;
    }, { base: settings.authBaseUrl, key: settings.authAnonKey, token: stored.session.access_token });
    assert.notEqual(user, 200);
    await page.context().close();
  });

  test('refusals: wrong password, blank email, unverified account', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await expectLogin(page);
    const tokenCalls = countRequests(page, /grant_type=password/);

    await signInWithPassword(page, { email: ada.email, password: ' wrong ' });
    await page.waitForFunction((m) => document.querySelector('.lerr').textContent === m, texts.mismatch);
    assert.equal(await page.isEnabled('.lform .btn'), true);
    assert.deepEqual(JSON.parse(tokenCalls[0].postData()), { email: ada.email, password: ' wrong ' });

    await signInWithPassword(page, { email: '   ', password: 'x' });
    assert.equal(await errorLine(page), 'Enter your email and password.');
    assert.equal(tokenCalls.length, 1, 'no call for a blank email');

    await signInWithPassword(page, ben);
    await page.waitForFunction(() => /confirm|verif/i.test(document.querySelector('.lerr').textContent));
    assert.equal((await storage(page)).session, null);
    assert.equal(await page.locator('.menubar').count(), 0);
    await page.context().close();
  });
  test('a session the backend hands to an unverified account is refused by the page and ended', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await expectLogin(page);
    // The local backend refuses unverified accounts itself; here it answers as a backend that does
    // not: Ada's real session, her user record without any confirmation.
    let handed;
    await page.route('**/auth/v1/token?grant_type=password', async (route) => {
      const answer = await route.fetch();
      handed = await answer.json();
      const user = { ...handed.user, email_confirmed_at: null, confirmed_at: null };
      await route.fulfill({ response: answer, json: { ...handed, user } });
    });
    const logouts = countRequests(page, /\/auth\/v1\/logout\?scope=local$/);
    await signInWithPassword(page, ada);
    await expectLogin(page, 'Please confirm your email first. Check your inbox for the Kestovar link.');
    assert.equal(await page.isEnabled('.lform .btn'), true);
    assert.equal((await storage(page)).session, null);
    assert.equal(await page.locator('.menubar').count(), 0);
    assert.equal(logouts.length, 1);
    assert.equal(logouts[0].headers().authorization, `Bearer ${handed.access_token}`);
    const status = await page.request.get(`${settings.authBaseUrl}/auth/v1/user`, {
      headers: { apikey: settings.authAnonKey, Authorization: `Bearer ${handed.access_token}` },
    });
    assert.notEqual(status.status(), 200, 'the handed session is over at the backend');
    await page.context().close();
  });
});

describe('Google sign-in', () => {
  test('in the browser: provider page and back to the desktop, query gone', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await expectLogin(page);
    await page.click('.gbtn');
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    const url = new URL(page.url());
    const verifier = (await page.evaluate(() => localStorage.getItem('kq-desktop-pkce')));
    assert.match(verifier, /^[A-Za-z0-9_-]{64}$/);
    assert.equal(url.searchParams.get('provider'), 'google');
    assert.equal(url.searchParams.get('redirect_to'), PAGE_URL);
    assert.equal(url.searchParams.get('code_challenge_method'), 's256');
    assert.equal(url.searchParams.get('code_challenge'), createHash('sha256').update(verifier).digest('base64url'));

    await page.click(`button.acct:has-text("${ada.email}")`);
    await page.waitForURL(PAGE_URL);
    await expectDesktop(page);
    assert.equal(page.url(), PAGE_URL);
    assert.equal((await storage(page)).pkce, null);
    await page.context().close();
  });

  test('cancel and unverified account come back with their messages', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await page.click('.gbtn');
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    await page.click('button.cancel');
    await expectLogin(page, 'Google sign-in was cancelled.');
    assert.equal(page.url(), PAGE_URL);
    assert.ok((await storage(page)).pkce, 'an error leaves the verifier in place');

    const logouts = countRequests(page, /\/auth\/v1\/logout/);
    await page.click('.gbtn');
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    await page.click(`button.acct:has-text("${ben.email}")`);
    await expectLogin(page, texts.notVerified);
    assert.equal((await storage(page)).session, null);
    assert.equal(logouts.length, 1, 'the unverified session is ended on the backend');
    await page.context().close();
  });

  test('desktop program: redirect target is the app scheme, and its callback signs in', async () => {
    const page = await newPage({ desktopFlag: true });
    await page.goto(PAGE_URL);
    await expectLogin(page);
    await page.click('.gbtn');
    await page.waitForURL(/\/auth\/v1\/authorize\?/);
    assert.equal(new URL(page.url()).searchParams.get('redirect_to'), 'kestovardesktop://auth-callback');
    // The shell would receive the app-scheme link; take the code from the provider's redirect instead.
    const flow = await page.getAttribute('input[name="flow"]', 'value');
    const userId = await page.getAttribute(`button.acct:has-text("${ada.email}")`, 'value');
    const answer = await page.context().request.post(new URL('/auth/v1/authorize', PAGE_URL).href, {
      form: { flow, user_id: userId },
      maxRedirects: 0,
    });
    const location = answer.headers().location;
    assert.match(location, /^kestovardesktop:\/\/auth-callback\?code=/);
    await page.goto(PAGE_URL + new URL(location).search);
    await expectDesktop(page);
    assert.equal(page.url(), PAGE_URL);
    await page.context().close();
  });

  test('callback forms: code without verifier, error_description as text, fragment tokens', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL + '?code=abc&state=x#frag');
    await expectLogin(page, texts.expired);
    assert.equal(page.url(), PAGE_URL);

    await page.evaluate(() => localStorage.setItem('kq-desktop-pkce', 'kept'));
    const evil = '<img src=x onerror="window.pwned=1"> denied';
    await page.goto(PAGE_URL + '?code=abc&error_description=' + encodeURIComponent(evil));
    await expectLogin(page, evil);
    assert.equal(await page.locator('.lerr img').count(), 0);
    assert.equal((await storage(page)).pkce, 'kept');
    assert.equal(await page.evaluate(() => window.pwned ?? null), null);

    // A fragment with only an access token does nothing and stays.
    await page.goto(PAGE_URL + '?keep=1#access_token=only');
    await expectLogin(page, '');
    assert.equal(page.url(), PAGE_URL + '?keep=1#access_token=only');

    // Both tokens in the fragment: the user is fetched, the fragment dropped, the query kept.
    const tokens = await page.evaluate(async ({ base, key, email, password }) => {
      const r = await fetch(base + '/auth/v1/token?grant_type=password', {
        method: 'POST',
        headers: { apikey: key, 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
      });
      return r.json();
    }, { base: settings.authBaseUrl, key: settings.authAnonKey, email: ada.email, password: ada.password });
    await page.goto(`${PAGE_URL}?keep=2#access_token=${tokens.access_token}&refresh_token=${tokens.refresh_token}&expires_in=120`);
    await expectDesktop(page);
    assert.equal(page.url(), PAGE_URL + '?keep=2');
    const stored = (await storage(page)).session;
    assert.ok(Math.abs(stored.expires_at - (Date.now() / 1000 + 120)) < 30);
    await page.context().close();
  });
});

describe('session life', () => {
  test('15 minutes idle signs out with its message', async () => {
    const start = new Date();
    const page = await newPage({
      clock: async (p) => {
        await p.clock.install({ time: start });
      },
    });
    await page.goto(PAGE_URL);
    await expectLogin(page);
    await signInWithPassword(page, ada);
    await expectDesktop(page);
    // No input from here on: 14 minutes keep the session, 15 end it.
    await page.clock.runFor(14 * 60_000);
    assert.equal(await page.locator('.menubar').count(), 1);
    await page.clock.runFor(60_000 + 15_000);
    await expectLogin(page, texts.idle);
    assert.equal((await storage(page)).session, null);
    await page.context().close();
  });

  test('stored sessions at load: idle for 15 minutes, or of an unverified account', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await signInWithPassword(page, ada);
    await expectDesktop(page);
    await loadWithStorage(page, { 'kq-desktop-last-active': String(Date.now() - 900_000) });
    await expectLogin(page, texts.idle);

    // An unverified stored account: the sign-in screen at once, its message after the server call.
    await loadWithStorage(page, {
      'kq-dash-session': JSON.stringify({
        access_token: 'stale', refresh_token: 'r', expires_at: 4102444800, user: { email: 'x@example.test' },
      }),
    });
    await expectLogin(page, texts.confirmFirst);
    assert.equal((await storage(page)).session, null);
    await page.context().close();
  });

  test('a second tab follows sign-in and sign-out; activity in one keeps the other', async () => {
    const start = new Date();
    const context = await browser.newContext();
    await context.clock.install({ time: start });
    const one = await context.newPage();
    const two = await context.newPage();
    await one.goto(PAGE_URL);
    await two.goto(PAGE_URL);
    await expectLogin(two);
    await signInWithPassword(one, ada);
    await expectDesktop(one);
    await expectDesktop(two);
    // Typing in tab one for 20 minutes keeps tab two signed in.
    for (let i = 0; i < 4; i++) {
      await context.clock.runFor(5 * 60_000);
      await one.keyboard.press('Shift');
    }
    await context.clock.runFor(30_000);
    assert.equal(await two.locator('.menubar').count(), 1);
    // A refresh stored by tab one reaches tab two without redrawing its desktop.
    await two.evaluate(() => { document.querySelector('.menubar').dataset.mark = 'kept'; });
    await one.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('kq-dash-session'));
      localStorage.setItem('kq-dash-session', JSON.stringify({ ...s, access_token: 'refreshed' }));
    });
    await two.waitForFunction(() => JSON.parse(localStorage.getItem('kq-dash-session')).access_token === 'refreshed');
    await context.clock.runFor(1000);
    assert.equal(await two.getAttribute('.menubar', 'data-mark'), 'kept');
    await signOutFromDesktop(two);
    await expectLogin(two, '');
    await expectLogin(one, '');
    await context.close();
  });
});

describe('token refresh', () => {
  test('an expired access token is refreshed once for two callers at the same time', async () => {
    const page = await newPage();
    await page.goto(PAGE_URL);
    await signInWithPassword(page, ada);
    await expectDesktop(page);
    // Let the page believe its token has expired; the site still knows the refresh token.
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('kq-dash-session'));
      s.expires_at = Math.floor(Date.now() / 1000) + 60;
      localStorage.setItem('kq-dash-session', JSON.stringify(s));
    });
    // The session module, unbundled, at the site's own origin: it talks to the real backend.
    await page.route('**/desktop/__harness/**', (route) => {
      const file = sourceFile(new URL(route.request().url()).pathname.replace('/desktop/__harness', ''));
      return file ? route.fulfill({ body: file.body, contentType: file.type }) : route.fulfill({ status: 404 });
    });
    const refreshes = countRequests(page, /grant_type=refresh_token/);
    await page.goto(`${PAGE_URL}__harness/tests/harness/session.html?settings=${encodeURIComponent(JSON.stringify(settings))}`);
    await page.waitForFunction(() => window.sessionReady);
    const result = await page.evaluate(async () => {
      const before = session.getSession().access_token;
      const [a, b] = await Promise.all([session.getAccessToken(), session.getAccessToken()]);
      const c = await session.getAccessToken();
      return { before, a, b, c, stored: JSON.parse(localStorage.getItem('kq-dash-session')) };
    });
    assert.equal(refreshes.length, 1);
    assert.equal(result.a, result.b);
    assert.equal(result.c, result.a, 'the fresh token is used without another refresh');
    assert.notEqual(result.a, result.before);
    assert.equal(result.stored.access_token, result.a);
    assert.ok(result.stored.expires_at - 60 > Date.now() / 1000);

    // A refused refresh signs out with its message; the caller gets the backend's error.
    // The harness page runs no idle check, so its storage can be changed in place.
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('kq-dash-session'));
      s.expires_at = 0;
      s.refresh_token = 'not-a-token';
      localStorage.setItem('kq-dash-session', JSON.stringify(s));
    });
    await page.reload();
    await page.waitForFunction(() => window.sessionReady);
    const outcome = await page.evaluate(async () => {
      try {
        await session.getAccessToken();
        return 'no error';
      } catch (err) {
        return { error: err.message, session: session.getSession(), msg: sessionStorage.getItem('kq-desktop-msg') };
      }
    });
    assert.equal(outcome.session, null);
    assert.equal(outcome.msg, texts.sessionEnded);
    assert.match(outcome.error, /Refresh Token/i);
    assert.equal(refreshes.length, 2);
    await page.context().close();
  });
});
