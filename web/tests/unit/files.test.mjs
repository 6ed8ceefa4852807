import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { desktopStacks, fileIcon, fileKind, formatSize, stackIcon, stackOf, uiIcons } from '../../src/files/index.js';

describe('fileKind', () => {
  const cases = [
    // [name, mime, kind, expected]
    ['photos.zip', null, 'folder', 'folder'],
    ['IMG_1.HEIC', null, 'file', 'image'],
    ['scan', 'image/tiff', 'file', 'image'],
    ['clip.mkv', '', 'file', 'video'],
    ['stream.ts', 'video/mp2t', 'file', 'video'],
    ['main.ts', 'application/typescript', 'file', 'text'],
    ['voice.m4a', 'application/octet-stream', 'file', 'audio'],
    ['recording', 'audio/ogg', 'file', 'audio'],
    ['PDF', null, 'file', 'pdf'],
    ['paper', 'application/pdf', 'file', 'pdf'],
    ['letter.PAGES', null, 'file', 'doc'],
    ['notes.rtf', 'text/rtf', 'file', 'doc'],
    ['report', 'application/msword', 'file', 'other'],
    ['data.csv', 'text/csv', 'file', 'sheet'],
    ['data', 'text/csv', 'file', 'text'],
    ['budget.numbers', null, 'file', 'sheet'],
    ['deck.key', null, 'file', 'slides'],
    ['notes.MD', null, 'file', 'text'],
    ['Archive.tar.gz', 'application/gzip', 'file', 'archive'],
    ['backup.7z', null, 'file', 'archive'],
    ['README', null, 'file', 'other'],
    ['.profile', null, 'file', 'other'],
    ['trailing.', 'text/plain', 'file', 'text'],
    ['program.exe', 'application/x-msdownload', 'file', 'other'],
  ];
  for (const [name, mime, kind, expected] of cases) {
    test(`${name} (${mime}, ${kind}) is ${expected}`, () => assert.equal(fileKind({ name, mime, kind }), expected));
  }
  test('a missing media type counts as empty', () => assert.equal(fileKind({ name: 'x.png', kind: 'file' }), 'image'));
});

describe('the whole kind table', () => {
  // [kind, a media type that decides it alone (none: extension only), every extension, colour, badge]
  const table = [
    ['image', 'image/x-test', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'svg', 'avif'], '#2fb37a', 'IMG'],
    ['video', 'video/x-test', ['mp4', 'mov', 'webm', 'm4v', 'mkv'], '#e8513a', 'VID'],
    ['audio', 'audio/x-test', ['mp3', 'wav', 'm4a', 'ogg', 'flac', 'aac'], '#c06cff', 'AUD'],
    ['pdf', 'application/pdf', ['pdf'], '#e5484d', 'PDF'],
    ['doc', null, ['doc', 'docx', 'odt', 'rtf', 'pages'], '#3f7dff', 'DOC'],
    ['sheet', null, ['xls', 'xlsx', 'ods', 'csv', 'numbers'], '#1f9d55', 'XLS'],
    ['slides', null, ['ppt', 'pptx', 'odp', 'key'], '#ff8a3d', 'PPT'],
    ['text', 'text/x-test', ['txt', 'md', 'json', 'js', 'ts', 'html', 'css', 'xml', 'yml', 'yaml', 'log'], '#8b93a1', 'TXT'],
    ['archive', null, ['zip', 'tar', 'gz', '7z', 'rar', 'tgz'], '#a1846a', 'ZIP'],
    ['other', null, [], '#8b93a1', 'FILE'],
  ];
  for (const [kind, mime, extensions, colour, badge] of table) {
    test(kind, () => {
      for (const ext of extensions) {
        assert.equal(fileKind({ kind: 'file', name: `a.${ext}`, mime: '' }), kind, ext);
        assert.equal(fileKind({ kind: 'file', name: `A.${ext.toUpperCase()}`, mime: 'application/octet-stream' }), kind, ext);
      }
      if (mime) assert.equal(fileKind({ kind: 'file', name: 'no-extension', mime }), kind, mime);
      // Near misses of the media-type tests decide nothing.
      const nearMisses = mime ? [mime.replace('/', '-'), 'x' + mime] : ['application/x-' + kind];
      if (mime === 'application/pdf') nearMisses.push(mime + 'x');
      for (const near of nearMisses) assert.equal(fileKind({ kind: 'file', name: 'x', mime: near }), 'other', near);
      const icon = String(fileIcon(kind));
      assert.match(icon, new RegExp(`<rect [^>]*fill="${colour}"`), 'badge colour');
      assert.match(icon, new RegExp(`>${badge}</text>`));
    });
  }
  test('the six stack colours, each that of its kind', () => {
    const colours = { documents: '#3f7dff', pictures: '#2fb37a', movies: '#e8513a', music: '#c06cff', archives: '#a1846a', other: '#8b93a1' };
    for (const [stack, colour] of Object.entries(colours)) {
      const fills = [...String(stackIcon(stack)).matchAll(/fill="([^"]+)"/g)].map((m) => m[1]);
      assert.deepEqual([...new Set(fills)].sort(), [colour, '#f5f6f8'].sort(), stack);
    }
  });
});

test('desktop stacks and stackOf', () => {
  assert.deepEqual(
    desktopStacks.map((s) => [s.id, s.name]),
    [['documents', 'Documents'], ['pictures', 'Pictures'], ['movies', 'Movies'], ['music', 'Music'], ['archives', 'Archives'], ['other', 'Other']],
  );
  const expected = {
    image: 'pictures', video: 'movies', audio: 'music', pdf: 'documents', doc: 'documents', sheet: 'documents',
    slides: 'documents', text: 'documents', archive: 'archives', other: 'other', folder: 'other',
  };
  for (const [kind, stack] of Object.entries(expected)) assert.equal(stackOf(kind), stack, kind);
});

test('formatSize', async (t) => {
  const cases = [
    [undefined, '—'], [null, '—'], [0, '—'], [NaN, '—'], ['1024', '—'],
    [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1280, '1.3 KB'], [1536, '1.5 KB'],
    [10_229, '10.0 KB'], [10_240, '10 KB'], [1_048_575, '1024 KB'], [1_048_576, '1.0 MB'],
    [5.5 * 1024 ** 3, '5.5 GB'], [1024 ** 4, '1.0 TB'], [1024 ** 5, '1024 TB'],
  ];
  for (const [bytes, text] of cases) await t.test(String(bytes), () => assert.equal(formatSize(bytes), text));
});

describe('icons', () => {
  const outer = (markup) => String(markup).match(/^<svg [^>]*>/)[0];
  test('file and stack icons: class, size (56 by default), the 64 canvas', () => {
    for (const [markup, size] of [[fileIcon('pdf'), 56], [fileIcon('folder', 20), 20], [stackIcon('music', 18), 18], [stackIcon('x'), 56]]) {
      assert.equal(outer(markup), `<svg class="ico" width="${size}" height="${size}" viewBox="0 0 64 64" aria-hidden="true">`);
    }
  });
  test('a file icon carries its kind\'s badge and colour; a folder has none', () => {
    const pdf = String(fileIcon('pdf'));
    assert.match(pdf, />PDF<\/text>/);
    assert.match(pdf, /fill="#e5484d"/);
    assert.doesNotMatch(String(fileIcon('folder')), /<text/);
    assert.match(String(fileIcon('sheet')), />XLS<\/text>/);
  });
  test('a stack icon takes its stack\'s colour, grey for an unknown id', () => {
    assert.match(String(stackIcon('pictures')), /fill="#2fb37a"/);
    assert.doesNotMatch(String(stackIcon('nope')), /#2fb37a|#3f7dff/);
    assert.match(String(stackIcon('nope')), /fill="#8b93a1"/);
  });
  test('the fourteen interface icons have no colour or size of their own', () => {
    assert.deepEqual(Object.keys(uiIcons).sort(), [
      'back', 'clock', 'eye', 'finder', 'fwd', 'grid', 'home', 'list', 'people', 'plus', 'search', 'star', 'trash', 'upload',
    ]);
    for (const [name, markup] of Object.entries(uiIcons)) {
      assert.equal(outer(markup), '<svg viewBox="0 0 24 24" aria-hidden="true">', name);
      assert.doesNotMatch(String(markup), /fill=|stroke=|style=/, name);
    }
  });
});
