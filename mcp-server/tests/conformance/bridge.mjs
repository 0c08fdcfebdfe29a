// Streamable HTTP in front of a stdio MCP server, for the conformance suite
// (whose server mode speaks HTTP only): one stdio child per HTTP session,
// messages relayed unchanged both ways, bound to 127.0.0.1.
//   node bridge.mjs <port> -- <server> [args...]     (port 0: any free port)
// Prints "listening <port>" once it accepts connections.
//
// No child outlives its use: a child started for a request the front
// transport refused (anything but an initialize without a session id) ends
// with that request; a session no request has used for
// VOSSIK_BRIDGE_IDLE_MS (60 s) ends; every child ends when the bridge does,
// and the bridge ends when the process that started it is gone.
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VOSSIK_NODE_MODULES ?? path.resolve(here, '../../../third_party/node_modules');
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { StreamableHTTPServerTransport } = await import(sdk('server/streamableHttp.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const [portText, separator, command, ...args] = process.argv.slice(2);
if (separator !== '--' || !command) {
  console.error('usage: bridge.mjs <port> -- <server> [args...]');
  process.exit(2);
}
const idleMs = Number(process.env.VOSSIK_BRIDGE_IDLE_MS ?? 60_000);

// Session id -> { front, child, lastUsed }.
const sessions = new Map();
// Every child started and not yet gone.
const children = new Set();

async function openSession() {
  const child = new StdioClientTransport({ command, args, env: process.env, stderr: 'inherit' });
  children.add(child);
  const session = { front: undefined, child, lastUsed: Date.now() };
  const front = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => sessions.set(id, session),
  });
  session.front = front;
  front.onmessage = (message) => child.send(message).catch((e) => console.error(`bridge: to server: ${e}`));
  child.onmessage = (message) => front.send(message).catch((e) => console.error(`bridge: to client: ${e}`));
  front.onclose = () => {
    if (front.sessionId) sessions.delete(front.sessionId);
    child.close();
  };
  child.onclose = () => {
    children.delete(child);
    front.close();
  };
  await child.start();
  await front.start();
  return session;
}

// Ends a session's front and, through it, its child.
function endSession(session) {
  if (session.front.sessionId) sessions.delete(session.front.sessionId);
  session.front.close().catch(() => {});
  session.child.close().catch(() => {});
}

const server = http.createServer(async (req, res) => {
  let fresh;
  try {
    if (!req.url.startsWith('/mcp')) {
      res.writeHead(404).end();
      return;
    }
    const id = req.headers['mcp-session-id'];
    let session = id ? sessions.get(id) : undefined;
    if (!session && id) {
      res.writeHead(404).end();
      return;
    }
    if (!session) session = fresh = await openSession();
    session.lastUsed = Date.now();
    await session.front.handleRequest(req, res);
    // A request the front refused opened no session: its child has no use.
    if (fresh && !fresh.front.sessionId) endSession(fresh);
  } catch (e) {
    console.error(`bridge: ${e?.stack ?? e}`);
    if (!res.headersSent) res.writeHead(500).end();
    if (fresh && !fresh.front.sessionId) endSession(fresh);
  }
});

server.listen(Number(portText), '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});

// Sessions the client abandoned without a DELETE.
const sweep = setInterval(() => {
  const now = Date.now();
  for (const session of [...sessions.values()]) if (now - session.lastUsed > idleMs) endSession(session);
  // Started by a process that is gone: nobody will stop the bridge.
  if (process.ppid === 1) shutdown();
}, Math.max(100, Math.min(idleMs / 4, 1000)));
sweep.unref();

// Stopping the bridge ends its servers the way a client would: stdin closed
// (then SIGTERM, then SIGKILL, by the transport's own close).
let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  server.close();
  await Promise.all([...children].map((child) => child.close()));
  process.exit(0);
}
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, shutdown);
// However the bridge ends, no child is left running.
process.on('exit', () => {
  for (const child of children) {
    if (child.pid) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
});
