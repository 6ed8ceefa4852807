#!/usr/bin/env node
// Compares our parser's output with Node's, line by line: node compare.js CORPUS OURS NODE
// Prints every difference (known ones marked with their reason) and a summary; exits 1 when a
// difference is not explained by the list below.
'use strict';
const fs = require('fs');
const [corpusFile, oursFile, nodeFile] = process.argv.slice(2);
const read = (f) => fs.readFileSync(f, 'utf8').split('\n').filter((l) => l);
const corpus = read(corpusFile);
const ours = read(oursFile);
const theirs = read(nodeFile);
if (ours.length !== corpus.length || theirs.length !== corpus.length) {
  console.error(`line counts differ: corpus ${corpus.length}, ours ${ours.length}, node ${theirs.length}`);
  process.exit(1);
}

// Known differences, each with why it is not a fault of ours. `test` gets the parsed input, our result
// and Node's; a result is a string (the href) or {error}.
const idnaError = (our, codes) => typeof our === 'object' &&
  new RegExp(`IDNA refused the domain \\((${codes.join('|')})\\)`).test(our.error);
const parts = (href) => {
  const u = new URL(href);
  return { rest: `${u.protocol}//${u.username}:${u.password}@${u.host}${u.search}${u.hash}`, path: u.pathname };
};
const dotSegment = /^(\.|%2e){1,2}$/i;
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
    name: 'libidn2-idna2008',
    why: 'libidn2 2.3.3 keeps IDNA2008 rules in its UTS #46 mode: it refuses symbols that UTS #46 keeps '
      + 'valid (U+2603 and other NV8 code points), labels with "--" in the third and fourth place or a '
      + 'hyphen at either end (CheckHyphens is off in the standard), labels whose Punycode passes 63 '
      + 'characters (VerifyDnsLength is off); Node uses its own UTS #46 tables.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['IDN2_DISALLOWED', 'IDN2_2HYPHEN',
      'IDN2_HYPHEN_STARTEND', 'IDN2_PUNYCODE_BIG_OUTPUT', 'IDN2_TOO_BIG_LABEL', 'IDN2_TOO_BIG_DOMAIN']),
  },
  {
    name: 'ascii-a-label',
    why: 'An "xn--" label whose Punycode decodes to ASCII only (such as "xn--abc-") is refused: ToASCII '
      + 'never makes such a label, and we accept an A-label only when its U-label maps back to exactly '
      + 'it. Node 20 keeps it as it is.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['IDN2_INVALID_ALABEL', 'IDN2_PUNYCODE_BAD_INPUT']),
  },
  {
    name: 'node-bidi',
    why: 'CheckBidi is on in the standard: a label with a right-to-left letter must follow RFC 5893 (an '
      + 'LTR label such as "example\u05d0" or one starting with a digit is refused). libidn2 applies the '
      + 'rule; Node 20 accepts such labels.',
    test: (entry, our, node) => typeof node === 'string' && idnaError(our, ['IDN2_BIDI']),
  },
  {
    name: 'node-opaque-base-fragment',
    why: 'With a base whose path is opaque (about:blank, "a:b"), only an input that starts with "#" is '
      + 'relative; any other input is a failure ("no scheme"). Node 20 also takes inputs that merely '
      + 'contain a "#" somewhere.',
    test: (entry, our, node) => typeof node === 'string' && typeof our === 'object' &&
      /no scheme/.test(our.error) && entry[1] !== null && hasOpaquePath(entry[1]) &&
      entry[0].includes('#') && !entry[0].replace(/^[\u0000-\u0020]+/, '').replace(/[\t\n\r]/g, '').startsWith('#'),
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
      /(^|[/\\])(\.|%2e){1,2}([?#]|$)/i.test(entry[0].replace(/[\t\n\r]/g, '').trim()),
  },
];

let same = 0;
const counts = new Map();
let unexplained = 0;
for (let i = 0; i < corpus.length; i++) {
  if (ours[i] === theirs[i]) { same++; continue; }
  const entry = JSON.parse(corpus[i]);
  const our = JSON.parse(ours[i]);
  const node = JSON.parse(theirs[i]);
  if (typeof our === 'object' && typeof node === 'object') { same++; continue; }  // both refuse
  const rule = known.find((k) => k.test(entry, our, node));
  const tag = rule ? `known (${rule.name})` : 'DIFFERENT';
  counts.set(tag, (counts.get(tag) || 0) + 1);
  if (!rule) unexplained++;
  console.log(`${tag}: input ${JSON.stringify(entry[0])} base ${JSON.stringify(entry[1])}\n  ours: ${ours[i]}\n  node: ${theirs[i]}`);
}
console.log(`\n${corpus.length} inputs: ${same} agree, ${corpus.length - same} differ`);
for (const [tag, n] of counts) console.log(`  ${tag}: ${n}`);
for (const k of known) if (counts.has(`known (${k.name})`)) console.log(`  ${k.name}: ${k.why}`);
process.exit(unexplained ? 1 : 0);
