#!/usr/bin/env node
// Node's URL on the same corpus: node node_bench.js CORPUS [ROUNDS]; prints URLs per second.
// Inputs that Node refuses are timed with URL.canParse, so thrown exceptions do not weigh on it.
'use strict';
const fs = require('fs');
const rounds = Number(process.argv[3] || 10);
const corpus = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
const ok = corpus.map(([input, base]) => (base === null ? URL.canParse(input) : URL.canParse(input, base)));
let checksum = 0;
function runOnce() {
  for (let i = 0; i < corpus.length; i++) {
    const [input, base] = corpus[i];
    if (!ok[i]) {
      checksum += base === null ? URL.canParse(input) : URL.canParse(input, base);
    } else {
      checksum += (base === null ? new URL(input) : new URL(input, base)).href.length;
    }
  }
}
runOnce();
const start = process.hrtime.bigint();
for (let r = 0; r < rounds; r++) runOnce();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(Math.round((corpus.length * rounds) / seconds));
console.error(`node: ${corpus.length} URLs x ${rounds} rounds in ${seconds.toFixed(3)} s (checksum ${checksum})`);
