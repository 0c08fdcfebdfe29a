// The tool catalogue through the official MCP TypeScript SDK client: the
// listed tools equal the committed golden list, and a call reaches the
// catalogue's decoder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { connectServer } from '../../../test-support/node/mcp_client.mjs';
import { makeFixture, removeFixture } from './fixture.mjs';

const golden = JSON.parse(
  fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'data', 'tools_list.json'), 'utf8'),
);

async function withClient(body) {
  const fixture = makeFixture();
  let client;
  try {
    ({ client } = await connectServer({
      args: ['--no-daemon', '--root', fixture.root],
      cwd: fixture.top,
      env: { TAVU_WORKTREES_DIR: fixture.worktrees, VOSSIK_HOME: fixture.store },
    }));
    await body(client);
  } finally {
    await client?.close();
    removeFixture(fixture);
  }
}

test('tools/list through the SDK: the 23 tools in name order, equal to the golden list', async () => {
  await withClient(async (client) => {
    const listed = await client.listTools();
    assert.deepEqual(Object.keys(listed), ['tools']);  // whole: no nextCursor
    const { tools } = listed;
    assert.equal(tools.length, 23);
    assert.equal(tools[0].name, 'change_impact');
    assert.equal(tools[22].name, 'search_text');
    for (const tool of tools) assert.deepEqual(Object.keys(tool), ['name', 'description', 'inputSchema']);
    assert.deepEqual(tools, golden.tools);
  });
});

test('tools/call through the SDK: each refusal before the run is an error result with its exact text', async () => {
  await withClient(async (client) => {
    const text = (result) => {
      assert.equal(result.isError, true);
      assert.equal(result.content.length, 1);
      assert.deepEqual(Object.keys(result).sort(), ['content', 'isError']);
      return result.content[0].text;
    };
    const cases = [
      [
        'search_symbols',
        { name: 'x' },
        {
          error: 'unknown_argument',
          query: 'name',
          did_you_mean: ['query'],
          hint: '`search_symbols` has no `name` argument. Unknown arguments are REJECTED, never ignored: a dropped filter would have returned the UNFILTERED answer, which looks exactly like a filtered one. Accepted: cursor, envelope, kind, lang, limit, path_glob, project, query, response_format.',
        },
      ],
      [
        'get_symbol',
        {},
        {
          error: 'missing_required_argument',
          query: 'id',
          hint: '`get_symbol` requires `id` (a string or an integer). It was not supplied. Example: `id: "alpha"`. A missing required argument is REJECTED, never defaulted: an argument the server chose for you would have answered a question you did not ask, which looks exactly like an answer to the one you did.',
        },
      ],
      [
        'list_files',
        { path_glob: '*', limit: 'ten' },
        {
          error: 'invalid_argument_type',
          query: 'limit',
          hint: "`list_files`'s `limit` takes an integer, not a string. Example: `limit: 123`. A mistyped argument is REJECTED, never coerced or ignored: an argument that did not take effect would have returned the UNFILTERED answer, which looks exactly like a filtered one.",
        },
      ],
      [
        'list_files',
        { path_glob: '*', envelope: 'compact' },
        {
          error: 'invalid_arguments',
          query: 'envelope',
          hint: '`envelope` must be "full" (the default) or "minimal". Minimal keeps every disclosure FIELD and drops the `semantics` prose and the `answer_provenance`/`index_snapshot` blocks.',
        },
      ],
    ];
    for (const [name, args, expected] of cases) {
      assert.equal(text(await client.callTool({ name, arguments: args })), JSON.stringify(expected), name);
    }
    // A negative count passes the checks (they ignore `minimum`) and meets the decoder: its bare message.
    assert.equal(
      text(await client.callTool({ name: 'list_files', arguments: { path_glob: '*', limit: -1 } })),
      'failed to deserialize parameters: invalid value: integer `-1`, expected u64',
    );
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /tool not found/);
      return true;
    });
  });
});
