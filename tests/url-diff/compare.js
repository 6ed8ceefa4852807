#!/usr/bin/env node
// Compares our parser's results with Node's URL, streaming: reads lines "CORPUS_LINE<tab>OUR_RESULT"
// (kq_url_dump's output) on standard input and parses each corpus entry with Node's URL itself.
// Prints every difference (known ones marked with their reason) and a summary; exits 1 when a
// difference is not explained by the list below or when the input is malformed.
'use strict';
const readline = require('readline');
const { domainToUnicode } = require('url');

process.noDeprecation = true;  // Node's own Punycode module: it decodes labels that Node's URL refuses
const punycode = require('punycode');

// Known differences, each with why it is not a fault of ours. `test` gets the corpus entry
// [input, base], our result and Node's; a result is a string (the href) or {error}.
const idnaError = (our, reasons) => typeof our === 'object' &&
  new RegExp(`IDNA refused the domain \\(.*(${reasons.join('|')})`).test(our.error);
const parts = (href) => {
  const u = new URL(href);
  return { rest: `${u.protocol}//${u.username}:${u.password}@${u.host}${u.search}${u.hash}`, path: u.pathname };
};
const dotSegment = /^(\.|%2e){1,2}$/i;
// The input as the parser reads it: leading and trailing C0 controls and spaces gone, tabs and
// newlines gone everywhere.
const cleaned = (input) => input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
const hasOpaquePath = (base) => {
  try {
    const b = new URL(base);
    return !b.href.slice(b.protocol.length).startsWith('/');
  } catch {
    return false;
  }
};

const known = [
  {
    name: 'ascii-a-label',
    why: 'An "xn--" label whose Punycode decodes to ASCII only (such as "xn--abc-") is refused: UTS #46 '
      + '(since Unicode 15.1) and ICU, which the web view uses, record an error for it. Node 20 keeps it.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['invalid A-label']) &&
      new URL(node).hostname.split('.').some((label) => /^xn--.*-$/.test(label)),  // nothing after the delimiter
  },
  {
    name: 'node-bidi',
    why: 'CheckBidi is on in the standard: a label with a right-to-left letter must follow RFC 5893 (an '
      + 'LTR label such as "example\u05d0" or one starting with a digit is refused). ICU applies the '
      + 'rule; Node 20 accepts such labels.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['bidi rule']),
  },
  {
    name: 'node-leading-mark',
    why: 'A label must not start with a combining mark (UTS #46 validity criteria), also when it comes as '
      + 'an A-label; ICU refuses it. Node 20 misses some marks (U+08D0 and its neighbours, which its own '
      + 'Unicode data does class as marks) and accepts such labels.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['leading combining mark']) &&
      domainToUnicode(new URL(node).hostname).split('.').some((label) => /^\p{M}/u.test(label)),
  },
  {
    name: 'node-arabic-extended-b',
    why: 'The letters of Arabic Extended-B (U+0870 to U+089F, since Unicode 14) are right-to-left (AL), '
      + 'so a label that joins them with other right-to-left letters passes the bidi rule; ICU knows '
      + 'this. Node 20 reads them as left-to-right and refuses such labels.',
    test: (entry, our, node) => typeof our === 'string' && typeof node === 'object' &&
      /^[^:]+:\/\/(?:[^@/?#]*@)?([^:/?#]*)/.exec(our)?.[1].split('.').some((label) => {  // Node refuses new URL(our)
        const text = label.startsWith('xn--') ? punycode.decode(label.slice(4)) : label;
        return /[\u0870-\u089f]/.test(text) && /[\u0590-\u086f\u08a0-\u08ff]/.test(text);
      }),
  },
  {
    name: 'node-opaque-base-fragment',
    why: 'With a base whose path is opaque (about:blank, "a:b"), only an input that starts with "#" is '
      + 'relative; any other input is a failure ("no scheme"). Node 20 also takes inputs that merely '
      + 'contain a "#" somewhere.',
    test: (entry, our, node) => typeof node === 'string' && typeof our === 'object' &&
      /no scheme/.test(our.error) && entry[1] !== null && hasOpaquePath(entry[1]) &&
      entry[0].includes('#') && !cleaned(entry[0]).startsWith('#'),
  },
  {
    name: 'node-dot-segments',
    why: 'A serialized path never holds a "." or ".." segment, yet Node 20 leaves some in place (after a '
      + 'segment that starts with a dot, such as "/.com/../"); ours resolves them.',
    test: (entry, our, node) => typeof our === 'string' && typeof node === 'string' &&
      parts(our).rest === parts(node).rest && parts(node).path.split('/').some((s) => dotSegment.test(s)) &&
      !parts(our).path.split('/').some((s) => dotSegment.test(s)),
  },
  {
    name: 'node-empty-path-after-dots',
    why: 'A final ".." or "." segment leaves an empty segment behind ("sc://h/.." is "sc://h/"); Node 20 '
      + 'drops the path of non-special URLs altogether in that case ("sc://h").',
    test: (entry, our, node) => typeof our === 'string' && typeof node === 'string' &&
      parts(our).rest === parts(node).rest && parts(our).path === '/' && parts(node).path === '' &&
      /(^|[/\\])(\.|%2e){1,2}([?#]|$)/i.test(cleaned(entry[0])),
  },
  {
    name: 'node-file-drive-prefix',
    why: 'In a file URL, ".." stops only at a first segment that is a normalized drive letter ("C:"); a '
      + 'segment that merely starts like one ("C:files", "A:.") is removed like any other. Node 20 keeps '
      + 'such a segment ("file:///C:files/.." stays "file:///C:files/").',
    test: (entry, our, node) => typeof our === 'string' && typeof node === 'string' &&
      our.startsWith('file:') && parts(our).rest === parts(node).rest &&
      /^\/[a-z][:|][^/]+/i.test(parts(node).path) &&
      parts(node).path.replace(/^\/[^/]+/, '') === parts(our).path,
  },
  {
    name: 'node-punycode-leading-delimiter',
    why: 'An "xn--" label whose Punycode starts with its delimiter ("xn---abc") is not valid Punycode '
      + '(RFC 3492 consumes the delimiter only after basic code points); ICU, which the web view uses, '
      + 'refuses it. Node 20 accepts it.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['bad Punycode']) &&
      /(^|\.)xn---/.test(new URL(node).hostname),
  },
];

function nodeResult([input, base]) {
  try {
    return base === null ? new URL(input).href : new URL(input, base).href;
  } catch (e) {
    return { error: e.code || e.message };
  }
}

async function main() {
  let total = 0;
  let same = 0;
  let unexplained = 0;
  const counts = new Map();
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (!line) continue;
    total++;
    const tab = line.indexOf('\t');
    if (tab < 0) {
      console.error(`malformed line ${total}: ${line}`);
      process.exit(1);
    }
    const entry = JSON.parse(line.slice(0, tab));
    const our = JSON.parse(line.slice(tab + 1));
    const node = nodeResult(entry);
    if (our === node || (typeof our === 'object' && typeof node === 'object')) {  // equal, or both refuse
      same++;
      continue;
    }
    const rule = known.find((k) => k.test(entry, our, node));
    const tag = rule ? `known (${rule.name})` : 'DIFFERENT';
    counts.set(tag, (counts.get(tag) || 0) + 1);
    if (!rule) unexplained++;
    console.log(`${tag}: input ${JSON.stringify(entry[0])} base ${JSON.stringify(entry[1])}\n`
      + `  ours: ${JSON.stringify(our)}\n  node: ${JSON.stringify(node)}`);
  }
  if (total === 0) {
    console.error('no input');
    process.exit(1);
  }
  console.log(`\n${total} inputs: ${same} agree, ${total - same} differ`);
  for (const [tag, n] of counts) console.log(`  ${tag}: ${n}`);
  for (const k of known) if (counts.has(`known (${k.name})`)) console.log(`  ${k.name}: ${k.why}`);
  process.exit(unexplained ? 1 : 0);
}
main();
