#!/usr/bin/env node
// Writes a deterministic corpus of URL inputs to standard output, one JSON array [input, base-or-null]
// per line: node corpus.js [COUNT]
// The web-platform-tests inputs as they are, seeded mutations of them, and real-looking URLs (some
// mutated). The differential check and the benchmark both read it. Lines are streamed, so any count
// fits in memory.
'use strict';
const fs = require('fs');
const path = require('path');
const { once } = require('events');

const count = Number(process.argv[2] || 100000);
if (!Number.isSafeInteger(count) || count < 0) {
  console.error('usage: corpus.js [COUNT]');
  process.exit(2);
}

let seed = 0x6b657374;
function random() {  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(random() * n);
const pick = (a) => a[int(a.length)];

const data = path.join(__dirname, '../data/wpt-url/urltestdata.json');
const wpt = JSON.parse(fs.readFileSync(data, 'utf8')).filter((e) => typeof e === 'object')
  .map((e) => [e.input.toWellFormed(), e.base == null ? null : e.base.toWellFormed()]);

const schemes = ['https', 'https', 'https', 'http', 'http', 'ws', 'wss', 'ftp', 'file', 'mailto', 'data',
  'blob', 'about', 'javascript', 'tel', 'sc', 'kestovardesktop', 'web+demo', 'HTTPS', 'Http'];
const words = ['desktop', 'auth', 'v1', 'authorize', 'api', 'files', 'index.html', 'a', 'b', 'docs', 'img',
  'logo.png', 'search', 'user', 'Drive', 'static', 'js', 'app.js', 'style.css', '2024', 'x-y_z', '~me'];
const tlds = ['com', 'org', 'example', 'net', 'de', 'io', 'co.uk', 'localhost', 'test'];
const odd = ['/', '\\', ':', '@', '?', '#', '%', '.', '[', ']', ' ', '\t', '\n', '%2e', '%2E', '..', '%00',
  '%41', '%zz', '|', '^', '`', '{', '}', '<', '>', '"', "'", '&', '=', '+', ';', ',', '!', '$', '*', '(',
  ')', '0x', '0', '9', '255', '256', '::', 'xn--', 'C:', 'C|', '\u00e4', '\u00df', '\u2603', '\u3002',
  '\u00ad', '\u200d', '\u0301', '\u05d0', '\ufb01', '\uff21', '\u0000', '\u007f', '\u00a0', '\ud83d\ude00',
  'localhost', 'LOCALHOST', '//', '\\\\', 'A', 'z'];

function label() {
  const r = random();
  if (r < 0.04) return pick(['b\u00fccher', 'm\u00fcnchen', '\u65e5\u672c', 'stra\u00dfe', '\u2603', 'xn--4ca',
    'XN--N3H', 'caf\u00e9', '\u0440\u0444', 'xn--', 'ex\u00adample', 'a\u200db', 'ab--c', '-x', 'x-']);
  let s = '';
  const n = 1 + int(10);
  for (let i = 0; i < n; i++) s += pick('abcdefghijklmnopqrstuvwxyz0123456789-ABC');
  return s;
}
function host() {
  const r = random();
  if (r < 0.05) return `${int(300)}.${int(256)}.${int(256)}.${int(300)}`;
  if (r < 0.07) return pick(['0x7f.1', '127.1', '0177.0.0.1', '4294967295', '4294967296', '1.2.3.4.', '0x', '1.2.3.09']);
  if (r < 0.11) {
    const parts = [];
    for (let i = 0; i < 8; i++) parts.push(random() < 0.4 ? '0' : int(65536).toString(16));
    let s = parts.join(':');
    if (random() < 0.5) s = s.replace(/(^|:)0(:0)+(:|$)/, '::');
    if (random() < 0.1) s = '::ffff:192.168.0.1';
    return `[${s}]`;
  }
  const labels = [];
  const n = 1 + int(4);
  for (let i = 0; i < n; i++) labels.push(label());
  if (random() < 0.8) labels.push(pick(tlds));
  return labels.join('.');
}
function pathPart() {
  let s = '';
  const n = int(6);
  for (let i = 0; i < n; i++) s += '/' + (random() < 0.1 ? pick(['.', '..', '%2e', '.%2E', '']) : pick(words));
  if (random() < 0.2) s += '/';
  return s;
}
function query() {
  const n = 1 + int(4);
  const kv = [];
  for (let i = 0; i < n; i++) kv.push(`${pick(words)}=${random() < 0.2 ? pick(odd) : pick(words)}`);
  return kv.join('&');
}
function realLooking() {
  const scheme = pick(schemes);
  const lower = scheme.toLowerCase();
  if (lower === 'mailto') return `${scheme}:${label()}@${host()}${random() < 0.3 ? '?subject=' + pick(words) : ''}`;
  if (lower === 'data') return `${scheme}:text/plain;base64,${label()}`;
  if (lower === 'blob') return `${scheme}:https://${host()}/${label()}-${label()}`;
  if (lower === 'about') return `${scheme}:${pick(['blank', 'srcdoc', 'blank#x', 'blank?y'])}`;
  if (lower === 'javascript') return `${scheme}:alert(${int(10)})`;
  if (lower === 'tel') return `${scheme}:+${int(1e9)}`;
  if (lower === 'file') return `${scheme}://${random() < 0.5 ? '' : host()}${random() < 0.3 ? '/C:' : ''}${pathPart()}`;
  let s = `${scheme}://`;
  if (random() < 0.1) s += `${label()}${random() < 0.5 ? ':' + label() : ''}@`;
  s += host();
  if (random() < 0.15) s += ':' + pick(['80', '443', '8080', '21', '0', '65535', '65536', '', '00443']);
  s += pathPart();
  if (random() < 0.4) s += '?' + query();
  if (random() < 0.2) s += '#' + pick(words);
  return s;
}
function mutate(s) {
  const chars = Array.from(s);
  const m = 1 + int(3);
  for (let k = 0; k < m; k++) {
    const at = int(chars.length + 1);
    switch (int(6)) {
      case 0: chars.splice(at, 0, pick(odd)); break;
      case 1: if (chars.length) chars.splice(at, 1); break;
      case 2: if (chars.length) chars[Math.min(at, chars.length - 1)] = pick(odd); break;
      case 3: { const from = int(chars.length + 1); chars.splice(at, 0, ...chars.slice(from, from + int(6))); break; }
      case 4: if (chars.length) { const i = Math.min(at, chars.length - 1); chars[i] = chars[i] === chars[i].toUpperCase() ? chars[i].toLowerCase() : chars[i].toUpperCase(); } break;
      default: { const other = Array.from(pick(wpt)[0]); chars.splice(at, chars.length - at, ...other.slice(int(other.length + 1))); }
    }
  }
  return chars.join('').toWellFormed();
}
const bases = wpt.map((e) => e[1]).filter((b) => b !== null);
bases.push('https://kestovar.example/desktop/', 'file:///C:/dir/file', 'sc://h/a/b', 'about:blank');

function* corpus() {
  let produced = 0;
  for (const e of wpt) {
    yield e;
    produced++;
  }
  for (; produced < count; produced++) {
    const r = random();
    if (r < 0.45) {
      const e = pick(wpt);
      yield [mutate(e[0]), e[1] === null || random() < 0.1 ? (random() < 0.5 ? null : pick(bases)) : e[1]];
    } else if (r < 0.8) {
      yield [realLooking(), null];
    } else if (r < 0.93) {
      yield [mutate(realLooking()), null];
    } else {
      yield [realLooking().replace(/^[^:]*:/, random() < 0.5 ? '' : '//'), pick(bases)];
    }
  }
}

async function main() {
  process.stdout.on('error', (e) => process.exit(e.code === 'EPIPE' ? 0 : 1));
  let chunk = '';
  for (const line of corpus()) {
    chunk += JSON.stringify(line) + '\n';
    if (chunk.length >= 1 << 16) {
      if (!process.stdout.write(chunk)) await once(process.stdout, 'drain');
      chunk = '';
    }
  }
  process.stdout.write(chunk);
}
main();
