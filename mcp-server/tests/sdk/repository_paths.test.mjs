// What a repository's own files name never takes us outside it, nor makes
// every call wait: a `.git` naming an unrelated repository elsewhere, a
// `.vossik` that is a link to a directory of the user's, and a FIFO as
// `core.excludesFile` (for the tree observation and for the diff tools),
// each through the official SDK client against
// `vossik-mcp` (with its daemon and in-process) and through `vossik`.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { removeTree, serverEnv } from './fixture.mjs';
import { ToolSession, git, stopDaemons, writeProject } from './tool_session.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const cliBin = process.env.VOSSIK_CLI_BIN;
assert.ok(daemonBin && cliBin, 'VOSSIK_DAEMON_BIN and VOSSIK_CLI_BIN must be set');

const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-repo-paths-')));
const home = path.join(top, 'home');
fs.mkdirSync(home);
const roots = [];
after(() => {
  stopDaemons(roots);
  removeTree(top);
});

const MODES = [
  ['in-process', ['--no-daemon']],
  ['daemon', ['--daemon-bin', daemonBin]],
];
const settings = (extra = {}) => ({ HOME: home, VOSSIK_HOME: path.join(home, '.vossik'), ...extra });

// Every path below `dir`, sorted.
function treeOf(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      out.push(path.relative(dir, p));
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out.sort();
}

function committedProject(name) {
  const root = writeProject(top, name, { 'app/core.py': 'def change_me():\n    return 1\n' });
  git(root, 'init', '-q', '-b', 'main');
  git(root, 'add', '-A');
  git(root, 'commit', '-q', '--no-verify', '-m', 'base');
  roots.push(root);
  return root;
}

// Retries while the index is not there yet.
async function settled(session, name, args, done) {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const r = await session.call(name, args);
    const waiting = r.isError && ['warming_up', 'index_updating', 'file_not_indexed'].includes(r.body.error);
    if (!waiting && done(r)) return r;
    assert.ok(Date.now() < deadline, `${name} never settled: ${r.text}\n${session.log()}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}
const findsCore = (r) => !r.isError && r.text.includes('app/core.py');

function vossik(root, args, extra = {}) {
  return spawnSync(cliBin, ['--root', root, ...args], {
    cwd: root,
    env: serverEnv({ VOSSIK_LOG: 'warn', ...settings(extra) }),
    encoding: 'utf8',
    timeout: 120_000,
  });
}

test('a `.git` naming an unrelated repository elsewhere: its changes are never answered', async () => {
  const other = committedProject('other');
  fs.writeFileSync(path.join(other, 'app', 'core.py'), 'def change_me():\n    return 2\n');
  fs.writeFileSync(path.join(other, 'app', 'secret.py'), 'def secret():\n    return 1\n');
  const otherBefore = treeOf(path.join(other, '.git'));
  const root = writeProject(top, 'pointing', { 'app/core.py': 'def change_me():\n    return 1\n' });
  fs.writeFileSync(path.join(root, '.git'), `gitdir: ${path.join(other, '.git')}\n`);
  roots.push(root);
  const refusal = `${root} is treated as no git repository: its \`.git\` leads to ${path.join(other, '.git')}`;

  for (const [mode, args] of MODES) {
    const session = new ToolSession(root, { args, env: settings() });
    await session.open();
    try {
      const found = await settled(session, 'search_symbols', { query: 'change_me' }, findsCore);
      const tree = found.body.answer_provenance.indexed_trees.primary;
      assert.ok(String(tree.unavailable).startsWith(refusal), `${mode}: ${JSON.stringify(tree)}`);
      for (const [name, callArgs] of [['changed_symbols', {}], ['review_diff', {}], ['changed_symbols', { staged: true }]]) {
        const r = await session.call(name, callArgs);
        assert.equal(r.isError, true, `${mode} ${name}: ${r.text}`);
        assert.equal(r.body.error, 'not_a_git_repo', `${mode} ${name}: ${r.text}`);
        assert.ok(r.body.hint.startsWith(refusal), `${mode} ${name}: ${r.body.hint}`);
        assert.ok(!r.text.includes('secret'), `${mode} ${name}: ${r.text}`);
      }
    } finally {
      await session.close();
    }
  }
  const changed = vossik(root, ['query', 'changed_symbols', '{}']);
  assert.ok(!changed.stdout.includes('secret'), changed.stdout);
  assert.ok(`${changed.stdout}${changed.stderr}`.includes('not_a_git_repo'), `${changed.stdout}${changed.stderr}`);
  // Nothing was written into the other repository (no exclude line either).
  assert.deepEqual(treeOf(path.join(other, '.git')), otherBefore);
});

test('a `.vossik` that is a link: nothing of ours is written where it leads', async () => {
  const root = committedProject('linked-state');
  const elsewhere = path.join(top, 'elsewhere');
  fs.mkdirSync(elsewhere);
  fs.symlinkSync(elsewhere, path.join(root, '.vossik'));

  for (const [mode, args] of MODES) {
    const session = new ToolSession(root, { args, env: settings() });
    await session.open();
    try {
      // Whatever it answers (it cannot open an index there), it answers.
      await session.call('search_symbols', { query: 'change_me' });
    } finally {
      await session.close();
    }
    assert.deepEqual(treeOf(elsewhere), [], mode);
  }
  for (const args of [['query', 'search_symbols', '{"query":"change_me"}'], ['index'], ['doctor']]) {
    const done = vossik(root, args);
    assert.equal(done.error, undefined, String(done.error));
    assert.deepEqual(treeOf(elsewhere), [], `vossik ${args[0]}: ${done.stdout}${done.stderr}`);
  }
});

// A `git` first on the search path that counts its runs.
const countingBin = path.join(top, 'counting-bin');
const runs = path.join(top, 'git-runs');
fs.mkdirSync(countingBin);
const realGit = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
fs.writeFileSync(path.join(countingBin, 'git'), `#!/bin/sh\necho "$*" >> '${runs}'\nexec '${realGit}' "$@"\n`);
fs.chmodSync(path.join(countingBin, 'git'), 0o755);
const counted = () => (fs.existsSync(runs) ? fs.readFileSync(runs, 'utf8').split('\n').filter(Boolean).length : 0);

test('a FIFO as core.excludesFile: the observation stops at its own limit once, and git is not asked again', async () => {
  const bin = countingBin;

  // Its own limit first; then with git's limit (and so the observation's)
  // at 1 s, calls well past it that still do not ask git again.
  const phases = [
    { limit: undefined, words: '5 s', pause: 0 },
    { limit: '1000', words: '1 s', pause: 1500 },
  ];
  for (const [mode, args] of MODES) {
    for (const [i, phase] of phases.entries()) {
      const where = `${mode}, git limit ${phase.limit ?? 'default'}`;
      const root = committedProject(`blocking-${mode}-${i}`);
      const fifo = path.join(top, `fifo-${mode}-${i}`);
      execFileSync('mkfifo', [fifo]);
      git(root, 'config', 'core.excludesFile', fifo);
      // The cache off: without the kept failure every call would wait again.
      const env = settings({
        PATH: `${bin}:${process.env.PATH}`,
        VOSSIK_TREE_STATE_TTL_MS: '0',
        ...(phase.limit ? { VOSSIK_GIT_TIME_LIMIT_MS: phase.limit } : {}),
      });
      const session = new ToolSession(root, { args, env });
      await session.open();
      try {
        const found = await settled(session, 'search_symbols', { query: 'change_me' }, findsCore);
        const stopped = `git failed: \`git status\` did not end within its time limit of ${phase.words} and was stopped`;
        const first = found.body.answer_provenance.indexed_trees.primary;
        assert.equal(typeof first.head, 'string', `${where}: ${JSON.stringify(first)}`);
        assert.ok(String(first.uncommitted_changes_unmeasured).startsWith(stopped), `${where}: ${JSON.stringify(first)}`);
        const before = counted();
        for (const [name, callArgs] of [['file_outline', { path: 'app/core.py' }], ['search_symbols', { query: 'change_me' }]]) {
          await new Promise((resolve) => setTimeout(resolve, phase.pause));
          const r = await session.call(name, callArgs);
          assert.equal(r.isError, false, `${where} ${name}: ${r.text}`);
          assert.deepEqual(r.body.answer_provenance.indexed_trees.primary, first, `${where} ${name}`);
        }
        assert.equal(counted(), before, `${where}: git ran again:\n${fs.readFileSync(runs, 'utf8')}`);
      } finally {
        await session.close();
      }
    }
  }
});

test('a FIFO as core.excludesFile: changed_symbols and review_diff answer the stopped observation at once, and run no git again', async () => {
  for (const [mode, args] of MODES) {
    const root = committedProject(`diff-blocking-${mode}`);
    fs.writeFileSync(path.join(root, 'app', 'core.py'), 'def change_me():\n    return 2\n');
    const fifo = path.join(top, `diff-fifo-${mode}`);
    execFileSync('mkfifo', [fifo]);
    git(root, 'config', 'core.excludesFile', fifo);
    const env = settings({ PATH: `${countingBin}:${process.env.PATH}` });
    const stopped = '`git status` did not end within its time limit of 5 s and was stopped';
    // The first session's first call: the observation stops at its own
    // limit (not git's 90 s), and the diff is not run after it; a later
    // session meets the daemon's kept stop and runs no git at all.
    for (const session of [1, 2]) {
      const where = `${mode}, session ${session}`;
      const s = new ToolSession(root, { args, env });
      await s.open();
      try {
        let before = counted();
        for (const [call, [name, callArgs]] of [['changed_symbols', {}], ['changed_symbols', {}], ['review_diff', {}], ['changed_symbols', { staged: true }]].entries()) {
          const r = await settled(s, name, callArgs, () => true);
          assert.equal(r.body.error, 'git_failed', `${where} ${name}: ${r.text}`);
          assert.ok(r.body.hint.includes(stopped), `${where} ${name}: ${r.body.hint}`);
          if (call === 0 && session === 1) before = counted();
          assert.equal(counted(), before, `${where} ${name}: git ran again:\n${fs.readFileSync(runs, 'utf8')}`);
        }
      } finally {
        await s.close();
      }
      if (mode === 'in-process') break;  // its memory ends with the server
    }
  }
});
