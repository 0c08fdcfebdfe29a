// The conformance bridge leaves no server behind: a child started for a
// request the front transport refused ends with it, a session the client
// abandons ends after the idle bound, and stopping the bridge ends the rest.
// Children are read off /proc (the bridge's own child processes).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverBin = process.env.VOSSIK_MCP_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(serverBin && modules, 'VOSSIK_MCP_BIN and VOSSIK_NODE_MODULES must be set');
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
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

// The pids whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) out.push(Number(entry));
  }
  return out;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function eventually(check, what, ms = 20_000) {
  const until = Date.now() + ms;
  for (;;) {
    if (check()) return;
    if (Date.now() > until) assert.fail(`not within ${ms} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function startBridge(idleMs) {
  const bridge = spawn(
    process.execPath,
    [path.join(here, 'bridge.mjs'), '0', '--', serverBin, '--no-daemon', '--root', project],
    {
      env: { ...process.env, VOSSIK_NODE_MODULES: modules, NO_COLOR: '1', VOSSIK_LOG: 'warn', VOSSIK_BRIDGE_IDLE_MS: String(idleMs) },
      stdio: ['ignore', 'pipe', 'inherit'],
    },
  );
  const port = await new Promise((resolve, reject) => {
    let seen = '';
    bridge.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /listening (\d+)/.exec(seen);
      if (m) resolve(Number(m[1]));
    });
    bridge.once('exit', (code) => reject(new Error(`bridge exited with ${code} before listening`)));
  });
  return { bridge, url: `http://127.0.0.1:${port}/mcp` };
}

async function stopBridge(bridge) {
  if (bridge.exitCode !== null || bridge.signalCode !== null) return;
  const exited = new Promise((resolve) => bridge.once('exit', resolve));
  process.kill(bridge.pid, 'SIGTERM');
  await exited;
}

const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };

test('a child started for a refused request ends with it; stopping the bridge ends every session', async () => {
  const { bridge, url } = await startBridge(600_000);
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
  const { bridge, url } = await startBridge(1_500);
  try {
    const client = new Client({ name: 'vossik-bridge-test', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    assert.equal((await client.listTools()).tools.length, 23);
    const [child] = childrenOf(bridge.pid);
    assert.ok(child, 'one child serves the session');
    // The client goes away without ending its session.
    await eventually(() => !alive(child), 'the abandoned session ends');
    assert.deepEqual(childrenOf(bridge.pid), []);
    await client.close().catch(() => {});
  } finally {
    await stopBridge(bridge);
  }
});
