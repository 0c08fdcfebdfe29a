// A project with linked projects of every kind, made fresh in a temporary
// directory: configured links (base, dependency, fork_source, sibling), one
// configured link that does not resolve, and a git worktree found through
// TAVU_WORKTREES_DIR. The configured links are approved in the store
// `store` (VOSSIK_HOME).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export { drainServerLog, serverEnv } from '../../../test-support/node/mcp_client.mjs';

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, stdio: 'ignore' });
}

export function makeFixture() {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-sdk-')));
  const root = path.join(top, 'app');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'main.py'), 'def main():\n    return 1\n');
  for (const name of ['lib-base', 'lib-dep', 'upstream', 'neighbour']) fs.mkdirSync(path.join(top, name));
  fs.writeFileSync(
    path.join(root, '.vossik.toml'),
    [
      ['basic', '../lib-base', 'base'],
      ['dep', '../lib-dep', 'dependency'],
      ['Upstream', '../upstream', 'fork_source'],
      ['neighbour-project', '../neighbour', 'sibling'],
      ['gone', '../does-not-exist', 'dependency'],
    ]
      .map(([name, p, rel]) => `[[links]]\nname = "${name}"\npath = "${p}"\nrelationship = "${rel}"\n`)
      .join('\n'),
  );
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-q', '-m', 'init');
  const worktrees = path.join(top, 'worktrees');
  fs.mkdirSync(worktrees);
  git(root, 'worktree', 'add', '-q', path.join(worktrees, 'app-wt'));
  const store = path.join(top, 'store');
  approveLinks(root, store, 'basic', 'dep', 'Upstream', 'neighbour-project');
  return { top, root, worktrees, store };
}

// The daemons a server started for the projects under `top` outlive the
// server (and their trees): stop each one whose registration is found there,
// after checking that the process is that daemon. Left running, every test
// run would keep a file watcher per project until the system has none left.
export function stopDaemonsUnder(top) {
  const registrations = [];
  const stopped = [];
  const visit = (dir, depth) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      if (!entry.isDirectory() || entry.name === '.git') continue;
      const sub = path.join(dir, entry.name);
      if (entry.name === '.vossik') registrations.push(path.join(sub, 'daemon.toml'));
      else if (depth < 3) visit(sub, depth + 1);
    }
  };
  visit(top, 0);
  for (const registration of registrations) {
    let pid = 0;
    try {
      pid = Number(/^pid\s*=\s*(\d+)/m.exec(fs.readFileSync(registration, 'utf8'))?.[1] ?? 0);
    } catch {
      continue;
    }
    if (!(pid > 0)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (!argv[0].endsWith('vossik-daemon') || !argv.includes(path.dirname(path.dirname(registration)))) continue;
      process.kill(pid, 'SIGTERM');
      stopped.push(pid);
    } catch {}
  }
  // A daemon still shutting down writes its log and removes its registration:
  // removing the tree under it would fail with ENOTEMPTY.
  const deadline = Date.now() + 10000;
  while (stopped.some((pid) => !processEnded(pid)) && Date.now() < deadline) sleepSync(20);
}

function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Stops the daemons under `top`, then removes it.
export function removeTree(top) {
  stopDaemonsUnder(top);
  fs.rmSync(top, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
}

export function removeFixture(fixture) {
  removeTree(fixture.top);
}

// The project list the server must show for the fixture.
export function expectedProjectList(fixture) {
  const t = fixture.top;
  return [
    `- primary  \u2192 ${fixture.root}`,
    `- Upstream \u2192 ${t}/upstream  [fork_source]`,
    `- app-wt   \u2192 ${t}/worktrees/app-wt  [worktree]`,
    `- basic    \u2192 ${t}/lib-base  [base]`,
    `- dep      \u2192 ${t}/lib-dep  [dependency]`,
    `- neighbour-project \u2192 ${t}/neighbour  [sibling]`,
    '  (a [worktree] link is a second checkout of this repository: reachable with `project="<name>"`, and NEVER part of a fan-out, because fanning out across N copies of one tree returns N copies of every hit.)',
    '',
  ].join('\n');
}

// A link that a project's .vossik.toml names is followed once the user has
// approved it for the project: the tests approve theirs as a user does,
// with `vossik link approve`, into a store of their own that the server
// then reads through VOSSIK_HOME.
export function approveLinks(root, store, ...names) {
  const cli = process.env.VOSSIK_CLI_BIN;
  if (!cli) throw new Error('VOSSIK_CLI_BIN must be set to approve links');
  for (const name of names)
    execFileSync(cli, ['--root', root, 'link', 'approve', name], {
      env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', VOSSIK_HOME: store },
      stdio: 'ignore',
    });
}

// Reads `read()` until its reply is ready (a non-null body) and the index
// under it has settled: a daemon's resolver pass commits after the files, so
// an index that already answers may move once more, and a reply read across
// two revisions of a project comes without its `next_cursor`. Settled means
// the same `index_snapshot` three reads running; null when that never came.
export async function untilSettled(read, { tries = 300, pause = 200 } = {}) {
  let last;
  let steady = 0;
  for (let i = 0; i < tries; i++) {
    const body = await read();
    if (body && !body.index_changed_during_query) {
      const snapshot = JSON.stringify(body.index_snapshot);
      steady = snapshot === last ? steady + 1 : 0;
      last = snapshot;
      if (steady >= 2) return body;
    } else {
      steady = 0;
      last = undefined;
    }
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
  return null;
}
