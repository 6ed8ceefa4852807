// Shared pieces of the browser tests: the real local site, Debian's Chromium, a static server.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { pageSettings, readBuildSettings } from '../../build-settings.mjs';

export const webDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const distDir = join(webDir, '..', 'dist');
export const siteBin = process.env.KQ_SITE_BIN || join(webDir, '..', 'build', 'site', 'kq-site');
// The site's address comes from the build that made the site binary (build/site/kq-site).
const buildDir = join(dirname(siteBin), '..');
export const buildSettings = readBuildSettings(buildDir);
export const PORT = Number(buildSettings.KQ_SITE_PORT);
export const PAGE_URL = buildSettings.KQ_HOME_URL;
// What the page under test was built with (its auth backend, anon key, API and cookie domain).
export const settings = pageSettings(buildSettings);
export const CHROMIUM = process.env.KQ_CHROMIUM || '/usr/bin/chromium';

export const texts = {
  mismatch: "That email or password didn't match. Try again.",
  expired: 'Google sign-in expired. Please try again.',
  idle: 'You were signed out after 15 minutes of inactivity.',
  confirmFirst: 'Please confirm your email first.',
  notVerified: "That account isn't verified yet.",
  sessionEnded: 'Your session ended. Please sign in again.',
};

// What every test browser starts with; without the networking flags it keeps calling out on a closed
// network.
export const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', ...CHROMIUM_FLAGS],
  });
}

function run(args) {
  const result = spawnSync(siteBin, args, { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`kq-site ${args[0]} failed (${result.status}): ${result.stderr || result.stdout}`);
  }
}

function spawnSite(dataDir, accessLog) {
  const child = spawn(
    siteBin,
    ['serve', '--web-root', distDir, '--data-dir', dataDir, '--port', String(PORT), '--bind', '127.0.0.1',
      '--access-log', accessLog],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`kq-site did not start: ${output}`));
    }, 15_000);
    const onData = (chunk) => {
      output += chunk;
      if (output.includes('listening on http://127.0.0.1:')) {
        clearTimeout(timer);
        resolve(child);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kq-site exited with ${code}: ${output}`));
    });
  });
}

// Starts kq-site on the build's port with a fresh data folder holding the given accounts.
export async function startSite(users = []) {
  if (!existsSync(siteBin)) throw new Error(`site binary not found at ${siteBin} (set KQ_SITE_BIN)`);
  if (!PAGE_URL || !PORT) throw new Error(`no site address in ${join(buildDir, 'web-settings.env')}`);
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`no build in ${distDir}: run npm run build`);
  const dataDir = mkdtempSync(join(tmpdir(), 'kq-web-e2e-'));
  for (const user of users) {
    const args = ['add-user', '--data-dir', dataDir, '--email', user.email, '--password', user.password];
    if (user.unverified) args.push('--unverified');
    if (user.name) args.push('--name', user.name);
    run(args);
  }
  const accessLog = join(dataDir, 'access.log');
  // The port may still be held for a while after an earlier run (sockets in TIME-WAIT).
  const deadline = Date.now() + 90_000;
  let child;
  for (;;) {
    try {
      child = await spawnSite(dataDir, accessLog);
      break;
    } catch (err) {
      if (!/cannot listen/.test(err.message) || Date.now() > deadline) {
        rmSync(dataDir, { recursive: true, force: true });
        throw err;
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
  let stopping = false;
  child.on('exit', (code, signal) => {
    if (!stopping) console.error(`kq-site ended early: code ${code}, signal ${signal}`);
  });
  return {
    dataDir,
    accessLog,
    async stop() {
      stopping = true;
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Reads a file of the web source tree for a URL path; null outside the tree or when missing.
export function sourceFile(urlPath) {
  const path = normalize(join(webDir, decodeURIComponent(urlPath)));
  if (!path.startsWith(webDir + sep) || path.includes(`${sep}node_modules${sep}`) || !existsSync(path)) return null;
  try {
    return { body: readFileSync(path), type: types[extname(path)] || 'application/octet-stream' };
  } catch {
    return null;
  }
}

// A loopback server for the source tree (harness pages that load the modules unbundled).
export async function startStaticServer() {
  const server = createServer((req, res) => {
    const file = sourceFile(new URL(req.url, 'http://x').pathname);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': file.type, 'Cache-Control': 'no-store' }).end(file.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const testUsers = {
  ada: { email: 'ada@example.test', password: 'correct horse 1', name: 'Ada <b>Lovelace</b>' },
  ben: { email: 'ben@example.test', password: 'unverified pass', unverified: true, name: 'Ben' },
};

export async function signInWithPassword(page, user) {
  await page.fill('#le', user.email);
  await page.fill('#lp', user.password);
  await page.click('.lform button[type="submit"]');
}

// A new browser context on the page, signed in as the user, once the desktop's menu bar shows.
// beforeLoad(page) runs before the page loads (routes, installing a controlled clock), beforeSignIn(page)
// on the sign-in screen (pausing that clock); the rest are context options.
export async function signedInDesktop(browser, user, { beforeLoad, beforeSignIn, ...options } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'en-US', timezoneId: 'UTC', ...options });
  const page = await context.newPage();
  if (beforeLoad) await beforeLoad(page);
  await page.goto(PAGE_URL);
  if (beforeSignIn) await beforeSignIn(page);
  await signInWithPassword(page, user);
  await page.waitForSelector('.menubar .mb-user');
  return page;
}

// The account the desktop shows: the name and address in the header of its account menu.
export async function desktopAccount(page) {
  await page.waitForSelector('.menubar .mb-user');
  await page.click('.mb-user');
  const header = await page.waitForSelector('.ctx .menu-h');
  const account = await header.evaluate((h) => ({
    name: h.querySelector('b').textContent,
    email: h.querySelector('span').textContent,
  }));
  await page.keyboard.press('Escape');
  return account;
}

export async function signOutFromDesktop(page) {
  await page.click('.mb-user');
  await page.click('.ctx button:text-is("Sign out")');
}

// A signed-in desktop with the Finder open on My Drive: { page, context, errors } (the page's uncaught
// errors). `watch(page, context)` runs before the page loads, to listen to what it asks for.
export async function desktopWithFinder(browser, user, { watch, ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await watch?.(page, context);
  await page.goto(PAGE_URL);
  await signInWithPassword(page, user);
  await page.click('.dock [data-id="finder"]');
  await page.locator('.finder .f-it').first().waitFor();
  return { page, context, errors };
}

export const finderRow = (page, name) => page.locator('.finder .f-it').filter({ has: page.getByText(name, { exact: true }) });

export const viewerWindow = (page, name, viewerName) =>
  page.locator('.win').filter({ has: page.locator('.win-title', { hasText: `${name} — ${viewerName}` }) });

// The Finder's "Open With" submenu for a file, reached by keyboard from its selected entry (viewer
// windows may lie over the Finder, and a click on it would bring it forward).
export async function openWithMenu(page, name) {
  await finderRow(page, name).dispatchEvent('click');
  await page.locator('.finder .f-items').press('ContextMenu');
  await page.locator('.ctx[data-level="0"] button[aria-haspopup="menu"]').click();
  return page.locator('.ctx[data-level="1"] button');
}

// Opens a file in a viewer through the Finder's "Open With" menu; returns the viewer window's content area.
export async function openInViewer(page, name, viewerName) {
  const entries = await openWithMenu(page, name);
  await entries.filter({ hasText: new RegExp(`^${viewerName}( \\(default\\))?$`) }).click();
  const win = viewerWindow(page, name, viewerName);
  await win.waitFor();
  return win.locator('.vw-c');
}
