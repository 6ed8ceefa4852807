#!/usr/bin/env node
// Parses each [input, base] line of a corpus with Node's URL and prints the href as a JSON string, or
// {"error": ...} when it throws: node node_dump.js CORPUS
'use strict';
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');
const out = [];
for (const line of lines) {
  if (!line) continue;
  const [input, base] = JSON.parse(line);
  try {
    out.push(JSON.stringify(base === null ? new URL(input).href : new URL(input, base).href));
  } catch (e) {
    out.push(JSON.stringify({ error: e.code || e.message }));
  }
}
process.stdout.write(out.join('\n') + '\n');
