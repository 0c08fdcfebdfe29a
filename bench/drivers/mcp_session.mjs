// The MCP server's start-up and transport, measured against its goals:
//   start to `initialize` answered (p50, p95 of 50 starts)   goal <= 100 ms p50
//   100,000 pipelined `ping` lines                           goal >= 50,000 lines/s
//   10,000 malformed lines                                   (lines/s, reported)
//   resident memory of an idle server after the handshake    goal <= 30 MiB
//   a 16 MiB line: extra peak memory as a multiple of its size (goal <= 2: the
//   line and one copy), and the idle resident memory after it
//
//   node bench/drivers/mcp_session.mjs <vossik-mcp>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { captureGoalLines } from './lib/results.mjs';

// Every line printed beside a goal becomes a row of bench/RESULTS.md.
if (!process.env.VOSSIK_BENCH_CAPTURING) captureGoalLines('mcp_session');

const bin = process.argv[2];
if (!bin) {
  console.error('usage: mcp_session.mjs <vossik-mcp>');
  process.exit(2);
}
const project = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-bench-')));
fs.writeFileSync(path.join(project, 'main.py'), 'x = 1\n');
execFileSync('git', ['init', '-q'], { cwd: project });

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
});

function start() {
  const child = spawn(bin, ['--no-daemon', '--root', project], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', VOSSIK_LOG: 'error' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let buffered = '';
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let lf;
    while ((lf = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, lf);
      buffered = buffered.slice(lf + 1);
      for (const w of waiters.splice(0)) w(line);
      lines += 1;
      for (const c of counters) c();
    }
  });
  let lines = 0;
  const counters = [];
  return {
    child,
    nextLine: () => new Promise((resolve) => waiters.push(resolve)),
    // Resolves once `n` more lines have arrived.
    lines: (n) =>
      new Promise((resolve) => {
        const target = lines + n;
        const check = () => {
          if (lines >= target) {
            counters.splice(counters.indexOf(check), 1);
            resolve();
          }
        };
        counters.push(check);
      }),
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(status)[1]);
  return { rss: kib('VmRSS') * 1024, hwm: kib('VmHWM') * 1024 };
}

const mib = (bytes) => (bytes / 1048576).toFixed(1);
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

// Start to `initialize` answered.
const starts = [];
for (let i = 0; i < 50; i++) {
  const t0 = process.hrtime.bigint();
  const s = start();
  const answered = s.nextLine();
  s.child.stdin.write(initialize + '\n');
  await answered;
  starts.push(Number(process.hrtime.bigint() - t0) / 1e6);
  await s.stop();
}
starts.sort((a, b) => a - b);
const p50 = percentile(starts, 50);
console.log(`start to initialize answered: p50 ${p50.toFixed(1)} ms, p95 ${percentile(starts, 95).toFixed(1)} ms ` +
  `(goal <= 100 ms p50: ${(p50 / 100).toFixed(2)}x of the goal)`);

// Throughput and memory on one server.
const s = start();
let answered = s.nextLine();
s.child.stdin.write(initialize + '\n');
await answered;
await new Promise((r) => setTimeout(r, 200));
const idle = memory(s.child.pid);
console.log(`idle resident memory after the handshake: ${mib(idle.rss)} MiB (goal <= 30 MiB: ${(idle.rss / (30 * 1048576)).toFixed(2)}x of the goal)`);

async function throughput(label, count, makeLine, goal) {
  let text = '';
  for (let i = 0; i < count; i++) text += makeLine(i) + '\n';
  const done = s.lines(count);
  const t0 = process.hrtime.bigint();
  s.child.stdin.write(text);
  await done;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const rate = count / seconds;
  console.log(`${label}: ${Math.round(rate)} lines/s` + (goal ? ` (goal >= ${goal}: ${(rate / goal).toFixed(2)}x of the goal)` : ''));
}
await throughput('pipelined ping', 100000, (i) => `{"jsonrpc":"2.0","id":${i + 1},"method":"ping"}`, 50000);
// Error replies beyond a full queue are dropped by design, so this one counts
// until the ping after the malformed lines is answered.
{
  const count = 10000;
  let text = '';
  for (let i = 0; i < count; i++) text += `not json ${i}\n`;
  text += '{"jsonrpc":"2.0","id":"end","method":"ping"}\n';
  let replies = 0;
  const done = new Promise((resolve) => {
    const listen = (chunk) => {
      replies += (chunk.match(/"code":-32700/g) ?? []).length;
      if (chunk.includes('"id":"end"')) {
        s.child.stdout.off('data', listen);
        resolve();
      }
    };
    s.child.stdout.on('data', listen);
  });
  const t0 = process.hrtime.bigint();
  s.child.stdin.write(text);
  await done;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`malformed lines: ${Math.round(count / seconds)} lines/s (${replies} of ${count} error replies written; ` +
    'the rest dropped while the reply queue was full)');
}

await s.stop();

// A fresh server for the huge line, so that the peak measured is this line's.
const fresh = start();
answered = fresh.nextLine();
fresh.child.stdin.write(initialize + '\n');
await answered;
await new Promise((r) => setTimeout(r, 200));
const before = memory(fresh.child.pid);
const pad = 'a'.repeat(16 * 1048576 - 100);
answered = fresh.nextLine();
fresh.child.stdin.write(`{"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":"${pad}"}}\n`);
await answered;
await new Promise((r) => setTimeout(r, 200));
const after = memory(fresh.child.pid);
const lineBytes = pad.length + 70;
const grown = after.hwm - Math.max(before.rss, before.hwm);
console.log(`16 MiB line: peak grew by ${mib(grown)} MiB = ${(grown / lineBytes).toFixed(2)}x the line ` +
  `(goal: the line plus one copy, ${(grown / lineBytes / 2).toFixed(2)}x of the goal); resident afterwards ` +
  `${mib(after.rss)} MiB (idle was ${mib(before.rss)} MiB)`);
await fresh.stop();
fs.rmSync(project, { recursive: true, force: true });
