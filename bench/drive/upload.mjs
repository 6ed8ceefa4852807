// Upload part of the Drive benchmark: one file on disk, picked through a file input as a user would,
// through the page's uploadFile in headless Chromium (driven over its DevTools pipe without the Network
// domain, so that no request body is copied into DevTools), against curl sending the same bytes in
// chunks of the same sizes from disk to the same site, in interleaved pairs; prints both sides, their
// ratio, the site's CPU time per side, Chromium's CPU time by process and curl's own, and the load.
// A third side bounds the page: the same Blob slices sent by the same Chromium, one after another, to
// a sink on loopback that only counts them.
// node bench/drive/upload.mjs BUILD_DIR [--quick]
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { median, pageSupport } from '../common/page.mjs';
import { launchPipeBrowser } from '../common/pipe-browser.mjs';

const build = process.argv[2];
const quick = process.argv.includes('--quick');
const web = fileURLToPath(new URL('../../web', import.meta.url));
if (!existsSync(join(web, 'node_modules'))) spawnSync('npm', ['--prefix', web, 'ci', '--no-audit', '--no-fund'], { stdio: 'inherit' });
// The page is built for the site of this build.
const pageBuild = spawnSync('npm', ['--prefix', web, 'run', '--silent', 'build'], {
  encoding: 'utf8',
  env: { ...process.env, KQ_BUILD_DIR: build },
});
if (pageBuild.status !== 0) throw new Error(`the page did not build:\n${pageBuild.stdout}${pageBuild.stderr}`);
const support = await pageSupport(join(build, 'site', 'kq-site'));
const { PAGE_URL, settings, signInWithPassword } = support;
const { openHarness } = await import('../../web/tests/e2e/harness.mjs');
const { accessToken } = await import('../../web/tests/e2e/drive-upload.mjs');

const MiB = 1024 * 1024;
const SIZE = quick ? 16 * MiB : 256 * MiB;
const PAIRS = quick ? 1 : 5;
const user = { email: 'bench@example.test', password: 'bench password 1' };

const processIds = () => readdirSync('/proc').filter((name) => /^\d+$/.test(name));

// The site's process, found by its data folder, for its CPU time.
function sitePid(dataDir) {
  for (const pid of processIds()) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (args.includes('serve') && args.includes(dataDir)) return pid;
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('kq-site not found');
}
const statFields = (pid) => readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
const cpuMs = (pid) => {
  const fields = statFields(pid);
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
};

// CPU time of the children this process has waited for (curl).
const childrenCpuMs = () => {
  const fields = statFields('self');
  return ((Number(fields[13]) + Number(fields[14])) * 1000) / 100;
};

// CPU time of the browser's processes by role (the browser itself, its network service, the page's
// renderer, the rest), found as the descendants of the browser process.
const ROLES = ['browser', 'network', 'renderer', 'other'];
function browserCpuMs(rootPid) {
  const parent = new Map();
  for (const pid of processIds()) {
    try {
      parent.set(pid, statFields(pid)[1]);
    } catch {
      // gone meanwhile
    }
  }
  const within = (pid) => {
    for (let at = pid; at && at !== '0' && at !== '1'; at = parent.get(at)) if (at === rootPid) return true;
    return false;
  };
  const times = {};
  for (const pid of parent.keys()) {
    if (!within(pid)) continue;
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const type = /--type=([\w-]+)/.exec(args)?.[1];
      const role = !type ? 'browser' : type === 'renderer' ? 'renderer' : /NetworkService/.test(args) ? 'network' : 'other';
      times[`${role} ${pid}`] = cpuMs(pid);
    } catch {
      // gone meanwhile
    }
  }
  return times;
}
function browserCpuSince(rootPid, before) {
  const after = browserCpuMs(rootPid);
  const spent = Object.fromEntries(ROLES.map((role) => [role, 0]));
  for (const [key, ms] of Object.entries(after)) spent[key.split(' ')[0]] += ms - (before[key] ?? 0);
  return spent;
}

// The site closes a connection left idle for 5 s, and fetch may have picked that connection for the
// next call just as it closed: such a call never reached the site, so it is sent once more.
const closedUnderUs = (err) => err instanceof TypeError && err.cause?.code === 'UND_ERR_SOCKET';

async function api(token, path, body) {
  const send = () =>
    fetch(`${settings.apiBaseUrl}${path}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  const response = await send().catch((err) => {
    if (closedUnderUs(err)) return send();
    throw err;
  });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

// curl's side: create, every chunk over one connection with one curl process, then commit with a
// checksum worked out beforehand (which favours curl: the page's time includes its hash).
async function curlUpload(token, chunkFiles, sha256) {
  const start = performance.now();
  const { id, chunkBytes } = await api(token, '/drive/v1/uploads', { parentId: null, name: 'curl.bin', size: SIZE, mime: null, device: 'Kestovar Desktop', onConflict: 'copy' });
  if (chunkBytes !== 8 * MiB) throw new Error(`the site asks for chunks of ${chunkBytes} bytes`);
  const args = ['--silent', '--show-error', '--fail', '-o', '/dev/null', '-H', `Authorization: Bearer ${token}`, '-H', 'Content-Type: application/octet-stream'];
  chunkFiles.forEach((file, n) => args.push('-T', file, `${settings.apiBaseUrl}/drive/v1/uploads/${id}/chunks/${n}`));
  const waited = childrenCpuMs();
  execFileSync('curl', args);
  const curlCpu = childrenCpuMs() - waited;
  const chunks = performance.now();
  const { node } = await api(token, `/drive/v1/uploads/${id}/commit`, { sha256 });
  if (node.size !== SIZE) throw new Error(`curl uploaded ${node.size} bytes`);
  const end = performance.now();
  return { total: end - start, chunks: chunks - start, commit: end - chunks, curlCpu };
}

// Counts a body's bytes and answers their number; a GET gets an empty page, the sink's own origin
// for the page that sends to it.
function startSink() {
  const server = createServer((req, res) => {
    if (req.method === 'GET') {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>sink</title>');
      return;
    }
    let bytes = 0;
    req.on('data', (piece) => (bytes += piece.length));
    req.on('end', () => res.end(String(bytes)));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A picked file is read from disk by the browser itself, as curl reads its chunks.
async function pickFile(page, path) {
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-file';
    document.body.append(input);
  });
  await page.setInputFiles('#bench-file', [path]);
  await page.evaluate(() => {
    window.benchFile = document.getElementById('bench-file').files[0];
  });
}

// Chromium alone: the file's 8 MiB slices to the sink, one after another, each answer awaited.
function sinkUpload(page) {
  return page.evaluate(
    async (chunk) => {
      const file = window.benchFile;
      const start = performance.now();
      for (let at = 0; at === 0 || at < file.size; at += chunk) {
        const response = await fetch('/', { method: 'PUT', body: file.slice(at, at + chunk) });
        const counted = Number(await response.text());
        if (counted !== Math.min(chunk, file.size - at)) throw new Error(`the sink counted ${counted} bytes`);
      }
      return { total: performance.now() - start };
    },
    8 * MiB,
  );
}

const site = await support.startSite([user]);
const sink = await startSink();
const browser = await launchPipeBrowser();
const close = async () => {
  sink.close();
  await browser.close();
  await site.stop();
};
const scratch = mkdtempSync(join(tmpdir(), 'kq-bench-upload-'));
const pairs = [];
const load = [loadavg()[0]];
try {
  const pid = sitePid(site.dataDir);
  const token = await accessToken(user);
  const bytes = new Uint8Array(SIZE);
  for (let at = 0; at < SIZE; at += 64 * 1024) randomFillSync(bytes, at, 64 * 1024);
  const sha256 = createHash('sha256').update(bytes).digest('hex');
  const wholeFile = join(scratch, 'bench.bin');
  writeFileSync(wholeFile, bytes);
  const chunkFiles = [];
  for (let at = 0; at < SIZE; at += 8 * MiB) {
    chunkFiles.push(join(scratch, `chunk-${chunkFiles.length}`));
    writeFileSync(chunkFiles.at(-1), bytes.subarray(at, at + 8 * MiB));
  }

  // The shared helpers sign in on the desktop's own sign-in screen and open the Drive client's harness.
  const page = await browser.newPage();
  await page.goto(PAGE_URL);
  await signInWithPassword(page, user);
  await page.waitForSelector('.menubar');
  await openHarness(page, 'drive.html', 'driveReady', { keepServing: true });
  await pickFile(page, wholeFile);
  const sinkPage = await browser.newPage();
  await sinkPage.goto(`http://127.0.0.1:${sink.address().port}/`);
  await pickFile(sinkPage, wholeFile);
  const browserPid = String(browser.pid);
  for (let i = 0; i < PAIRS; i++) {
    let cpu = cpuMs(pid);
    const browserCpu = browserCpuMs(browserPid);
    const pageRun = await page.evaluate(async () => {
      const start = performance.now();
      let lastChunk = start;
      const node = await drive.uploadFile(window.benchFile, null, () => (lastChunk = performance.now()));
      const end = performance.now();
      if (node.size !== window.benchFile.size) throw new Error(`uploaded ${node.size} bytes`);
      return { total: end - start, chunks: lastChunk - start, commit: end - lastChunk };
    });
    pageRun.siteCpu = cpuMs(pid) - cpu;
    Object.assign(pageRun, browserCpuSince(browserPid, browserCpu));
    cpu = cpuMs(pid);
    const curlRun = await curlUpload(token, chunkFiles, sha256);
    curlRun.siteCpu = cpuMs(pid) - cpu;
    const sinkRun = await sinkUpload(sinkPage);
    pairs.push({ page: pageRun, curl: curlRun, sink: sinkRun });
    load.push(loadavg()[0]);
  }
} finally {
  await close();
  rmSync(scratch, { recursive: true, force: true });
}

const rate = (ms) => `${(SIZE / 1e6 / (ms / 1000)).toFixed(0)} MB/s`;
const of = (side, key) => median(pairs.map((p) => p[side][key]));
console.log(`drive upload: ${SIZE / MiB} MiB in 8 MiB chunks to the local site on loopback, median of ${PAIRS} interleaved pairs; MB = 10^6 bytes`);
for (const side of ['page', 'curl']) {
  const name = side === 'page' ? 'uploadFile (headless Chromium)' : 'curl, the same chunk sizes';
  console.log(
    `${name.padEnd(32)} ${of(side, 'total').toFixed(0).padStart(6)} ms ${rate(of(side, 'total')).padStart(9)}` +
      `   chunks ${of(side, 'chunks').toFixed(0)} ms, commit ${of(side, 'commit').toFixed(0)} ms, site CPU ${of(side, 'siteCpu').toFixed(0)} ms`,
  );
}
console.log(
  `Chromium's CPU during uploadFile: ${ROLES.map((role) => `${role} ${of('page', role).toFixed(0)} ms`).join(', ')}` +
    `; curl's own: ${of('curl', 'curlCpu').toFixed(0)} ms`,
);
console.log(`Chromium alone, the same slices to a sink that only counts them: ${of('sink', 'total').toFixed(0)} ms ${rate(of('sink', 'total'))}`);
const ratio = (over, under) => median(pairs.map((p) => p[over].total / p[under].total)).toFixed(2);
console.log(`uploadFile throughput / curl's: ${ratio('curl', 'page')}x (median of the pairs' ratios; target >= 0.9)`);
console.log(`Chromium alone / curl's: ${ratio('curl', 'sink')}x; uploadFile / Chromium alone: ${ratio('sink', 'page')}x`);
console.log(`load average (1 min) during the runs: ${Math.min(...load).toFixed(1)}-${Math.max(...load).toFixed(1)}`);
