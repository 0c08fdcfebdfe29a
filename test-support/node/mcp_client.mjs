// The official MCP SDK client on a spawned `vossik-mcp`, for the end-to-end
// tests written for node: the SDK's modules (under VOSSIK_NODE_MODULES), the
// environment a server is started with, its log read as it comes, and one
// client connected to it.
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(modules, 'VOSSIK_NODE_MODULES must be set');

// The URL of `relative` under node_modules, for import().
export const nodeModule = (relative) => pathToFileURL(path.join(modules, relative)).href;
// The URL of one of the SDK's own modules.
export const sdk = (relative) => nodeModule(path.join('@modelcontextprotocol/sdk/dist/esm', relative));

export const { Client } = await import(sdk('client/index.js'));
export const { StdioClientTransport } = await import(sdk('client/stdio.js'));

// The environment of a server under test: of the caller's own, its PATH and
// HOME alone; plain text logs; and `extra` over that.
export function serverEnv(extra = {}) {
  return { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', NO_COLOR: '1', VOSSIK_LOG: 'info', ...extra };
}

// A server's log goes to a pipe that must be read to the end: once it is
// full, the server (and any daemon it started, which writes to the same pipe)
// stops in the middle of a log line and the test waits for it in vain. The
// last `keep` characters stay readable for failure messages.
export function drainServerLog(transport, keep = 64 * 1024) {
  let text = '';
  transport.stderr?.on('data', (chunk) => {
    text += chunk;
    if (text.length > 2 * keep) text = text.slice(-keep);
  });
  return () => text.slice(-keep);
}

// Starts `command` (this build's `vossik-mcp` unless given) with `args` in
// `cwd`, with serverEnv(`env`), and connects a client declaring
// `capabilities`; `prepare(client, transport)` runs before the connection
// (to answer the server's requests, say). `log()` is the tail of the
// server's log. A connection that fails ends the server before it throws.
export async function connectServer({
  command = process.env.VOSSIK_MCP_BIN,
  args = [],
  cwd,
  env = {},
  capabilities = {},
  prepare = () => {},
}) {
  assert.ok(command, 'VOSSIK_MCP_BIN must be set');
  const transport = new StdioClientTransport({ command, args, cwd, env: serverEnv(env), stderr: 'pipe' });
  const log = drainServerLog(transport);
  const client = new Client({ name: 'vossik-tests', version: '1.0.0' }, { capabilities });
  prepare(client, transport);
  try {
    await client.connect(transport);
  } catch (error) {
    // The server may be running: end it with the session.
    await client.close().catch(() => {});
    throw error;
  }
  return { client, transport, log };
}
