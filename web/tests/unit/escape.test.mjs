import assert from 'node:assert/strict';
import { test } from 'node:test';
import { escapeHtml } from '../../src/ui/escape.js';

test('escapeHtml', async (t) => {
  const cases = [
    [undefined, ''],
    [null, ''],
    [0, '0'],
    [42.5, '42.5'],
    ['plain text, é ✓', 'plain text, é ✓'],
    ['&<>"\'', '&amp;&lt;&gt;&quot;&#39;'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ['already &amp; escaped', 'already &amp;amp; escaped'],
    ['`backtick` / slash = equals', '`backtick` / slash = equals'],
  ];
  for (const [input, expected] of cases) {
    await t.test(JSON.stringify(input) ?? 'undefined', () => assert.equal(escapeHtml(input), expected));
  }
});
