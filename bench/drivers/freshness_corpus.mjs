// How fresh the answers stay while an agent edits: through vossik-mcp (the
// MCP SDK client) against a warm daemon over a copy of a corpus, with the
// default debounce. For each kind of single-file edit (a body edit, an added
// function with a common name, a renamed function with many callers, a new
// file, a file that others import moved to a new name beside it, a deleted
// file), 20 samples: the time from the write until a read
// sees the change, and until the references are resolved (no pass open and
// none waiting); then the same with saves back to back (one every 200 ms for
// 10 s); all the while the resolved count of an untouched, heavily
// referenced symbol is watched for drops; then a rename made file by file,
// one save every 100 ms and one a second (each file's uses of the new name
// bound, and what `find_references` of it answers meanwhile); then a branch
// switch (a `git checkout` of 5,000 files gaining a first line and a
// directory of about 1,000 files gone) until the index equals the disk and
// until its references are resolved (both beside a cold index of those
// 5,000 files), with the daemon's resident memory above idle. Each figure is
// printed beside its goal.
//
//   node bench/drivers/freshness_corpus.mjs MCP_BIN DAEMON_BIN NODE_MODULES TREE INDEX_RUN_BIN WORK_DIR
//
// VOSSIK_BENCH_SAMPLES (20) and VOSSIK_BENCH_BURST (5000) scale the phases;
// VOSSIK_BENCH_KINDS (say "new_file,delete") runs only those kinds, and
// VOSSIK_BENCH_PHASES (say "single" or "burst,switch") only those of the
// single edits ("single"), the saves back to back ("burst"), the renames
// ("rename", one save every 100 ms, and "rename_slow", one a second) and the
// branch switch ("switch"). The files a run deletes
// follow a hash of their path, so two runs over trees where the files were
// put back (and indexed again, which gives them new ids) delete the same ones.
// VOSSIK_BENCH_SETTLE_MS (0) waits that long after the start before the first
// edit. VOSSIK_LOG reaches the daemon (its events go to .vossik/daemon.log);
// keep its info events (say VOSSIK_LOG=info,vossik_indexer::index=debug):
// the run starts when the daemon logs that its initial reconcile is complete.
// VOSSIK_BENCH_SAMPLES_SHOWN=1 prints every sample's figure, and with the
// resolver's DEBUG events in the daemon's log (say
// VOSSIK_LOG=info,vossik_indexer::index=debug) each single edit's passes:
// their scope, the sources that gave it 1,000 references or more, the
// slowest stages and the first supertype references whose class lines were
// followed (what a slow pick spent its time on).
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { load, now, pct, sleep, sqlOf } from './lib/timing.mjs';

const [mcpBin, daemonBin, modules, tree, indexRunBin, work] = process.argv.slice(2);
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const SAMPLES = Number(process.env.VOSSIK_BENCH_SAMPLES ?? 20);
const BURST = Number(process.env.VOSSIK_BENCH_BURST ?? 5000);
const KINDS = process.env.VOSSIK_BENCH_KINDS ? new Set(process.env.VOSSIK_BENCH_KINDS.split(',')) : null;
const PHASES = new Set((process.env.VOSSIK_BENCH_PHASES ?? 'single,burst,rename,rename_slow,switch').split(','));
const DEBOUNCE_MS = 200; // the daemon's default
const SEEN_GOAL_MS = DEBOUNCE_MS + 650;
const RESOLVED_GOAL_MS = 2000;
const db = path.join(tree, '.vossik', 'index.db');

const sql = sqlOf(db);
// The same without holding up the calls in flight (a poll beside them).
const sqlAsync = (q) =>
  new Promise((resolve, reject) =>
    execFile('sqlite3', ['-readonly', '-json', db, q], { encoding: 'utf8', timeout: 60000, maxBuffer: 1 << 26 },
      (e, out) => (e ? reject(e) : resolve(JSON.parse(out || '[]')))));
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
// Python modules whose symbols other files refer to 5 to 500 times (a move
// re-decides each of those references; the most referred to modules, a
// package's core, are re-decided by passes of 10 to 30 s on the mixed
// corpus), in the order of a hash of their path.
const movable = untouched(sql(`SELECT f.path, COUNT(*) AS refs FROM files f JOIN symbols s ON s.file_id = f.id
    JOIN refs r ON r.target_id = s.id AND r.file_id <> f.id
  WHERE f.lang = 'python' AND f.path NOT GLOB '*__init__.py' AND f.path NOT GLOB '*conftest.py'
    AND f.path NOT GLOB '*.bench-save'
  GROUP BY f.id HAVING refs BETWEEN 5 AND 500`))
  .sort((a, b) => pathHash(a.path) - pathHash(b.path) || (a.path < b.path ? -1 : 1)).slice(0, 3 * need);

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
  move: () => {
    const t = take(movable);
    if (!t) return null;
    const to = t.path.replace(/\.py$/, `_${marker()}.py`);
    fs.renameSync(path.join(tree, t.path), path.join(tree, to));
    if (process.env.VOSSIK_BENCH_SAMPLES_SHOWN) console.log(`  moved ${t.path} to ${to}`);
    return async () => {
      const r = await call('file_outline', { path: to });
      return !r.isError && (r.body?.results ?? []).length > 0;
    };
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

// The passes the daemon logged in `text` (its log since a sample began),
// one line each: empty without the resolver's DEBUG events.
const passesLogged = (text) => {
  const out = [];
  let stages = [];
  let seeds = '';
  for (const line of text.split('\n')) {
    const stage = /(?:perf_step|prologue_step)="([^"]+)" ms=(\d+)/.exec(line);
    if (stage) stages.push([Number(stage[2]), stage[1]]);
    const lines = /deferred class lines followed classes=(\d+) seeds="([^;"]*)/.exec(line);
    if (lines && !seeds) seeds = `, ${lines[1]} class lines from ${lines[2]}`;
    if (line.includes('scope references collected')) {
      const field = (k) => new RegExp(`\\b${k}=("[^"]*"|\\S+)`).exec(line)?.[1]?.replaceAll('"', '') ?? '?';
      const big = field('sources').split(',').filter((x) => Number(x.split(':')[1]) >= 1000).join(',');
      out.push({ scope: `scope ${field('scope_refs')} (refilled ${field('refilled')}${big ? `; ${big}` : ''})` });
    }
    if (line.includes('per-batch resolve') && out.length) {
      const top = stages.sort((a, b) => b[0] - a[0]).slice(0, 4).map(([ms, n]) => `${n} ${ms}`).join(', ');
      const last = out[out.length - 1];
      last.text = `${last.scope}${seeds}; slowest stages (ms): ${top}`;
      stages = [];
      seeds = '';
    }
  }
  return out.filter((p) => p.text).map((p) => p.text);
};

// --- single edits, the writer idle before each.
for (const [kind, make] of PHASES.has('single') ? chosen : []) {
  const seenMs = [];
  const resolvedMs = [];
  for (let i = 0; i < SAMPLES; i++) {
    const before = await progress();
    const logged = process.env.VOSSIK_BENCH_SAMPLES_SHOWN ? loggedSinceStart().length : 0;
    const start = now();
    const seen = make();
    if (!seen) continue;
    seenMs.push(await untilSeen(seen, start));
    resolvedMs.push((await untilQuiet(before?.pass_seq)) - start);
    if (process.env.VOSSIK_BENCH_SAMPLES_SHOWN) {
      for (const p of passesLogged(loggedSinceStart().slice(logged)))
        console.log(`    resolved in ${resolvedMs.at(-1).toFixed(0)} ms: ${p}`);
    }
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
  // Every save seen first (each waits for its own row): until then a pass
  // may end with nothing pending while saves still wait to be written.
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

// --- a rename as an agent makes it: a function used in 200 files or more
// (VOSSIK_BENCH_RENAME names it, by default SymPy's `sympify` of the Python
// and mixed corpora; else the one used in the fewest such files) renamed
// file by file, its definition first, one
// save every `intervalMs`.
// Polled every 100 ms beside the saves: each file's row (seen once its
// mtime is the one the save left) and its references bound to the new
// name's symbol (bound once at the count they end with), and, through
// vossik-mcp, `find_references` of the new name as the agent asks it: an
// answer saying 0 resolved must say that resolution is pending
// (the project's `resolution_pending` in `index_freshness`), and the count must reach its final
// value within 2 s of the last save.
const renameTargets = () =>
  sql(`SELECT s.id, s.name, f.path, COUNT(DISTINCT r.file_id) AS files FROM symbols s
    JOIN files f ON f.id = s.file_id JOIN refs r ON r.target_id = s.id
    WHERE f.lang = 'python' AND s.kind = 'function' AND s.parent_id IS NULL AND length(s.name) > 3
      AND s.name NOT GLOB '*vossikbench*' AND f.path NOT GLOB '*.bench-save'
    GROUP BY s.id HAVING files >= 200 ORDER BY s.name <> '${RENAME_NAME}', files, s.id LIMIT 8`);
const RENAME_NAME = (process.env.VOSSIK_BENCH_RENAME ?? 'sympify').replaceAll("'", "''");
const renamedNames = new Set();

async function renameStream(label, intervalMs, maxFiles) {
  const target = renameTargets().find((t) => !renamedNames.has(t.name));
  if (!target) {
    console.log(`${label}: no Python function used in 200 files or more; skipped`);
    return;
  }
  renamedNames.add(target.name);
  const newName = `${target.name}_${marker()}`;
  const word = new RegExp(`\\b${target.name}\\b`, 'g');
  const users = sql(`SELECT DISTINCT f.path FROM refs r JOIN files f ON f.id = r.file_id
    WHERE r.target_id = ${target.id} AND f.path <> '${target.path.replaceAll("'", "''")}' ORDER BY f.path`).map((r) => r.path);
  const files = [target.path, ...users].slice(0, maxFiles);
  const quote = (p) => `'${p.replaceAll("'", "''")}'`;
  const inList = files.map(quote).join(',');
  const saves = new Map(); // path -> { at, mtime }
  const seenAt = new Map();
  const boundTimeline = []; // [t, Map(path -> bound)]
  let newId = null;
  let streaming = true;
  const answers = []; // { t, resolved, pending }
  const before = await progress();

  // The poll of the rows, beside the saves.
  const poller = (async () => {
    while (streaming) {
      const t = now();
      try {
        if (newId === null && seenAt.has(target.path)) {
          const [row] = await sqlAsync(`SELECT s.id FROM symbols s JOIN files f ON f.id = s.file_id
            WHERE f.path = ${quote(target.path)} AND s.name = '${newName}' AND s.parent_id IS NULL LIMIT 1`);
          if (row) newId = row.id;
        }
        // The time as text: JSON numbers lose a nanosecond time's last digits.
        const rows = await sqlAsync(`SELECT f.path, CAST(f.mtime_ns AS TEXT) AS mtime,
            ${newId === null ? 0 : `(SELECT COUNT(*) FROM refs r WHERE r.file_id = f.id AND r.target_id = ${newId})`} AS bound
          FROM files f WHERE f.path IN (${inList})`);
        const bound = new Map();
        for (const r of rows) {
          const s = saves.get(r.path);
          if (s && !seenAt.has(r.path) && BigInt(r.mtime) === s.mtime) seenAt.set(r.path, t - s.at);
          bound.set(r.path, r.bound);
        }
        if (newId !== null) boundTimeline.push([t, bound]);
      } catch {}
      await sleep(Math.max(0, 100 - (now() - t)));
    }
  })();
  // The agent's view: the new name's references through vossik-mcp.
  const asker = (async () => {
    while (streaming) {
      if (newId === null) {
        await sleep(20);
        continue;
      }
      const t = now();
      const { body } = await call('find_references', { symbol_id: newId, limit: 0 });
      const resolved = body?.total_resolved;
      // The freshness block is keyed by project.
      const pending = Object.values(body?.index_freshness ?? {}).some((e) => e?.resolution_pending);
      if (typeof resolved === 'number') answers.push({ t, resolved, pending });
      await sleep(Math.max(0, 100 - (now() - t)));
    }
  })();

  const start = now();
  let lastSaveAt = start;
  for (let k = 0; k < files.length; k++) {
    await sleep(Math.max(0, start + k * intervalMs - now()));
    const p = files[k];
    const file = path.join(tree, p);
    const text = fs.readFileSync(file, 'utf8');
    const renamed = text.replace(word, newName);
    if (renamed === text) continue;
    lastSaveAt = now();
    save(file, renamed);
    saves.set(p, { at: lastSaveAt, mtime: fs.statSync(file, { bigint: true }).mtimeNs });
  }
  // Every save seen first: until then a pass may end with nothing pending
  // while saves still wait to be written.
  for (const limit = now() + 600000; seenAt.size < saves.size && now() < limit;) await sleep(100);
  const quietAt = await untilQuiet(before?.pass_seq);
  // Settled once a second more of quiet brings no pass and no change of the
  // new name's count: a pass after the one that first read as quiet means
  // the daemon said it was done while work remained, and the figures below
  // are taken against what it settled to.
  let settledAt = quietAt;
  let passesAfterQuiet = 0;
  for (let seen = await progress(), count = (await call('find_references', { symbol_id: newId, limit: 0 })).body?.total_resolved,
    limit = now() + 600000; now() < limit;) {
    await sleep(1000);
    const p = await progress();
    const c = (await call('find_references', { symbol_id: newId, limit: 0 })).body?.total_resolved;
    if (quiet(p) && p.pass_seq === seen?.pass_seq && c === count) break;
    if (p?.pass_seq !== seen?.pass_seq) passesAfterQuiet += (p?.pass_seq ?? 0) - (seen?.pass_seq ?? 0);
    if (!quiet(p) || c !== count) settledAt = now();
    seen = p;
    count = c;
  }
  // A little past the pass that ended it, so that the last answers are in.
  await sleep(500);
  streaming = false;
  await poller;
  await asker;
  const { body: last } = await call('find_references', { symbol_id: newId, limit: 0 });
  const final = last?.total_resolved;

  const seenMs = [...saves.keys()].map((p) => seenAt.get(p) ?? NaN);
  const finalBound = boundTimeline.at(-1)?.[1] ?? new Map();
  const boundMs = [];
  for (const [p, s] of saves) {
    const want = finalBound.get(p) ?? 0;
    if (want === 0) continue;
    // The first poll from which the file's count stayed at its final value.
    let at = NaN;
    for (const [t, bound] of boundTimeline) {
      if (t < s.at) continue;
      if (bound.get(p) === want) {
        if (Number.isNaN(at)) at = t;
      } else {
        at = NaN;
      }
    }
    boundMs.push(at - s.at);
  }
  // An answer of 0 resolved is honest when no use of the new name is in
  // the index yet; once the row of a file whose uses end bound to it is
  // (the answer asked after it was seen), it must say resolution is pending.
  const seenUses = [...saves].filter(([p]) => (finalBound.get(p) ?? 0) > 0 && seenAt.has(p))
    .map(([p, s]) => s.at + seenAt.get(p)).sort((a, b) => a - b);
  const afterFirst = answers.filter((a) => a.t >= (saves.get(target.path)?.at ?? start));
  const undisclosedZero = afterFirst.filter((a) => a.resolved === 0 && !a.pending && seenUses[0] < a.t).length;
  const disclosed = afterFirst.filter((a) => a.pending).length;
  let lastOff = null;
  for (const a of answers) if (a.resolved !== final) lastOff = a;
  const finalAt = lastOff ? answers.find((a) => a.t > lastOff.t)?.t ?? quietAt : (answers[0]?.t ?? quietAt);
  const toFinal = finalAt - lastSaveAt;
  console.log(`${label}: ${target.name} (${target.path}, used in ${target.files} files) renamed to ${newName} in ` +
    `${saves.size} files, one save every ${intervalMs} ms; resolved ${final} after, quiet ` +
    `${((quietAt - lastSaveAt) / 1000).toFixed(1)} s after the last save` +
    (settledAt > quietAt || passesAfterQuiet > 0
      ? `, then ${passesAfterQuiet} pass(es) more, settled ${((settledAt - lastSaveAt) / 1000).toFixed(1)} s after it`
      : ''));
  report(`${label}: seen`, seenMs, SEEN_GOAL_MS);
  report(`${label}: each file's uses bound to the new name`, boundMs, RESOLVED_GOAL_MS);
  const zeroMet = undisclosedZero === 0;
  console.log(`${label}: ${afterFirst.length} answers of find_references after the first save, ${disclosed} disclosing ` +
    `resolution pending, ${undisclosedZero} saying 0 resolved without it once uses were in the index (goal 0; ` +
    `${zeroMet ? 'met' : 'NOT met'})`);
  results.push({ label: `${label}: 0 resolved undisclosed`, met: zeroMet });
  const finalMet = toFinal <= RESOLVED_GOAL_MS;
  console.log(`${label}: the new name's resolved count at its final ${final} ${toFinal.toFixed(0)} ms after the last save ` +
    `(goal <= ${RESOLVED_GOAL_MS} ms; ${finalMet ? 'met' : 'NOT met'})`);
  results.push({ label: `${label}: final count`, met: finalMet });
  await sleep(300);
}

if (PHASES.has('rename')) await renameStream('rename, 100 ms apart', 100, Infinity);
if (PHASES.has('rename_slow')) await renameStream('rename, a second apart', 1000, 40);

if (!PHASES.has('switch')) {
  await client.close();
  const failed = results.filter((r) => !r.met).length;
  console.log(`${results.length - failed} of ${results.length} figures meet their goals`);
  process.exit(0);
}

// --- branch switch: a real `git checkout` of a branch where 5,000 files
// gained a first line (every line below it moves) and a directory of about
// 1,000 files is gone. The tree is made a git checkout of itself first (when
// it is not one), and the branch is built from its objects without touching
// a file of the tree, so that the checkout is the only change the daemon sees.
const git = (args, opts = {}) =>
  execFileSync('git', ['-c', 'core.autocrlf=false', '-c', 'user.name=bench', '-c', 'user.email=bench@localhost',
    '-c', 'commit.gpgsign=false', '-c', 'core.hooksPath=/dev/null', ...args],
  { cwd: tree, encoding: 'utf8', maxBuffer: 1 << 28, ...opts });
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
const branch = `vossik-bench-switch-${process.pid}`;
{
  const prepStart = now();
  if (!fs.existsSync(path.join(tree, '.git'))) git(['init', '-q']);
  fs.mkdirSync(path.join(tree, '.git', 'info'), { recursive: true });
  fs.appendFileSync(path.join(tree, '.git', 'info', 'exclude'), '.vossik/\n*.bench-save\n');
  git(['add', '-A']);
  git(['commit', '-q', '--allow-empty', '-m', 'the tree before the switch']);
  // The branch: each switched file with a first line more, the directory gone.
  const index = path.join(work, 'switch.index');
  const staged = path.join(work, 'switch-blobs');
  fs.rmSync(staged, { recursive: true, force: true });
  fs.mkdirSync(staged);
  const env = { ...process.env, GIT_INDEX_FILE: index };
  git(['read-tree', 'HEAD'], { env });
  const blobFiles = switched.map((p, i) => {
    const f = path.join(staged, String(i));
    fs.writeFileSync(f, Buffer.concat([Buffer.from('\n'), fs.readFileSync(path.join(tree, p))]));
    return f;
  });
  const blobs = git(['hash-object', '-w', '--stdin-paths'], { input: blobFiles.join('\n') + '\n' }).trim().split('\n');
  // Each file keeps its mode (an executable script stays one).
  const modes = new Map();
  for (const row of git(['ls-files', '-s', '-z'], { env }).split('\0').filter(Boolean))
    modes.set(row.slice(row.indexOf('\t') + 1), row.slice(0, row.indexOf(' ')));
  git(['update-index', '--index-info'], {
    env, input: switched.map((p, i) => `${modes.get(p) ?? '100644'} ${blobs[i]}\t${p}`).join('\n') + '\n' });
  git(['rm', '--cached', '-r', '-q', '--', doomed], { env });
  const treeId = git(['write-tree'], { env }).trim();
  const commit = git(['commit-tree', treeId, '-p', 'HEAD', '-m', 'the switched branch']).trim();
  git(['update-ref', `refs/heads/${branch}`, commit]);
  fs.rmSync(staged, { recursive: true, force: true });
  fs.rmSync(index, { force: true });
  console.log(`branch switch: the tree made a git checkout and the branch built in ${((now() - prepStart) / 1000).toFixed(1)} s`);
}
// Whatever the daemon made of `.git/` appearing is over before the switch.
await untilQuiet();
await sleep(3000);
await untilQuiet();
const idleRss = rssMb();
const switchStart = now();
git(['checkout', '-q', branch]);
const writtenMs = now() - switchStart;
// The oldest mtime the checkout left, not the wall clock at the start: a
// file's mtime comes from the kernel's coarse clock, up to a tick (2.5 ms
// measured here) behind Date.now(), so a file written at once could sit
// below a wall-clock bound and the index would never count as caught up.
let wallStartNs = null;
for (const p of switched) {
  const mtime = fs.statSync(path.join(tree, p), { bigint: true }).mtimeNs;
  if (wallStartNs === null || mtime < wallStartNs) wallStartNs = mtime;
}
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
const resolvedRatio = resolvedMs / coldMs;
console.log(`branch switch: \`git checkout\` of ${switched.length} files gaining a first line and ${doomed} ` +
  `(${subtree.get(doomed)} files) deleted, written in ${(writtenMs / 1000).toFixed(1)} s`);
console.log(`branch switch, index equal to the disk: after ${(switchMs / 1000).toFixed(1)} s; a cold ` +
  `index of those files ${(coldMs / 1000).toFixed(1)} s; ratio ${ratio.toFixed(2)} (goal <= 1.5; ${ratio <= 1.5 ? 'met' : 'NOT met'})`);
console.log(`branch switch, references resolved: after ${(resolvedMs / 1000).toFixed(1)} s; ratio to the cold index ` +
  `${resolvedRatio.toFixed(2)} (goal <= 3; ${resolvedRatio <= 3 ? 'met' : 'NOT met'})`);
const rssAbove = peakRss - idleRss;
console.log(`branch switch, daemon resident memory: ${idleRss.toFixed(0)} MB idle, ${peakRss.toFixed(0)} MB at most, ` +
  `+${rssAbove.toFixed(0)} MB (goal <= 1024 MB; ${rssAbove <= 1024 ? 'met' : 'NOT met'})`);
console.log(`load at the end: ${load()}`);
const unmet = results.filter((r) => !r.met).length + (dropped ? 1 : 0) + (ratio <= 1.5 ? 0 : 1) +
  (resolvedRatio <= 3 ? 0 : 1) + (rssAbove <= 1024 ? 0 : 1);
console.log(`freshness goals not met: ${unmet}`);
await client.close();
