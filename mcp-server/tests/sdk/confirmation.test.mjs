// Operator confirmation through the official MCP TypeScript SDK client,
// against the server program with a fake plug-in store: the capability
// test, every answer's outcome, the hash of the text shown, the wait's
// time-out, and what each outcome let the store write. Then the real server
// over a temporary user store holding a package signed by a trusted key.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { connectServer, sdk, serverEnv } from '../../../test-support/node/mcp_client.mjs';
import { makeFixture, removeFixture, removeTree } from './fixture.mjs';
import { CURRENT, RawSession, meta } from './raw_rpc.mjs';

const serverBin = process.env.VOSSIK_FAKE_STORE_SERVER;
const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const mcpBin = process.env.VOSSIK_MCP_BIN;
const cliBin = process.env.VOSSIK_CLI_BIN;
assert.ok(serverBin && daemonBin && mcpBin && cliBin,
  'VOSSIK_FAKE_STORE_SERVER, VOSSIK_DAEMON_BIN, VOSSIK_MCP_BIN and VOSSIK_CLI_BIN');
const { ElicitRequestSchema } = await import(sdk('types.js'));

const digest = 'sha256:' + 'a'.repeat(64);
const sha256 = (text) => crypto.createHash('sha256').update(Buffer.from(text, 'utf8')).digest('hex');

async function stopDaemon(root) {
  let pid = 0;
  try {
    pid = Number(/^pid = (\d+)$/m.exec(fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8'))?.[1]);
    if (pid > 0) process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  for (let i = 0; i < 200; i += 1) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One server per client; `answer(request)` plays the operator.
async function withServer(capabilities, answer, body, extraEnv = {}, program = serverBin) {
  const fixture = makeFixture();
  const store = fs.mkdtempSync(path.join(fixture.top, 'store-'));
  const seen = [];
  let client;
  try {
    ({ client } = await connectServer({
      command: program,
      args: ['--root', fixture.root, '--daemon-bin', daemonBin],
      cwd: fixture.top,
      env: { HOME: fixture.top, VOSSIK_FAKE_STORE_DIR: store, ...extraEnv },
      capabilities,
      prepare: (c) => {
        if (capabilities.elicitation)
          c.setRequestHandler(ElicitRequestSchema, async (request) => {
            seen.push(request.params);
            return answer(request.params);
          });
      },
    }));
    const until = Date.now() + 120000;
    const call = async (args) => {
      for (;;) {
        const result = await client.callTool({ name: 'plugin_add', arguments: args });
        const reply = JSON.parse(result.content[0].text);
        if (reply.error !== 'warming_up' || Date.now() > until) return { result, reply };
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    await body({ call, seen, written: () => fs.readdirSync(store).sort(), fixture });
  } finally {
    await client?.close();
    await stopDaemon(fixture.root);
    removeFixture(fixture);
  }
}

test('no elicitation capability, or url only: confirmation_unavailable and no request', async () => {
  for (const capabilities of [{}, { elicitation: { url: {} } }]) {
    await withServer(capabilities, () => ({ action: 'accept', content: { answer: 'a' } }), async ({ call, seen, written }) => {
      const { result, reply } = await call({ digest });
      assert.equal(result.isError, true);
      assert.equal(reply.error, 'confirmation_unavailable');
      assert.equal(reply.query, 'sha256:' + 'd'.repeat(64));
      assert.ok(reply.hint.startsWith('this client declared no elicitation capability'));
      assert.equal(seen.length, 0);
      assert.deepEqual(written(), []);
    });
  }
});

test('answers graded like the terminal: approve, inert, and every kind of no', async () => {
  let next = null;
  await withServer({ elicitation: {} }, () => next, async ({ call, seen, written }) => {
    const cases = [
      [{ action: 'accept', content: { answer: 'A' } }, 'approved'],
      [{ action: 'accept', content: { answer: ' approve ' } }, 'approved'],
      [{ action: 'accept', content: { answer: 'I' } }, 'installed_inert'],
      [{ action: 'accept', content: { answer: '' } }, 'answered no'],
      [{ action: 'accept', content: { answer: 'n' } }, 'answered no'],
      [{ action: 'accept', content: { answer: 'yes' } }, 'answered no'],
      [{ action: 'accept', content: {} }, '(Failed to parse response data: '],
      [{ action: 'decline' }, '(User explicitly declined the request)'],
      [{ action: 'cancel' }, '(User cancelled/dismissed the request)'],
    ];
    for (const [response, expected] of cases) {
      next = response;
      const before = seen.length;
      const { result, reply } = await call({ digest });
      assert.equal(seen.length, before + 1);
      const shown = seen[seen.length - 1];
      assert.deepEqual(shown.requestedSchema.required, ['answer']);
      assert.equal(shown.requestedSchema.properties.answer.type, 'string');
      const hash = sha256(shown.message);
      if (expected === 'approved' || expected === 'installed_inert') {
        assert.equal(result.isError ?? false, false, JSON.stringify(reply));
        assert.equal(reply.status, expected);
        assert.equal(reply.text_sha256, hash);
      } else {
        assert.equal(reply.error, 'confirmation_declined', JSON.stringify(reply));
        assert.ok(reply.hint.includes(expected), reply.hint);
        assert.ok(reply.hint.endsWith(`The text they were shown hashes to ${hash}.`), reply.hint);
      }
    }
    assert.deepEqual(written(), ['approved', 'installed', 'verdict']);
  });
});

test('the two replies key for key', async () => {
  let next = { action: 'accept', content: { answer: 'a' } };
  await withServer({ elicitation: { form: {} } }, () => next, async ({ call, seen }) => {
    // The dispatcher's envelope follows the tool's own keys.
    const own = (reply) => {
      const out = { ...reply };
      delete out.answer_provenance;
      delete out.index_snapshot;
      return out;
    };
    const approved = own((await call({ digest })).reply);
    const hash = sha256(seen[0].message);
    assert.deepEqual(approved, {
      status: 'approved',
      digest: 'sha256:' + 'd'.repeat(64),
      package: 'demo.snake 1.0.0',
      installed: '/fake-store/packages/demo.qar',
      approval_record: '/fake-store/approvals/project.toml',
      capability_grant: ['member_candidate'],
      bridge_grant: [],
      derived_names: false,
      derived_names_semantics: approved.derived_names_semantics,
      conformance: 'passed',
      conformance_engine: 'wabt-1.0.32',
      text_sha256: hash,
      reindex_domain_files: 3,
      reindex_universe: 12,
      activation_owner: 'no daemon serves this project; the next `vossik index` activates it',
      daemon_pid: null,
      daemon_port: null,
      reindex_performed: false,
      note: approved.note,
    });
    assert.ok(approved.derived_names_semantics.startsWith('withheld \u2014 the ordinary answer.'));
    next = { action: 'accept', content: { answer: 'i' } };
    const inert = own((await call({ digest })).reply);
    assert.deepEqual(Object.keys(inert), ['status', 'digest', 'package', 'installed', 'granted', 'derived_names', 'conformance', 'text_sha256', 'note']);
    assert.deepEqual(inert.granted, []);
    assert.equal(inert.conformance, 'not run');
  });
});

test('a refusal before the question asks nobody and leaves the store untouched', async () => {
  await withServer({ elicitation: {} }, () => ({ action: 'accept', content: { answer: 'a' } }), async ({ call, seen, written }) => {
    const { reply } = await call({ digest: 'sha256:' + 'f'.repeat(64) });
    assert.equal(reply.error, 'signature_untrusted');
    assert.equal(seen.length, 0);
    assert.deepEqual(written(), []);
  });
});

test('an operator who never answers is refused when the (shortened) wait runs out', async () => {
  await withServer(
    { elicitation: {} },
    () => new Promise(() => {}),
    async ({ call, written }) => {
      const { reply } = await call({ digest });
      assert.equal(reply.error, 'confirmation_declined');
      assert.ok(reply.hint.startsWith('the operator did not approve (Service error: request timeout after 300ms).'), reply.hint);
      assert.deepEqual(written(), []);
    },
    { VOSSIK_FAKE_CONFIRMATION_MS: '300' },
  );
});

// A session opened declaring the current version in `_meta` takes the
// client's capabilities from each request's `_meta`, never from the
// handshake: elicitation declared only in `initialize` does not count, and a
// call that declares it is asked.
test('capabilities come from each request\'s _meta in a per-request metadata session', async () => {
  const fixture = makeFixture();
  const store = fs.mkdtempSync(path.join(fixture.top, 'store-'));
  const session = new RawSession(serverBin, ['--root', fixture.root, '--daemon-bin', daemonBin], {
    cwd: fixture.top,
    env: serverEnv({ HOME: fixture.top, VOSSIK_FAKE_STORE_DIR: store }),
  });
  const asked = [];
  session.onRequest = (message) => {
    asked.push(message.method);
    return { action: 'accept', content: { answer: 'n' } };
  };
  const call = async (capabilities) => {
    for (const until = Date.now() + 120000; ;) {
      const answer = await session.request('tools/call', {
        name: 'plugin_add',
        arguments: { digest },
        ...meta(CURRENT, capabilities),
      });
      const reply = JSON.parse(answer.result.content[0].text);
      if (reply.error !== 'warming_up' || Date.now() > until) return reply;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  let failure;
  try {
    await session.initialize('2025-11-25', { capabilities: { elicitation: {} }, ...meta(CURRENT, {}) });
    assert.equal((await call({})).error, 'confirmation_unavailable');
    assert.equal((await call({ elicitation: { url: {} } })).error, 'confirmation_unavailable');
    assert.deepEqual(asked, []);
    const declined = await call({ elicitation: {} });
    assert.equal(declined.error, 'confirmation_declined');
    assert.ok(declined.hint.startsWith('the operator answered no'), declined.hint);
    assert.deepEqual(asked, ['elicitation/create']);
    assert.deepEqual(fs.readdirSync(store), []);
  } catch (e) {
    failure = e;
  }
  await session.close();
  await stopDaemon(fixture.root);
  removeFixture(fixture);
  if (failure) throw failure;
});

// A user store with one trusted publisher, and a small package packed and
// signed by it with the command line (the bytes are never executed here).
function signedPackageSandbox() {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-store-')));
  const store = path.join(top, 'store');
  const work = path.join(top, 'work');
  fs.mkdirSync(path.join(work, 'pkg'), { recursive: true });
  const cli = (...args) =>
    execFileSync(cliBin, args, {
      cwd: work,
      env: { PATH: process.env.PATH, HOME: top, NO_COLOR: '1', VOSSIK_HOME: store, TMPDIR: top },
      encoding: 'utf8',
    });
  const valueOf = (out, label) => out.split('\n').find((line) => line.startsWith(label + ' ')).slice(20);
  fs.writeFileSync(
    path.join(work, 'pkg', 'plugin.toml'),
    [
      'package_format = 1', '', '[package]', 'id = "demo.lang"', 'version = "1.0.0"', 'license = "MIT"', '',
      '[abi]', 'fact_major = 1', 'fact_minor_min = 0', 'host_min = 1', 'host_max = 1', '',
      '[grammar]', 'artifact = "grammar.wasm"', 'exported_name = "tree_sitter_demo"', 'ts_abi_min = 14', 'ts_abi_max = 15', '',
      '[[languages]]', 'id = "demo"', '',
      '[[claims]]', 'language = "demo"', 'tier = "executable"', 'component = "extractor.wasm"',
      'include = { extensions = ["demo"] }', '',
    ].join('\n'),
  );
  fs.writeFileSync(path.join(work, 'pkg', 'grammar.wasm'), 'grammar-bytes');
  fs.writeFileSync(path.join(work, 'pkg', 'extractor.wasm'), 'extractor-bytes');
  const fingerprint = valueOf(cli('plugin', 'key', 'generate', 'acme.key'), 'key_fingerprint');
  cli('plugin', 'trust', 'add', 'acme.key.pub', '--fingerprint', fingerprint, '--name', 'Acme');
  const digest = valueOf(cli('plugin', 'pack', 'pkg'), 'package_digest');
  cli('plugin', 'sign', 'pkg.qar', '--key', 'acme.key');
  fs.mkdirSync(path.join(work, 'loose'));
  fs.copyFileSync(path.join(work, 'pkg.qar'), path.join(work, 'loose', 'pkg.qar'));
  return { top, store, digest, signed: path.join(work, 'pkg.qar'), unsigned: path.join(work, 'loose', 'pkg.qar') };
}

test('the real server answers from the user store: refusals ask nobody, an inert answer installs the bytes', async () => {
  const box = signedPackageSandbox();
  const installed = path.join(box.store, 'packages', box.digest.replace(':', '_') + '.qar');
  const approvals = () => (fs.existsSync(path.join(box.store, 'approvals')) ? fs.readdirSync(path.join(box.store, 'approvals')) : []);
  try {
    await withServer(
      { elicitation: {} },
      () => ({ action: 'accept', content: { answer: 'i' } }),
      async ({ call, seen }) => {
        const absent = 'sha256:' + 'b'.repeat(64);
        const missing = await call({ digest: absent });
        assert.equal(missing.result.isError, true);
        assert.equal(missing.reply.error, 'package_requested_not_installed');
        assert.equal(missing.reply.hint, `${absent} is not in ${path.join(box.store, 'packages')}`);
        assert.equal((await call({ file: box.unsigned, grant: ['none'] })).reply.error, 'signature_missing');
        assert.equal(seen.length, 0);
        assert.equal(fs.existsSync(installed), false);

        const { result, reply } = await call({ file: box.signed, grant: ['none'] });
        assert.equal(result.isError ?? false, false, JSON.stringify(reply));
        assert.equal(seen.length, 1);
        assert.ok(seen[0].message.includes(box.digest), seen[0].message);
        assert.ok(seen[0].message.includes('[a] approve as requested   [i] install inert, grant nothing   [n] no'));
        assert.equal(reply.status, 'installed_inert');
        assert.equal(reply.digest, box.digest);
        assert.equal(reply.package, 'demo.lang 1.0.0');
        assert.equal(reply.installed, installed);
        assert.deepEqual(reply.granted, []);
        assert.equal(reply.conformance, 'not run');
        assert.equal(reply.text_sha256, sha256(seen[0].message));
        assert.ok(fs.statSync(installed).isFile());
        assert.deepEqual(approvals(), []);
      },
      { VOSSIK_HOME: box.store },
      mcpBin,
    );
  } finally {
    removeTree(box.top);
  }
});

// The sample package as the build lays it out, approved through the real
// server: C1 runs with the worker beside the server, the approval record is
// written, and the daemon the server started is named as the activation
// owner.
const samples = process.env.VOSSIK_GUEST_SAMPLES_DIR;
test('the real server approves a sample package and names its daemon as the activation owner', { skip: !samples }, async () => {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-approve-')));
  const store = path.join(top, 'store');
  const work = path.join(top, 'work');
  const tree = path.join(work, 'snake');
  const source = path.join(samples, 'demo.snake');
  fs.mkdirSync(work, { recursive: true });
  fs.cpSync(source, tree, { recursive: true });
  const cli = (...args) =>
    execFileSync(cliBin, args, {
      cwd: work,
      env: { PATH: process.env.PATH, HOME: top, NO_COLOR: '1', VOSSIK_HOME: store, TMPDIR: top },
      encoding: 'utf8',
    });
  const valueOf = (out, label) => out.split('\n').find((line) => line.startsWith(label + ' ')).slice(20);
  const fingerprint = valueOf(cli('plugin', 'key', 'generate', 'k'), 'key_fingerprint');
  cli('plugin', 'trust', 'add', 'k.pub', '--fingerprint', fingerprint, '--name', 'K');
  const digest = valueOf(cli('plugin', 'pack', 'snake'), 'package_digest');
  cli('plugin', 'sign', 'snake.qar', '--key', 'k');
  try {
    await withServer(
      { elicitation: {} },
      () => ({ action: 'accept', content: { answer: 'a' } }),
      async ({ call, seen, fixture }) => {
        const { result, reply } = await call({ file: path.join(work, 'snake.qar') });
        assert.equal(result.isError ?? false, false, JSON.stringify(reply));
        assert.equal(seen.length, 1);
        assert.equal(reply.status, 'approved');
        assert.equal(reply.digest, digest);
        assert.equal(reply.package, 'demo.snake 1.0.0');
        assert.equal(reply.conformance, 'passed');
        assert.equal(reply.text_sha256, sha256(seen[0].message));
        assert.equal(reply.reindex_performed, false);
        assert.ok(fs.statSync(reply.approval_record).isFile());
        assert.ok(fs.readFileSync(reply.approval_record, 'utf8').includes(digest));
        assert.equal(path.dirname(path.dirname(reply.approval_record)), store);
        // The server started a daemon for the project; it activates the package.
        const registration = fs.readFileSync(path.join(fixture.root, '.vossik', 'daemon.toml'), 'utf8');
        assert.equal(reply.daemon_pid, Number(/^pid = (\d+)$/m.exec(registration)[1]), JSON.stringify(reply));
        assert.equal(reply.daemon_port, Number(/^port = (\d+)$/m.exec(registration)[1]));
        assert.equal(
          reply.activation_owner,
          `the running daemon (pid ${reply.daemon_pid}, port ${reply.daemon_port}) \u2014 this command writes the approval record ONLY and takes no writer lock on the index`,
        );
      },
      { VOSSIK_HOME: store },
      mcpBin,
    );
  } finally {
    removeTree(top);
  }
});

// An operator's approval needs the plug-in worker host beside the server:
// without it the call is refused after the question and before the install.
test('approving on a server without its worker host installs nothing and grants nothing', async () => {
  const box = signedPackageSandbox();
  const installed = path.join(box.store, 'packages', box.digest.replace(':', '_') + '.qar');
  const lonely = path.join(box.top, 'bin', 'vossik-mcp');
  fs.mkdirSync(path.dirname(lonely));
  fs.linkSync(mcpBin, lonely);
  try {
    await withServer(
      { elicitation: {} },
      () => ({ action: 'accept', content: { answer: 'a' } }),
      async ({ call, seen }) => {
        const { result, reply } = await call({ file: box.signed });
        assert.equal(result.isError, true);
        assert.equal(seen.length, 1);
        assert.deepEqual(reply, {
          error: 'plugin_host_unavailable',
          hint: '`vossik-plugin-host` was not found beside this executable, and C1 cannot run without it',
        });
        assert.equal(fs.existsSync(installed), false);
        const approvals = path.join(box.store, 'approvals');
        assert.deepEqual(fs.existsSync(approvals) ? fs.readdirSync(approvals) : [], []);
      },
      { VOSSIK_HOME: box.store },
      lonely,
    );
  } finally {
    removeTree(box.top);
  }
});
