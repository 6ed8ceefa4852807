// Runs the tests with node's test runner: node tests/run.mjs unit|e2e|all [runner options].
// Extra reporters (say --test-reporter=junit --test-reporter-destination=FILE) are added to the
// plain TAP output on stdout, so the "# pass N" / "# fail N" summary is always printed.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [suite, ...extra] = process.argv.slice(2);
if (!['unit', 'e2e', 'all'].includes(suite)) {
  console.error('usage: node tests/run.mjs unit|e2e|all [node --test options]');
  process.exit(2);
}
const folders = suite === 'all' ? ['unit', 'e2e'] : [suite];
const files = folders.flatMap((folder) =>
  readdirSync(join(here, folder))
    .filter((name) => name.endsWith('.test.mjs'))
    .sort()
    .map((name) => join(here, folder, name)),
);

const args = ['--test'];
// The browser tests share the site's port, so files run one at a time.
if (suite !== 'unit') args.push('--test-concurrency=1');
if (extra.some((a) => a.startsWith('--test-reporter'))) {
  args.push('--test-reporter=tap', '--test-reporter-destination=stdout');
}
args.push(...extra, ...files);
const result = spawnSync(process.execPath, args, { stdio: 'inherit', cwd: join(here, '..') });
process.exit(result.status ?? 1);
