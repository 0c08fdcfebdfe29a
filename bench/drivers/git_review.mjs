// The git review tools over a corpus tree against their goals, through one
// session of the official MCP SDK client (the server starts the daemon):
//   changed_symbols on 50 edited code files, 20 calls       goal <= 300 ms p50
//   review_diff of the same diff, 20 calls                  goal <= 1000 ms p50
//   git_diff alone (processes, their time) and the get_symbol / change_impact
//   calls of one review, by bench_mcp_git_review
//   changed_symbols on a 400-file diff (caps reached)       goal <= 1000 ms p50
// Each edited file gets one changed line in an existing function (a comment
// after its definition line) and one new function at its end.
//
//   node bench/drivers/git_review.mjs <vossik-mcp> <vossik-daemon> <bench_mcp_git_review> <root>
// <root> is a git repository with one commit and no index yet. With
// VOSSIK_BENCH_BASELINE_MCP set to another build's vossik-mcp, each timed
// call is also made through that build, turn about, and printed beside ours.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [mcpBin, daemonBin, helperBin, root] = process.argv.slice(2);
if (!root) {
  console.error('usage: git_review.mjs <vossik-mcp> <vossik-daemon> <bench_mcp_git_review> <root>');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VOSSIK_NODE_MODULES ?? path.join(here, '..', '..', 'third_party', 'node_modules');
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

// A `git` first on the search path that logs each run's nanoseconds.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-git-review-bench-'));
const gitLog = path.join(work, 'git-runs');
const realGit = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
fs.mkdirSync(path.join(work, 'bin'));
fs.writeFileSync(
  path.join(work, 'bin', 'git'),
  `#!/bin/sh\ns=$(date +%s%N)\n${realGit} "$@"\nrc=$?\necho $(( $(date +%s%N) - s )) >> ${gitLog}\nexit $rc\n`,
  { mode: 0o755 },
);
// The timed session runs the real git; a second, short one counts with the
// wrapper (a shell per process would distort the timings).
const env = { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', VOSSIK_LOG: 'info' };
const countingEnv = { ...env, PATH: `${path.join(work, 'bin')}:${process.env.PATH}`, VOSSIK_BENCH_GIT_LOG: gitLog };
const gitRuns = () => (fs.existsSync(gitLog) ? fs.readFileSync(gitLog, 'utf8').split('\n').filter(Boolean).length : 0);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function line(what, ms, goal, extra = '') {
  console.log(
    `${what.padEnd(46)} p50 ${ms.toFixed(1).padStart(8)} ms   goal <= ${String(goal).padStart(5)} ms   ratio ${(ms / goal).toFixed(2)}${extra}`,
  );
}

// Code files by language, in path order, with the line that can carry the
// changed-line comment.
const LANGS = {
  '.py': { def: /^\s*def \w+\(.*\):\s*$/, comment: '  # vossik bench', add: (n) => `\n\ndef vossik_bench_new_${n}():\n    return ${n}\n` },
  '.rb': { def: /^\s*def \w+\s*$/, comment: '  # vossik bench', add: (n) => `\ndef vossik_bench_new_${n}\n  ${n}\nend\n` },
  '.rs': { def: /^\s*(pub )?fn \w+\(.*\).*\{\s*$/, comment: ' // vossik bench', add: (n) => `\nfn vossik_bench_new_${n}() -> i32 {\n    ${n}\n}\n` },
  '.js': { def: /^\s*function \w+\(.*\)\s*\{\s*$/, comment: ' // vossik bench', add: (n) => `\nfunction vossikBenchNew${n}() {\n  return ${n};\n}\n` },
  '.ts': { def: /^\s*(export )?function \w+\(.*\).*\{\s*$/, comment: ' // vossik bench', add: (n) => `\nfunction vossikBenchNew${n}(): number {\n  return ${n};\n}\n` },
  '.php': { def: /^\s*(public |private |protected |static )*function \w+\(.*\)\s*\{\s*$/, comment: ' // vossik bench', add: (n) => `\nfunction vossik_bench_new_${n}() {\n    return ${n};\n}\n` },
};
function codeFiles() {
  const byLang = Object.fromEntries(Object.keys(LANGS).map((ext) => [ext, []]));
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (entry.name === '.git' || entry.name === '.vossik') continue;
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && byLang[path.extname(entry.name)]) byLang[path.extname(entry.name)].push(full);
    }
  };
  walk(root);
  return byLang;
}
// Picks `count` files round-robin across the languages, skipping `taken`,
// each with a definition line to edit.
function pick(byLang, count, taken) {
  const picked = [];
  const cursors = Object.fromEntries(Object.keys(byLang).map((ext) => [ext, 0]));
  while (picked.length < count) {
    let progressed = false;
    for (const ext of Object.keys(byLang)) {
      const list = byLang[ext];
      while (cursors[ext] < list.length) {
        const file = list[cursors[ext]++];
        if (taken.has(file) || fs.statSync(file).size > 200_000) continue;
        const lines = fs.readFileSync(file, 'utf8').split('\n');
        const at = lines.findIndex((l) => LANGS[ext].def.test(l));
        if (at < 0) continue;
        picked.push({ file, ext, lines, at });
        taken.add(file);
        progressed = true;
        break;
      }
      if (picked.length === count) break;
    }
    if (!progressed) break;
  }
  return picked;
}
function edit(files, withFunction) {
  files.forEach(({ file, ext, lines, at }, n) => {
    const out = [...lines];
    out[at] += LANGS[ext].comment;
    let text = out.join('\n');
    if (withFunction) {
      const tail = text.trimEnd();
      text = ext === '.php' && tail.endsWith('?>') ? tail.slice(0, -2) + LANGS[ext].add(n) + '?>\n' : text + LANGS[ext].add(n);
    }
    fs.writeFileSync(file, text);
  });
}

async function session(sessionEnv, bin = mcpBin) {
  const transport = new StdioClientTransport({
    command: bin,
    args: ['--daemon-bin', daemonBin, '--root', root],
    cwd: root,
    env: sessionEnv,
    stderr: 'ignore',
  });
  const c = new Client({ name: 'vossik-bench', version: '1.0.0' });
  await c.connect(transport);
  return c;
}
let client = await session(env);
const call = async (name, args = {}, on = client) => {
  const result = await on.callTool({ name, arguments: args }, undefined, { timeout: 600_000 });
  return { doc: JSON.parse(result.content[0].text), text: result.content[0].text, isError: result.isError === true };
};
// With VOSSIK_BENCH_BASELINE_MCP (another build's vossik-mcp, say main's),
// a second session on the same daemon answers every timed call too, turn
// about with ours: its p50 and the ratio are measured under the same load,
// and its replies must be ours byte for byte (the envelope aside).
const baselineBin = process.env.VOSSIK_BENCH_BASELINE_MCP;
// A reply without the envelope the call pipeline adds (the build, the index
// revisions read, whether the index moved meanwhile). When the two calls read
// different index revisions (the resolver still at work), the counts the
// daemon gives may differ too; the rest must not.
const COUNTS = ['ref_count', 'name_fallback_count', 'name_fallback_unmeasured', 'name_fallback_shape_excluded',
  'direct_callers', 'direct_callers_unmeasured'];
const body = (text, withoutCounts = false) => {
  const { index_snapshot, index_changed_during_query, answer_provenance, ...rest } = JSON.parse(text);
  return JSON.stringify(rest, (key, value) => (withoutCounts && COUNTS.includes(key) ? undefined : value));
};
const sameIndex = (a, b) => {
  const x = JSON.parse(a);
  const y = JSON.parse(b);
  return !x.index_changed_during_query && !y.index_changed_during_query &&
    JSON.stringify(x.index_snapshot) === JSON.stringify(y.index_snapshot);
};
let countsMoved = false;
let baseline = null;
async function timed(name, args, runs = 20) {
  const times = [];
  const baseTimes = [];
  let last;
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    last = await call(name, args);
    times.push(performance.now() - t0);
    if (last.isError) throw new Error(`${name}: ${JSON.stringify(last.doc)}`);
    if (baseline) {
      const t1 = performance.now();
      const theirs = await call(name, args, baseline);
      baseTimes.push(performance.now() - t1);
      const exact = sameIndex(theirs.text, last.text);
      if (!exact) countsMoved = true;
      if (body(theirs.text, !exact) !== body(last.text, !exact))
        throw new Error(`${name}: the baseline replied otherwise:\n${theirs.text}\n${last.text}`);
    }
  }
  return { p50: median(times), baseP50: baseline ? median(baseTimes) : null, doc: last.doc };
}
const against = (t) => {
  if (t.baseP50 === null) return '';
  const same = countsMoved ? 'same replies (daemon counts aside: the index moved between calls)' : 'same replies';
  countsMoved = false;
  return `   baseline p50 ${t.baseP50.toFixed(1)} ms, ratio ${(t.p50 / t.baseP50).toFixed(2)}, ${same}`;
};
// Until the watcher has caught up with every edit: no refusal, no stale file.
async function settled() {
  for (let i = 0; i < 600; i++) {
    const { doc, isError } = await call('changed_symbols', { response_format: 'concise' });
    if (!isError && !doc.files.some((f) => f.index_stale)) return doc;
    await sleep(500);
  }
  throw new Error('the index never caught up with the edits');
}

const log = path.join(root, '.vossik', 'daemon.log');
const t0 = performance.now();
while (!(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('initial reconciliation complete; watcher armed'))) {
  if (performance.now() - t0 > 3_600_000) throw new Error('the daemon never armed its watcher');
  await sleep(200);
}
console.log(`== git review tools over ${root} (${os.cpus().length} cores): index ready after ${((performance.now() - t0) / 1000).toFixed(1)} s`);

const byLang = codeFiles();
const taken = new Set();
const fifty = pick(byLang, 50, taken);
edit(fifty, true);
const perLang = {};
for (const f of fifty) perLang[f.ext] = (perLang[f.ext] ?? 0) + 1;
console.log(`edited ${fifty.length} files: ${Object.entries(perLang).map(([e, n]) => `${n} ${e}`).join(', ')}`);
await settled();

if (baselineBin) {
  baseline = await session(env, baselineBin);
  console.log(`baseline: ${baselineBin}`);
}
const changed = await timed('changed_symbols', {});
line(`changed_symbols (${changed.doc.total_files} files, ${changed.doc.total_symbols} symbols)`, changed.p50, 300,
  against(changed));
const review = await timed('review_diff', {});
line(`review_diff (${review.doc.findings.length} findings)`, review.p50, 1000,
  `   ${review.doc.confidence.impact_batches} change_impact calls per call${against(review)}`);
console.log(execFileSync(helperBin, [root, daemonBin], { env: { ...process.env, ...env }, encoding: 'utf8' }).trimEnd());
console.log(
  execFileSync(helperBin, [root, '--count-git'], { env: { ...process.env, ...countingEnv }, encoding: 'utf8' }).trimEnd(),
);
{
  const timedClient = client;
  client = await session(countingEnv);
  const before = gitRuns();
  await call('changed_symbols', {});
  console.log(`changed_symbols: ${gitRuns() - before} git processes per call (the diff's, one batch child for the base reads, the call's own)`);
  await client.close();
  client = timedClient;
}

const more = pick(byLang, 350, taken);
edit(more, false);
await settled();
const wide = await timed('changed_symbols', {});
line(`changed_symbols (${wide.doc.total_files}-file diff, truncated ${wide.doc.truncated === true})`, wide.p50, 1000,
  `   omitted_files ${wide.doc.omitted_files ?? 0}, omitted_symbols ${wide.doc.omitted_symbols ?? 0}${against(wide)}`);

await client.close();
if (baseline) await baseline.close();
const registration = fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8').match(/^pid\s*=\s*(\d+)/m);
if (registration) {
  try {
    process.kill(Number(registration[1]), 'SIGTERM');
  } catch {}
}
fs.rmSync(work, { recursive: true, force: true });
