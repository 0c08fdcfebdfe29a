// The tool catalogue through the official MCP TypeScript SDK client: the
// listed tools equal the committed golden list, and a call reaches the
// catalogue's decoder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { makeFixture, removeFixture, serverEnv } from './fixture.mjs';

const serverBin = process.env.VOSSIK_MCP_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(serverBin && modules, 'VOSSIK_MCP_BIN and VOSSIK_NODE_MODULES must be set');
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const golden = JSON.parse(
  fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'data', 'tools_list.json'), 'utf8'),
);

async function withClient(body) {
  const fixture = makeFixture();
  const transport = new StdioClientTransport({
    command: serverBin,
    args: ['--no-daemon', '--root', fixture.root],
    cwd: fixture.top,
    env: serverEnv({ TAVU_WORKTREES_DIR: fixture.worktrees }),
    stderr: 'pipe',
  });
  const client = new Client({ name: 'vossik-tests', version: '1.0.0' });
  try {
    await client.connect(transport);
    await body(client);
  } finally {
    await client.close();
    removeFixture(fixture);
  }
}

test('tools/list through the SDK: the 23 tools in name order, equal to the golden list', async () => {
  await withClient(async (client) => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 23);
    assert.equal(tools[0].name, 'change_impact');
    assert.equal(tools[22].name, 'search_text');
    for (const tool of tools) assert.deepEqual(Object.keys(tool), ['name', 'description', 'inputSchema']);
    assert.deepEqual(tools, golden.tools);
  });
});

test('tools/call through the SDK: argument refusals, decoding faults and the not-yet-available refusal', async () => {
  await withClient(async (client) => {
    const text = (result) => {
      assert.equal(result.isError, true);
      assert.equal(result.content.length, 1);
      return result.content[0].text;
    };
    // The argument checks come first: missing and unknown names.
    const missing = JSON.parse(text(await client.callTool({ name: 'get_symbol', arguments: {} })));
    assert.equal(missing.error, 'missing_required_argument');
    assert.equal(missing.query, 'id');
    const unknown = JSON.parse(text(await client.callTool({ name: 'search_symbols', arguments: { name: 'x' } })));
    assert.equal(unknown.error, 'unknown_argument');
    assert.deepEqual(unknown.did_you_mean, ['query']);
    // A negative count passes the checks (they ignore `minimum`) and meets the decoder.
    assert.equal(
      text(await client.callTool({ name: 'list_files', arguments: { path_glob: '*', limit: -1 } })),
      'failed to deserialize parameters: invalid value: integer `-1`, expected u64',
    );
    assert.deepEqual(JSON.parse(text(await client.callTool({ name: 'get_symbol', arguments: { id: 42 } }))), {
      error: 'tool_not_available',
      query: 'get_symbol',
      hint: '`get_symbol` is not available in this build yet.',
    });
  });
});
