// The official MCP TypeScript SDK client against the built vossik-mcp.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { connectServer, nodeModule } from '../../../test-support/node/mcp_client.mjs';
import { expectedProjectList, makeFixture, removeFixture } from './fixture.mjs';

async function connect(fixture) {
  // The SDK tells a transport that can take it the version it agreed on.
  let negotiated = null;
  const { client, transport } = await connectServer({
    args: ['--no-daemon', '--root', fixture.root],
    cwd: fixture.top,
    env: { TAVU_WORKTREES_DIR: fixture.worktrees, VOSSIK_HOME: fixture.store },
    prepare: (_, t) => {
      t.setProtocolVersion = (version) => {
        negotiated = version;
      };
    },
  });
  return { client, transport, negotiated };
}

function logLines(fixture) {
  const log = path.join(fixture.root, '.vossik', 'daemon.log');
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

test('the SDK client sees the identity, capabilities and instructions, pings, and closes cleanly', async () => {
  const fixture = makeFixture();
  try {
    const { client, transport, negotiated } = await connect(fixture);
    assert.equal(negotiated, '2025-11-25');
    const child = transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

    assert.deepEqual(client.getServerVersion(), { name: 'vossik', title: 'vossik MCP', version: '0.32.2' });
    assert.deepEqual(client.getServerCapabilities(), {
      extensions: { 'io.modelcontextprotocol/skills': { directoryRead: false } },
      prompts: {},
      resources: {},
      tools: {},
    });
    const instructions = client.getInstructions();
    const list = instructions.slice(
      instructions.indexOf('PROJECTS HOSTED HERE:\n') + 'PROJECTS HOSTED HERE:\n'.length,
      instructions.indexOf('\nName/phrase searches'),
    );
    assert.equal(list, expectedProjectList(fixture));
    assert.ok(!instructions.includes('gone'), 'a skipped link is not listed');
    assert.ok(!instructions.endsWith('\n'));

    assert.deepEqual(await client.ping(), {});
    assert.equal((await client.listTools()).tools.length, 23);
    assert.equal((await client.listPrompts()).prompts.length, 4);
    assert.equal((await client.listResources()).resources.length, 16);
    assert.equal((await client.listResourceTemplates()).resourceTemplates.length, 3);

    await client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
    const records = logLines(fixture).filter((l) => l.includes('process=vossik-mcp'));
    assert.equal(records.length, 1, records.join('\n'));
    assert.match(
      records[0],
      /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z INFO process=vossik-mcp pid=\d+ exiting: MCP service ended \(Closed; `Closed` means the client closed stdin\)$/,
    );
  } finally {
    removeFixture(fixture);
  }
});

test('session-level methods answer through the SDK request path', async () => {
  const fixture = makeFixture();
  try {
    const { client } = await connect(fixture);
    const { z } = await import(nodeModule('zod/index.js'));
    const _meta = {
      'io.modelcontextprotocol/protocolVersion': '2025-11-25',
      'io.modelcontextprotocol/clientCapabilities': {},
    };
    const discovered = await client.request({ method: 'server/discover', params: { _meta } }, z.object({}).passthrough());
    assert.deepEqual(Object.keys(discovered), ['resultType', 'supportedVersions', 'capabilities', 'instructions', 'ttlMs', 'cacheScope']);
    assert.deepEqual(discovered.supportedVersions, ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28']);
    assert.deepEqual(discovered.capabilities, {
      extensions: { 'io.modelcontextprotocol/skills': { directoryRead: false } },
      prompts: {},
      resources: {},
      tools: {},
    });
    assert.equal(discovered.instructions, client.getInstructions());
    assert.equal(discovered.ttlMs, 0);
    assert.equal(discovered.cacheScope, 'private');
    await assert.rejects(client.setLoggingLevel('info'), (e) => e.code === -32601 && /logging\/setLevel/.test(e.message));
    await client.close();
  } finally {
    removeFixture(fixture);
  }
});
