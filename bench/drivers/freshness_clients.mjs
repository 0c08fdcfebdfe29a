// 64 clients while an agent saves: 64 MCP SDK clients, each with a
// vossik-mcp of its own on the tree's one daemon, ask the point calls
// (get_symbol, file_outline, find_references, find_callers) about symbols of
// their own, one call after another, first for 10 s with no save, then for
// 20 s while a Python file is saved every 200 ms; then the same beside 64
// clients of the daemon's own RPC server (bench/rpc/rpc_queries.cpp, each
// call about a symbol of its own), 10 s with no save and 20 s with them. With VOSSIK_BENCH_GIT_INIT=1 the tree is
// made a git checkout first (committed as it is) when it is not one, so that
// every reply's provenance asks git about its 35,000 files as a user's would.
// Printed beside the goals: p99 <= 50 ms through vossik-mcp while saves
// arrive, p99 <= 20 ms raw.
//
//   node bench/drivers/freshness_clients.mjs MCP_BIN DAEMON_BIN NODE_MODULES TREE RPC_QUERIES_BIN
//
// VOSSIK_BENCH_CLIENTS (64) sets the number of clients.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { load, now, pct, sleep, sqlOf } from './lib/timing.mjs';

const [mcpBin, daemonBin, modules, tree, rpcQueriesBin] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const CLIENTS = Number(process.env.VOSSIK_BENCH_CLIENTS ?? 64);
const IDLE_MS = 10000;
const SAVING_MS = 20000;
const SAVE_EVERY_MS = 200;
const MCP_GOAL_P99_MS = 50;
const RPC_GOAL_P99_MS = 20;
const db = path.join(tree, '.vossik', 'index.db');

const sql = sqlOf(db);
const git = (...args) =>
  execFileSync('git', ['-C', tree, '-c', 'user.name=bench', '-c', 'user.email=bench@example.com',
    '-c', 'commit.gpgsign=false', ...args], { stdio: 'ignore', timeout: 600000 });

// --- the tree as a git checkout, its index left out.
if (process.env.VOSSIK_BENCH_GIT_INIT === '1' && !fs.existsSync(path.join(tree, '.git'))) {
  const started = now();
  git('init', '-q');
  fs.appendFileSync(path.join(tree, '.git', 'info', 'exclude'), '.vossik/\n');
  git('add', '-A');
  git('commit', '-q', '--no-verify', '-m', 'bench');
  console.log(`the tree committed as a git checkout in ${((now() - started) / 1000).toFixed(1)} s`);
}

// Only what this run's daemon logs counts (a tree indexed before keeps the
// logs of earlier daemons).
const daemonLog = path.join(tree, '.vossik', 'daemon.log');
const logAtStart = fs.existsSync(daemonLog) ? fs.statSync(daemonLog).size : 0;
const loggedSinceStart = () => {
  if (!fs.existsSync(daemonLog)) return '';
  const text = fs.readFileSync(daemonLog);
  return text.subarray(text.length >= logAtStart ? logAtStart : 0).toString('utf8');
};

// --- the clients, each with its own server.
const clients = [];
for (let k = 0; k < CLIENTS; k++) {
  const client = new Client({ name: `bench-clients-${k}`, version: '1.0.0' });
  const transport = new StdioClientTransport({
    command: mcpBin,
    args: ['--daemon-bin', daemonBin, '--root', tree, '--log', 'error'],
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', NO_COLOR: '1' },
    stderr: 'ignore',
  });
  await client.connect(transport);
  clients.push(client);
}
async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 240000 });
  let body = null;
  try {
    body = JSON.parse(r.content[0].text);
  } catch {}
  return { isError: r.isError === true, body };
}
// Every server attached, the daemon's initial reconcile done, no pass open
// or waiting.
const quiet = (p) => p && !p.active && !String(p.semantics ?? '').includes('WAITING');
for (const until = now() + 3600000; ; await sleep(1000)) {
  const answers = await Promise.all(clients.map((c) => call(c, 'project_overview', {})));
  const warming = answers.filter((a) => a.isError && JSON.stringify(a.body ?? '').includes('warming_up')).length;
  if (warming === 0 && loggedSinceStart().includes('initial reconciliation complete') &&
      quiet(answers[0].body?.resolve_progress))
    break;
  if (now() > until) throw new Error('the clients never found the index ready');
}

// --- a symbol of its own for each call (as the RPC benchmark picks them).
const targets = sql(`SELECT s.id, f.path FROM symbols s JOIN files f ON f.id = s.file_id
  WHERE s.ref_count BETWEEN 5 AND 1000 ORDER BY (s.id * 2654435761) % 4294967296 LIMIT ${CLIENTS * 50}`);
const saved = sql(`SELECT f.path FROM files f WHERE f.lang = 'python' AND f.kind = 'code'
  ORDER BY (f.id * 40503) % 65536 LIMIT 40`).map((r) => r.path);
let saves = 0;
const save = () => {
  const file = path.join(tree, saved[saves % saved.length]);
  const tmp = `${file}.bench-save`;
  fs.writeFileSync(tmp, `${fs.readFileSync(file, 'utf8')}# bench save ${++saves}\n`);
  fs.renameSync(tmp, file);
};

// Each client asks about its own symbols until `ms` are over; the calls'
// times, and how many replies reported a tree observation made before a
// change it saw since.
async function ask(ms, label) {
  const times = [];
  const byTool = new Map();
  let disclosed = 0;
  let errors = 0;
  const end = now() + ms;
  await Promise.all(clients.map(async (client, k) => {
    for (let r = 0; now() < end; r++) {
      const t = targets[(k * 50 + r) % targets.length];
      for (const [name, args] of [['get_symbol', { id: String(t.id) }], ['file_outline', { path: t.path }],
        ['find_references', { symbol_id: String(t.id) }], ['find_callers', { symbol_id: String(t.id) }]]) {
        const started = now();
        const { isError, body } = await call(client, name, args);
        const ms = now() - started;
        times.push(ms);
        if (!byTool.has(name)) byTool.set(name, []);
        byTool.get(name).push(ms);
        if (isError && !body?.error) errors++;
        if (body?.answer_provenance?.indexed_trees?.primary?.changed_since_observed) disclosed++;
      }
    }
  }));
  const tools = [...byTool].map(([name, v]) => `${name} p99 ${pct(v, 0.99).toFixed(1)}`).join(', ');
  console.log(`  ${CLIENTS} clients, ${label}: ${times.length} calls, p50 ${pct(times, 0.5).toFixed(1)} ms, ` +
    `p99 ${pct(times, 0.99).toFixed(1)} ms, max ${times.reduce((a, b) => Math.max(a, b), 0).toFixed(1)} ms; ${tools}; ` +
    `${disclosed} replies said the tree changed since their observation; ${errors} failed`);
  return { p99: pct(times, 0.99), errors };
}

// Saves every 200 ms while `body` runs; how many were made.
async function whileSaving(body) {
  let saving = true;
  let made = 0;
  const saver = (async () => {
    for (const start = now(); saving; ) {
      save();
      await sleep(Math.max(0, start + ++made * SAVE_EVERY_MS - now()));
    }
  })();
  const out = await body();
  saving = false;
  await saver;
  return { out, made };
}

console.log(`== ${CLIENTS} MCP clients through vossik-mcp over ${tree} ` +
  `(${fs.existsSync(path.join(tree, '.git')) ? 'a git checkout' : 'not a git checkout'}), load ${load()}`);
await ask(IDLE_MS, 'no save');
const saving = await whileSaving(() => ask(SAVING_MS, `a save every ${SAVE_EVERY_MS} ms`));
const mcpMet = saving.out.p99 <= MCP_GOAL_P99_MS && saving.out.errors === 0;
console.log(`${CLIENTS} MCP clients while saves arrive every ${SAVE_EVERY_MS} ms (${saving.made} saves): ` +
  `p99 ${saving.out.p99.toFixed(1)} ms (goal p99 <= ${MCP_GOAL_P99_MS} ms; ${mcpMet ? 'met' : 'NOT met'}), load ${load()}`);
await Promise.all(clients.map((c) => c.close()));

// --- the same saves beside 64 raw clients of the daemon's RPC server (the
// servers above closed their connections).
const toml = fs.readFileSync(path.join(tree, '.vossik', 'daemon.toml'), 'utf8');
const port = /port\s*=\s*(\d+)/.exec(toml)[1];
const token = /token\s*=\s*"([0-9a-f]+)"/.exec(toml)[1];
await sleep(2000);
const rawClients = (ms) => new Promise((resolve, reject) => {
  const child = spawn(rpcQueriesBin, [port, token, db, 'return'], {
    env: { ...process.env, VOSSIK_BENCH_ONLY: 'spread', VOSSIK_BENCH_CLIENTS: String(CLIENTS),
      VOSSIK_BENCH_SECONDS: String(ms / 1000) },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.on('error', reject);
  child.on('close', () => resolve(out));
});
// Unindented, so that the recorded rows of the lines under it are named
// after the raw clients and not after the MCP clients' line above.
const shown = (label, out) => {
  console.log(`${CLIENTS} raw RPC clients (${label})`);
  for (const line of out.split('\n').filter((l) => l.trim())) console.log(`    ${line}`);
};
shown('no save', await rawClients(IDLE_MS));
const raw = await whileSaving(() => rawClients(SAVING_MS));
shown(`a save every ${SAVE_EVERY_MS} ms`, raw.out);
const summary = /clients, each call about its own symbol: .* p99 ([0-9.]+) ms .*errors (\d+)/.exec(raw.out);
const rawP99 = summary ? Number(summary[1]) : NaN;
const rawMet = summary && rawP99 <= RPC_GOAL_P99_MS && Number(summary[2]) === 0;
console.log(`${CLIENTS} raw RPC clients while saves arrive every ${SAVE_EVERY_MS} ms (${raw.made} saves): ` +
  `p99 ${rawP99.toFixed(2)} ms (goal p99 <= ${RPC_GOAL_P99_MS} ms; ${rawMet ? 'met' : 'NOT met'}), load ${load()}`);
console.log(`clients goals not met: ${(mcpMet ? 0 : 1) + (rawMet ? 0 : 1)}`);
