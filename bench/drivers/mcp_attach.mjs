// The MCP server's attach to its project, measured against its goals:
//   start to the primary project attached to a running daemon
//     (p50, p95 of 50 starts)                                goal <= 100 ms p50
//   resident memory of an idle server attached to a daemon    goal <= 30 MiB
//   resident memory of an idle server holding an in-process index
//     of <tree> (a generated tree when none is given)         reported
//
//   node bench/drivers/mcp_attach.mjs <vossik-mcp> <vossik-daemon> [tree]
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { captureGoalLines } from './lib/results.mjs';

// Every line printed beside a goal becomes a row of bench/RESULTS.md.
if (!process.env.VOSSIK_BENCH_CAPTURING) captureGoalLines('mcp_attach');

const [mcpBin, daemonBin, tree] = process.argv.slice(2);
if (!mcpBin || !daemonBin) {
  console.error('usage: mcp_attach.mjs <vossik-mcp> <vossik-daemon> [tree]');
  process.exit(2);
}

function generatedProject() {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-attach-bench-')));
  for (let i = 0; i < 200; i++) {
    fs.writeFileSync(path.join(root, `m${i}.py`),
      `from m${(i + 1) % 200} import f${(i + 1) % 200}\n\ndef f${i}(x):\n    return f${(i + 1) % 200}(x) + ${i}\n`);
  }
  execFileSync('git', ['init', '-q'], { cwd: root });
  return root;
}

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
}) + '\n';

// Starts the server and resolves once its standard error carries `line`.
function startUntil(args, line, timeoutMs = 600_000) {
  const t0 = performance.now();
  const child = spawn(mcpBin, args, {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', VOSSIK_LOG: 'info' },
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  child.stdin.write(initialize);
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`no "${line}" within ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes(line)) {
        clearTimeout(timer);
        resolve({ child, ms: performance.now() - t0 });
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited (${code}) before "${line}":\n${seen}`)); });
  });
}

async function stop(child) {
  child.removeAllListeners('exit');
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end();
  await ended;
}

function residentMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+)/m)[1]) / 1024;
}

function peakMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmHWM:\s+(\d+)/m)[1]) / 1024;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const project = generatedProject();
const attachArgs = ['--daemon-bin', daemonBin, '--root', project];

// The first start starts the daemon; the measured ones find it running.
const first = await startUntil(attachArgs, 'daemon ready');
await stop(first.child);

const times = [];
for (let i = 0; i < 50; i++) {
  const run = await startUntil(attachArgs, 'attached to existing daemon');
  times.push(run.ms);
  if (i === 49) {
    await sleep(1000);
    const idle = residentMiB(run.child.pid);
    console.log(`idle resident memory, attached to a daemon: ${idle.toFixed(1)} MiB (goal <= 30 MiB: ratio ${(idle / 30).toFixed(2)})`);
  }
  await stop(run.child);
}
times.sort((a, b) => a - b);
const p50 = quantile(times, 0.5);
console.log(`start to attached (50 starts): p50 ${p50.toFixed(1)} ms, p95 ${quantile(times, 0.95).toFixed(1)} ms ` +
            `(goal <= 100 ms p50: ratio ${(p50 / 100).toFixed(2)})`);

const registration = fs.readFileSync(path.join(project, '.vossik', 'daemon.toml'), 'utf8').match(/^pid\s*=\s*(\d+)/m);
if (registration) {
  try { process.kill(Number(registration[1]), 'SIGTERM'); } catch { /* already gone */ }
}

// The in-process index: the daemon is gone, so the server opens the index
// itself. A large tree indexes for many minutes on a loaded machine:
// VOSSIK_BENCH_INDEX_TIMEOUT_S bounds the wait (default 3600 s).
let inProcessRoot = tree ? fs.realpathSync(tree) : generatedProject();
const indexTimeoutMs = Number(process.env.VOSSIK_BENCH_INDEX_TIMEOUT_S ?? 3600) * 1000;
const loaded = await startUntil(['--no-daemon', '--root', inProcessRoot], 'single-process reconcile complete',
                                indexTimeoutMs);
await sleep(1000);
console.log(`idle resident memory with an in-process index of ${inProcessRoot}: ${residentMiB(loaded.child.pid).toFixed(1)} MiB, ` +
            `peak ${peakMiB(loaded.child.pid).toFixed(1)} MiB while indexing (reconciled in ${(loaded.ms / 1000).toFixed(1)} s)`);
await stop(loaded.child);

fs.rmSync(project, { recursive: true, force: true });
if (!tree) fs.rmSync(inProcessRoot, { recursive: true, force: true });
