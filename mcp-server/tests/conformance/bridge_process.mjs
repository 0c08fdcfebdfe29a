// Starting and stopping the bridge in a test, and the processes it started.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// Starts `bridge.mjs` in front of `vossik-mcp --no-daemon --root <project>`
// and resolves once it listens: { bridge, port, url }.
export async function startBridge({ serverBin, modules, project, env = {} }) {
  const bridge = spawn(
    process.execPath,
    [path.join(here, 'bridge.mjs'), '0', '--', serverBin, '--no-daemon', '--root', project],
    { env: { ...process.env, VOSSIK_NODE_MODULES: modules, NO_COLOR: '1', VOSSIK_LOG: 'warn', ...env }, stdio: ['ignore', 'pipe', 'inherit'] },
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
  return { bridge, port, url: `http://127.0.0.1:${port}/mcp` };
}

// SIGTERM, then the bridge's exit.
export async function stopBridge(bridge) {
  if (bridge.exitCode !== null || bridge.signalCode !== null) return;
  const exited = new Promise((resolve) => bridge.once('exit', resolve));
  process.kill(bridge.pid, 'SIGTERM');
  await exited;
}

// The pids whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// Whether `pid` runs (a zombie waiting to be reaped does not).
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

// Resolves once `check()` holds; fails the test after `ms`.
export async function eventually(check, what, ms = 20_000) {
  for (const until = Date.now() + ms; !check(); await new Promise((resolve) => setTimeout(resolve, 100)))
    if (Date.now() > until) throw new Error(`not within ${ms} ms: ${what}`);
}
