// Headless Chromium driven over its DevTools pipe, with only the domains a benchmark turns on itself.
// Playwright always enables the Network domain, which hands every request body to DevTools: under it an
// upload of Blob slices takes up to five times as long, one of ArrayBuffers ten times. A page measured
// here sends its requests as it would for a user.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { CHROMIUM, CHROMIUM_FLAGS } from '../../web/tests/e2e/support.mjs';

class Connection {
  constructor(input, output) {
    this.input = input;
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = new Set();
    let pending = '';
    output.setEncoding('utf8');
    output.on('data', (text) => {
      pending += text;
      let end;
      while ((end = pending.indexOf('\0')) >= 0) {
        this.receive(JSON.parse(pending.slice(0, end)));
        pending = pending.slice(end + 1);
      }
    });
    output.on('close', () => {
      for (const { reject } of this.waiting.values()) reject(new Error('the browser closed its pipe'));
      this.waiting.clear();
    });
  }

  receive(message) {
    if (message.id === undefined) {
      for (const listener of this.listeners) listener(message);
      return;
    }
    const call = this.waiting.get(message.id);
    this.waiting.delete(message.id);
    if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
    else call.resolve(message.result);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    this.input.write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    return new Promise((resolve, reject) => this.waiting.set(id, { method, resolve, reject }));
  }
}

class PipePage {
  constructor(connection, sessionId) {
    this.connection = connection;
    this.sessionId = sessionId;
    this.routed = null;
  }

  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }

  // Runs `fn(arg)` in the page and resolves with its (awaited) value, which must be JSON.
  async evaluate(fn, arg) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', {
      expression: `(${fn})(${JSON.stringify(arg)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    return result.value;
  }

  // The calls below are the few of Playwright's page that the shared test helpers (sign-in, harness
  // pages) use, so that they drive this page too.
  async waitForFunction(fn, arg, timeoutMs = 30_000) {
    const deadline = Date.now() + timeoutMs;
    while (!(await this.evaluate(fn, arg).catch(() => false))) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  waitForSelector(selector) {
    return this.waitForFunction((s) => document.querySelector(s) !== null, selector);
  }

  async goto(url) {
    await this.send('Page.navigate', { url });
    await this.waitForFunction((target) => location.href === target && document.readyState === 'complete', url);
  }

  // Like Playwright's, fill and click wait for their element first.
  async fill(selector, value) {
    await this.waitForSelector(selector);
    return this.evaluate(
      ([s, text]) => {
        const input = document.querySelector(s);
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      },
      [selector, value],
    );
  }

  async click(selector) {
    await this.waitForSelector(selector);
    return this.evaluate((s) => document.querySelector(s).click(), selector);
  }

  // Answers the page's requests whose URL matches `pattern` (wildcards *) through `handler(route)`,
  // where route.request().url() is the URL and route.fulfill({ body, contentType, status }) answers.
  async route(pattern, handler) {
    if (this.routed) throw new Error('one route at a time');
    const onPaused = ({ method, params, sessionId }) => {
      if (method !== 'Fetch.requestPaused' || sessionId !== this.sessionId) return;
      handler({
        request: () => ({ url: () => params.request.url }),
        fulfill: ({ body = '', contentType, status = 200 }) =>
          this.send('Fetch.fulfillRequest', {
            requestId: params.requestId,
            responseCode: status,
            responseHeaders: contentType ? [{ name: 'Content-Type', value: contentType }] : [],
            body: Buffer.from(body).toString('base64'),
          }).catch(() => {}),
      });
    };
    this.routed = onPaused;
    this.connection.listeners.add(onPaused);
    await this.send('Fetch.enable', { patterns: [{ urlPattern: pattern }] });
  }

  async unroute() {
    await this.send('Fetch.disable');
    this.connection.listeners.delete(this.routed);
    this.routed = null;
  }

  // Picks files for the file input that `selector` finds, as a user's file dialog would.
  async setInputFiles(selector, files) {
    const { root } = await this.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await this.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    if (!nodeId) throw new Error(`no element for ${selector}`);
    await this.send('DOM.setFileInputFiles', { nodeId, files });
  }
}

export async function launchPipeBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'kq-bench-chromium-'));
  // Chromium will not start as root with its sandbox.
  const sandbox = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  const flags = ['--headless', ...sandbox, ...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, '--remote-debugging-pipe'];
  const child = spawn(CHROMIUM, [...flags, 'about:blank'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const connection = new Connection(child.stdio[3], child.stdio[4]);
  return {
    pid: child.pid,
    async newPage() {
      const { targetId } = await connection.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await connection.send('Target.attachToTarget', { targetId, flatten: true });
      return new PipePage(connection, sessionId);
    },
    async close() {
      await Promise.race([connection.send('Browser.close').catch(() => {}), exited]);
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
      child.kill('SIGKILL');
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
