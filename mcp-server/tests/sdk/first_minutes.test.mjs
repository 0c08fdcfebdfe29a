// The first minutes of a project through the official MCP TypeScript SDK
// client, against the daemon `vossik-mcp` starts: a first index in progress
// answers `warming_up` and never a miss; a daemon started beside a cold
// `vossik index` waits for it, which `warming_up` says, and parses nothing
// again; a project whose state directory
// cannot be made answers the reason at once; an id that moved with an edit
// is `symbol_not_found`; and the project's own state directory is not
// served as code, with a daemon or without.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { removeTree, serverEnv } from './fixture.mjs';
import { ToolSession, git, writeProject } from './tool_session.mjs';

const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-first-')));
after(() => removeTree(top));

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Enough modules that a first index takes seconds; every one calls
// `needle_target`, which the last directory in walk order defines, so the
// name exists only once the last batch is written.
const MODULES = 6000;
function writeGeneratedTree(root) {
  for (let i = 0; i < MODULES; i++) {
    const dir = path.join(root, `pkg${String(Math.floor(i / 200)).padStart(2, '0')}`);
    if (i % 200 === 0) fs.mkdirSync(dir, { recursive: true });
    let body = `from zz.needle import needle_target\n\n\ndef caller_${i}(x):\n    return needle_target(x) + ${i}\n`;
    for (let j = 0; j < 6; j++) body += `\n\ndef extra_${i}_${j}(v):\n    return caller_${i}(v) * ${j}\n`;
    fs.writeFileSync(path.join(dir, `mod_${i}.py`), body);
  }
  fs.mkdirSync(path.join(root, 'zz'));
  fs.writeFileSync(path.join(root, 'zz', 'needle.py'), 'def needle_target(x):\n    return x\n');
}

// The calls an agent makes first, each with what of its answer must not
// change once the index is whole.
const probes = [
  ['search_symbols', { query: 'needle_target' }, (b) => b.results.map((r) => `${r.name} ${r.path}`)],
  ['get_symbol', { id: 'needle_target' }, (b) => `${b.name} ${b.path}:${b.start_line}`],
  ['find_references', { symbol_id: 'needle_target', limit: 0 }, (b) => [b.total, b.total_resolved]],
  ['find_callers', { symbol_id: 'needle_target', limit: 0 }, (b) => b.total],
  ['search_symbols', { query: 'caller_0' }, (b) => b.results.map((r) => `${r.name} ${r.path}`)],
];

test('a first index in progress answers warming_up with its progress, never a miss', async () => {
  const root = path.join(top, 'generated');
  writeGeneratedTree(root);
  git(root, 'init', '-q');
  const session = new ToolSession(root);
  await session.open();
  try {
    const answered = probes.map(() => []);
    const hints = [];
    let whole = 0;
    const deadline = Date.now() + 240_000;
    while (whole < 3) {
      assert.ok(Date.now() < deadline, `the first index never finished\n${session.log()}`);
      let round = 0;
      for (const [i, [name, args, kept]] of probes.entries()) {
        const r = await session.call(name, args);
        if (r.isError) {
          // Before it is whole the index says so; it never answers that a
          // name it is still writing does not exist.
          assert.equal(r.body.error, 'warming_up', `${name}: ${r.text}`);
          hints.push(r.body.hint);
          continue;
        }
        answered[i].push(JSON.stringify(kept(r.body)));
        round++;
      }
      whole = round === probes.length ? whole + 1 : 0;
      if (whole === 0) await pause(100);
    }
    assert.ok(hints.length > 0, 'no call met the first index in progress');
    assert.ok(hints.every((h) => h.startsWith('The first index of this project')), hints.join('\n'));
    assert.ok(hints.some((h) => /\d+ file\(s\) written so far|reference resolution is running/.test(h)), hints.join('\n'));
    // Every answer given, from the first on, is the whole index's answer.
    for (const [i, [name, args, kept]] of probes.entries()) {
      const final = JSON.stringify(kept((await session.call(name, args)).body));
      assert.deepEqual([...new Set(answered[i])], [final], `${name} ${JSON.stringify(args)}`);
    }
    const callers = await session.call('find_callers', { symbol_id: 'needle_target', limit: 0 });
    assert.equal(callers.body.total, MODULES, callers.text);
  } finally {
    await session.close();
  }
});

test('a daemon started beside a cold `vossik index` waits for it, says so, and parses nothing again', async () => {
  const files = 300;
  const content = {};
  for (let i = 0; i < files; i++) content[`pkg/m${i}.py`] = `def f${i}():\n    return ${i}\n`;
  const root = writeProject(top, 'beside-index', content);
  git(root, 'init', '-q');
  // The run holds in its resolution (the index's own test hold) once every
  // file is written, until the hold file goes.
  const hold = path.join(top, 'beside-index-hold');
  fs.writeFileSync(hold, '');
  const run = spawn(process.env.VOSSIK_CLI_BIN, ['index', '--root', root, '--log', 'info'], {
    env: serverEnv({ VOSSIK_TEST_RESOLVE_HOLD: hold }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  run.stdout.on('data', (chunk) => (out += chunk));
  run.stderr.on('data', (chunk) => (err += chunk));
  const ended = new Promise((resolve) => run.on('exit', (code) => resolve(code)));
  // The daemon it starts logs what its reconcile parsed.
  const session = new ToolSession(root, { env: { VOSSIK_LOG: 'info' } });
  try {
    for (const deadline = Date.now() + 60_000; !err.includes('resolve pass held in a loop'); await pause(50))
      assert.ok(Date.now() < deadline, `the run never reached its resolution:\n${err}`);
    await session.open();
    const waiting = `waiting for \`vossik index\` (pid ${run.pid}) to finish writing the index`;
    for (const deadline = Date.now() + 60_000; ; await pause(200)) {
      const r = await session.call('search_symbols', { query: 'f1' });
      assert.equal(r.body.error, 'warming_up', r.text);
      if (r.body.hint.includes(waiting)) break;
      assert.ok(Date.now() < deadline, r.text);
    }
    fs.rmSync(hold);
    assert.equal(await ended, 0, err);
    assert.ok(out.includes(`indexed ${files} files: parsed=${files} `), out);
    await session.ready('f1');
    // The index the run wrote answers before the daemon's own reconcile of
    // it is done; its counts are logged once it is.
    const logFile = path.join(root, '.vossik', 'daemon.log');
    let log = '';
    for (const deadline = Date.now() + 60_000; ; await pause(50)) {
      log = fs.readFileSync(logFile, 'utf8');
      if (log.includes('initial reconciliation complete; watcher armed')) break;
      assert.ok(Date.now() < deadline, `the daemon's reconcile never ended:\n${log}`);
    }
    assert.ok(log.includes(`parse_count: 0, stat_skipped: ${files}`), log);
    assert.ok(!log.includes('interrupted first index'), log);
  } finally {
    if (run.exitCode === null) run.kill('SIGKILL');
    if (session.client) await session.close();
  }
});

test('a project whose state directory cannot be made answers the reason at the first call', async (t) => {
  const cases = [
    ['a file where .vossik belongs', (root) => fs.writeFileSync(path.join(root, '.vossik'), 'not a directory\n')],
    ['a read-only project', (root) => fs.chmodSync(root, 0o555), process.getuid() === 0],
  ];
  for (const [what, lock, skip] of cases) {
    await t.test(what, { skip: skip && 'a read-only directory does not stop root' }, async () => {
      const root = writeProject(top, `locked-${cases.findIndex((c) => c[0] === what)}`, {
        'a.py': 'def a():\n    return 1\n',
      });
      lock(root);
      try {
        // The reason as the in-process index gives it.
        const local = new ToolSession(root, { args: ['--no-daemon'] });
        await local.open();
        const direct = await local.call('search_symbols', { query: 'a' });
        await local.close();
        assert.equal(direct.body.error, 'project_not_available', direct.text);
        assert.ok(direct.body.hint.includes(path.join(root, '.vossik')), direct.text);

        const session = new ToolSession(root);
        await session.open();
        try {
          for (let call = 0; call < 2; call++) {
            const r = await session.call('search_symbols', { query: 'a' });
            assert.equal(r.body.error, 'project_not_available', r.text);
            assert.ok(r.body.hint.includes(direct.body.hint), `${r.text}\nwithout: ${direct.body.hint}`);
            assert.ok(r.body.hint.includes('Retrying this call will not change that'), r.text);
          }
        } finally {
          await session.close();
        }
      } finally {
        fs.chmodSync(root, 0o755);
      }
    });
  }
});

test('an id that moved with an edit answers symbol_not_found from find_references and find_callers', async () => {
  const root = writeProject(top, 'moving', {
    'lib.py': 'def moved(x):\n    return x\n',
    'use.py': 'from lib import moved\n\n\ndef user():\n    return moved(1)\n',
  });
  git(root, 'init', '-q');
  const session = new ToolSession(root);
  await session.open();
  try {
    await session.ready('moved');
    const idOf = async () => (await session.call('search_symbols', { query: 'moved' })).body.results?.[0]?.id;
    const old = await idOf();
    assert.ok(old > 0);
    // A symbol id is a row id, so a rewrite of the file holding the highest
    // ids may give one of them to another symbol; a file indexed after the
    // first index holds the highest ids from then on.
    fs.writeFileSync(path.join(root, 'later.py'), 'def later():\n    return 2\n');
    await session.ready('later');
    // A function added above it (lines that only move keep their rows and ids).
    fs.writeFileSync(path.join(root, 'lib.py'), 'def helper():\n    return 0\n\n\ndef moved(x):\n    return x\n');
    const deadline = Date.now() + 60_000;
    while ((await idOf()) === old) {
      assert.ok(Date.now() < deadline, 'the edit never reached the index');
      await pause(100);
    }
    // The hint every tool that takes an id gives.
    const expected = await session.call('safe_delete', { symbol_id: old });
    assert.equal(expected.body.error, 'symbol_not_found', expected.text);
    for (const tool of ['find_references', 'find_callers']) {
      const r = await session.call(tool, { symbol_id: old });
      assert.ok(r.isError, r.text);
      assert.deepEqual(r.body, expected.body, tool);
    }
  } finally {
    await session.close();
  }
});

test("read_code does not serve the project's state directory, with a daemon or without", async () => {
  const root = writeProject(top, 'state', { 'a.py': 'def a():\n    return 1\n' });
  git(root, 'init', '-q');
  const session = new ToolSession(root);
  await session.open();
  try {
    await session.ready('a');
    const token = /^token\s*=\s*"([0-9a-f]+)"/m.exec(fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8'))[1];
    fs.symlinkSync('.vossik/daemon.toml', path.join(root, 'notes.txt'));
    const local = new ToolSession(root, { args: ['--no-daemon'] });
    await local.open();
    try {
      for (const [mode, s] of [['daemon', session], ['--no-daemon', local]]) {
        for (const target of [
          '.vossik/daemon.toml',
          '.vossik/daemon.log',
          './.vossik/daemon.toml:1-5',
          path.join(root, '.vossik', 'daemon.toml'),
          'notes.txt',
        ]) {
          const r = await s.call('read_code', { target });
          assert.equal(r.body.error, 'path_ignored', `${mode} ${target}: ${r.text}`);
          assert.ok(!r.text.includes(token), `${mode} ${target}`);
        }
        const code = await s.call('read_code', { target: 'a.py' });
        assert.ok(!code.isError && code.body.content.includes('def a'), `${mode}: ${code.text}`);
      }
    } finally {
      await local.close();
    }
  } finally {
    await session.close();
  }
});
