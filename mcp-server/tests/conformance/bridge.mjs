// Streamable HTTP in front of a stdio MCP server, for the conformance suite
// (whose server mode speaks HTTP only): one stdio child per HTTP session,
// messages relayed unchanged both ways, bound to 127.0.0.1.
//   node bridge.mjs <port> -- <server> [args...]     (port 0: any free port)
// Prints "listening <port>" once it accepts connections.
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

const sessions = new Map();
const children = new Set();

async function openSession() {
  const child = new StdioClientTransport({ command, args, env: process.env, stderr: 'inherit' });
  children.add(child);
  const front = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (id) => sessions.set(id, front),
  });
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
  return front;
}

const server = http.createServer(async (req, res) => {
  try {
    if (!req.url.startsWith('/mcp')) {
      res.writeHead(404).end();
      return;
    }
    const id = req.headers['mcp-session-id'];
    let front = id ? sessions.get(id) : undefined;
    if (!front && id) {
      res.writeHead(404).end();
      return;
    }
    front ??= await openSession();
    await front.handleRequest(req, res);
  } catch (e) {
    console.error(`bridge: ${e?.stack ?? e}`);
    if (!res.headersSent) res.writeHead(500).end();
  }
});

server.listen(Number(portText), '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});

// Stopping the bridge ends its servers the way a client would: stdin closed.
process.on('SIGTERM', async () => {
  server.close();
  await Promise.all([...children].map((child) => child.close()));
  process.exit(0);
});
