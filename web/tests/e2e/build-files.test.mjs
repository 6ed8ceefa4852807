import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { distDir } from './support.mjs';

// The finished build: the page, its script and style sheet, the slide renderer, the upload's checksum
// worker and each document library in a file of its own, names hashed by the build.
test('the build holds exactly the ten files, the libraries only loaded on demand', () => {
  const files = readdirSync(distDir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath, entry.name).slice(distDir.length + 1).replaceAll('\\', '/'))
    .sort();
  const patterns = [
    /^app\/checksum-[\w-]{8}\.js$/,
    /^app\/docx-preview-[\w-]{8}\.js$/,
    /^app\/index-[\w-]{8}\.css$/,
    /^app\/index-[\w-]{8}\.js$/,
    /^app\/jszip\.min-[\w-]{8}\.js$/,
    /^app\/pdf-[\w-]{8}\.js$/,
    /^app\/pdf\.worker\.min-[\w-]{8}\.mjs$/,
    /^app\/pptx-[\w-]{8}\.js$/,
    /^app\/xlsx-[\w-]{8}\.js$/,
    /^index\.html$/,
  ];
  assert.equal(files.length, 10, files.join('\n'));
  for (const pattern of patterns) assert.equal(files.filter((name) => pattern.test(name)).length, 1, `${pattern}`);

  const script = files.find((name) => /^app\/index-.*\.js$/.test(name));
  const page = readFileSync(join(distDir, script), 'utf8');
  // Static imports of the page script (import … from "./x.js") would fetch a library at start.
  assert.deepEqual(page.match(/(?:^|[;\s}])import\s*[\w{*][^;]*?from\s*["'`][^"'`]+["'`]/g) ?? [], []);
  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  assert.deepEqual(html.match(/<link rel="modulepreload"[^>]*>/g) ?? [], []);
});
