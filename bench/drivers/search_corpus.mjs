// search_text and search_symbols through vossik-mcp over the warm mixed
// corpus split into a primary and two linked projects, beside ripgrep on the
// same files with the same cores, measured in the same run.
//
//   node bench/drivers/search_corpus.mjs MCP_BIN DAEMON_BIN NODE_MODULES WORK_DIR LITERAL
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [mcpBin, daemonBin, modules, work, literal = 'return'] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const roots = ['p0', 'p1', 'p2'].map((p) => path.join(work, p));
const client = new Client({ name: 'bench', version: '1.0.0' });
// The server's per-query timings come as debug events on its standard error.
// The filter is an option, not the environment: the daemons it starts
// inherit the environment and must log their initial reconcile, which the
// warm wait below reads.
const transport = new StdioClientTransport({
  command: mcpBin,
  args: ['--daemon-bin', daemonBin, '--root', roots[0], '--log', 'warn,vossik_mcp::search_text=debug'],
  env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', NO_COLOR: '1', VOSSIK_HOME: process.env.VOSSIK_HOME },
  stderr: 'pipe',
});
let timings = [];
let pending = '';
transport.stderr.on('data', (chunk) => {
  pending += chunk.toString();
  const lines = pending.split('\n');
  pending = lines.pop();
  for (const l of lines) {
    if (!l.includes('search_text query timings')) continue;
    const fields = {};
    for (const m of l.matchAll(/(\w+)=("(?:[^"\\]|\\.)*"|\S+)/g)) fields[m[1]] = m[2];
    timings.push(fields);
  }
});
await client.connect(transport);

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
  return JSON.parse(r.content[0].text);
}

// The server's timings of the run at the median (search_text only).
async function timed(name, args, runs = 5) {
  const runsSeen = [];
  let reply;
  for (let i = 0; i < runs; i++) {
    timings = [];
    const t = process.hrtime.bigint();
    reply = await call(name, args);
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    await new Promise((r) => setImmediate(r));
    runsSeen.push({ ms, server: timings[timings.length - 1] });
  }
  runsSeen.sort((a, b) => a.ms - b.ms);
  const median = runsSeen[Math.floor(runsSeen.length / 2)];
  return { p50: median.ms, reply, server: median.server };
}

function serverSplit(label, server) {
  if (!server) return;
  const n = (k) => Number(server[k] ?? 0);
  console.log(`  ${label}: index ${n('index_ms').toFixed(1)} ms (${n('index_calls')} daemon calls, time summed over ` +
    `threads); disk re-read ${n('reread_ms').toFixed(1)} ms, ${n('reread_files')} files, ${n('reread_bytes')} bytes`);
}

function rg(args, dirs) {
  let best = Infinity;
  for (let i = 0; i < 3; i++) {
    const t = process.hrtime.bigint();
    try {
      execFileSync('rg', [...args, '--no-messages', '-l', literal, ...dirs], { stdio: 'ignore' });
    } catch {}
    best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e6);
  }
  return best;
}

// Warm: every daemon has finished its initial reconcile (a first index
// builds its secondary indexes and resolves references only at its end),
// then the totals have stopped moving.
for (const p of ['p0', 'p1', 'p2']) {
  const log = path.join(work, p, '.vossik', 'daemon.log');
  for (let i = 0; ; i++) {
    if (fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('initial reconciliation complete')) break;
    if (i > 3600) throw new Error(`${p}: the daemon never finished its initial reconcile`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}
let last = -1;
for (let i = 0; i < 600; i++) {
  const { total } = await call('search_text', { query: literal, limit: 0 });
  if (total === last && total > 0) break;
  last = total;
  await new Promise((r) => setTimeout(r, 2000));
}

const line = (label, ms, base, baseLabel, goal) =>
  console.log(`${label}: ${ms.toFixed(1)} ms; ${baseLabel} ${base.toFixed(1)} ms; ratio ${(ms / base).toFixed(2)} (goal <= ${goal})`);

const common = await timed('search_text', { query: literal });
line(`search_text "${literal}" (default page, total ${common.reply.total})`, common.p50, rg(['-i', '-F'], roots), 'rg -i -F', 2);
serverSplit('common literal', common.server);
const words = await timed('search_text', { query: literal, whole_word: true });
line(`search_text "${literal}" whole_word (saturated ${words.reply.whole_word_window.saturated})`, words.p50,
  rg(['-w', '-F'], roots), 'rg -w -F', 2);
serverSplit('whole_word', words.server);
const plainZero = await timed('search_text', { query: 'zqxj-vossik-absent' });
const filteredZero = await timed('search_text', {
  query: 'zqxj-vossik-absent', lang: 'python', path_glob: 'src/*', category: 'code',
});
line('zero result with three filters', filteredZero.p50, plainZero.p50, 'plain zero result', 3);
serverSplit('plain zero result', plainZero.server);
serverSplit('zero result, three filters', filteredZero.server);
const prefixes = ['get', 'par', 'new', 'set', 'add', 'run', 'has', 'can', 'log', 'map', 'str'];
const ms = [];
for (const q of prefixes) ms.push((await timed('search_symbols', { query: q, limit: 20 }, 3)).p50);
ms.sort((a, b) => a - b);
const prefixP50 = ms[Math.floor(ms.length / 2)];
console.log(`search_symbols 3-letter prefix p50: ${prefixP50.toFixed(1)} ms (goal <= 10 ms, ratio ${(prefixP50 / 10).toFixed(2)})`);
const fan = await timed('search_text', { query: literal });
let slowest = 0;
for (const p of ['primary', 'p1', 'p2']) slowest = Math.max(slowest, (await timed('search_text', { query: literal, project: p })).p50);
line('fan-out over three projects', fan.p50, slowest, 'slowest single project', 1.3);
serverSplit('fan-out', fan.server);
await client.close();
