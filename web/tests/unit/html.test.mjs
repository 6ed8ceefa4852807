import assert from 'node:assert/strict';
import { test } from 'node:test';
import { html, isMarkup } from '../../src/ui/html.js';

test('html escapes every interpolation that is not markup of its own', () => {
  const name = '<img src=x onerror="alert(1)">';
  const row = (n) => html`<li title="${n}">${n}</li>`;
  const list = html`<ul>${[row(name), row('a & b')]}</ul><p>${null}${undefined}${0}</p>`;
  assert.equal(
    String(list),
    '<ul><li title="&lt;img src=x onerror=&quot;alert(1)&quot;&gt;">&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</li>' +
      '<li title="a &amp; b">a &amp; b</li></ul><p>0</p>',
  );
  assert.ok(isMarkup(list));
});

test('look-alikes of markup are escaped like any text', () => {
  const forged = { toString: () => '<b>bold</b>' };
  assert.equal(String(html`${forged}${['<i>', forged]}`), '&lt;b&gt;bold&lt;/b&gt;&lt;i&gt;&lt;b&gt;bold&lt;/b&gt;');
  assert.equal(isMarkup(forged), false);
  assert.equal(isMarkup('<b>text</b>'), false);
});
