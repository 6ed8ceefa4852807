import assert from 'node:assert/strict';
import { test } from 'node:test';
import { escapeHtml } from '../../src/ui/escape.js';

const describeValue = (value) => {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return typeof value;
  }
};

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
    // Stored data of any shape: the text form, never an exception.
    [true, 'true'],
    [['<a>', 1], '&lt;a&gt;,1'],
    [{ email: 'x' }, '[object Object]'],
    [JSON.parse('{"toString": 1, "valueOf": "<b>"}'), '[object Object]'],
    [Object.create(null), '[object Object]'],
    [{ toString: () => { throw new Error('no'); } }, '[object Object]'],
    [Symbol('<s>'), 'Symbol(&lt;s&gt;)'],
    [10n, '10'],
  ];
  for (const [input, expected] of cases) {
    await t.test(describeValue(input), () => assert.equal(escapeHtml(input), expected));
  }
});
