// How fresh the answers stay while an agent edits: through vossik-mcp (the
// MCP SDK client) against a warm daemon over a copy of a corpus, with the
// default debounce. For each kind of single-file edit (a body edit, an added
// function with a common name, a renamed function with many callers, a new
// file, a deleted file), 20 samples: the time from the write until a read
// sees the change, and until the references are resolved (no pass open and
// none waiting); then the same with saves back to back (one every 200 ms for
// 10 s); all the while the resolved count of an untouched, heavily
// referenced symbol is watched for drops; then a branch switch (5,000 files
// replaced, a directory of about 1,000 files deleted) until the index equals
// the disk (the goal, beside a cold index of those 5,000 files) and until its
// references are resolved, with the daemon's resident memory above idle.
// Each figure is printed beside its goal.
//
//   node bench/drivers/freshness_corpus.mjs MCP_BIN DAEMON_BIN NODE_MODULES TREE INDEX_RUN_BIN WORK_DIR
//
// VOSSIK_BENCH_SAMPLES (20) and VOSSIK_BENCH_BURST (5000) scale the phases;
// VOSSIK_BENCH_KINDS (say "new_file,delete") runs only those kinds, and
// VOSSIK_BENCH_PHASES (say "single" or "burst,switch") only those of the
// single edits, the saves back to back and the branch switch. The files a run deletes
// follow a hash of their path, so two runs over trees where the files were
// put back (and indexed again, which gives them new ids) delete the same ones.
// VOSSIK_BENCH_SETTLE_MS (0) waits that long after the start before the first
// edit. VOSSIK_LOG reaches the daemon (its events go to .vossik/daemon.log);
// keep its info events (say VOSSIK_LOG=info,vossik_indexer::index=debug):
// the run starts when the daemon logs that its initial reconcile is complete.
// VOSSIK_BENCH_SAMPLES_SHOWN=1 prints every sample's figure.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [mcpBin, daemonBin, modules, tree, indexRunBin, work] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const SAMPLES = Number(process.env.VOSSIK_BENCH_SAMPLES ?? 20);
const BURST = Number(process.env.VOSSIK_BENCH_BURST ?? 5000);
const KINDS = process.env.VOSSIK_BENCH_KINDS ? new Set(process.env.VOSSIK_BENCH_KINDS.split(',')) : null;
const PHASES = new Set((process.env.VOSSIK_BENCH_PHASES ?? 'single,burst,switch').split(','));
const DEBOUNCE_MS = 200; // the daemon's default
const SEEN_GOAL_MS = DEBOUNCE_MS + 650;
const RESOLVED_GOAL_MS = 2000;
const db = path.join(tree, '.vossik', 'index.db');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (v, p) => {
  if (v.length === 0) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
};
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// Bounded like a tool call: a read of the index that does not end stops the run.
const sql = (q) =>
  JSON.parse(execFileSync('sqlite3', ['-readonly', '-json', db, q], { encoding: 'utf8', timeout: 60000 }) || '[]');
// An editor's save: a new file beside the target, renamed over it.
const save = (p, text) => {
  const tmp = `${p}.bench-save`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, p);
};

// A tree indexed before (VOSSIK_BENCH_TREE) keeps the logs of earlier
// daemons, which hold the ready line too: only what this run's daemon
// writes counts, from where the log ended before it started (or, when the
// log has rolled over since, from there in the rolled-over file).
const daemonLog = path.join(tree, '.vossik', 'daemon.log');
const logAtStart = fs.existsSync(daemonLog) ? fs.statSync(daemonLog) : null;
const loggedSinceStart = () => {
  if (!fs.existsSync(daemonLog)) return '';
  const now = fs.readFileSync(daemonLog);
  if (!logAtStart) return now.toString('utf8');
  if (fs.statSync(daemonLog).ino === logAtStart.ino) return now.subarray(logAtStart.size).toString('utf8');
  const rolled = `${daemonLog}.1`;
  return (fs.existsSync(rolled) ? fs.readFileSync(rolled).subarray(logAtStart.size).toString('utf8') : '') +
    now.toString('utf8');
};

const client = new Client({ name: 'bench-freshness', version: '1.0.0' });
// What the client could not read (a reply it dropped shows here) and what
// vossik-mcp logged: a call left without an answer is then explained.
const mcpLog = path.join(work, 'vossik-mcp.log');
client.onerror = (e) => console.log(`client error at ${new Date().toISOString()}: ${String(e?.message ?? e).slice(0, 2000)}`);
const transport = new StdioClientTransport({
  command: mcpBin,
  args: ['--daemon-bin', daemonBin, '--root', tree, '--log', 'warn'],
  env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', NO_COLOR: '1',
    ...(process.env.VOSSIK_LOG ? { VOSSIK_LOG: process.env.VOSSIK_LOG } : {}) },
  stderr: 'pipe',
});
transport.stderr?.pipe(fs.createWriteStream(mcpLog));
await client.connect(transport);
// Every tool call is bounded by vossik-mcp's budget (180 s, a daemon call
// 120 s of it), so an answer later than this one never comes: the run stops
// and says which call went unanswered instead of waiting on.
const CALL_LIMIT_MS = 240000;
let callSeq = 0;
async function call(name, args) {
  const seq = ++callSeq;
  const started = now();
  let r;
  try {
    r = await client.callTool({ name, arguments: args }, undefined, { timeout: CALL_LIMIT_MS });
  } catch (e) {
    const tail = fs.existsSync(mcpLog) ? fs.readFileSync(mcpLog, 'utf8').split('\n').slice(-20).join('\n') : '';
    console.log(`call #${seq} ${name} failed after ${((now() - started) / 1000).toFixed(1)} s at ` +
      `${new Date().toISOString()}: ${e?.message ?? e}\nlast lines of ${mcpLog}:\n${tail}`);
    throw e;
  }
  let body = null;
  try {
    body = JSON.parse(r.content[0].text);
  } catch {}
  return { isError: r.isError === true, body };
}

// --- warm: the daemon's initial reconcile has ended and nothing is pending.
for (let i = 0; ; i++) {
  if (loggedSinceStart().includes('initial reconciliation complete')) break;
  if (i > 3600) throw new Error('the daemon never logged the end of its initial reconcile (a VOSSIK_LOG without info for vossik_daemon hides it)');
  await sleep(1000);
}
// The daemon's pid, from its registration (read once, while it serves).
const daemonPid = (() => {
  const toml = fs.readFileSync(path.join(tree, '.vossik', 'daemon.toml'), 'utf8');
  return Number(/pid\s*=\s*(\d+)/.exec(toml)[1]);
})();
const rssMb = () => {
  try {
    return Number(/VmRSS:\s*(\d+)/.exec(fs.readFileSync(`/proc/${daemonPid}/status`, 'utf8'))[1]) / 1024;
  } catch {
    return NaN;
  }
};

// No pass open and none waiting.
async function progress() {
  const { body } = await call('project_overview', {});
  return body?.resolve_progress ?? null;
}
const quiet = (p) => p && !p.active && !String(p.semantics ?? '').includes('WAITING');
async function untilQuiet(afterSeq, limitMs = 600000) {
  const start = now();
  for (;;) {
    const p = await progress();
    if (quiet(p) && (afterSeq === undefined || p.pass_seq > afterSeq)) return now();
    if (now() - start > limitMs) return NaN;
    await sleep(50);
  }
}
await untilQuiet();
// VOSSIK_BENCH_SETTLE_MS: how long after the start's reconcile and pass the
// first edit comes (an agent's first edit after a start comes seconds later,
// and the daemon does idle work meanwhile); 0 by default.
await sleep(Number(process.env.VOSSIK_BENCH_SETTLE_MS ?? 0));

// --- the symbol watched for drops: the most referenced one, with the files
// that define or refer to it, which no edit touches.
const [watched] = sql(`SELECT s.id, s.name, f.path, s.ref_count FROM symbols s JOIN files f ON f.id = s.file_id
  WHERE s.ref_count > 0 ORDER BY s.ref_count DESC LIMIT 1`);
const watchedFiles = new Set(
  sql(`SELECT DISTINCT f.path FROM refs r JOIN files f ON f.id = r.file_id WHERE r.target_id = ${watched.id}`).map((r) => r.path));
watchedFiles.add(watched.path);
const resolvedOf = async () => (await call('find_references', { symbol_id: watched.id, limit: 0 })).body?.total_resolved;
const watchedBase = await resolvedOf();
console.log(`== freshness through vossik-mcp over ${tree}, debounce ${DEBOUNCE_MS} ms, load ${load()}`);
console.log(`watched symbol: ${watched.name} (${watched.path}), ${watchedBase} resolved references`);
let watchedMin = watchedBase;
let watching = true;
const watcher = (async () => {
  while (watching) {
    const n = await resolvedOf();
    if (typeof n === 'number' && n < watchedMin) watchedMin = n;
    await sleep(50);
  }
})();

// --- targets, none in the watched symbol's files.
const untouched = (rows) => rows.filter((r) => !watchedFiles.has(r.path));
const need = SAMPLES + 50;
const pyFunctions = untouched(sql(`SELECT f.path, s.start_line FROM symbols s JOIN files f ON f.id = s.file_id
  WHERE f.lang = 'python' AND s.kind IN ('function', 'method') AND s.end_line > s.start_line + 2
    AND f.path NOT GLOB '*.bench-save'
  GROUP BY f.id ORDER BY (f.id * 2654435761) % 4294967296 LIMIT ${3 * need}`));
const [{ name: commonName }] = sql(`SELECT name FROM symbols WHERE lang = 'python' AND kind = 'function'
  AND parent_id IS NULL AND name GLOB '[a-z]*' GROUP BY name ORDER BY COUNT(*) DESC LIMIT 1`);
const renamable = untouched(sql(`SELECT f.path, s.name, s.start_line FROM symbols s JOIN files f ON f.id = s.file_id
  WHERE f.lang = 'python' AND s.kind = 'function' AND s.ref_count >= 20 AND length(s.name) > 3
  GROUP BY f.id ORDER BY s.ref_count DESC LIMIT ${need}`));
// FNV-1a of the path: an order that does not move when a file comes back.
const pathHash = (p) => {
  let h = 0x811c9dc5;
  for (const c of Buffer.from(p)) h = Math.imul(h ^ c, 0x01000193) >>> 0;
  return h;
};
const deletable = untouched(sql(`SELECT f.path, MIN(s.id) AS id FROM files f JOIN symbols s ON s.file_id = f.id
  WHERE f.lang = 'python' AND f.path NOT GLOB '*__init__.py' AND f.path NOT GLOB '*conftest.py'
  GROUP BY f.id`)).sort((a, b) => pathHash(a.path) - pathHash(b.path) || (a.path < b.path ? -1 : 1)).slice(0, 3 * need);
const newDirs = [...new Set(pyFunctions.map((r) => path.dirname(r.path)))];

// A target file not used yet (once all are, they are used again).
const used = new Set();
const take = (rows) => {
  let r = rows.find((x) => !used.has(x.path) && fs.existsSync(path.join(tree, x.path)));
  if (!r) {
    for (const x of rows) used.delete(x.path);
    r = rows.find((x) => fs.existsSync(path.join(tree, x.path)));
  }
  if (r) used.add(r.path);
  return r;
};
let serial = 0;
const marker = () => `vossikbench${process.pid}x${++serial}`;

// Each kind: write the change, and the read that sees it.
const kinds = {
  body: () => {
    const t = take(pyFunctions);
    if (!t) return null;
    const file = path.join(tree, t.path);
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    const body = lines[t.start_line] ?? '';
    const indent = /^\s*/.exec(body)[0] || '    ';
    const m = marker();
    lines.splice(t.start_line, 0, `${indent}# ${m}`);
    save(file, lines.join('\n'));
    return async () => (await call('search_text', { query: m, limit: 1 })).body?.total > 0;
  },
  add_function: () => {
    const t = take(pyFunctions);
    if (!t) return null;
    const file = path.join(tree, t.path);
    const m = marker();
    save(file, `${fs.readFileSync(file, 'utf8')}\n\ndef ${commonName}(*args, **kwargs):\n    # ${m}\n    return None\n`);
    return async () => (await call('search_text', { query: m, limit: 1 })).body?.total > 0;
  },
  rename: () => {
    const t = take(renamable);
    if (!t) return null;
    const file = path.join(tree, t.path);
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    const m = `${t.name}_${marker()}`;
    const at = t.start_line - 1;
    if (!lines[at]?.includes(t.name)) return null;
    lines[at] = lines[at].replace(t.name, m);
    save(file, lines.join('\n'));
    return async () => {
      const r = await call('search_symbols', { query: m, limit: 1 });
      return (r.body?.total ?? r.body?.results?.length ?? 0) > 0;
    };
  },
  new_file: () => {
    const dir = newDirs[serial % newDirs.length];
    const m = marker();
    const file = path.join(tree, dir, `${m}.py`);
    save(file, `# ${m}\n\ndef ${commonName}(value):\n    return value\n\n\nclass Helper:\n    def run(self):\n        return ${commonName}(1)\n`);
    return async () => (await call('search_text', { query: m, limit: 1 })).body?.total > 0;
  },
  delete: () => {
    const t = take(deletable);
    if (!t) return null;
    fs.rmSync(path.join(tree, t.path));
    if (process.env.VOSSIK_BENCH_SAMPLES_SHOWN) console.log(`  deleted ${t.path}`);
    // The outline is read from the index alone.
    return async () => {
      const r = await call('file_outline', { path: t.path });
      return r.isError || (r.body?.results ?? []).length === 0;
    };
  },
};

async function untilSeen(seen, from, limitMs = 120000) {
  for (;;) {
    if (await seen()) return now() - from;
    if (now() - from > limitMs) return NaN;
    await sleep(10);
  }
}

const results = [];
const report = (label, values, goal) => {
  const p50 = pct(values, 0.5);
  const p95 = pct(values, 0.95);
  const met = goal === undefined ? '' : p95 <= goal ? ' (met)' : ' (NOT met)';
  console.log(`${label}: p50 ${p50.toFixed(0)} ms, p95 ${p95.toFixed(0)} ms over ${values.length}` +
    (goal === undefined ? ' (measured)' : `; goal p95 <= ${goal} ms${met}`));
  results.push({ label, p50, p95, goal, met: goal === undefined || p95 <= goal });
  if (process.env.VOSSIK_BENCH_SAMPLES_SHOWN) console.log(`  ${label}, each: ${values.map((v) => v.toFixed(0)).join(' ')}`);
};

const chosen = Object.entries(kinds).filter(([kind]) => !KINDS || KINDS.has(kind));

// --- single edits, the writer idle before each.
for (const [kind, make] of PHASES.has('single') ? chosen : []) {
  const seenMs = [];
  const resolvedMs = [];
  for (let i = 0; i < SAMPLES; i++) {
    const before = await progress();
    const start = now();
    const seen = make();
    if (!seen) continue;
    seenMs.push(await untilSeen(seen, start));
    resolvedMs.push((await untilQuiet(before?.pass_seq)) - start);
    await sleep(300);
  }
  report(`${kind}, single: seen`, seenMs, SEEN_GOAL_MS);
  report(`${kind}, single: references resolved`, resolvedMs, RESOLVED_GOAL_MS);
}

// --- saves back to back: one every 200 ms for 10 s.
for (const [kind, make] of PHASES.has('burst') ? chosen : []) {
  const pending = [];
  const start = now();
  const before = await progress();
  for (let k = 0; k < 50; k++) {
    const at = now();
    const seen = make();
    if (seen) pending.push(untilSeen(seen, at));
    await sleep(Math.max(0, start + (k + 1) * 200 - now()));
  }
  const seenMs = await Promise.all(pending);
  const quietAt = await untilQuiet(before?.pass_seq);
  report(`${kind}, back to back: seen`, seenMs, SEEN_GOAL_MS);
  console.log(`${kind}, back to back: references resolved ${(quietAt - (start + 10000)).toFixed(0)} ms after the last save (measured)`);
  await sleep(300);
}

watching = false;
await watcher;
const dropped = watchedMin < watchedBase;
console.log(`watched ${watched.name}: resolved references never below ${watchedMin} of ${watchedBase} during the samples` +
  ` (goal: never drops; ${dropped ? 'NOT met' : 'met'})`);

if (!PHASES.has('switch')) {
  await client.close();
  const failed = results.filter((r) => !r.met).length;
  console.log(`${results.length - failed} of ${results.length} figures meet their goals`);
  process.exit(0);
}

// --- branch switch: 5,000 files replaced, a directory of about 1,000 deleted.
const idleRss = rssMb();
const replaced = sql(`SELECT path FROM files WHERE kind = 'code' ORDER BY (id * 2654435761) % 4294967296 LIMIT ${BURST * 2}`)
  .map((r) => r.path).filter((p) => fs.existsSync(path.join(tree, p)));
const dirs = sql(`SELECT rtrim(path, replace(path, '/', '')) AS dir, COUNT(*) AS n FROM files GROUP BY 1`);
// The directory whose subtree holds closest to 1,000 files.
const subtree = new Map();
for (const { dir, n } of dirs) {
  for (let at = dir.indexOf('/'); at >= 0; at = dir.indexOf('/', at + 1)) {
    const d = dir.slice(0, at + 1);
    subtree.set(d, (subtree.get(d) ?? 0) + n);
  }
}
let doomed = null;
for (const [d, n] of subtree) if (!doomed || Math.abs(n - 1000) < Math.abs(subtree.get(doomed) - 1000)) doomed = d;
const switched = replaced.filter((p) => !p.startsWith(doomed)).slice(0, BURST);
const switchStart = now();
// The oldest mtime the saves left, not the wall clock at the start: a file's
// mtime comes from the kernel's coarse clock, up to a tick (2.5 ms measured
// here) behind Date.now(), so a file saved at once could sit below a
// wall-clock bound and the index would never count as caught up.
let wallStartNs = null;
for (const p of switched) {
  const file = path.join(tree, p);
  save(file, `${fs.readFileSync(file, 'utf8')}\n`);
  const mtime = fs.statSync(file, { bigint: true }).mtimeNs;
  if (wallStartNs === null || mtime < wallStartNs) wallStartNs = mtime;
}
fs.rmSync(path.join(tree, doomed), { recursive: true, force: true });
const writtenMs = now() - switchStart;
let peakRss = idleRss;
// The index equals the disk once every file's rows are the new ones and the
// directory's are gone (what a read sees); its references are resolved once
// the passes behind the burst are done.
let equalAt = NaN;
let resolvedAt = NaN;
for (;;) {
  peakRss = Math.max(peakRss, rssMb());
  const [{ fresh, gone }] = sql(`SELECT (SELECT COUNT(*) FROM files WHERE mtime_ns >= ${wallStartNs}) AS fresh,
    (SELECT COUNT(*) FROM files WHERE path >= '${doomed}' AND path < '${doomed.slice(0, -1)}0') AS gone`);
  if (fresh >= switched.length && gone === 0) {
    if (Number.isNaN(equalAt)) equalAt = now();
    const p = await progress();
    if (quiet(p)) {
      resolvedAt = now();
      break;
    }
  }
  if (now() - switchStart > 3600000) break;
  await sleep(Number.isNaN(equalAt) ? 100 : 500);
}
const switchMs = equalAt - switchStart;
const resolvedMs = resolvedAt - switchStart;
// A cold index of those 5,000 files (as they now are), in a tree of their own.
const coldTree = path.join(work, 'switch-cold');
fs.rmSync(coldTree, { recursive: true, force: true });
for (const p of switched) {
  fs.mkdirSync(path.dirname(path.join(coldTree, p)), { recursive: true });
  fs.copyFileSync(path.join(tree, p), path.join(coldTree, p));
}
const coldStart = now();
execFileSync(indexRunBin, [], {
  env: { ...process.env, VOSSIK_BENCH_CORPUS: coldTree, VOSSIK_BENCH_DB: path.join(work, 'switch-cold.db'), VOSSIK_BENCH_MODE: 'cold' },
  stdio: 'ignore',
});
const coldMs = now() - coldStart;
const ratio = switchMs / coldMs;
console.log(`branch switch: ${switched.length} files replaced and ${doomed} (${subtree.get(doomed)} files) deleted, written in ` +
  `${(writtenMs / 1000).toFixed(1)} s; references resolved after ${(resolvedMs / 1000).toFixed(1)} s ` +
  `(${(resolvedMs / coldMs).toFixed(2)} times the cold index below)`);
console.log(`branch switch: index equal to the disk after ${(switchMs / 1000).toFixed(1)} s; a cold ` +
  `index of those files ${(coldMs / 1000).toFixed(1)} s; ratio ${ratio.toFixed(2)} (goal <= 1.5; ${ratio <= 1.5 ? 'met' : 'NOT met'})`);
const rssAbove = peakRss - idleRss;
console.log(`branch switch: daemon resident memory ${idleRss.toFixed(0)} MB idle, ${peakRss.toFixed(0)} MB at most, ` +
  `+${rssAbove.toFixed(0)} MB (goal <= 1024 MB; ${rssAbove <= 1024 ? 'met' : 'NOT met'})`);
console.log(`load at the end: ${load()}`);
const unmet = results.filter((r) => !r.met).length + (dropped ? 1 : 0) + (ratio <= 1.5 ? 0 : 1) + (rssAbove <= 1024 ? 0 : 1);
console.log(`freshness goals not met: ${unmet}`);
await client.close();
