// `tools/list` through a running vossik-mcp, measured against its goal:
//   round trip of one `tools/list` request (p50 of 2,000)      goal <= 1 ms
//
//   node bench/drivers/mcp_dispatch.mjs <vossik-mcp>
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { captureGoalLines } from './lib/results.mjs';

// Every line printed beside a goal becomes a row of bench/RESULTS.md.
if (!process.env.VOSSIK_BENCH_CAPTURING) captureGoalLines('mcp_dispatch');

const bin = process.argv[2];
if (!bin) {
  console.error('usage: mcp_dispatch.mjs <vossik-mcp>');
  process.exit(2);
}
const project = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-dispatch-')));
fs.writeFileSync(path.join(project, 'main.py'), 'x = 1\n');
execFileSync('git', ['init', '-q'], { cwd: project });

const child = spawn(bin, ['--no-daemon', '--root', project], {
  env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', VOSSIK_LOG: 'error' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const waiting = new Map();
readline.createInterface({ input: child.stdout }).on('line', (line) => {
  const id = JSON.parse(line).id;
  const resolve = waiting.get(id);
  waiting.delete(id);
  resolve?.(line);
});
let next = 0;
const request = (method, params) =>
  new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });

await request('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
for (let i = 0; i < 200; ++i) await request('tools/list', {});
const times = [];
let bytes = 0;
for (let i = 0; i < 2000; ++i) {
  const t0 = process.hrtime.bigint();
  const line = await request('tools/list', {});
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  bytes = line.length;
}
times.sort((a, b) => a - b);
const p50 = times[times.length >> 1];
console.log(
  `${'tools/list round trip through vossik-mcp, p50'.padEnd(64)} ${p50.toFixed(3).padStart(10)} ms   goal <= 1.000 ms   ratio ${p50.toFixed(3)}   (${bytes} bytes)`,
);
child.stdin.end();
await new Promise((resolve) => child.once('exit', resolve));
fs.rmSync(project, { recursive: true, force: true });
