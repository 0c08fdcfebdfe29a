// Plug-in packages in a running daemon, end to end: the sample package packed
// as the build lays it out, signed with a key the test anchors, then added,
// withdrawn and enabled again with `vossik plugin …` while the daemon that
// `vossik-mcp` started serves the project; the answers come through the
// official MCP TypeScript SDK client and the daemon's own RPC. Then a signer
// whose anchor is removed, the in-process index (also a session opened before
// the package was added), the activation offers with their silent enabling by
// parity, and a package that breaks in a project until it is quarantined.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { removeTree, serverEnv } from './fixture.mjs';
import { git, ToolSession, writeProject } from './tool_session.mjs';

const serverBin = process.env.VOSSIK_MCP_BIN;
const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const cliBin = process.env.VOSSIK_CLI_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
const samples = process.env.VOSSIK_GUEST_SAMPLES_DIR;
assert.ok(serverBin && daemonBin && cliBin && modules, 'VOSSIK_MCP_BIN, VOSSIK_DAEMON_BIN, VOSSIK_CLI_BIN and VOSSIK_NODE_MODULES');

const skip = samples ? false : 'clang-14 cannot build wasm32-wasi reactors here; make setup installs it';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let top;
let store;
let work;
let env;

// Waits (generously: the suite runs on loaded machines) until `probe` gives
// something other than undefined.
async function eventually(what, probe, limitMs = 120_000) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await probe();
    if (last !== undefined && last !== false) return last;
    assert.ok(Date.now() < deadline, `gave up waiting for ${what}`);
    await sleep(200);
  }
}

function cli(cwd, ...args) {
  const r = spawnSync(cliBin, args, { cwd, env, encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// The value of a report line `label   value`.
function field(out, label) {
  const line = out.split('\n').find((l) => l.startsWith(label + ' '));
  return line?.slice(Math.max(20, label.length + 1));
}

function makeProject(name, files) {
  const root = writeProject(top, name, files);
  git(root, 'init', '-q');
  return root;
}

// Packs and signs a package directory; its digest.
function pack(dir, name, key = 'publisher.key') {
  const qar = path.join(work, `${name}.qar`);
  const packed = cli(work, 'plugin', 'pack', dir, '-o', qar);
  assert.equal(packed.status, 0, packed.err);
  const signed = cli(work, 'plugin', 'sign', qar, '--key', path.join(work, key));
  assert.equal(signed.status, 0, signed.err);
  return { qar, digest: field(packed.out, 'package_digest') };
}

// A copy of the sample package with its manifest edited.
function variant(name, edit, extractor) {
  const dir = path.join(work, name);
  fs.cpSync(path.join(samples, 'demo.snake'), dir, { recursive: true });
  const manifest = path.join(dir, 'plugin.toml');
  fs.writeFileSync(manifest, edit(fs.readFileSync(manifest, 'utf8')));
  if (extractor) fs.copyFileSync(extractor, path.join(dir, 'extractor.wasm'));
  return dir;
}

function registration(root) {
  const text = fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8');
  return {
    pid: Number(/^pid = (\d+)$/m.exec(text)[1]),
    port: Number(/^port = (\d+)$/m.exec(text)[1]),
    token: /^token = "([0-9a-f]+)"$/m.exec(text)?.[1],
  };
}

// One call of the daemon's own RPC (length-prefixed JSON, with its token).
function rpc(root, method, params = {}) {
  const { port, token } = registration(root);
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const body = Buffer.from(JSON.stringify({ id: 1, method, params, token }));
    const head = Buffer.alloc(4);
    head.writeUInt32BE(body.length);
    let data = Buffer.alloc(0);
    socket.on('connect', () => socket.write(Buffer.concat([head, body])));
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (data.length >= 4 && data.length >= 4 + data.readUInt32BE(0)) {
        socket.end();
        const reply = JSON.parse(data.subarray(4, 4 + data.readUInt32BE(0)).toString('utf8'));
        if (reply.error) reject(new Error(JSON.stringify(reply.error)));
        else resolve(reply.result);
      }
    });
    socket.on('error', reject);
  });
}

// The live workers the daemon started for a package digest.
function workers(daemonPid, digest) {
  const key = digest.replace(':', '_');
  let n = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (!argv[0]?.endsWith('vossik-plugin-host')) continue;
    const parent = argv.indexOf('--parent-pid');
    if (parent < 0 || Number(argv[parent + 1]) !== daemonPid) continue;
    if (argv.some((a) => a.includes(key))) n += 1;
  }
  return n;
}

async function stopDaemon(root) {
  let pid;
  try {
    pid = registration(root).pid;
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  await eventually('the daemon to end', () => {
    try {
      process.kill(pid, 0);
      return undefined;
    } catch {
      return true;
    }
  });
}

// A session whose calls wait out `warming_up`.
class Session extends ToolSession {
  constructor(root, args) {
    super(root, { args, env });
  }
  async call(name, args) {
    for (;;) {
      const r = await super.call(name, args);
      if (r.body.error !== 'warming_up') return r;
      await sleep(200);
    }
  }
  // The paths `search_symbols` answers for a name.
  async symbolPaths(name) {
    const r = await this.call('search_symbols', { query: name });
    return r.isError ? [] : r.body.results.filter((s) => s.name === name).map((s) => s.path);
  }
  // What answers for a file: a symbol of it by name, its `list_files` row,
  // a `search_text` hit on that name, its outline.
  async fileAnswers(file, name) {
    const listed = await this.call('list_files', { path_glob: '*' });
    const text = await this.call('search_text', { query: name });
    const outline = await this.call('file_outline', { path: file });
    return {
      symbol: (await this.symbolPaths(name)).includes(file),
      listed: !listed.isError && listed.body.results.some((f) => f.path === file),
      text: !text.isError && text.body.results.some((hit) => hit.path === file),
      outline: !outline.isError && outline.body.results.length > 0,
    };
  }
}

const answering = { symbol: true, listed: true, text: true, outline: true };
const silent = { symbol: false, listed: false, text: false, outline: false };

before(() => {
  if (skip) return;
  top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-plugin-packages-')));
  store = path.join(top, 'store');
  work = path.join(top, 'work');
  fs.mkdirSync(work);
  env = { ...serverEnv(), HOME: top, VOSSIK_HOME: store, VOSSIK_ACTIVATION_POLL_MS: '300', TMPDIR: top };
  const key = cli(work, 'plugin', 'key', 'generate', path.join(work, 'publisher.key'));
  assert.equal(key.status, 0, key.err);
  const trusted = cli(work, 'plugin', 'trust', 'add', path.join(work, 'publisher.key.pub'), '--fingerprint',
    field(key.out, 'key_fingerprint'), '--name', 'test publisher');
  assert.equal(trusted.status, 0, trusted.err);
});

after(() => {
  if (top) removeTree(top);
});

const shapes = () => fs.readFileSync(path.join(samples, 'demo.snake', 'fixtures', 'shapes.snk'), 'utf8');

test('a package added, withdrawn and enabled again while the daemon serves', { skip }, async () => {
  const root = makeProject('app', { 'shapes.snk': shapes(), 'plain.py': 'def plain():\n    return 1\n' });
  const { qar, digest } = pack(path.join(samples, 'demo.snake'), 'demo.snake');
  const session = new Session(root, ['--daemon-bin', daemonBin]);
  try {
    await session.open();
    await eventually('the index', async () => ((await session.symbolPaths('plain')).length > 0 ? true : undefined));
    assert.deepEqual(await session.symbolPaths('format_area'), []);
    const daemonPid = registration(root).pid;

    const added = cli(root, 'plugin', 'add', qar, '--sha256', digest, '--yes', '--grant', 'none');
    assert.equal(added.status, 0, added.out + added.err);
    assert.match(field(added.out, 'activation'), /^NOT PERFORMED HERE/);
    await eventually('the package symbols', async () =>
      (await session.symbolPaths('format_area')).includes('shapes.snk') ? true : undefined);

    const found = await session.call('search_symbols', { query: 'format_area' });
    const id = found.body.results.find((s) => s.path === 'shapes.snk').id;
    const refs = await session.call('find_references', { symbol_id: id });
    assert.equal(refs.isError, false, JSON.stringify(refs.body));
    assert.ok(refs.body.results.some((r) => r.file === 'shapes.snk' && r.line === 11), JSON.stringify(refs.body));
    const coverage = await session.call('index_coverage', { path: 'shapes.snk' });
    assert.equal(coverage.body.verdict, 'indexed', JSON.stringify(coverage.body));
    assert.equal(coverage.body.claimed_by, 'active');
    assert.equal(coverage.body.indexed_as, 'code');
    assert.equal(coverage.body.eligibility_source, 'project');
    const claims = await rpc(root, 'path_claims', { paths: ['shapes.snk', 'plain.py'] });
    assert.deepEqual(claims.claims.map((c) => c.claimed_by), ['package', 'builtin']);
    assert.equal(claims.packages_consulted, 1);
    assert.deepEqual(claims.package_refusals, []);
    const stats = await rpc(root, 'stats');
    assert.equal(stats.package_set_consulted, true);
    assert.equal(stats.plugin_activation.runtime_quarantined_packages, 0);

    // Withdrawn: its symbols leave the answers and none of its workers runs
    // again, also when one of its files changes.
    const disabled = cli(root, 'plugin', 'disable', digest);
    assert.equal(disabled.status, 0, disabled.out + disabled.err);
    await eventually('the symbols to go', async () =>
      (await session.symbolPaths('format_area')).length === 0 ? true : undefined);
    await eventually('its workers to end', () => (workers(daemonPid, digest) === 0 ? true : undefined));
    assert.deepEqual(await session.fileAnswers('shapes.snk', 'format_area'), silent);
    fs.appendFileSync(path.join(root, 'shapes.snk'), '\n\ndef appended():\n    return 2\n');
    fs.appendFileSync(path.join(root, 'plain.py'), '\n\ndef touched():\n    return 3\n');
    await eventually('the edit to be indexed', async () =>
      (await session.symbolPaths('touched')).length > 0 ? true : undefined);
    assert.equal(workers(daemonPid, digest), 0);
    assert.deepEqual(await session.symbolPaths('appended'), []);
    const unclaimed = await rpc(root, 'path_claims', { paths: ['shapes.snk'] });
    assert.equal(unclaimed.claims[0].kind, 'ineligible');

    // Enabled again: back, the edit included.
    const enabled = cli(root, 'plugin', 'enable', digest);
    assert.equal(enabled.status, 0, enabled.out + enabled.err);
    await eventually('the symbols to return', async () =>
      (await session.symbolPaths('appended')).includes('shapes.snk') ? true : undefined);
    assert.deepEqual(await session.symbolPaths('format_area'), ['shapes.snk']);
    assert.equal(registration(root).pid, daemonPid, 'the same daemon re-armed');
    // The answers can come before the daemon logs the re-arm.
    const rearms = () =>
      fs.readFileSync(path.join(root, '.vossik', 'daemon.log'), 'utf8').split('the index is re-armed under the new activation').length - 1;
    await eventually('three re-arms in the log', () => (rearms() >= 3 ? true : undefined));
  } finally {
    await session.close();
    await stopDaemon(root);
  }
});

// Removing the anchor of the package's signer withdraws the package: the
// daemon's next activation refuses its bytes, and its rows go with it rather
// than being held as for a package that could not run this time.
test('a package whose signer loses its anchor leaves the answers while the daemon serves', { skip }, async () => {
  const key = cli(work, 'plugin', 'key', 'generate', path.join(work, 'second.key'));
  assert.equal(key.status, 0, key.err);
  const fingerprint = field(key.out, 'key_fingerprint');
  assert.equal(cli(work, 'plugin', 'trust', 'add', path.join(work, 'second.key.pub'), '--fingerprint', fingerprint,
    '--name', 'second publisher').status, 0);
  const dir = variant('demo.signed', (m) => m.replace('id = "demo.snake"', 'id = "demo.signed"'));
  const { qar, digest } = pack(dir, 'demo.signed', 'second.key');
  const root = makeProject('signed', { 'shapes.snk': shapes(), 'plain.py': 'def plain():\n    return 1\n' });
  const session = new Session(root, ['--daemon-bin', daemonBin]);
  try {
    await session.open();
    await eventually('the index', async () => ((await session.symbolPaths('plain')).length > 0 ? true : undefined));
    const added = cli(root, 'plugin', 'add', qar, '--sha256', digest, '--yes', '--grant', 'none');
    assert.equal(added.status, 0, added.out + added.err);
    await eventually('the package answers', async () => {
      const a = await session.fileAnswers('shapes.snk', 'format_area');
      return a.symbol && a.listed && a.text && a.outline ? true : undefined;
    });

    const removed = cli(work, 'plugin', 'trust', 'remove', fingerprint);
    assert.equal(removed.status, 0, removed.out + removed.err);
    await eventually('the package to leave', async () =>
      (await session.symbolPaths('format_area')).length === 0 ? true : undefined);
    assert.deepEqual(await session.fileAnswers('shapes.snk', 'format_area'), silent);
    assert.deepEqual(await session.symbolPaths('plain'), ['plain.py']);
  } finally {
    await session.close();
    await stopDaemon(root);
  }
});

test('the in-process index (--no-daemon) answers the package files like the daemon', { skip }, async () => {
  const root = makeProject('local', { 'shapes.snk': shapes(), 'plain.py': 'def plain():\n    return 1\n' });
  const { qar, digest } = pack(path.join(samples, 'demo.snake'), 'demo.snake');
  const added = cli(root, 'plugin', 'add', qar, '--sha256', digest, '--yes', '--grant', 'none');
  assert.equal(added.status, 0, added.out + added.err);
  const session = new Session(root, ['--no-daemon']);
  try {
    await session.open();
    assert.deepEqual(await session.symbolPaths('format_area'), ['shapes.snk']);
    const coverage = await session.call('index_coverage', { path: 'shapes.snk' });
    assert.equal(coverage.body.verdict, 'indexed', JSON.stringify(coverage.body));
    assert.equal(coverage.body.claimed_by, 'active');
    assert.equal(coverage.body.eligibility_source, 'project');
    assert.deepEqual(coverage.body.coverage_reasons, []);
    assert.equal(fs.existsSync(path.join(root, '.vossik', 'daemon.toml')), false);
  } finally {
    await session.close();
  }
});

// A `--no-daemon` session indexes once, with the package set of its start,
// while the command line writes the index beneath it: its coverage answer
// for a file agrees with the symbols and the outline it serves, through the
// package's arrival and every withdrawal after it.
test('a --no-daemon session opened before the package was added answers its file consistently', { skip }, async () => {
  const root = makeProject('snapshot', { 'shapes.snk': shapes(), 'plain.py': 'def plain():\n    return 1\n' });
  const { qar, digest } = pack(path.join(samples, 'demo.snake'), 'demo.snake');
  const session = new Session(root, ['--no-daemon']);
  const coverage = async () => (await session.call('index_coverage', { path: 'shapes.snk' })).body;
  try {
    await session.open();
    assert.deepEqual(await session.symbolPaths('plain'), ['plain.py']);
    assert.deepEqual(await session.fileAnswers('shapes.snk', 'format_area'), silent);
    assert.equal((await coverage()).verdict, 'never');

    const added = cli(root, 'plugin', 'add', qar, '--sha256', digest, '--yes', '--grant', 'none');
    assert.equal(added.status, 0, added.out + added.err);
    const indexed = cli(root, 'index');
    assert.equal(indexed.status, 0, indexed.out + indexed.err);
    assert.deepEqual(await session.fileAnswers('shapes.snk', 'format_area'), answering);
    let c = await coverage();
    assert.equal(c.verdict, 'indexed', JSON.stringify(c));
    assert.equal(c.claimed_by, 'active');
    assert.equal(c.indexed_as, 'code');

    for (const [step, expected] of [['rollback', silent], ['rollback', answering]]) {
      const rolled = cli(root, 'plugin', step);
      assert.equal(rolled.status, 0, rolled.out + rolled.err);
      assert.deepEqual(await session.fileAnswers('shapes.snk', 'format_area'), expected);
      assert.equal((await coverage()).verdict, expected.symbol ? 'indexed' : 'never');
    }

    const disabled = cli(root, 'plugin', 'disable', digest);
    assert.equal(disabled.status, 0, disabled.out + disabled.err);
    assert.deepEqual(await session.fileAnswers('shapes.snk', 'format_area'), silent);
    c = await coverage();
    assert.equal(c.verdict, 'never', JSON.stringify(c));
  } finally {
    await session.close();
  }
});

// A package that claims `txt`, which the index holds as text: offered to a
// project with text files, with no parity basis while no other project
// approves it, with one once another does; enabled silently only when the
// daemon starts.
test('activation offers and the silent enabling by parity at start-up', { skip }, async () => {
  const dir = variant('demo.notes', (m) =>
    m.replace('id = "demo.snake"', 'id = "demo.notes"')
      .replace('extensions = ["snk"]', 'extensions = ["txt"]')
      .replace('fixtures/shapes.snk', 'fixtures/shapes.txt')
      .replace('\n[[fixtures]]\ninput = "fixtures/broken.snk"\n', '\n'));
  fs.renameSync(path.join(dir, 'fixtures', 'shapes.snk'), path.join(dir, 'fixtures', 'shapes.txt'));
  fs.rmSync(path.join(dir, 'fixtures', 'broken.snk'));
  const { qar, digest } = pack(dir, 'demo.notes');
  const other = makeProject('other', { 'notes.txt': shapes() });
  const root = makeProject('offered', { 'notes.txt': shapes(), 'more.txt': 'def more():\n    pass\n' });
  const installed = cli(root, 'plugin', 'install', qar, '--sha256', digest);
  assert.equal(installed.status, 0, installed.out + installed.err);
  assert.equal(cli(root, 'plugin', 'check', digest).status, 0);
  assert.equal(cli(root, 'index').status, 0);

  const start = () => {
    const child = spawn(daemonBin, ['--root', root], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    return new Promise((resolve) => child.stdout.once('data', () => resolve(child)));
  };
  let daemon = await start();
  try {
    let stats = await rpc(root, 'stats');
    const offer = stats.activation_available.find((o) => o.package_id === 'demo.notes');
    assert.ok(offer, JSON.stringify(stats.activation_available));
    assert.deepEqual(offer.claims_present, [{ extension: 'txt', files: 2 }]);
    assert.equal(offer.new_grant, true);
    assert.equal(offer.no_parity_reason, 'no_parity_basis');
    assert.equal(offer.parity_basis_project, undefined);
    assert.equal(offer.enable_command, `vossik plugin enable ${digest}`);
    await eventually('the second package report', async () =>
      (await rpc(root, 'stats')).activation_auto_enable_state === 'recorded' ? true : undefined);
    assert.deepEqual((await rpc(root, 'stats')).activation_auto_enabled, []);

    // Another project approves these bytes: now the offer has a basis, and a
    // running daemon still enables nothing by itself.
    const approved = cli(other, 'plugin', 'add', qar, '--sha256', digest, '--yes', '--grant', 'none');
    assert.equal(approved.status, 0, approved.out + approved.err);
    stats = await rpc(root, 'stats');
    const based = stats.activation_available.find((o) => o.package_id === 'demo.notes');
    assert.equal(based.new_grant, false, JSON.stringify(based));
    assert.equal(based.parity_basis_project, other);
    assert.equal(based.parity_basis_digest, digest);
    assert.deepEqual(based.capabilities, []);
    assert.equal(based.no_parity_reason, undefined);
    await sleep(1500);
    assert.equal(fs.readFileSync(path.join(root, '.vossik', 'daemon.log'), 'utf8').includes('re-arming'), false);
    assert.equal(cli(root, 'plugin', 'status').out.includes(`approved            ${digest}`), false);

    // The next start enables it, says so, and re-arms under it.
    await stopDaemon(root);
    daemon = await start();
    await eventually('the package to index the text files', async () => {
      const s = await rpc(root, 'stats');
      return s.by_lang.some(([lang]) => lang === 'demo.notes/snake') ? s : undefined;
    });
    stats = await rpc(root, 'stats');
    assert.deepEqual(stats.activation_auto_enabled, [{
      package_id: 'demo.notes', digest, basis_project_root: other, basis_digest: digest, capabilities: [],
      bridges: [], undo_command: `vossik plugin disable ${digest}`,
    }]);
    assert.equal(stats.activation_available.some((o) => o.package_id === 'demo.notes'), false);
    const status = cli(root, 'plugin', 'status');
    assert.ok(status.out.includes(`approved            ${digest}  demo.notes`), status.out);
  } finally {
    daemon.kill('SIGTERM');
    await stopDaemon(root);
  }
});

// The sample's extractor built to trap outside its fixtures passes its
// conformance run and fails on every project file, until the daemon's
// supervisor quarantines it; `stats` and `plugin doctor` say so.
test('a package that traps on every project file is quarantined and reported', { skip }, async () => {
  const dir = variant('demo.trap', (m) => m.replace('id = "demo.snake"', 'id = "demo.trap"'),
    path.join(samples, 'faults', 'trap_outside_fixtures.wasm'));
  const { qar, digest } = pack(dir, 'demo.trap');
  const files = {};
  for (let i = 0; i < 12; i += 1) files[`s${i}.snk`] = shapes();
  const root = makeProject('broken', files);
  const session = new Session(root, ['--daemon-bin', daemonBin]);
  try {
    await session.open();
    await session.call('search_symbols', { query: 'format_area' });
    await eventually('the daemon', () => (fs.existsSync(path.join(root, '.vossik', 'daemon.toml')) ? true : undefined));
    const added = cli(root, 'plugin', 'add', qar, '--sha256', digest, '--yes', '--grant', 'none');
    assert.equal(added.status, 0, added.out + added.err);
    assert.equal(field(added.out, 'verdict'), 'passed');
    let edits = 0;
    const stats = await eventually('the quarantine', async () => {
      const s = await rpc(root, 'stats');
      // The count is the supervisor's, live; the refused rows come with the
      // writer's next commit.
      if (s.plugin_activation?.runtime_quarantined_packages === 1 && s.parse_errors > 0) return s;
      // Every failure past the back-off needs another extraction.
      fs.appendFileSync(path.join(root, `s${edits % 12}.snk`), `\n# ${edits}\n`);
      edits += 1;
      return undefined;
    }, 180_000);
    assert.ok(stats.parse_errors > 0);
    assert.equal(stats.package_set_consulted, true);
    const doctor = cli(root, 'plugin', 'doctor');
    const line = doctor.out.split('\n').find((l) => l.includes('quarantined packages'));
    assert.ok(line.includes('runtime_quarantined_packages: 1'), doctor.out);
  } finally {
    await session.close();
    await stopDaemon(root);
  }
});
