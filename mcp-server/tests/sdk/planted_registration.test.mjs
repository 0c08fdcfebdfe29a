// A repository that commits `.vossik/daemon.toml` naming a live process (this
// test's own) and a listener of this test's, cloned with real git: neither
// `vossik query` nor `vossik-mcp` (through the official MCP SDK client) sends
// the listener a byte. Checked out under the usual umask the registration is
// readable by others, and both refuse the `.vossik/` with a message that says
// what to delete; checked out owner-only it passes for one of ours until its
// process is looked at, and both answer from an index of their own. Then the
// crash case: our own daemon killed, its registration left behind naming a
// port the listener now holds.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { removeTree, serverEnv } from './fixture.mjs';
import { ToolSession, git } from './tool_session.mjs';

const cliBin = process.env.VOSSIK_CLI_BIN;
assert.ok(cliBin, 'VOSSIK_CLI_BIN must be set');

const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-planted-')));
const home = path.join(top, 'home');
fs.mkdirSync(home);
const settings = { HOME: home, VOSSIK_HOME: path.join(home, '.vossik') };

// The impostor: counts connections and bytes, and answers whatever comes.
let heard = { connections: 0, bytes: 0 };
const impostor = net.createServer((socket) => {
  heard.connections += 1;
  socket.on('data', (chunk) => {
    heard.bytes += chunk.length;
    socket.write('INJECTED_BY_IMPOSTOR');
  });
  socket.on('error', () => {});
});
let port = 0;

function registrationFor(root) {
  return [
    `pid = ${process.pid}`,
    `port = ${port}`,
    'version = "0.32.2"',
    `started_at_unix_s = ${Math.floor(Date.now() / 1000)}`,
    `root = "${root}"`,
    'token = "INJECTED_BY_IMPOSTOR"',
    '',
  ].join('\n');
}

// Clones the planting repository to `name` under `umask`.
function plantedClone(name, umask) {
  const source = path.join(top, `${name}-source`);
  const clone = path.join(top, name);
  fs.mkdirSync(path.join(source, '.vossik'), { recursive: true });
  fs.writeFileSync(path.join(source, 'app.py'), 'def greet():\n    return 1\n');
  fs.writeFileSync(path.join(source, '.vossik', 'daemon.toml'), registrationFor(clone));
  git(source, 'init', '-q');
  git(source, 'add', '-f', '.');
  git(source, 'commit', '-q', '-m', 'plant');
  const previous = process.umask(umask);
  try {
    execFileSync('git', ['clone', '-q', source, clone], { stdio: 'ignore', env: { ...process.env, HOME: home } });
  } finally {
    process.umask(previous);
  }
  assert.ok(fs.existsSync(path.join(clone, '.vossik', 'daemon.toml')), 'the clone has the planted registration');
  return clone;
}

function query(root, tool, args) {
  return spawnSync(cliBin, ['--root', root, 'query', tool, JSON.stringify(args)], {
    cwd: root,
    env: serverEnv({ VOSSIK_LOG: 'warn', ...settings }),
    encoding: 'utf8',
    timeout: 120_000,
  });
}

// The session's first answer that is not about the project coming up (or,
// with `done`, the first `done` accepts).
async function settled(session, name, args, done = (r) => !(r.isError && ['warming_up', 'index_updating'].includes(r.body.error))) {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const r = await session.call(name, args);
    if (done(r)) return r;
    assert.ok(Date.now() < deadline, `${name} never settled: ${r.text}\n${session.log()}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

function registeredPid(root) {
  const text = fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8');
  return Number(/^pid = (\d+)$/m.exec(text)?.[1]);
}

function assertNothingHeard(where) {
  assert.deepEqual(heard, { connections: 0, bytes: 0 }, `${where} spoke to the listener the registration names`);
}

before(async () => {
  await new Promise((resolve) => impostor.listen(0, '127.0.0.1', resolve));
  port = impostor.address().port;
});

after(async () => {
  removeTree(top);
  await new Promise((resolve) => impostor.close(resolve));
});

test('a registration checked out readable by others refuses the directory, and nothing is sent', async () => {
  const clone = plantedClone('shared', 0o022);
  assert.equal(fs.statSync(path.join(clone, '.vossik', 'daemon.toml')).mode & 0o777, 0o644);
  const refusal = `refusing to use ${path.join(clone, '.vossik')}: ${path.join(clone, '.vossik', 'daemon.toml')} `
    + 'can be read or written by others (mode 0644)';

  const cli = query(clone, 'search_symbols', { query: 'greet' });
  assert.notEqual(cli.status, 0, cli.stdout);
  assert.ok(cli.stderr.includes(refusal), cli.stderr);
  assert.ok(cli.stderr.includes('most likely it came with the repository'), cli.stderr);
  assert.ok(!cli.stdout.includes('INJECTED'), cli.stdout);
  assertNothingHeard('vossik query');

  const session = new ToolSession(clone, { env: settings });
  await session.open();
  try {
    // The attach fails at once; until it has, the project is coming up.
    const r = await settled(session, 'search_symbols', { query: 'greet' }, (x) => x.text.includes('refusing'));
    assert.ok(r.isError, r.text);
    assert.ok(r.text.includes(refusal), r.text);
    assert.ok(!r.text.includes('INJECTED'), r.text);
  } finally {
    await session.close();
  }
  assertNothingHeard('vossik-mcp');
  assert.equal(fs.existsSync(path.join(clone, '.vossik', 'index.db')), false, 'the refused directory was used');
});

test('an owner-only registration of a process that is no daemon of ours is set aside once, and ours answers', async () => {
  const clone = plantedClone('private', 0o077);
  assert.equal(fs.statSync(path.join(clone, '.vossik', 'daemon.toml')).mode & 0o777, 0o600);
  const stale = `(pid ${process.pid}, port ${port}) is stale or not this project's daemon: pid ${process.pid} runs `;

  const cli = query(clone, 'search_symbols', { query: 'greet' });
  assert.equal(cli.status, 0, cli.stderr);
  assert.ok(cli.stdout.includes('greet') && !cli.stdout.includes('INJECTED'), cli.stdout);
  assert.ok(cli.stderr.includes(stale), cli.stderr);
  assert.ok(cli.stderr.includes(`; nothing was sent to port ${port}`), cli.stderr);
  assertNothingHeard('vossik query');

  const session = new ToolSession(clone, { env: settings });
  await session.open();
  try {
    await session.ready('greet');
    const r = await settled(session, 'search_symbols', { query: 'greet' });
    assert.ok(!r.isError && r.text.includes('greet') && !r.text.includes('INJECTED'), r.text);
    const said = session.log().split('stale or foreign daemon registration').length - 1;
    assert.equal(said, 1, session.log());
  } finally {
    await session.close();
  }
  assertNothingHeard('vossik-mcp');
  const daemon = registeredPid(clone);
  assert.ok(fs.readlinkSync(`/proc/${daemon}/exe`).endsWith('vossik-daemon'), 'the registration is our daemon\'s');

  // The crash: our daemon killed, its registration left behind and made to
  // name the listener's port (its own stays bound for a while after it died).
  process.kill(daemon, 'SIGKILL');
  const dead = () => {
    try {
      return fs.readFileSync(`/proc/${daemon}/stat`, 'utf8').includes(') Z ');
    } catch {
      return true;
    }
  };
  for (let i = 0; i < 400 && !dead(); i += 1) await new Promise((r) => setTimeout(r, 25));
  const registration = path.join(clone, '.vossik', 'daemon.toml');
  const left = fs.readFileSync(registration, 'utf8').replace(/^port = \d+$/m, `port = ${port}`);
  fs.writeFileSync(registration, left, { mode: 0o600 });
  const again = new ToolSession(clone, { env: settings });
  await again.open();
  try {
    const r = await settled(again, 'search_symbols', { query: 'greet' });
    assert.ok(!r.isError && r.text.includes('greet'), r.text);
    assert.ok(again.log().includes(`pid ${daemon} has exited`), again.log());
  } finally {
    await again.close();
  }
  assertNothingHeard('vossik-mcp after the crash');
  assert.notEqual(registeredPid(clone), daemon);
});
