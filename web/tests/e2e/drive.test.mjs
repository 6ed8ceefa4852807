// The page's Drive client against the real local site: list, folders, uploads with progress, download.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openHarness } from './harness.mjs';
import { PAGE_URL, launchBrowser, signInWithPassword, startSite, testUsers } from './support.mjs';

const { ada } = testUsers;
let site;
let browser;

before(async () => {
  site = await startSite([ada]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.stop();
});

async function signedInDrive() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  await signInWithPassword(page, ada);
  await page.waitForSelector('.menubar');
  await openHarness(page, 'drive.html', 'driveReady', { keepServing: true });
  return page;
}

test('list, upload two files with progress, download one byte for byte', async () => {
  const page = await signedInDrive();
  const chunkPuts = [];
  const checksumWorkers = [];
  page.on('request', (r) => {
    const m = /\/drive\/v1\/uploads\/([^/]+)\/chunks\/(\d+)$/.exec(r.url());
    if (m && r.method() === 'PUT') chunkPuts.push(m[1]);
    if (r.url().endsWith('/checksum-worker.js')) checksumWorkers.push(r.url());
  });

  const outcome = await page.evaluate(async () => {
    const { driveApi, uploadFile } = drive;
    const empty = await driveApi.list();
    await driveApi.mkdir('Photos & <Friends>', null);
    const top = await driveApi.list();
    const folder = top.items.find((n) => n.kind === 'folder');

    // Several chunks of random bytes, and a small text with a name that needs care.
    const big = new Uint8Array(2 * 8 * 1024 * 1024 + 12_345);
    for (let i = 0; i < big.length; i += 65_536) crypto.getRandomValues(big.subarray(i, i + 65_536));
    const files = [
      new File([big], 'holiday.mov', { type: 'video/quicktime' }),
      new File(['hello <b>world</b>\n'], 'notes?#1.txt', { type: 'text/plain' }),
    ];
    const progress = [[], []];
    const nodes = [];
    for (const [i, file] of files.entries()) nodes.push(await uploadFile(file, folder.id, (f) => progress[i].push(f)));
    const again = await uploadFile(files[1], folder.id);

    const inside = await driveApi.list(folder.id);
    const downloaded = new Uint8Array(await (await driveApi.download(nodes[0].id)).arrayBuffer());
    const same = downloaded.length === big.length && downloaded.every((b, i) => b === big[i]);
    const inline = await driveApi.blob(nodes[1].id);
    return {
      empty,
      folder,
      nodes,
      again,
      progress,
      inside: { path: inside.path, items: inside.items.map((n) => [n.name, n.kind, n.size, n.mime]).sort() },
      bigSize: big.length,
      same,
      inline: { type: inline.type, text: await inline.text() },
    };
  });

  assert.deepEqual(outcome.empty.items, []);
  assert.deepEqual(outcome.empty.path, []);
  assert.equal(outcome.folder.name, 'Photos & <Friends>');
  assert.deepEqual(outcome.inside.path, [{ id: outcome.folder.id, name: 'Photos & <Friends>' }]);
  assert.deepEqual(outcome.inside.items, [
    ['holiday.mov', 'file', outcome.bigSize, 'video/quicktime'],
    ['notes?#1 (2).txt', 'file', 19, 'text/plain'],
    ['notes?#1.txt', 'file', 19, 'text/plain'],
  ]);
  assert.deepEqual(
    outcome.nodes.map((n) => [n.name, n.size]),
    [['holiday.mov', outcome.bigSize], ['notes?#1.txt', 19]],
  );
  assert.equal(outcome.again.name, 'notes?#1 (2).txt', 'a second upload of the same name is a copy');
  // The site checks each commit's checksum; the large file's was worked out in a worker, the small
  // ones' on the page's thread.
  assert.equal(checksumWorkers.length, 1, checksumWorkers.join('\n'));

  // One progress report per chunk sent, rising to exactly 1.
  const putsPerUpload = [...new Set(chunkPuts)].map((id) => chunkPuts.filter((u) => u === id).length);
  assert.equal(putsPerUpload.length, 3);
  assert.ok(putsPerUpload[0] >= 2, `the large file went in ${putsPerUpload[0]} chunks`);
  for (const [i, reports] of outcome.progress.entries()) {
    assert.equal(reports.length, putsPerUpload[i], `file ${i}`);
    assert.equal(reports.at(-1), 1);
    assert.ok(reports.every((f, k) => f > 0 && (k === 0 || f > reports[k - 1])), `rising: ${reports}`);
  }

  assert.ok(outcome.same, 'the download has the uploaded bytes');
  assert.match(outcome.inline.type, /^text\/plain/);
  assert.equal(outcome.inline.text, 'hello <b>world</b>\n');
  await page.context().close();
});

test('refusals arrive as DriveError with the API\'s message; signed out sends nothing', async () => {
  const page = await signedInDrive();
  const outcome = await page.evaluate(async () => {
    const { DriveError, driveApi } = drive;
    const caught = async (run) => {
      try {
        await run();
        return 'no error';
      } catch (e) {
        return { isDriveError: e instanceof DriveError, status: e.status, message: e.message };
      }
    };
    await driveApi.mkdir('Refusals', null);
    const folder = (await driveApi.list()).items.find((n) => n.name === 'Refusals');
    return {
      unknown: await caught(() => driveApi.download('no/such?node')),
      intoItself: await caught(() => driveApi.move(folder.id, folder.id)),
    };
  });
  for (const [name, refusal] of Object.entries(outcome)) {
    assert.equal(refusal.isDriveError, true, name);
    assert.ok(refusal.status >= 400 && refusal.status < 500, `${name}: ${refusal.status}`);
    assert.ok(refusal.message && !refusal.message.startsWith('Drive error'), `${name}: ${refusal.message}`);
  }

  await page.evaluate(() => localStorage.removeItem('kq-dash-session'));
  await openHarness(page, 'drive.html', 'driveReady');
  const apiCalls = [];
  page.on('request', (r) => { if (r.url().includes('/api/')) apiCalls.push(r.url()); });
  const signedOut = await page.evaluate(() => drive.driveApi.list().then(() => 'no error', (e) => [e.name, e.message]));
  assert.deepEqual(signedOut, ['Error', 'signed out']);
  assert.deepEqual(apiCalls, []);
  await page.context().close();
});
