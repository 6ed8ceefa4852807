import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { arrowTarget, gridColumns } from '../../src/finder/keys.js';
import {
  locationTitle,
  myDrive,
  parentLocation,
  pathEntries,
  sidebarKey,
  sortNodes,
  uploadTarget,
} from '../../src/finder/location.js';

describe('arrow keys', () => {
  test('steps by one sideways and by the columns up and down, held inside the list', () => {
    const cases = [
      // key, selected index, count, columns, expected
      ['ArrowUp', -1, 5, 2, 0], // nothing selected: the first item, whatever the arrow
      ['ArrowLeft', -1, 5, 2, 0],
      ['ArrowRight', 0, 5, 2, 1],
      ['ArrowDown', 1, 5, 2, 3],
      ['ArrowDown', 3, 5, 2, 4], // past the end: the last item
      ['ArrowUp', 1, 5, 2, 0], // before the start: the first item
      ['ArrowLeft', 0, 5, 2, 0],
      ['ArrowRight', 4, 5, 2, 4],
      ['ArrowDown', 0, 5, 1, 1],
      ['ArrowDown', 0, 0, 2, -1], // no items: nothing to select
    ];
    for (const [key, index, count, columns, expected] of cases) {
      assert.equal(arrowTarget(key, index, count, columns), expected, `${key} from ${index} of ${count}`);
    }
  });

  test('columns are the width over 112 px, at least one', () => {
    assert.deepEqual([300, 224, 223, 111, 0, 1000].map(gridColumns), [2, 2, 1, 1, 1, 8]);
  });
});

describe('locations', () => {
  const path = [
    { id: 'p', name: 'Projects' },
    { id: 'q', name: 'Plans' },
  ];

  test('titles', () => {
    const cases = [
      [myDrive(), [], 'My Drive'],
      [{ t: 'folder', id: 'q' }, path, 'Plans'],
      [{ t: 'section', s: 'recent' }, [], 'Recent'],
      [{ t: 'section', s: 'trash' }, [], 'Trash'],
      [{ t: 'stack', id: 'pictures' }, [], 'Pictures'],
      [{ t: 'stack', id: 'nope' }, [], 'Stack'],
      [{ t: 'search', q: 'tax 2024' }, [], 'Search: tax 2024'],
    ];
    for (const [location, p, title] of cases) assert.equal(locationTitle(location, p), title);
  });

  test('path bar, parent and sidebar entry', () => {
    const labels = (location, p) => pathEntries(location, p, locationTitle(location, p)).map((e) => e.label);
    assert.deepEqual(labels({ t: 'folder', id: 'q' }, path), ['My Drive', 'Projects', 'Plans']);
    assert.deepEqual(labels(myDrive(), []), ['My Drive']);
    assert.deepEqual(labels({ t: 'search', q: 'x' }, []), ['My Drive', 'Search: x']);
    // Only folder entries take drops, My Drive included.
    assert.deepEqual(
      pathEntries({ t: 'section', s: 'starred' }, [], 'Starred').map((e) => e.folder),
      [{ id: null }, null],
    );

    assert.deepEqual(parentLocation({ t: 'folder', id: 'q' }, path), { t: 'folder', id: 'p' });
    assert.deepEqual(parentLocation({ t: 'folder', id: 'p' }, path.slice(0, 1)), myDrive());
    assert.equal(parentLocation(myDrive(), []), null);
    assert.equal(parentLocation({ t: 'section', s: 'recent' }, []), null);

    assert.equal(sidebarKey(myDrive()), 'go:root');
    assert.equal(sidebarKey({ t: 'folder', id: 'p' }), null);
    assert.equal(sidebarKey({ t: 'stack', id: 'music' }), 'stack:music');
    assert.equal(sidebarKey({ t: 'search', q: 'x' }), null);
  });

  test('upload targets: the folder, My Drive for a stack, none for sections and searches', () => {
    assert.deepEqual(uploadTarget({ t: 'folder', id: 'p' }), { id: 'p' });
    assert.deepEqual(uploadTarget(myDrive()), { id: null });
    assert.deepEqual(uploadTarget({ t: 'stack', id: 'pictures' }), { id: null });
    assert.equal(uploadTarget({ t: 'section', s: 'recent' }), null);
    assert.equal(uploadTarget({ t: 'search', q: 'x' }), null);
  });
});

test('sorting puts folders first and compares numbers by value', () => {
  const node = (name, kind = 'file') => ({ id: name, name, kind });
  const sorted = sortNodes([node('file 10'), node('b', 'folder'), node('file 2'), node('A', 'folder'), node('a')]);
  assert.deepEqual(
    sorted.map((n) => n.name),
    ['A', 'b', 'a', 'file 2', 'file 10'],
  );
});
