import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fileExtension, viewerNames, viewersFor } from '../../src/viewers/names.js';

const file = (name, mime = null) => ({ id: 'n1', name, kind: 'file', mime, size: 10 });

describe('viewersFor', () => {
  const cases = [
    [file('photo.PNG'), ['preview', 'info']],
    [file('clip', 'image/webp'), ['preview', 'info']],
    [file('report.txt', 'image/png'), ['preview', 'info'], 'an image type wins whatever the extension'],
    [file('song.mp3'), ['media', 'info']],
    [file('movie.webm'), ['media', 'info']],
    [file('paper.pdf'), ['pdf', 'info']],
    [file('PDF'), ['pdf', 'info'], 'a name without a dot is its own extension'],
    [file('letter.docx'), ['document', 'info']],
    [file('data.csv', 'text/csv'), ['document', 'text', 'info']],
    [file('book.xlsx'), ['document', 'info']],
    [file('book.xls'), ['document', 'info']],
    [file('book.ods'), ['document', 'info']],
    [file('deck.pptx'), ['document', 'info']],
    [file('notes.MD'), ['text', 'info']],
    [file('data', 'text/csv'), ['text', 'info'], 'without the extension a csv is text'],
    [file('pack.zip'), ['zip', 'info']],
    [file('old.doc'), ['info']],
    [file('letter.odt'), ['info']],
    [file('old.ppt'), ['info']],
    [file('talk.key'), ['info']],
    [file('sums.numbers'), ['info']],
    [file('backup.tar'), ['info']],
    [file('backup.7z'), ['info']],
    [file('README'), ['info']],
    [{ id: 'f', name: 'photos.zip', kind: 'folder' }, ['info'], 'a folder'],
  ];
  for (const [node, expected, why] of cases) {
    test(`${node.name}${node.mime ? ` (${node.mime})` : ''}${why ? `: ${why}` : ''}`, () => {
      assert.deepEqual(viewersFor(node), expected);
    });
  }

  test('every viewer has its name', () => {
    assert.deepEqual(Object.values(viewerNames), [
      'Preview', 'Media Player', 'PDF Viewer', 'Document Viewer', 'Text Viewer', 'Archive Viewer', 'File Info',
    ]);
  });

  test('fileExtension takes the last part, lower-cased', () => {
    assert.equal(fileExtension(file('Archive.TAR.GZ')), 'gz');
    assert.equal(fileExtension(file('README')), 'readme');
    assert.equal(fileExtension(file('.profile')), 'profile');
  });
});
