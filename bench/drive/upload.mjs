// Upload part of the Drive benchmark: one 256 MiB file through the page's uploadFile in headless
// Chromium to the local site, with the build's settings; prints the throughput and where the time goes.
// node bench/drive/upload.mjs BUILD_DIR
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const build = process.argv[2];
process.env.KQ_SITE_BIN = join(build, 'site', 'kq-site');
const web = fileURLToPath(new URL('../../web', import.meta.url));
if (!existsSync(join(web, 'node_modules'))) spawnSync('npm', ['--prefix', web, 'ci', '--no-audit', '--no-fund'], { stdio: 'inherit' });
// The page is built for the site of this build.
const pageBuild = spawnSync('npm', ['--prefix', web, 'run', '--silent', 'build'], {
  encoding: 'utf8',
  env: { ...process.env, KQ_BUILD_DIR: build },
});
if (pageBuild.status !== 0) throw new Error(`the page did not build:\n${pageBuild.stdout}${pageBuild.stderr}`);
const { PAGE_URL, launchBrowser, signInWithPassword, startSite } = await import('../../web/tests/e2e/support.mjs');
const { openHarness } = await import('../../web/tests/e2e/harness.mjs');

const SIZE = 256 * 1024 * 1024;
const RUNS = 3;
const user = { email: 'bench@example.test', password: 'bench password 1' };

const site = await startSite([user]);
const browser = await launchBrowser();
const runs = [];
try {
  const page = await browser.newPage();
  await page.goto(PAGE_URL);
  await signInWithPassword(page, user);
  await page.waitForSelector('.menubar');
  await openHarness(page, 'drive.html', 'driveReady');
  await page.evaluate((size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i += 65_536) crypto.getRandomValues(bytes.subarray(i, i + 65_536));
    window.benchFile = new File([bytes], 'bench.bin', { type: 'application/octet-stream' });
  }, SIZE);
  for (let i = 0; i < RUNS; i++) {
    runs.push(
      await page.evaluate(async () => {
        const start = performance.now();
        let lastChunk = start;
        const node = await drive.uploadFile(window.benchFile, null, () => (lastChunk = performance.now()));
        const end = performance.now();
        if (node.size !== window.benchFile.size) throw new Error(`uploaded ${node.size} bytes`);
        const hashStart = performance.now();
        await drive.sha256Hex(window.benchFile);
        const hash = performance.now() - hashStart;
        return { total: end - start, chunks: lastChunk - start, commit: end - lastChunk, hash };
      }),
    );
  }
} finally {
  await browser.close();
  await site.stop();
}

const median = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[runs.length >> 1];
const rate = (ms) => `${(SIZE / 1e6 / (ms / 1000)).toFixed(0)} MB/s`;
const rows = [
  ['upload, create to commit', median('total'), 'target 200 MB/s'],
  ['  chunks, one after another', median('chunks'), ''],
  ['  commit (sha256Hex, then the site)', median('commit'), ''],
  ['sha256Hex alone (read the file, digest)', median('hash'), ''],
];
console.log(`drive upload (256 MiB through uploadFile, headless Chromium, loopback, median of ${RUNS}; MB = 10^6 bytes)`);
for (const [name, ms, note] of rows) {
  console.log(`${name.padEnd(40)} ${ms.toFixed(0).padStart(6)} ms ${rate(ms).padStart(10)}  ${note}`);
}
