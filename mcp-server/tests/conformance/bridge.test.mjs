// The conformance bridge leaves no server behind: a child started for a
// request the front transport refused ends with it, a session the client
// abandons ends after the idle bound, and stopping the bridge ends the rest.
// Children are read off /proc (the bridge's own child processes).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Client, sdk } from '../../../test-support/node/mcp_client.mjs';
import { alive, childrenOf, eventually, startBridge, stopBridge } from './bridge_process.mjs';

const serverBin = process.env.VOSSIK_MCP_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(serverBin, 'VOSSIK_MCP_BIN must be set');
const { StreamableHTTPClientTransport } = await import(sdk('client/streamableHttp.js'));

let project;

before(() => {
  project = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-bridge-')));
  fs.writeFileSync(path.join(project, 'main.py'), 'def main():\n    return 1\n');
  execFileSync('git', ['init', '-q'], { cwd: project });
});

after(() => {
  if (project) fs.rmSync(project, { recursive: true, force: true, maxRetries: 5 });
});

const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };

test('a child started for a refused request ends with it; stopping the bridge ends every session', async () => {
  const { bridge, url } = await startBridge({ serverBin, modules, project, env: { VOSSIK_BRIDGE_IDLE_MS: '600000' } });
  try {
    // Refused by the front transport: not an initialize, a body that is not
    // JSON, a GET and a DELETE without a session.
    const refused = [
      { method: 'POST', headers, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list' }) },
      { method: 'POST', headers, body: '{not json' },
      { method: 'GET', headers: { accept: 'text/event-stream' } },
      { method: 'DELETE', headers },
    ];
    for (let round = 0; round < 5; round++) {
      for (const request of refused) {
        const answer = await fetch(url, request);
        assert.ok(answer.status >= 400 && answer.status < 500, `${request.method} answered ${answer.status}`);
        await answer.body?.cancel();
      }
    }
    await eventually(() => childrenOf(bridge.pid).length === 0, 'the children of refused requests end');

    // Two live sessions: one child each, both ended with the bridge.
    const clients = [];
    for (let i = 0; i < 2; i++) {
      const client = new Client({ name: 'vossik-bridge-test', version: '1.0.0' });
      await client.connect(new StreamableHTTPClientTransport(new URL(url)));
      assert.equal((await client.listTools()).tools.length, 23);
      clients.push(client);
    }
    const live = childrenOf(bridge.pid);
    assert.equal(live.length, 2);
    await stopBridge(bridge);
    await eventually(() => live.every((pid) => !alive(pid)), 'the sessions end with the bridge');
    for (const client of clients) await client.close().catch(() => {});
  } finally {
    await stopBridge(bridge);
  }
});

test('a session the client abandons ends after the idle bound', async () => {
  const { bridge, url } = await startBridge({ serverBin, modules, project, env: { VOSSIK_BRIDGE_IDLE_MS: '1500' } });
  try {
    const client = new Client({ name: 'vossik-bridge-test', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    assert.equal((await client.listTools()).tools.length, 23);
    const [child] = childrenOf(bridge.pid);
    assert.ok(child, 'one child serves the session');
    // The client goes away without ending its session.
    await eventually(() => !alive(child), 'the abandoned session ends');
    // The client's event stream may knock again once its session is gone; the
    // child started for that refused request ends with it.
    await eventually(() => childrenOf(bridge.pid).length === 0, 'no child is left');
    await client.close().catch(() => {});
  } finally {
    await stopBridge(bridge);
  }
});
