// A hostile repository (hostile_fixture.mjs) read through every surface a
// user meets: the official MCP TypeScript SDK client against `vossik-mcp`
// with its daemon and with `--no-daemon`, each also with the provenance
// observation's cache off (VOSSIK_TREE_STATE_TTL_MS=0, so every reply asks
// git afresh), `vossik query` with and without a live daemon, `vossik
// doctor`, and the agent hook. Every tool that reaches git is called; no
// program the repository or its submodule names may run, and the replies
// must name the files as they are. The same repository made to block git
// for ever (a FIFO where git opens a file) still gets every reply, with git
// stopped at its time limit and nothing left running.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { removeTree, serverEnv } from './fixture.mjs';
import {
  BLOCKING,
  CHANGED,
  FILTERS,
  STAGED,
  gitProcessesIn,
  makeBlockingRepo,
  makeHostileRepo,
  markersIn,
  plainGitMarkers,
} from './hostile_fixture.mjs';
import { ToolSession } from './tool_session.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const cliBin = process.env.VOSSIK_CLI_BIN;
const hookScript = process.env.VOSSIK_HOOK_SCRIPT;
assert.ok(cliBin && hookScript, 'VOSSIK_CLI_BIN and VOSSIK_HOOK_SCRIPT must be set');

const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-hostile-')));
const home = path.join(top, 'home');
fs.mkdirSync(home);
let fixture;

// What every program started here runs with: no user configuration of git
// or of vossik.
function settings(extra = {}) {
  return { HOME: home, VOSSIK_HOME: path.join(home, '.vossik'), ...extra };
}
const env = (extra = {}) => serverEnv({ VOSSIK_LOG: 'warn', ...settings(extra) });

function assertNoMarkers(where, markers = fixture.markers) {
  assert.deepEqual(markersIn(markers), [], `${where} ran a program the repository names`);
}

before(() => {
  fixture = makeHostileRepo(top);
  // The fixture is live: plain git, as a user's shell runs it, runs them.
  const live = plainGitMarkers(fixture);
  const expected = [
    ...FILTERS.map(([marker]) => marker),
    'fsmonitor', 'textconv', 'diff-command', 'hook-post-index-change',
    'sub-clean', 'sub-fsmonitor', 'sub-hook-post-index-change',
  ];
  for (const marker of expected) assert.ok(live.includes(marker), `plain git did not run ${marker}: ${live}`);
  assertNoMarkers('clearing');
});

after(() => removeTree(top));

// A server session on the fixture (or on `repo`); `settled` retries a call
// while the index is not there yet or is taking a change.
class Session extends ToolSession {
  constructor(args, ttl, { repo = fixture.repo, extra = {} } = {}) {
    super(repo, { args, env: settings({ ...(ttl === undefined ? {} : { VOSSIK_TREE_STATE_TTL_MS: ttl }), ...extra }) });
  }
  async settled(name, args, done = () => true) {
    const deadline = Date.now() + 120_000;
    for (;;) {
      const r = await this.call(name, args);
      const waiting = r.isError && ['warming_up', 'index_updating', 'file_not_indexed'].includes(r.body.error);
      if (!waiting && done(r)) return r;
      assert.ok(Date.now() < deadline, `${name} never settled: ${r.text}\n${this.log()}`);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

// `path change [from]` of each file of a changed_symbols reply.
const fileWords = (doc) =>
  doc.files.map((f) => [f.path, f.change, ...(f.renamed_from === undefined ? [] : [f.renamed_from])].join(' | '));
const expectedWords = (rows) => rows.map((row) => row.join(' | '));

// The working tree as provenance reports it: measured, and dirty.
function assertObserved(doc, where) {
  const primary = doc.answer_provenance?.indexed_trees?.primary;
  assert.equal(typeof primary?.head, 'string', `${where}: ${JSON.stringify(doc.answer_provenance)}`);
  assert.equal(primary.uncommitted_changes, true, `${where}: ${JSON.stringify(primary)}`);
}

function assertChanged(doc, where) {
  assert.deepEqual(fileWords(doc), expectedWords(CHANGED), where);
  assert.deepEqual(doc.untracked_files, ['app/scratch.py'], where);
  // Every file was indexed under its real name and has its rows.
  for (const file of doc.files) {
    assert.ok(file.symbols.length > 0, `${where}: ${JSON.stringify(file)}`);
    assert.equal(file.index_stale, undefined, `${where}: ${JSON.stringify(file)}`);
  }
  const gone = doc.files.find((f) => f.change === 'deleted');
  assert.deepEqual(gone.symbols.map((s) => [s.name, s.change]), [['gone', 'deleted']], where);
}

// Replies of an index that holds the fixture: a daemon that has just
// started may answer from one still being filled.
const hasCaller = (r) => !r.isError && r.text.includes('"caller"');
const findsCore = (r) => !r.isError && r.text.includes('app/core.py');

async function everyToolThatReachesGit(session, where) {
  const outline = await session.settled('file_outline', { path: 'src dir/\u00f1.py' }, hasCaller);
  assertObserved(outline.body, `${where} file_outline`);
  assertNoMarkers(`${where} file_outline`);

  const found = await session.settled('search_symbols', { query: 'change_me' }, findsCore);
  assertObserved(found.body, `${where} search_symbols`);
  assertNoMarkers(`${where} search_symbols`);

  const changed = await session.settled('changed_symbols', {}, (r) => !r.isError);
  assertChanged(changed.body, `${where} changed_symbols`);
  assertNoMarkers(`${where} changed_symbols`);

  const staged = await session.settled('changed_symbols', { staged: true }, (r) => !r.isError);
  assert.deepEqual(fileWords(staged.body), expectedWords(STAGED), `${where} staged`);
  assertNoMarkers(`${where} changed_symbols staged`);

  const review = await session.settled('review_diff', {}, (r) => !r.isError);
  const broken = review.body.findings.filter((f) => f.reason === 'api_break_deleted').map((f) => [f.name, f.path]);
  assert.deepEqual(broken, [['gone', 'src dir/gone \u00f1.py']], where);
  assertNoMarkers(`${where} review_diff`);
  const reviewStaged = await session.settled('review_diff', { staged: true }, (r) => !r.isError);
  assert.equal(reviewStaged.isError, false);
  assertNoMarkers(`${where} review_diff staged`);

  const pack = await session.settled('context_pack', { diff_base: 'HEAD' }, (r) => !r.isError);
  assert.deepEqual(pack.body.seed_issues ?? [], [], `${where}: ${pack.text}`);
  const changedPaths = new Set(CHANGED.map(([p]) => p));
  assert.ok(pack.body.targets.length > 0, `${where}: ${pack.text}`);
  for (const target of pack.body.targets) assert.ok(changedPaths.has(target.path), `${where}: ${target.path}`);
  assertNoMarkers(`${where} context_pack`);

  for (const uri of ['vossik://project/overview', 'vossik://file/app/core.py']) {
    const doc = JSON.parse((await session.client.readResource({ uri })).contents[0].text);
    assertObserved(doc, `${where} ${uri}`);
  }
  assertNoMarkers(`${where} resources`);
}

// `vossik` with `args`, in the repository.
function vossik(args, extra = {}) {
  const done = spawnSync(cliBin, ['--root', fixture.repo, ...args], {
    cwd: fixture.repo,
    env: env(extra),
    encoding: 'utf8',
    timeout: 120_000,
  });
  assert.equal(done.error, undefined, String(done.error));
  return done;
}

function queryAndDoctor(where, extra) {
  const changed = vossik(['query', 'changed_symbols', '{}'], extra);
  assert.equal(changed.status, 0, `${where}: ${changed.stderr}`);
  assertChanged(JSON.parse(changed.stdout), `${where} vossik query changed_symbols`);
  const outline = vossik(['query', 'file_outline', JSON.stringify({ path: 'tab\there.py' })], extra);
  assert.equal(outline.status, 0, `${where}: ${outline.stderr}`);
  assertObserved(JSON.parse(outline.stdout), `${where} vossik query file_outline`);
  assertNoMarkers(`${where} vossik query`);
  const doctor = vossik(['doctor'], extra);
  assert.ok(doctor.stdout.length > 0, `${where}: ${doctor.stderr}`);
  assertNoMarkers(`${where} vossik doctor`);
}

// The agent hook after an edit of app/core.py, whose exported change_me
// `src dir/ñ.py` calls.
function agentHook(where, extra) {
  const scratch = fs.mkdtempSync(path.join(top, 'scratch-'));
  const event = JSON.stringify({ tool_input: { file_path: path.join(fixture.repo, 'app', 'core.py') }, scratchpad_dir: scratch });
  const done = spawnSync('python3', [hookScript], {
    cwd: fixture.repo,
    input: event,
    env: env({ CLAUDE_PROJECT_DIR: fixture.repo, VOSSIK_BIN: cliBin, ...extra }),
    encoding: 'utf8',
    timeout: 120_000,
  });
  assert.equal(done.status, 0, `${where}: ${done.stderr}`);
  const said = JSON.parse(done.stdout).hookSpecificOutput.additionalContext;
  assert.ok(said.includes('`change_me`') && said.includes('src dir/\u00f1.py :: caller'), `${where}: ${done.stdout}`);
  assertNoMarkers(`${where} agent hook`);
}

test('before any daemon: vossik query (in-process), vossik doctor', () => {
  queryAndDoctor('no daemon', {});
  queryAndDoctor('no daemon, ttl 0', { VOSSIK_TREE_STATE_TTL_MS: '0' });
});

for (const ttl of [undefined, '0']) {
  test(`--no-daemon${ttl === undefined ? '' : ', ttl 0'}: every tool that reaches git`, async () => {
    const session = new Session(['--no-daemon'], ttl);
    await session.open();
    try {
      await everyToolThatReachesGit(session, `--no-daemon ttl ${ttl}`);
    } finally {
      await session.close();
    }
  });
}

for (const ttl of [undefined, '0']) {
  test(`daemon${ttl === undefined ? '' : ', ttl 0'}: every tool that reaches git`, async () => {
    const session = new Session(['--daemon-bin', daemonBin], ttl);
    await session.open();
    try {
      await everyToolThatReachesGit(session, `daemon ttl ${ttl}`);
    } finally {
      await session.close();
    }
  });
}

test('with a live daemon: vossik query, vossik doctor and the agent hook', () => {
  assert.ok(fs.existsSync(path.join(fixture.repo, '.vossik', 'daemon.toml')), 'the daemon is gone');
  for (const extra of [{}, { VOSSIK_TREE_STATE_TTL_MS: '0' }]) {
    const where = `live daemon ${JSON.stringify(extra)}`;
    queryAndDoctor(where, extra);
    agentHook(where, extra);
  }
});

// git's time limit for the blocking repositories: the FIFOs would hold git
// for ever, so any limit shows it; a short one keeps the test short.
const LIMIT_MS = '1000';
const STOPPED = /^`git [a-z-]+` did not end within its time limit of 1 s and was stopped \(/;

// The observation's reason for what it could not measure.
function assertObservationStopped(doc, where) {
  const primary = doc.answer_provenance?.indexed_trees?.primary;
  const reason = primary?.unavailable ?? primary?.uncommitted_changes_unmeasured;
  assert.match(String(reason), /^git failed: `git [a-z-]+` did not end within its time limit of 1 s/, `${where}: ${JSON.stringify(primary)}`);
}

function assertGitStopped(reply, where) {
  assert.equal(reply.isError, true, `${where}: ${reply.text}`);
  assert.equal(reply.body.error, 'git_failed', `${where}: ${reply.text}`);
  assert.match(reply.body.hint, STOPPED, where);
}

for (const where of Object.keys(BLOCKING)) {
  for (const [mode, args] of [['--no-daemon', ['--no-daemon']], ['daemon', ['--daemon-bin', daemonBin]]]) {
    test(`a FIFO as ${where}, ${mode}, ttl 0: every reply comes, git stopped at its time limit`, async () => {
      const blocking = makeBlockingRepo(fs.mkdtempSync(path.join(top, 'blocking-')), where);
      const session = new Session(args, '0', { repo: blocking.repo, extra: { VOSSIK_GIT_TIME_LIMIT_MS: LIMIT_MS } });
      await session.open();
      try {
        const label = `${where} ${mode}`;
        const outline = await session.settled('file_outline', { path: 'src dir/\u00f1.py' }, hasCaller);
        assertObservationStopped(outline.body, `${label} file_outline`);
        const found = await session.settled('search_symbols', { query: 'change_me' }, findsCore);
        assertObservationStopped(found.body, `${label} search_symbols`);

        assertGitStopped(await session.call('changed_symbols', {}), `${label} changed_symbols`);
        assertGitStopped(await session.call('changed_symbols', { staged: true }), `${label} changed_symbols staged`);
        assertGitStopped(await session.call('review_diff', {}), `${label} review_diff`);
        const pack = await session.call('context_pack', { diff_base: 'HEAD', task_terms: ['change_me'] });
        assert.deepEqual(
          (pack.body.seed_issues ?? []).map((i) => [i.input, i.status, i.error]),
          [['HEAD', 'diff_error', 'git_failed']],
          `${label}: ${pack.text}`,
        );
        const doc = JSON.parse((await session.client.readResource({ uri: 'vossik://file/app/core.py' })).contents[0].text);
        assertObservationStopped(doc, `${label} resource`);

        // Every git stopped was reaped before its reply: none is left.
        assert.deepEqual(gitProcessesIn(blocking.repo), [], label);
        assertNoMarkers(label, blocking.markers);
      } finally {
        await session.close();
      }
    });
  }
}

test('nothing ran in the end', () => {
  assertNoMarkers('the whole run');
});
