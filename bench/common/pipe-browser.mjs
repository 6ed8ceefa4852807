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

  async waitFor(fn, arg, timeoutMs = 30_000) {
    const deadline = Date.now() + timeoutMs;
    while (!(await this.evaluate(fn, arg).catch(() => false))) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async goto(url) {
    await this.send('Page.navigate', { url });
    await this.waitFor((target) => location.href === target && document.readyState === 'complete', url);
  }

  // Answers the page's requests whose URL matches `pattern` (DevTools wildcards) with `answer(url)`:
  // { body: Buffer, type } or null for a 404. Returns the function that stops it.
  async serve(pattern, answer) {
    const onPaused = ({ method, params, sessionId }) => {
      if (method !== 'Fetch.requestPaused' || sessionId !== this.sessionId) return;
      const file = answer(params.request.url);
      const reply = file
        ? { responseCode: 200, responseHeaders: [{ name: 'Content-Type', value: file.type }], body: file.body.toString('base64') }
        : { responseCode: 404, body: '' };
      this.send('Fetch.fulfillRequest', { requestId: params.requestId, ...reply }).catch(() => {});
    };
    this.connection.listeners.add(onPaused);
    await this.send('Fetch.enable', { patterns: [{ urlPattern: pattern }] });
    return async () => {
      await this.send('Fetch.disable');
      this.connection.listeners.delete(onPaused);
    };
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
