import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { describe, test } from 'node:test';
import { ACCESS_TOKEN, API_BASE, answerWith, calls, drive, mostInFlight, session } from './drive-fake.mjs';

const { DriveError, driveApi, driveJson, jsonPost, notifyDriveChange, onDriveChange, sha256Hex, uploadFile } = drive;
const MiB = 1024 * 1024;
const path = (call) => call.url.slice(API_BASE.length);

// Bytes that differ from chunk to chunk, so a misplaced slice shows.
function patterned(size) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + (i >> 20)) & 255;
  return bytes;
}

// The API as the upload sees it: create answers an id (and maybe chunkBytes), commit a node.
function uploadApi(createAnswer) {
  return async (call) => {
    if (path(call) === '/drive/v1/uploads') return Response.json(createAnswer);
    if (call.method === 'PUT') return new Response(null, { status: 204 });
    return Response.json({ node: { id: 'n1', name: 'new', kind: 'file' } });
  };
}

describe('uploadFile', () => {
  const plans = [
    { name: 'exactly 8 MiB: one chunk', size: 8 * MiB, create: { id: 'u1' }, chunks: [8 * MiB], progress: [1] },
    {
      name: '8 MiB and one byte: two chunks',
      size: 8 * MiB + 1,
      create: { id: 'u1', chunkBytes: null },
      chunks: [8 * MiB, 1],
      progress: [(8 * MiB) / (8 * MiB + 1), 1],
    },
    {
      name: '12 MiB at the chunk size the API asks for',
      size: 12 * MiB,
      create: { id: 'u1', chunkBytes: 5_242_880 },
      chunks: [5 * MiB, 5 * MiB, 2 * MiB],
      progress: [5 / 12, 10 / 12, 1],
    },
    { name: 'an empty file: one empty chunk', size: 0, create: { id: 'u1' }, chunks: [0], progress: [1] },
    {
      name: 'a chunk size that cannot end the loop falls back to 8 MiB',
      size: 8 * MiB + 1,
      create: { id: 'u1', chunkBytes: 0 },
      chunks: [8 * MiB, 1],
      progress: [(8 * MiB) / (8 * MiB + 1), 1],
    },
  ];
  for (const plan of plans) {
    test(plan.name, async () => {
      const bytes = patterned(plan.size);
      const file = new File([bytes], 'report.bin', { type: 'application/octet-stream' });
      answerWith(uploadApi(plan.create));
      const progress = [];
      const node = await uploadFile(file, 'folder-1', (fraction) => progress.push(fraction));

      assert.deepEqual(node, { id: 'n1', name: 'new', kind: 'file' });
      assert.deepEqual(progress, plan.progress);
      assert.equal(mostInFlight, 1, 'one request at a time');
      const [create, ...rest] = calls;
      const commit = rest.pop();
      assert.equal(create.method, 'POST');
      assert.equal(path(create), '/drive/v1/uploads');
      assert.equal(
        create.body,
        JSON.stringify({
          parentId: 'folder-1',
          name: 'report.bin',
          size: plan.size,
          mime: 'application/octet-stream',
          device: 'Kestovar Desktop',
          onConflict: 'copy',
        }),
      );
      assert.deepEqual(
        rest.map((c) => [c.method, path(c), c.headers.get('content-type')]),
        plan.chunks.map((_, n) => ['PUT', `/drive/v1/uploads/u1/chunks/${n}`, 'application/octet-stream']),
      );
      let offset = 0;
      for (const [n, call] of rest.entries()) {
        const sent = Buffer.from(await call.body.arrayBuffer());
        assert.equal(sent.length, plan.chunks[n], `chunk ${n} size`);
        assert.ok(sent.equals(Buffer.from(bytes.buffer, offset, sent.length)), `chunk ${n} bytes`);
        offset += sent.length;
      }
      assert.equal(path(commit), '/drive/v1/uploads/u1/commit');
      assert.equal(commit.body, JSON.stringify({ sha256: createHash('sha256').update(bytes).digest('hex') }));
      for (const call of calls) assert.equal(call.headers.get('authorization'), 'Bearer ' + ACCESS_TOKEN);
    });
  }

  test('an empty media type is sent as null; an upload id stays one path segment', async () => {
    answerWith(uploadApi({ id: 'up/1?x=2' }));
    await uploadFile(new File(['hello'], 'notes'), null);
    const create = JSON.parse(calls[0].body);
    assert.equal(create.mime, null);
    assert.equal(create.parentId, null);
    assert.deepEqual(calls.slice(1).map(path), ['/drive/v1/uploads/up%2F1%3Fx%3D2/chunks/0', '/drive/v1/uploads/up%2F1%3Fx%3D2/commit']);
  });

  test('a file that cannot be read for its checksum ends the upload before the commit', async () => {
    answerWith(uploadApi({ id: 'u1', chunkBytes: 4 }));
    const file = new File(['0123456789'], 'ten.txt');
    file.arrayBuffer = async () => {
      throw new DOMException('The file changed on disk.', 'NotReadableError');
    };
    await assert.rejects(uploadFile(file, null), { name: 'NotReadableError' });
    assert.deepEqual(calls.map(path), ['/drive/v1/uploads', ...[0, 1, 2].map((n) => `/drive/v1/uploads/u1/chunks/${n}`)]);
  });

  test('a failed chunk ends the upload with its error and commits nothing', async () => {
    answerWith(async (call) => {
      if (path(call) === '/drive/v1/uploads') return Response.json({ id: 'u1', chunkBytes: 4 });
      if (path(call).endsWith('/chunks/1')) return Response.json({ message: 'Quota exceeded' }, { status: 413 });
      return new Response(null, { status: 204 });
    });
    const progress = [];
    await assert.rejects(uploadFile(new File(['0123456789'], 'ten.txt'), null, (f) => progress.push(f)), {
      name: 'DriveError',
      status: 413,
      message: 'Quota exceeded',
    });
    assert.deepEqual(progress, [0.4]);
    assert.deepEqual(calls.map(path), ['/drive/v1/uploads', '/drive/v1/uploads/u1/chunks/0', '/drive/v1/uploads/u1/chunks/1']);
  });
});

describe('sha256Hex', () => {
  test('lower-case hex of the bytes', async () => {
    const bytes = patterned(100_000);
    assert.equal(await sha256Hex(new Blob([bytes])), createHash('sha256').update(bytes).digest('hex'));
    assert.equal(await sha256Hex(new Blob([])), createHash('sha256').digest('hex'));
  });

  // Stand-ins that claim a size without holding it: only the limit is under test here.
  const claiming = (size) => {
    const file = { size, reads: 0, arrayBuffer: async () => (file.reads++, new TextEncoder().encode('abc').buffer) };
    return file;
  };
  test('exactly 512 MiB is hashed, one byte more is not read at all', async () => {
    const atLimit = claiming(536_870_912);
    assert.equal(await sha256Hex(atLimit), createHash('sha256').update('abc').digest('hex'));
    const over = claiming(536_870_913);
    assert.equal(await sha256Hex(over), null);
    assert.equal(over.reads, 0);
  });
});

describe('driveApi', () => {
  const id = 'a/b?c=d#e';
  const encoded = 'a%2Fb%3Fc%3Dd%23e';
  const cases = [
    ['list()', () => driveApi.list(), 'GET', '/drive/v1/list', undefined],
    ['list("")', () => driveApi.list(''), 'GET', '/drive/v1/list', undefined],
    ['list(id)', () => driveApi.list(id), 'GET', `/drive/v1/list?parent=${encoded}`, undefined],
    ['section', () => driveApi.section('trash'), 'GET', '/drive/v1/trash', undefined],
    ['search', () => driveApi.search('a&b c/ü'), 'GET', '/drive/v1/search?q=a%26b%20c%2F%C3%BC', undefined],
    ['quota', () => driveApi.quota(), 'GET', '/drive/v1/quota', undefined],
    ['mkdir at the top', () => driveApi.mkdir('New', null), 'POST', '/drive/v1/folders', '{"name":"New","parentId":null}'],
    ['mkdir', () => driveApi.mkdir('New', 'p1'), 'POST', '/drive/v1/folders', '{"name":"New","parentId":"p1"}'],
    ['rename', () => driveApi.rename(id, 'x.txt'), 'PATCH', `/drive/v1/nodes/${encoded}`, '{"name":"x.txt"}'],
    ['move to the top', () => driveApi.move(id, null), 'PATCH', `/drive/v1/nodes/${encoded}`, '{"parentId":null}'],
    ['trash', () => driveApi.trash(id), 'POST', `/drive/v1/nodes/${encoded}/trash`, '{}'],
    ['restore', () => driveApi.restore(id), 'POST', `/drive/v1/nodes/${encoded}/restore`, '{}'],
    ['star', () => driveApi.star(id, true), 'POST', `/drive/v1/nodes/${encoded}/star`, '{"starred":true}'],
    ['unstar', () => driveApi.star(id, false), 'POST', `/drive/v1/nodes/${encoded}/star`, '{"starred":false}'],
  ];
  for (const [name, run, method, expectedPath, body] of cases) {
    test(name, async () => {
      answerWith(() => Response.json({ items: [], answer: name }));
      assert.deepEqual(await run(), { items: [], answer: name });
      assert.equal(calls.length, 1);
      const [call] = calls;
      assert.equal(call.method, method);
      assert.equal(path(call), expectedPath);
      assert.equal(call.body, body);
      assert.equal(call.headers.get('authorization'), 'Bearer ' + ACCESS_TOKEN);
      assert.equal(call.headers.get('content-type'), body === undefined ? null : 'application/json');
    });
  }

  test('blob and download give the bytes typed by the answer', async () => {
    for (const [run, expectedPath] of [
      [() => driveApi.blob(id), `/drive/v1/nodes/${encoded}/content?inline=1`],
      [() => driveApi.download(id), `/drive/v1/nodes/${encoded}/content`],
    ]) {
      answerWith(() => new Response(new Uint8Array([0, 1, 255]), { headers: { 'Content-Type': 'image/png' } }));
      const blob = await run();
      assert.equal(path(calls[0]), expectedPath);
      assert.equal(blob.type, 'image/png');
      assert.deepEqual([...new Uint8Array(await blob.arrayBuffer())], [0, 1, 255]);
    }
  });

  test('jsonPost without a value sends "{}"; the options\' own headers come after the token', async () => {
    assert.deepEqual(jsonPost(), { method: 'POST', body: '{}' });
    answerWith(() => Response.json({}));
    await driveJson('/x', { method: 'PUT', headers: { Authorization: 'Bearer other', 'X-Extra': '1' }, body: new Blob(['b']) });
    assert.equal(calls[0].headers.get('authorization'), 'Bearer other');
    assert.equal(calls[0].headers.get('x-extra'), '1');
    assert.equal(calls[0].headers.get('content-type'), null, 'no content type for a body that is not text');
  });
});

describe('DriveError', () => {
  const html = '<!doctype html><title>Oops</title><h1>Internal Server Error</h1>';
  const cases = [
    ['userMessage wins over message', 400, JSON.stringify({ userMessage: 'Name taken', message: 'conflict' }), 'Name taken'],
    ['message', 409, JSON.stringify({ message: 'Already exists', error: 'conflict' }), 'Already exists'],
    ['null fields are passed over', 404, JSON.stringify({ userMessage: null, message: null, error: 'not_found' }), 'not_found'],
    ['a 500 with an HTML body', 500, html, 'Drive error 500'],
    ['an empty body', 503, '', 'Drive error 503'],
    ['a JSON body that is not an object', 400, 'null', 'Drive error 400'],
    ['a 401 whatever its body', 401, JSON.stringify({ userMessage: 'Token expired', message: 'jwt' }), 'Please sign in again.'],
  ];
  for (const [name, status, body, message] of cases) {
    test(name, async () => {
      answerWith(() => new Response(body, { status }));
      const error = await driveApi.quota().catch((e) => e);
      assert.ok(error instanceof DriveError && error instanceof Error);
      assert.deepEqual([error.name, error.status, error.message], ['DriveError', status, message]);
    });
  }

  test('no answer at all is status 0', async () => {
    answerWith(() => Promise.reject(new TypeError('fetch failed')));
    await assert.rejects(driveApi.list(), { name: 'DriveError', status: 0, message: "Can't reach Kestovar Drive. Check your connection." });
  });

  test('a success that is not JSON fails with the reader\'s error, not a DriveError', async () => {
    answerWith(() => new Response('<html>', { status: 200 }));
    const error = await driveApi.list().catch((e) => e);
    assert.ok(error instanceof SyntaxError);
  });
});

describe('Drive changes', () => {
  test('listeners run in order, and one that is removed no longer runs', () => {
    const seen = [];
    const offFirst = onDriveChange(() => seen.push('first'));
    // Removing a listener while the others are being told does not skip anyone.
    const offSecond = onDriveChange((...args) => {
      seen.push(['second', args.length]);
      offFirst();
    });
    onDriveChange(() => seen.push('third'));
    notifyDriveChange();
    notifyDriveChange();
    offSecond();
    notifyDriveChange();
    assert.deepEqual(seen, ['first', ['second', 0], 'third', ['second', 0], 'third', 'third']);
  });
});

describe('account hand-off', () => {
  const cases = [
    ['a token hash', () => Response.json({ tokenHash: 'h/1' }), 'h/1'],
    ['an error status', () => Response.json({ tokenHash: 'h' }, { status: 500 }), null],
    ['a body that is not JSON', () => new Response('<p>'), null],
    ['no tokenHash', () => Response.json({}), null],
    ['an empty tokenHash', () => Response.json({ tokenHash: '' }), null],
    ['no answer', () => Promise.reject(new TypeError('fetch failed')), null],
  ];
  for (const [name, reply, expected] of cases) {
    test(name, async () => {
      answerWith(reply);
      assert.equal(await drive.accountHandoffToken(), expected);
      const [call] = calls;
      assert.deepEqual([call.method, path(call), call.body], ['POST', '/account/handoff', undefined]);
      assert.equal(call.headers.get('authorization'), 'Bearer ' + ACCESS_TOKEN);
      assert.equal(call.headers.get('content-type'), null);
    });
  }
});

// Last: it ends the session for the rest of this file.
test('without a session the token\'s error is passed on and nothing is sent', async () => {
  session.setSession(null);
  answerWith(() => Response.json({}));
  await assert.rejects(driveApi.list(), (error) => !(error instanceof DriveError) && error.message === 'signed out');
  assert.equal(await drive.accountHandoffToken(), null);
  assert.equal(calls.length, 0);
});
