// A raw JSON-RPC driver for what the SDK client cannot send: `_meta`
// declarations, the current protocol version, custom methods. It writes one
// JSON line per message to a spawned vossik-mcp and matches answers by id.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export const CURRENT = '2026-07-28';
export const VERSION_KEY = 'io.modelcontextprotocol/protocolVersion';
export const CAPABILITIES_KEY = 'io.modelcontextprotocol/clientCapabilities';

// `_meta` declaring `version` with `capabilities` (omitted when undefined).
export function meta(version, capabilities = {}) {
  const m = { [VERSION_KEY]: version };
  if (capabilities !== undefined) m[CAPABILITIES_KEY] = capabilities;
  return { _meta: m };
}

export class RawSession {
  constructor(bin, args, options) {
    this.child = spawn(bin, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.resume();
    this.nextId = 1;
    // (request message) => result object, for requests the server sends.
    this.onRequest = undefined;
    this.waiting = new Map();
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.method !== undefined && message.id !== undefined) {
        // A request of the server's own: answered by `onRequest`, else refused.
        Promise.resolve(this.onRequest ? this.onRequest(message) : undefined).then((result) => {
          const reply = result === undefined
            ? { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } }
            : { jsonrpc: '2.0', id: message.id, result };
          this.child.stdin.write(JSON.stringify(reply) + '\n');
        });
        return;
      }
      const waiter = this.waiting.get(message.id);
      if (waiter) {
        this.waiting.delete(message.id);
        waiter(message);
      }
    });
  }

  // Sends a request and resolves with the whole answer message.
  request(method, params) {
    const id = this.nextId++;
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify(message) + '\n');
    });
  }

  // `initialize` with `version`, then the initialized notification.
  async initialize(version = '2025-11-25', extra = {}) {
    const answer = await this.request('initialize', {
      protocolVersion: version,
      capabilities: {},
      clientInfo: { name: 'raw-tests', version: '1.0.0' },
      ...extra,
    });
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    return answer;
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}
