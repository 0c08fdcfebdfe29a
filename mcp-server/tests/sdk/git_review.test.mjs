// `changed_symbols` and `review_diff` through the official MCP TypeScript
// SDK client, against the daemon the server starts on a fixture git
// repository: Python and Rust files under a subdirectory root, a rename with
// edits, a deleted file, a file removed from git's index only, an untracked
// file and an edited test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connectServer } from '../../../test-support/node/mcp_client.mjs';
import { removeTree } from './fixture.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;
assert.ok(daemonBin, 'VOSSIK_DAEMON_BIN must be set');

function git(cwd, ...args) {
  execFileSync(
    'git',
    ['-c', 'user.name=t', '-c', 'user.email=t@example.com', '-c', 'commit.gpgsign=false', ...args],
    { cwd, stdio: 'ignore', env: { ...process.env, HOME: '/nonexistent', GIT_CONFIG_NOSYSTEM: '1' } },
  );
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

export function makeReviewRepo() {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-review-sdk-')));
  const repo = path.join(top, 'repo');
  const root = path.join(repo, 'proj');
  fs.mkdirSync(repo);
  git(repo, 'init', '-q', '-b', 'main');
  const w = (rel, text) => write(path.join(repo, rel), text);
  w('proj/app/core.py', 'def keep():\n    return 1\n\n\ndef change_me(x):\n    return x + 1\n\n\ndef remove_me():\n    return 0\n');
  w(
    'proj/app/old_name.py',
    'def moved():\n    return "a"\n\n\ndef stays_one():\n    return 1\n\n\ndef stays_two():\n    return 2\n\n\n' +
      'def stays_three():\n    return 3\n',
  );
  w('proj/app/cached.py', 'def cached():\n    return 1\n');
  w('proj/lib/gone.rs', 'pub fn vanish() -> i32 {\n    1\n}\n\nfn hidden() -> i32 {\n    2\n}\n');
  w(
    'proj/lib/shape.rs',
    'pub struct Shape {\n    pub side: i32,\n}\n\nimpl Shape {\n    pub fn area(&self) -> i32 {\n        self.side * self.side\n    }\n}\n',
  );
  w('proj/tests/test_core.py', 'from app.core import change_me\n\n\ndef test_change_me():\n    assert change_me(1) == 2\n');
  w('outside.py', 'o = 1\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '--no-verify', '-m', 'base');

  w('proj/app/core.py', 'def keep():\n    return 1\n\n\ndef change_me(x):\n    return x + 2\n\n\ndef added_here():\n    return change_me(3)\n');
  git(repo, 'mv', 'proj/app/old_name.py', 'proj/app/new_name.py');
  w(
    'proj/app/new_name.py',
    'def moved():\n    return "b"\n\n\ndef stays_one():\n    return 1\n\n\ndef stays_two():\n    return 2\n\n\n' +
      'def stays_three():\n    return 3\n\n\ndef fresh():\n    return 4\n',
  );
  git(repo, 'rm', '-q', '--cached', 'proj/app/cached.py');
  fs.rmSync(path.join(root, 'lib', 'gone.rs'));
  w(
    'proj/lib/shape.rs',
    'pub struct Shape {\n    pub side: i32,\n}\n\nimpl Shape {\n    pub fn area(&self) -> i32 {\n        self.side * self.side * 1\n    }\n}\n',
  );
  w(
    'proj/tests/test_core.py',
    'from app.core import change_me\n\n\ndef test_change_me():\n    assert change_me(1) == 3\n\n\n' +
      'def test_more():\n    assert change_me(2) == 4\n',
  );
  w('proj/app/scratch.py', 'def scratch():\n    return 0\n');
  w('outside.py', 'o = 2\n');
  w('untracked_outside.py', 'u = 1\n');
  return { top, repo, root };
}

// The replies derived for the fixture (handles checked and taken out, ids
// zeroed), the same as the in-process test's (git_review_tools_test.cpp).
const EXPECTED_CHANGED =
  '{"project":"primary","base":"HEAD","staged":false,"files":[{"path":"app/cached.py","change":"untracked","symbols":[]},{"path":"app/core.py","change":"modified","symbols":[{"id":0,"name":"change_me","kind":"function","start_line":5,"change":"modified","signature":"def change_me(x)","ref_count":4,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":3,"visibility":"exported"},{"id":0,"name":"added_here","kind":"function","start_line":9,"change":"added","signature":"def added_here()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,"visibility":"exported"},{"name":"remove_me","kind":"function","start_line":9,"change":"deleted","signature":"def remove_me()","ref_count":0,"direct_callers":0,"visibility":"exported"}]},{"path":"app/new_name.py","change":"renamed","renamed_from":"app/old_name.py","symbols":[{"id":0,"name":"moved","kind":"function","start_line":1,"change":"modified","signature":"def moved()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,"visibility":"exported"},{"id":0,"name":"fresh","kind":"function","start_line":17,"change":"added","signature":"def fresh()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,"visibility":"exported"}]},{"path":"lib/gone.rs","change":"deleted","symbols":[{"name":"vanish","kind":"function","start_line":1,"change":"deleted","signature":"pub fn vanish() -> i32","ref_count":0,"direct_callers":0,"visibility":"exported"},{"name":"hidden","kind":"function","start_line":5,"change":"deleted","signature":"fn hidden() -> i32","ref_count":0,"direct_callers":0,"visibility":"file"}]},{"path":"lib/shape.rs","change":"modified","symbols":[{"id":0,"name":"Shape","kind":"impl","start_line":5,"change":"modified","signature":"impl Shape","ref_count":0,"name_fallback_unmeasured":"no_use_reference_channel","direct_callers":0,"direct_callers_unmeasured":"no_call_reference_channel","visibility":"file"},{"id":0,"name":"area","kind":"method","start_line":6,"change":"modified","signature":"pub fn area(&self) -> i32","ref_count":0,"name_fallback_unmeasured":"no_use_reference_channel","direct_callers":0,"visibility":"exported"}]},{"path":"tests/test_core.py","change":"modified","symbols":[{"id":0,"name":"test_change_me","kind":"function","start_line":4,"change":"modified","signature":"def test_change_me()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,"visibility":"exported"},{"id":0,"name":"test_more","kind":"function","start_line":8,"change":"added","signature":"def test_more()","ref_count":0,"name_fallback_count":0,"name_fallback_shape_excluded":0,"direct_callers":0,"visibility":"exported"}]}],"untracked_files":["app/cached.py","app/scratch.py"],"total_files":6,"total_symbols":11,"eligibility_source":"builtin_complete","hint":"1 file(s) git reports as deleted still exist on disk — they were UNTRACKED (`git rm --cached`), not removed. They carry `change: \\"untracked\\"` and no symbol rows; nothing was deleted, so no API-break finding applies."}';
const EXPECTED_REVIEW =
  '{"base":"HEAD","staged":false,"findings":[{"severity":"high","reason":"api_break_deleted","name":"remove_me","path":"app/core.py","line":9,"evidence":"base-side exported symbol removed"},{"severity":"high","reason":"api_break_deleted","name":"vanish","path":"lib/gone.rs","line":1,"evidence":"base-side exported symbol removed"},{"severity":"low","reason":"untested_change","name":"added_here","path":"app/core.py","line":9,"evidence":"changed tests exist in this component, but no static test-role dependency was resolved (static proxy, not runtime coverage); 1 indexed test-role file(s) in ``; none resolved as a dependent","members":[{"name":"added_here","kind":"function","line":9}]},{"severity":"low","reason":"untested_change","name":"2 production symbols","path":"app/new_name.py","line":1,"evidence":"changed tests exist in this component, but no static test-role dependency was resolved (static proxy, not runtime coverage); 1 indexed test-role file(s) in ``; none resolved as a dependent","members":[{"name":"moved","kind":"function","line":1},{"name":"fresh","kind":"function","line":17}]},{"severity":"low","reason":"untested_change","name":"area","path":"lib/shape.rs","line":6,"evidence":"changed tests exist in this component, but no static test-role dependency was resolved (static proxy, not runtime coverage); 1 indexed test-role file(s) in ``; none resolved as a dependent","members":[{"name":"area","kind":"method","line":6}]}],"findings_truncated":false,"summary":{"changed_symbols":11,"changed_files":6,"deleted_symbols":3,"total_affected":0,"test_role_files":[],"changed_test_files":["tests/test_core.py"],"diff_truncated":false},"coverage":{"index_stale_files":[],"not_indexed_files":[],"activation_claim_files":[],"eligibility_source":"builtin_complete","classification_degraded":false,"untracked_files":["app/cached.py","app/scratch.py"],"omitted_files":0,"omitted_symbols":0,"file_lists_truncated":false,"semantics":"static freshness disclosure: a non-empty index_stale_files means findings for those files may be anchored to stale lines; not_indexed_files can never be covered at all; activation_claim_files belong to a plugin generation no tool reads, which is neither of those and is not healed by retrying. file_lists_truncated is false, so these lists are complete for this diff."},"confidence":{"minimum_batch_resolution_rate_pct":100.0,"unresolved_refs_in_scope_sum":0,"consulted_files_sum":4,"stale_edges_sum":0,"graph_semantics":"resolved_dependencies; test-role results are static proxies, not runtime coverage","impact_truncated":false,"impact_batches":1},"untested_change_semantics":"`untested_change` means no test-role symbol reaches the changed symbol through RESOLVED references. It cannot see a function reached only as a value (listed in a const/static table and called by a runner, e.g. a migrations list), a method reached only through trait/interface dispatch (the call binds to the declaration, not the impl), or a call the resolver left unresolved (`confidence.unresolved_refs_in_scope_sum`). Such a symbol is reported untested; check those shapes before adding a test."}';

const fixture = makeReviewRepo();
let client;
let serverLog = () => '';

async function sleep(ms) {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// The daemon's pid from its registration, to stop it at the end.
function daemonPid() {
  try {
    const text = fs.readFileSync(path.join(fixture.root, '.vossik', 'daemon.toml'), 'utf8');
    const m = text.match(/^pid\s*=\s*(\d+)/m);
    return m ? Number(m[1]) : undefined;
  } catch {
    return undefined;
  }
}

before(async () => {
  ({ client, log: serverLog } = await connectServer({ args: ['--daemon-bin', daemonBin, '--root', fixture.root], cwd: fixture.top }));
  // The daemon indexes the tree on its first start; wait until its watcher is armed.
  const log = path.join(fixture.root, '.vossik', 'daemon.log');
  for (let i = 0; i < 1200; i++) {
    if (fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('initial reconciliation complete; watcher armed'))
      return;
    await sleep(100);
  }
  throw new Error(`the daemon never armed its watcher; server log:\n${serverLog()}`);
});

after(async () => {
  const pid = daemonPid();
  await client?.close();
  if (pid) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
    for (let i = 0; i < 100; i++) {
      try {
        process.kill(pid, 0);
      } catch {
        break;
      }
      await sleep(50);
    }
  }
  removeTree(fixture.top);
});

// The reply document of a call (the envelope's provenance blocks left out).
async function reply(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length >= 1, true);
  const doc = JSON.parse(result.content[0].text);
  delete doc.answer_provenance;
  delete doc.index_snapshot;
  return { doc, isError: result.isError === true };
}

function decodeHandle(handle) {
  assert.match(handle, /^vsh3_[A-Za-z0-9_-]+$/);
  const fields = Buffer.from(handle.slice(5), 'base64url').toString('utf8').split('\u001f');
  assert.equal(fields.length, 6);
  const [project, file, identity, kind, fingerprints, workspace] = fields;
  return { project, file, identity, kind, fingerprints, workspace };
}

// Checks every handle against its row and the fixture's workspace identity,
// then removes handles and ids (ids depend on the indexing order).
function takeHandlesAndIds(doc) {
  const workspace = fs.readFileSync(path.join(fixture.root, '.vossik', 'workspace-id'), 'utf8').trim();
  assert.match(workspace, /^[0-9a-f]{32}$/);
  let seen = 0;
  const check = (row, file) => {
    if (row.stable_handle === undefined) return;
    const h = decodeHandle(row.stable_handle);
    assert.deepEqual([h.project, h.file, h.workspace], ['primary', file, workspace]);
    // The identity is the qualified name when the symbol has one.
    assert.ok([row.name, `::${row.name}`, `.${row.name}`].some((end) => h.identity.endsWith(end)), h.identity);
    if (row.kind !== undefined) assert.equal(h.kind, row.kind);
    assert.match(h.fingerprints, /^[0-9a-f]{16}\.[0-9a-f]{16}$/);
    delete row.stable_handle;
    seen++;
  };
  for (const file of doc.files ?? [])
    for (const row of file.symbols) {
      check(row, file.path);
      if (row.id !== undefined) {
        assert.equal(Number.isInteger(row.id), true);
        row.id = 0;
      }
    }
  for (const finding of doc.findings ?? []) {
    // A finding carries the handle of its first member.
    if (finding.members && finding.stable_handle !== undefined) {
      assert.equal(finding.stable_handle, finding.members[0].stable_handle);
      delete finding.stable_handle;
    }
    check(finding, finding.path);
    for (const member of finding.members ?? []) check(member, finding.path);
  }
  return seen;
}

test('changed_symbols over the fixture: files, change words, rows and handles', async () => {
  const { doc, isError } = await reply('changed_symbols');
  assert.equal(isError, false);
  assert.ok(takeHandlesAndIds(doc) > 0);
  // The daemon reports its extractors' claims: the eligibility is the project's.
  const expected = JSON.parse(EXPECTED_CHANGED);
  expected.eligibility_source = 'project';
  assert.equal(JSON.stringify(doc), JSON.stringify(expected));
});

test('review_diff over the fixture: findings and the three blocks', async () => {
  const { doc, isError } = await reply('review_diff');
  assert.equal(isError, false);
  takeHandlesAndIds(doc);
  const expected = JSON.parse(EXPECTED_REVIEW);
  expected.coverage.eligibility_source = 'project';
  assert.equal(JSON.stringify(doc), JSON.stringify(expected));
});

test('the concise forms differ only by what they drop', async () => {
  for (const [tool, strip] of [
    ['changed_symbols', (d) => d.files.forEach((f) => f.symbols.forEach((r) => (delete r.signature, delete r.stable_handle)))],
    ['review_diff', (d) => d.findings.forEach((f) => delete f.evidence)],
  ]) {
    const detailed = (await reply(tool)).doc;
    const concise = (await reply(tool, { response_format: 'concise' })).doc;
    strip(detailed);
    assert.equal(JSON.stringify(concise), JSON.stringify(detailed), tool);
  }
});

test('refusals come back byte for byte', async () => {
  const suffix = ' \u2014 use a branch (main), a tag, or a relative ref (HEAD~3).';
  for (const tool of ['changed_symbols', 'review_diff']) {
    const unknown = await client.callTool({ name: tool, arguments: { base: 'no-such-branch' } });
    assert.equal(unknown.isError, true);
    assert.equal(
      unknown.content[0].text,
      JSON.stringify({ error: 'invalid_base_ref', query: 'no-such-branch', hint: 'not a commit-ish' + suffix }),
    );
    const dash = await client.callTool({ name: tool, arguments: { base: '-x' } });
    assert.equal(
      dash.content[0].text,
      JSON.stringify({ error: 'invalid_base_ref', query: '-x', hint: "refs must not be empty or start with '-'" + suffix }),
    );
    const blank = await reply(tool, { base: '   ' });
    assert.equal(blank.isError, false);
    assert.equal(blank.doc.base, 'HEAD');
  }
});

test('under the daemon a file written just before the call is waited for, not flagged', async () => {
  write(
    path.join(fixture.root, 'app', 'scratch2.py'),
    'def late():\n    return 1\n',
  );
  git(fixture.repo, 'add', 'proj/app/scratch2.py');
  fs.appendFileSync(path.join(fixture.root, 'app', 'core.py'), '\n\ndef later():\n    return 9\n');
  const { doc, isError } = await reply('changed_symbols');
  assert.equal(isError, false, JSON.stringify(doc));
  for (const file of doc.files) assert.equal(file.index_stale, undefined, file.path);
  const core = doc.files.find((f) => f.path === 'app/core.py');
  assert.ok(core.symbols.some((r) => r.name === 'later' && r.change === 'added'), JSON.stringify(core));
  const late = doc.files.find((f) => f.path === 'app/scratch2.py');
  assert.deepEqual(late.symbols.map((r) => [r.name, r.change]), [['late', 'added']]);
});

