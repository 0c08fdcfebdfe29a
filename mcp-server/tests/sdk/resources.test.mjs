// The resources and plugin_add through the official MCP TypeScript SDK
// client against the real server: URI recognition byte for byte with the
// exact error codes and messages, the Markdown resources, the skill against
// its listing digest, the JSON resources' trailing blocks, the registry with a
// catalogue URL that is never fetched, and plugin_add's selector refusals and
// a digest its user store does not hold.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { connectServer, nodeModule, sdk } from '../../../test-support/node/mcp_client.mjs';
import { makeFixture, removeFixture } from './fixture.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const { ElicitRequestSchema } = await import(sdk('types.js'));
const { z } = await import(nodeModule('zod/index.js'));

async function withClient(body, extraEnv = {}, capabilities = {}, prepare = () => {}) {
  const fixture = makeFixture();
  prepare(fixture.root);
  let elicited = 0;
  let client;
  try {
    ({ client } = await connectServer({
      args: ['--root', fixture.root, '--daemon-bin', daemonBin],
      cwd: fixture.top,
      env: { TAVU_WORKTREES_DIR: fixture.worktrees, HOME: fixture.top, ...extraEnv },
      capabilities,
      prepare: (c) => {
        if (capabilities.elicitation)
          c.setRequestHandler(ElicitRequestSchema, async () => {
            elicited += 1;
            return { action: 'decline' };
          });
      },
    }));
    await waitReady(client);
    await body(client, fixture, () => elicited);
  } finally {
    await client?.close();
    await stopDaemon(fixture.root);
    removeFixture(fixture);
  }
}

// The daemon the server started for the fixture ends with the test.
async function stopDaemon(root) {
  let pid = 0;
  try {
    const registration = fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8');
    pid = Number(/^pid = (\d+)$/m.exec(registration)?.[1]);
    if (pid > 0) process.kill(pid, 'SIGTERM');
  } catch {
    return; // no daemon was started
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

// Polls `read` until `done` holds of its answer (the daemon indexes an
// edit in the background); the last answer either way.
async function until(read, done, ms = 60000) {
  const limit = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (done(value) || Date.now() > limit) return value;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The index attaches and is built in the background; reads route the
// primary project first, so wait until one that reads the index answers.
async function waitReady(client) {
  const until = Date.now() + 120000;
  for (;;) {
    try {
      await client.readResource({ uri: 'vossik://project/overview' });
      return;
    } catch (error) {
      if (!String(error.message).includes('warming_up') || Date.now() > until) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

async function readError(client, uri, extra = {}) {
  try {
    await client.readResource({ uri, ...extra });
  } catch (error) {
    return { code: error.code, message: error.message };
  }
  return null;
}

// A request that declares the current protocol version in its `_meta`.
const CURRENT = {
  _meta: {
    'io.modelcontextprotocol/protocolVersion': '2026-07-28',
    'io.modelcontextprotocol/clientCapabilities': {},
  },
};

test('resources/read: refused URIs answer -32002 (-32602 under the current version) with the URI byte for byte', async () => {
  await withClient(async (client) => {
    for (const uri of [
      'vossik://stats/',
      'vossik://Stats',
      'vossik://stats?x=1',
      'vossik://file/',
      'vossik://symbol/9223372036854775808',
      'vossik://symbol/4x',
      'vossik://docs/Cursors',
      'vossik://docs/cursor',
      'skill://vossik/skill.md',
      'skill://vossik',
      'skill://other/SKILL.md',
    ]) {
      const refused = await readError(client, uri);
      assert.equal(refused?.code, -32002, uri);
      assert.ok(refused.message.endsWith(`unknown resource uri: ${uri}`), refused.message);
      // The current protocol version has no -32002: the same refusal is -32602.
      // (the SDK writes the code in front of the server's message).
      assert.deepEqual(await readError(client, uri, CURRENT), {
        code: -32602,
        message: `MCP error -32602: unknown resource uri: ${uri}`,
      });
    }
    const missing = await readError(client, 'vossik://symbol/+424242');
    assert.equal(missing?.code, -32002);
    assert.ok(missing.message.endsWith('symbol id 424242 not found'), missing.message);
    assert.deepEqual(await readError(client, 'vossik://symbol/+424242', CURRENT), {
      code: -32602,
      message: missing.message.replace('-32002', '-32602'),
    });
    // Errors with other codes keep them under either version.
    const declared = await readError(client, 'vossik://stats', { _meta: { 'io.modelcontextprotocol/protocolVersion': '1999-01-01' } });
    assert.equal(declared?.code, -32022);
  });
});

test('resources/read carries resultType "complete" under the current version only, like every other result', async () => {
  await withClient(async (client) => {
    for (const uri of ['vossik://docs/cursors', 'vossik://stats', 'skill://vossik/SKILL.md']) {
      const current = await client.readResource({ uri, ...CURRENT });
      assert.equal(current.resultType, 'complete', uri);
      assert.deepEqual(Object.keys(current), ['contents', 'resultType'], uri);
      const earlier = await client.readResource({ uri });
      assert.equal(earlier.resultType, undefined, uri);
      assert.deepEqual(Object.keys(earlier), ['contents'], uri);
      assert.equal(earlier.contents[0].uri, uri);
    }
  });
});

test('resources/read: Markdown resources pass unchanged; the skill matches its listing digest', async () => {
  await withClient(async (client) => {
    const docs = await client.readResource({ uri: 'vossik://docs/cursors' });
    assert.equal(docs.contents.length, 1);
    assert.equal(docs.contents[0].uri, 'vossik://docs/cursors');
    assert.equal(docs.contents[0].mimeType, 'text/plain');
    assert.ok(docs.contents[0].text.startsWith('# '));
    assert.ok(!docs.contents[0].text.includes('answer_provenance'));

    const skill = (await client.readResource({ uri: 'skill://vossik/SKILL.md' })).contents[0].text;
    const bytes = Buffer.from(skill, 'utf8');
    const listed = await client.request({ method: 'skills/list', params: {} }, z.object({}).passthrough());
    const entry = listed.skills.find((s) => s.uri === 'skill://vossik/SKILL.md');
    assert.ok(entry, JSON.stringify(listed));
    assert.equal(entry.resources[0].size, bytes.length);
    assert.equal(entry.resources[0].digest, 'sha256:' + crypto.createHash('sha256').update(bytes).digest('hex'));
  });
});

test('resources/read: JSON resources end with the reply blocks; the file resource names its path as written', async () => {
  await withClient(async (client) => {
    for (const uri of ['vossik://stats', 'vossik://telemetry', 'vossik://project/overview', 'vossik://file/main.py']) {
      const text = (await client.readResource({ uri })).contents[0].text;
      const keys = Object.keys(JSON.parse(text));
      assert.equal(keys[keys.length - 1], 'answer_provenance', `${uri}: ${keys}`);
      assert.ok(text.startsWith('{\n  "'), uri);
    }
    const spaced = JSON.parse((await client.readResource({ uri: 'vossik://file/src/a%20b.rs' })).contents[0].text);
    assert.equal(spaced.path, 'src/a%20b.rs');
    assert.equal(spaced.total_symbols, 0);
  });
});

// Python functions named f1..fN, each taking `params` parameters.
function pythonFunctions(n, params = 0) {
  let text = '';
  for (let i = 1; i <= n; i += 1) {
    const names = Array.from({ length: params }, (_, p) => `parameter_with_a_long_name_${p}`).join(', ');
    text += `def f${i}(${names}):\n    return ${i}\n\n`;
  }
  return text;
}

test('resources/read: the outline and entry-point limits, and a document over the cap, against the daemon', async () => {
  const prepare = (root) => {
    fs.writeFileSync(path.join(root, 'twenty.py'), pythonFunctions(20));
    fs.writeFileSync(path.join(root, 'twentyone.py'), pythonFunctions(21));
    // Twenty rows whose signatures alone pass 16,000 characters.
    fs.writeFileSync(path.join(root, 'wide.py'), pythonFunctions(20, 40));
    for (let i = 1; i <= 20; i += 1) {
      fs.mkdirSync(path.join(root, `tool${i}`));
      fs.writeFileSync(path.join(root, `tool${i}`, '__main__.py'), `print(${i})\n`);
    }
  };
  await withClient(
    async (client, fixture) => {
      const read = async (uri) => {
        const content = (await client.readResource({ uri })).contents[0];
        assert.equal(content.uri, uri);
        return { text: content.text, doc: JSON.parse(content.text) };
      };
      const files = [
        { file: 'twenty.py', total: 20, truncated: false, cursor: null },
        { file: 'twentyone.py', total: 21, truncated: true, cursor: '20' },
      ];
      // The first index of the fixture may still be running.
      await until(
        () => read('vossik://file/wide.py'),
        ({ doc }) => doc.truncated === true,
      );
      for (const { file, total, truncated, cursor } of files) {
        const { doc } = await until(
          () => read(`vossik://file/${file}`),
          ({ doc }) => doc.total_symbols === total,
        );
        assert.deepEqual(
          Object.keys(doc).slice(0, 6),
          ['path', 'total_symbols', 'returned_symbols', 'truncated', 'next_cursor', 'outline'],
          file,
        );
        assert.deepEqual(
          [doc.total_symbols, doc.returned_symbols, doc.truncated, doc.next_cursor, doc.outline.length],
          [total, 20, truncated, cursor, 20],
          file,
        );
        assert.deepEqual(doc.outline.map((row) => row.name), Array.from({ length: 20 }, (_, i) => `f${i + 1}`), file);
      }

      const overview = async () => (await read('vossik://project/overview')).doc;
      // Entry points in path order, the first twenty of them.
      const expected = (n) =>
        Array.from({ length: n }, (_, i) => `tool${i + 1}/__main__.py`)
          .sort()
          .slice(0, 20);
      let doc = await until(overview, (d) => d.total_entry_points === 20);
      assert.deepEqual([doc.total_entry_points, doc.truncated], [20, false]);
      assert.deepEqual(doc.entry_points, expected(20));
      // A twenty-first entry point, indexed by the daemon's watcher.
      fs.mkdirSync(path.join(fixture.root, 'tool21'));
      fs.writeFileSync(path.join(fixture.root, 'tool21', '__main__.py'), 'print(21)\n');
      doc = await until(overview, (d) => d.total_entry_points === 21);
      assert.deepEqual([doc.total_entry_points, doc.truncated], [21, true]);
      assert.deepEqual(doc.entry_points, expected(21));

      // Over the cap the document comes back as the preview object, its
      // preview the document's first 7,984 characters and the marker.
      const { text, doc: preview } = await read('vossik://file/wide.py');
      const keys = Object.keys(preview);
      assert.deepEqual(keys.slice(0, 3), ['truncated', 'preview', 'hint'], text.slice(0, 200));
      assert.equal(keys[keys.length - 1], 'answer_provenance');
      assert.ok(keys.every((key) => ['truncated', 'preview', 'hint', 'evidence_gaps', 'answer_provenance'].includes(key)), keys.join());
      assert.equal(preview.truncated, true);
      assert.equal(preview.hint, 'Use file_outline/get_symbol/read_code tools for paginated or targeted access.');
      const marker = '\u2026[truncated]\u2026';
      assert.ok(preview.preview.endsWith(marker));
      assert.equal(preview.preview.length, 4 * 2000 - 16 + marker.length);
      assert.ok(preview.preview.startsWith('{\n  "path": "wide.py",\n  "total_symbols": 20,\n'), preview.preview.slice(0, 80));
      assert.ok(text.startsWith('{\n  "truncated": true'));
    },
    {},
    {},
    prepare,
  );
});

test('resources/read: telemetry after a scripted sequence of calls', async () => {
  await withClient(async (client) => {
    const before = JSON.parse((await client.readResource({ uri: 'vossik://telemetry' })).contents[0].text);
    assert.equal(before.total_calls, 0);
    assert.deepEqual(before.tools_used, []);
    assert.equal(before.never_called.length, 23);
    const listed = await client.callTool({ name: 'list_files', arguments: { path_glob: '*' } });
    assert.equal(listed.isError ?? false, false, listed.content[0].text);
    assert.equal((await client.callTool({ name: 'list_files', arguments: { path_glob: '*', limit: -1 } })).isError, true);
    assert.equal((await client.callTool({ name: 'search_text', arguments: { query: 'def' } })).isError ?? false, false);
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), /tool not found/);
    const record = JSON.parse((await client.readResource({ uri: 'vossik://telemetry' })).contents[0].text);
    assert.equal(record.total_calls, 4);
    assert.deepEqual(
      record.tools_used.map(({ tool, calls, errors }) => ({ tool, calls, errors })),
      [
        { tool: 'list_files', calls: 2, errors: 1 },
        { tool: 'no_such_tool', calls: 1, errors: 1 },
        { tool: 'search_text', calls: 1, errors: 0 },
      ],
    );
    for (const row of record.tools_used) assert.ok(row.avg_ms >= 0, JSON.stringify(row));
    assert.deepEqual(record.never_called, before.never_called.filter((t) => t !== 'list_files' && t !== 'search_text'));
  });
});

test('resources/read: a catalogue URL is named, never fetched', async () => {
  const url = 'https://registry.invalid/catalog.json';
  await withClient(
    async (client) => {
      const started = Date.now();
      const doc = JSON.parse((await client.readResource({ uri: 'vossik://registry/plugins' })).contents[0].text);
      assert.equal(
        doc.catalog_source,
        `${url} (NOT FETCHED \u2014 this surface never reaches the network; run \`vossik plugin catalog\` to fetch and verify it)`,
      );
      assert.equal(doc.matches_this_workspace.reason, 'catalog_unreadable');
      assert.ok(typeof doc.catalog_unreadable === 'string');
      assert.ok(Date.now() - started >= 0);
    },
    { TAVU_REGISTRY_URL: url },
  );
});

test('plugin_add on the real server: selector refusals, then the user store, without elicitation', async () => {
  await withClient(async (client, fixture, elicited) => {
    const refusal = async (args) => {
      const result = await client.callTool({ name: 'plugin_add', arguments: args });
      assert.equal(result.isError, true);
      return JSON.parse(result.content[0].text);
    };
    const digest = 'sha256:' + 'a'.repeat(64);
    assert.ok((await refusal({})).hint.startsWith('pass exactly one of `digest`'));
    assert.ok((await refusal({ digest, package: 'brenholt.xaml' })).hint.startsWith('pass exactly one of'));
    for (const bad of ['sha256:' + 'a'.repeat(63), 'sha256:' + 'A'.repeat(64)])
      assert.deepEqual(await refusal({ digest: bad }), {
        error: 'invalid_arguments',
        hint: '`digest` must be `sha256:<64 lowercase hex>`',
      });
    const dir = path.join(fixture.top, 'pkg.qar');
    fs.mkdirSync(dir);
    assert.deepEqual(await refusal({ file: dir }), {
      error: 'invalid_arguments',
      hint: '`file` must name a regular file ending in `.qar`',
    });
    // The user store under HOME does not hold it: refused before anyone is asked.
    assert.deepEqual(await refusal({ digest }), {
      error: 'package_requested_not_installed',
      hint: `${digest} is not in ${path.join(fixture.top, '.vossik', 'packages')}`,
    });
    assert.equal(elicited(), 0);
  }, {}, { elicitation: {} });
});
