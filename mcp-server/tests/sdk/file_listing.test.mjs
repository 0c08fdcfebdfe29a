// `list_files` and `index_coverage` through the official MCP TypeScript SDK
// client: against the daemon `vossik-mcp` starts for a small project, and
// against an in-process (`--no-daemon`) server, which indexes only at start,
// for files that change after that.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { removeTree, untilSettled } from './fixture.mjs';
import { ToolSession } from './tool_session.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;

const files = {
  '.gitignore': '*.log\n',
  'src/app.py': 'def main():\n    return helper()\n\n\ndef helper():\n    return 1\n',
  'src/util.py': 'class Util:\n    def run(self):\n        pass\n',
  'src/notes.md': '# Notes\n\nplain text\n',
  'src/.env': 'SECRET=1\n',
  'src/debug.log': 'log line\n',
  'src/data.xyz': 'unclaimed\n',
  'src/big.py': 'x'.repeat(2_097_153),
};

function makeProject(top, name, content) {
  const root = path.join(top, name);
  for (const [rel, text] of Object.entries(content)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  }
  execFileSync('git', ['init', '-q'], { cwd: root, stdio: 'ignore' });
  return root;
}

class Session extends ToolSession {
  constructor(root, args) {
    super(root, { args, env: { VOSSIK_HOME: path.join(root, '..', 'store') } });
  }
  // Until the index lists `count` files under src and has settled.
  async ready(count) {
    let last;
    const body = await untilSettled(async () => {
      const r = await this.call('list_files', { path_glob: 'src/*', limit: 0 });
      last = r.text;
      if (r.isError) assert.equal(r.body.error, 'warming_up', r.text);
      return !r.isError && r.body.total >= count ? r.body : null;
    }, { tries: 480, pause: 250 });
    assert.ok(body, `not ready: ${last}`);
  }
}

function stopDaemon(root) {
  const registration = path.join(root, '.vossik', 'daemon.toml');
  if (!fs.existsSync(registration)) return;
  const pid = Number(/^pid\s*=\s*(\d+)/m.exec(fs.readFileSync(registration, 'utf8'))?.[1]);
  if (pid > 0) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
}

let top;
let root;
let localRoot;
let daemon;
let local;
before(async () => {
  top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-files-')));
  const binary = { ...files, 'src/bin.py': Buffer.from([0x64, 0x65, 0x66, 0xff, 0xfe, 0x00, 0x01]) };
  root = makeProject(top, 'app', binary);
  localRoot = makeProject(top, 'local', files);
  daemon = new Session(root, ['--daemon-bin', daemonBin]);
  await daemon.open();
  await daemon.ready(3);
  local = new Session(localRoot, ['--no-daemon']);
  await local.open();
  await local.ready(3);
});

after(async () => {
  await daemon?.close();
  await local?.close();
  if (root) stopDaemon(root);
  if (top) removeTree(top);
});

test('list_files lists indexed rows with disk measurements and the unindexed files of the directory', async () => {
  const r = await daemon.call('list_files', { path_glob: 'src/*.py' });
  assert.equal(r.isError, false, r.text);
  const rows = Object.fromEntries(r.body.results.map((row) => [row.path, row]));
  assert.deepEqual(Object.keys(rows).sort(), ['src/app.py', 'src/util.py']);
  assert.deepEqual(rows['src/app.py'], {
    path: 'src/app.py', lang: 'python', indexed_as: 'code', symbols: 2, lines: 6,
    bytes: Buffer.byteLength(files['src/app.py']),
  });
  assert.equal(r.body.total, 2);
  assert.equal(r.body.next_cursor, null);
  assert.deepEqual(r.body.not_indexed_scan, { directory: 'src', entries_capped: false, truncated: false });
  const reasons = Object.fromEntries(r.body.not_indexed.map((e) => [e.path, e.reason]));
  assert.deepEqual(reasons, {
    'src/.env': 'hidden',
    'src/big.py': 'too_large',
    'src/bin.py': 'not_walker_excluded',
    'src/data.xyz': 'not_walker_excluded',
    'src/debug.log': 'ignore_file',
  });
  const paths = r.body.not_indexed.map((e) => e.path);
  assert.deepEqual(paths, [...paths].sort());

  const text = await daemon.call('list_files', { path_glob: 'src/*.md' });
  assert.deepEqual(text.body.results, [{
    path: 'src/notes.md', lang: text.body.results[0].lang, indexed_as: 'text', symbols_unmeasured: 'symbol_blind',
    lines: 3, bytes: Buffer.byteLength(files['src/notes.md']),
  }]);

  for (const glob of ['/src/*', 'src/../x']) {
    const refused = await daemon.call('list_files', { path_glob: glob });
    assert.equal(refused.isError, true);
    assert.equal(refused.body.error, 'invalid_path_glob');
    assert.equal(refused.body.query, glob);
  }
});

test('list_files pages with a cursor and counts with limit 0', async () => {
  const first = await daemon.call('list_files', { path_glob: 'src/*', limit: 1 });
  assert.equal(first.body.results.length, 1);
  assert.equal(typeof first.body.next_cursor, 'string');
  const seen = [first.body.results[0].path];
  let cursor = first.body.next_cursor;
  while (cursor) {
    const page = await daemon.call('list_files', { path_glob: 'src/*', limit: 1, cursor });
    assert.equal(page.isError, false, page.text);
    seen.push(...page.body.results.map((row) => row.path));
    cursor = page.body.next_cursor;
  }
  assert.equal(seen.length, first.body.total);
  const count = await daemon.call('list_files', { path_glob: 'src/*', limit: 0 });
  assert.deepEqual(count.body.results, []);
  assert.equal(count.body.total, first.body.total);
  assert.equal(count.body.not_indexed_unmeasured, 'count_only');
});

test('index_coverage names the stage that keeps a file out', async () => {
  const cases = [
    ['src/.env', 'never', 'hidden', 'walk'],
    ['src/debug.log', 'never', 'ignore_file', 'walk'],
    ['src/data.xyz', 'never', 'ineligible_extension', 'classify'],
    ['src/big.py', 'never', 'too_large', 'classify'],
    ['src/bin.py', 'never', 'content_refused', 'content'],
    ['src/app.py', 'indexed', 'row_present', 'index'],
  ];
  for (const [p, verdict, reason, stage] of cases) {
    const r = await daemon.call('index_coverage', { path: p });
    assert.equal(r.isError, false, r.text);
    assert.deepEqual([r.body.verdict, r.body.reason, r.body.stage], [verdict, reason, stage], r.text);
    assert.ok(Array.isArray(r.body.coverage_reasons), r.text);
    assert.ok('extraction_diagnostics' in r.body, r.text);
  }
  const walk = await daemon.call('index_coverage', { path: 'src/.env' });
  assert.deepEqual(walk.body.coverage_reasons, ['plugin_state_unavailable']);
  assert.equal(walk.body.eligibility_source, undefined);
  const big = await daemon.call('index_coverage', { path: path.join(root, 'src/big.py') });
  assert.equal(big.body.path, 'src/big.py');
  assert.equal(big.body.proof.detail, '2097153 bytes, over the 2097152-byte cap');
  assert.equal(big.body.eligibility_source, 'project');
  const indexed = await daemon.call('index_coverage', { path: 'src/app.py' });
  assert.equal(indexed.body.stale, false, indexed.text);
  assert.equal(indexed.body.indexed_as, 'code');
});

test('under --no-daemon a new file is pending and an edited one is stale', async () => {
  fs.writeFileSync(path.join(localRoot, 'src/later.py'), 'def later():\n    return 2\n');
  const pending = await local.call('index_coverage', { path: 'src/later.py' });
  assert.equal(pending.isError, false, pending.text);
  assert.deepEqual([pending.body.verdict, pending.body.reason, pending.body.stage], ['pending', 'no_row_yet', 'index']);
  assert.equal(pending.body.indexed_as, 'code');
  const listed = await local.call('list_files', { path_glob: 'src/*.py' });
  assert.deepEqual(listed.body.not_indexed.find((e) => e.path === 'src/later.py'),
    { path: 'src/later.py', reason: 'not_walker_excluded' });

  const app = path.join(localRoot, 'src/app.py');
  const fresh = await local.call('index_coverage', { path: 'src/app.py' });
  assert.deepEqual([fresh.body.verdict, fresh.body.stale], ['indexed', false], fresh.text);

  // Same size, same modification time, other bytes: only the content hash sees it.
  // `touch -r` copies the time to the nanosecond; a Date would round it.
  const reference = path.join(top, 'app-time');
  fs.writeFileSync(reference, '');
  execFileSync('touch', ['-r', app, reference]);
  const before = fs.statSync(app);
  fs.writeFileSync(app, files['src/app.py'].replace('return 1', 'return 7'));
  execFileSync('touch', ['-r', reference, app]);
  const kept = await local.call('index_coverage', { path: 'src/app.py' });
  assert.equal(kept.body.verdict, 'indexed');
  assert.equal(kept.body.stale, true, kept.text);
  assert.equal(kept.body.freshness_evidence, 'content_hash');
  assert.match(kept.body.hint, /indexed body is NOT this file's current bytes/);

  fs.utimesSync(app, before.atime, new Date(before.mtimeMs + 5000));
  const moved = await local.call('index_coverage', { path: 'src/app.py' });
  assert.equal(moved.body.stale, true, moved.text);
  assert.equal(moved.body.hint, 'Indexed, but the file changed since \u2014 symbol spans may be shifted.');
});
