// Answer quality against type-aware language servers: on a copy of each
// corpus, index it, run the index-wide checks that need no server
// (bench/drivers/quality_checks.sh), then ask the language server's go-to-definition
// at a seeded random sample of the index's resolved reference rows (imports
// and bindings left out), and its find-references at a list of targets
// whose `find_references` answer (through vossik-mcp and its daemon) is
// compared line by line. Python corpora also measure the module-qualified
// calls after a from-import (`timezone.now()` after `from django.utils
// import timezone`), and every corpus whether `find_callers` lists the
// bare-name calls (`f(x)`) the server places at a project function or class.
// A corpus of a language no server here answers (ruby, rust, csharp, javascript) gets
// the index-wide checks alone.
//
//   node bench/drivers/answer_quality.mjs ORACLES_DIR PROGRAMS_DIR WORK_DIR NODE_MODULES CORPUS...
//
// CORPUS is name=lang=directory (lang: python, typescript, php, ruby, rust,
// csharp, javascript). VOSSIK_BENCH_QUALITY_SEED chooses the samples' seed (default
// 137, printed); VOSSIK_BENCH_SAMPLE sets the size of the sample of
// resolved rows (default 1000: at a precision of 0.99 the 95 % lower bound
// reaches 0.98 from about 800 judged rows on), VOSSIK_BENCH_MODULE_SAMPLE
// that of the module-qualified calls (default 250), VOSSIK_BENCH_BARE_SAMPLE
// that of the bare-name calls (default 150); VOSSIK_BENCH_EXAMPLES how many
// disagreements are shown (default 12). VOSSIK_BENCH_QUALITY_ORACLES=0 runs
// the index-wide checks alone.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';

const [oracles, programs, workTop, nodeModules, ...entries] = process.argv.slice(2);
const sampleSize = Number(process.env.VOSSIK_BENCH_SAMPLE ?? 1000);
const moduleSampleSize = Number(process.env.VOSSIK_BENCH_MODULE_SAMPLE ?? 250);
const seed = Number(process.env.VOSSIK_BENCH_QUALITY_SEED ?? 137);
const withOracles = process.env.VOSSIK_BENCH_QUALITY_ORACLES !== '0';
const PRECISION_GOAL = 0.99;
const PRECISION_LOWER_GOAL = 0.98;
const MODULE_CALL_GOAL = 0.95;
const BARE_CALL_GOAL = 0.99;
const BARE_CALL_SAMPLE = Number(process.env.VOSSIK_BENCH_BARE_SAMPLE ?? 150);
// Recall of find_references at each target, every line the oracle lists
// (imports, calls and any other expression use) counted once: the goal holds
// for the lowest of the targets (pooled over them, the easy targets' many
// call lines would hide the value uses of `asyncScheduler` or `mergeMap`).
const RECALL_GOALS = { typescript: 0.85 };

const here = path.dirname(fileURLToPath(import.meta.url));
// The rules' names as the index's readers show them, from the one table that declares them.
const RULES = Object.fromEntries([...fs.readFileSync(path.join(here, '../../indexer/src/resolve/pass/rules_internal.hpp'), 'utf8')
  .matchAll(/\{(\d+), "(\w+)"\}/g)].map((m) => [m[1], m[2]]));

// Targets whose references are compared, per corpus: (path, name).
const TARGETS = {
  django: [
    ['django/utils/timezone.py', 'now'], ['django/utils/text.py', 'slugify'],
    ['django/utils/translation/__init__.py', 'get_language'], ['django/utils/encoding.py', 'force_str'],
    ['django/db/models/query.py', 'QuerySet'], ['django/core/exceptions.py', 'ValidationError'],
  ],
  twisted: [
    ['twisted/internet/defer.py', 'succeed'], ['twisted/internet/defer.py', 'fail'],
    ['twisted/python/failure.py', 'Failure'], ['twisted/python/log.py', 'msg'],
    ['twisted/internet/defer.py', 'inlineCallbacks'], ['twisted/python/reflect.py', 'qual'],
  ],
  rxjs: [
    ['src/internal/util/isFunction.ts', 'isFunction'], ['src/internal/util/lift.ts', 'operate'],
    ['src/internal/operators/OperatorSubscriber.ts', 'createOperatorSubscriber'],
    ['src/internal/util/pipe.ts', 'pipe'], ['src/internal/observable/innerFrom.ts', 'innerFrom'],
    ['src/internal/util/argsOrArgArray.ts', 'argsOrArgArray'],
    ['src/internal/scheduler/async.ts', 'asyncScheduler'], ['src/internal/operators/mergeMap.ts', 'mergeMap'],
  ],
  sympy: [
    ['sympy/utilities/iterables.py', 'sift'], ['sympy/core/sympify.py', '_sympify'],
    ['sympy/utilities/misc.py', 'filldedent'], ['sympy/polys/polyerrors.py', 'PolificationFailed'],
    ['sympy/core/function.py', 'expand_mul'], ['sympy/utilities/exceptions.py', 'sympy_deprecation_warning'],
  ],
  symfony: [
    ['Component/Console/Output/OutputInterface.php', 'writeln'],
    ['Component/DependencyInjection/ContainerBuilder.php', 'setDefinition'],
    ['Component/HttpFoundation/Request.php', 'getPathInfo'], ['Component/Filesystem/Filesystem.php', 'mkdir'],
    ['Component/String/UnicodeString.php', 'UnicodeString'], ['Component/Yaml/Yaml.php', 'parse'],
  ],
};

// --- small helpers ------------------------------------------------------------------

function sql(db, query) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', db, query], { maxBuffer: 1 << 30 }).toString();
  return out.trim() === '' ? [] : JSON.parse(out);
}
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

function mulberry32(a) {
  return () => {
    a |= 0; a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
function sample(rows, n, rnd) {
  const a = rows.slice();
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(rnd() * (i + 1));
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a.slice(0, n);
}
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(3) : 'n/a');
const verdict = (ok) => (ok ? 'met' : 'NOT met');
// The Wilson score interval's lower end at 95 % for k of n.
function wilsonLower(k, n, z = 1.96) {
  if (n === 0) return NaN;
  const p = k / n, z2 = z * z;
  return (p + z2 / (2 * n) - z * Math.sqrt((p * (1 - p)) / n + z2 / (4 * n * n))) / (1 + z2 / n);
}

// Character column (1-based code points) to an LSP position (0-based UTF-16).
const lineCache = new Map();
function fileLines(file) {
  let lines = lineCache.get(file);
  if (!lines) {
    lines = fs.readFileSync(file, 'utf8').split('\n');
    lineCache.set(file, lines);
    if (lineCache.size > 2000) lineCache.delete(lineCache.keys().next().value);
  }
  return lines;
}
function lspPosition(file, line, col) {
  const text = fileLines(file)[line - 1] ?? '';
  const chars = Array.from(text).slice(0, Math.max(0, col - 1)).join('');
  return { line: line - 1, character: chars.length };
}

// --- a language-server client over standard input/output -----------------------------

// The servers running, stopped at once when their corpus fails.
const liveServers = new Set();

class Lsp {
  constructor(command, args, root, settings) {
    liveServers.add(this);
    this.root = root;
    this.settings = settings;
    this.proc = spawn(command, args, { cwd: root, stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stderr.on('data', () => {});
    this.buf = Buffer.alloc(0);
    this.nextId = 1;
    this.pending = new Map();
    this.logs = [];
    this.listeners = [];
    this.proc.stdout.on('data', (d) => this.onData(d));
  }
  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      const head = this.buf.indexOf('\r\n\r\n');
      if (head < 0) return;
      const m = /Content-Length: (\d+)/i.exec(this.buf.subarray(0, head).toString());
      const len = Number(m[1]);
      if (this.buf.length < head + 4 + len) return;
      const msg = JSON.parse(this.buf.subarray(head + 4, head + 4 + len).toString());
      this.buf = this.buf.subarray(head + 4 + len);
      this.onMessage(msg);
    }
  }
  onMessage(msg) {
    if (msg.id !== undefined && msg.method === undefined) {
      const p = this.pending.get(msg.id);
      if (p) {
        this.pending.delete(msg.id);
        msg.error ? p.reject(new Error(JSON.stringify(msg.error))) : p.resolve(msg.result);
      }
      return;
    }
    if (msg.id !== undefined) {
      // A request of the server's.
      let result = null;
      if (msg.method === 'workspace/configuration')
        result = (msg.params.items ?? []).map((it) => this.settings[it.section] ?? this.settings);
      if (msg.method === 'workspace/workspaceFolders') result = [{ uri: pathToFileURL(this.root).href, name: 'root' }];
      this.send({ jsonrpc: '2.0', id: msg.id, result });
      return;
    }
    if (msg.method === 'window/logMessage' || msg.method === 'window/showMessage') this.logs.push(msg.params.message);
    for (const l of this.listeners) l(msg);
  }
  send(obj) {
    const body = Buffer.from(JSON.stringify(obj));
    this.proc.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
    this.proc.stdin.write(body);
  }
  request(method, params, timeoutMs = 120000) {
    const id = this.nextId++;
    this.send({ jsonrpc: '2.0', id, method, params });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        resolve(undefined);
      }, timeoutMs);
      this.pending.set(id, {
        resolve: (r) => { clearTimeout(timer); resolve(r); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
    });
  }
  notify(method, params) {
    this.send({ jsonrpc: '2.0', method, params });
  }
  waitFor(pred, timeoutMs) {
    return new Promise((resolve) => {
      const deadline = setTimeout(() => resolve(false), timeoutMs);
      const check = (msg) => {
        if (pred(msg)) {
          clearTimeout(deadline);
          this.listeners = this.listeners.filter((l) => l !== check);
          resolve(true);
        }
      };
      this.listeners.push(check);
    });
  }
  async initialize(initOptions) {
    const uri = pathToFileURL(this.root).href;
    await this.request('initialize', {
      processId: process.pid,
      rootUri: uri,
      rootPath: this.root,
      workspaceFolders: [{ uri, name: 'root' }],
      initializationOptions: initOptions,
      capabilities: {
        workspace: { configuration: true, workspaceFolders: true },
        textDocument: {
          definition: { linkSupport: false },
          references: {},
          hover: { contentFormat: ['markdown', 'plaintext'] },
          synchronization: { didSave: false },
        },
        window: { workDoneProgress: true },
      },
    }, 600000);
    this.notify('initialized', {});
    this.notify('workspace/didChangeConfiguration', { settings: this.settings });
  }
  open(file, languageId) {
    const uri = pathToFileURL(file).href;
    this.notify('textDocument/didOpen', { textDocument: { uri, languageId, version: 1, text: fs.readFileSync(file, 'utf8') } });
    return uri;
  }
  close(uri) {
    this.notify('textDocument/didClose', { textDocument: { uri } });
  }
  async stop() {
    liveServers.delete(this);
    await this.request('shutdown', null, 10000).catch(() => {});
    this.notify('exit', null);
    setTimeout(() => this.proc.kill('SIGKILL'), 3000).unref();
  }
}

// The servers, their start-up and the sign that they are ready to answer.
const ORACLES = {
  python: {
    languageId: 'python',
    start: (root) => new Lsp(process.execPath, [path.join(oracles, 'node_modules/pyright/langserver.index.js'), '--stdio'], root,
      { python: { analysis: { diagnosticMode: 'openFilesOnly', autoSearchPaths: false, useLibraryCodeForTypes: true } } }),
    configure: (root) =>
      fs.writeFileSync(path.join(root, 'pyrightconfig.json'), JSON.stringify({ include: ['.'], exclude: ['**/.vossik'] })),
    // pyright answers empty lists until it has found the project's files.
    ready: async (lsp, probeFile) => {
      const found = () => lsp.logs.some((l) => /Found \d+ source file/.test(l));
      const deadline = Date.now() + 300000;
      lsp.open(probeFile, 'python');
      while (!found() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
    },
  },
  typescript: {
    languageId: 'typescript',
    start: (root) => new Lsp(process.execPath, [path.join(oracles, 'node_modules/typescript-language-server/lib/cli.mjs'), '--stdio'], root,
      {}),
    initOptions: () => ({
      tsserver: { path: path.join(oracles, 'node_modules/typescript/lib/tsserver.js'), useSyntaxServer: 'never' },
      maxTsServerMemory: 8192,
    }),
    configure: (root) =>
      fs.writeFileSync(path.join(root, 'tsconfig.json'), JSON.stringify({
        compilerOptions: { target: 'es2022', module: 'esnext', moduleResolution: 'bundler', strict: false, noEmit: true,
          skipLibCheck: true, allowJs: false, lib: ['es2022', 'dom'], jsx: 'react-jsx' },
        include: ['**/*.ts', '**/*.tsx'],
      })),
    ready: async () => {},
  },
  php: {
    languageId: 'php',
    start: (root) => new Lsp(process.execPath, [path.join(oracles, 'node_modules/intelephense/lib/intelephense.js'), '--stdio'], root,
      { intelephense: { files: { maxSize: 5000000, exclude: ['**/.vossik/**'] }, telemetry: { enabled: false } } }),
    initOptions: (work) => ({ storagePath: path.join(work, 'intelephense-storage'), clearCache: true }),
    configure: () => {},
    // intelephense answers from its index only once indexing has ended.
    ready: async (lsp) => {
      const done = () => lsp.logs.some((l) => /Indexing ended|Indexed \d+ files/i.test(l));
      const deadline = Date.now() + 600000;
      while (!done() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 500));
    },
  },
};

function locationsOf(result) {
  if (!result) return [];
  const list = Array.isArray(result) ? result : [result];
  return list.map((l) => ({
    file: fileURLToPath(l.targetUri ?? l.uri),
    line: (l.targetSelectionRange ?? l.range).start.line + 1,
  }));
}

// --- one corpus ---------------------------------------------------------------------

async function runCorpus(name, lang, dir) {
  const oracle = withOracles ? ORACLES[lang] : undefined;
  const work = path.join(workTop, name);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const root = path.join(work, 'tree');
  execFileSync('cp', ['-al', dir, root]);
  oracle?.configure(root);
  console.log(`\n== answer quality on ${name} (${lang}, ${dir})`);
  benchSection(name);

  const started = Date.now();
  execFileSync(path.join(programs, 'vossik'), ['--root', root, 'index'],
    { cwd: root, stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 26, env: { ...process.env, VOSSIK_LOG: 'error' } });
  const db = path.join(root, '.vossik/index.db');
  console.log(`cold index ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // The index-wide checks, each beside its goal.
  const checkOut = execFileSync('bash', [path.join(here, 'quality_checks.sh'), db, lang], { maxBuffer: 1 << 26 }).toString();
  // Its rows are this corpus's (two corpora share a language).
  process.stdout.write(checkOut.replace(/^@bench-section .*\n/gm, ''));
  const checks = checkOut.split('\n').filter((l) => / goal /.test(l));
  if (!oracle) return { name, checks };

  const rnd = mulberry32(seed ^ [...name].reduce((h, c) => (h * 31 + c.charCodeAt(0)) | 0, 7));

  const resolved = sql(db, `SELECT r.id, f.path, r.start_line AS line, r.start_col AS col, r.name, r.kind,
      r.resolved_by AS rule, tf.path AS tpath, s.start_line AS tline, s.end_line AS tend, s.kind AS tkind, s.name AS tname
    FROM refs r JOIN files f ON f.id = r.file_id JOIN symbols s ON s.id = r.target_id JOIN files tf ON tf.id = s.file_id
    WHERE r.target_id IS NOT NULL AND r.kind NOT IN ('import', 'binding') AND f.lang = ${q(lang)}`);
  const totalRefs = sql(db, `SELECT COUNT(*) AS n FROM refs r JOIN files f ON f.id = r.file_id WHERE f.lang = ${q(lang)}
    AND r.kind NOT IN ('import','binding')`)[0].n;
  console.log(`resolved non-import rows: ${resolved.length} of ${totalRefs}`);

  const lsp = oracle.start(root);
  await lsp.initialize(oracle.initOptions?.(work));
  const probe = resolved[0] ? path.join(root, resolved[0].path) : null;
  if (probe) await oracle.ready(lsp, probe);

  // The oracle names a declaration by its name token, by the doc comment
  // or attributes that open it (intelephense), or by an overload signature
  // just above the implementation the index keeps (tsserver), its parameters
  // a line each (a rest parameter `...fns: T[]` among them).
  // A declaration that holds no others (a constant, a field) may span a
  // whole statement (`(A, NS, SOA) = range(3)` over many lines): the line of
  // its name inside that span is the declaration too.
  const opening = /^(\/\*\*?|\*|\*\/|#\[|@|\/\/|$)/;
  const CONTAINERS = new Set(['class', 'struct', 'interface', 'trait', 'enum', 'function', 'method', 'module', 'namespace', 'impl']);
  const word = (tname) => new RegExp(`(^|[^\\w$])${tname.replace(/[$]/g, '\\$')}($|[^\\w$])`);
  const matches = (locs, tpath, tline, tend, tname, tkind) => {
    const file = path.join(root, tpath);
    return locs.some((l) => {
      if (l.file !== file) return false;
      if (l.line >= tline && l.line <= Math.min(tend, tline + 2)) return true;
      if (tkind !== undefined && !CONTAINERS.has(tkind) && tname !== undefined && l.line >= tline && l.line <= tend &&
          word(tname).test(fileLines(file)[l.line - 1] ?? '')) return true;
      if (l.line > tline || l.line < tline - 200) return false;
      const lines = fileLines(file);
      const between = lines.slice(l.line - 1, tline - 1).map((t) => t.trim());
      if (between.every((t) => opening.test(t))) return true;
      return tname !== undefined && new RegExp(`\\b${tname.replace(/[$]/g, '\\$')}\\s*[<(]`).test(lines[l.line - 1] ?? '') &&
        between.every((t) => opening.test(t) || t.includes(tname) || /^[^a-zA-Z]*$/.test(t) || /^[)>\]}]/.test(t) || /^(\.\.\.)?[\w$]+\s*[:?]/.test(t));
    });
  };
  async function definition(file, line, col) {
    const abs = path.join(root, file);
    const uri = lsp.open(abs, oracle.languageId);
    const res = await lsp.request('textDocument/definition', { textDocument: { uri }, position: lspPosition(abs, line, col) }, 60000)
      .catch(() => undefined);
    lsp.close(uri);
    return locationsOf(res);
  }

  // What the oracle takes the qualifier of a call to be: the word of its
  // hover at the qualifier ("(module) timezone", "(variable) router: ...",
  // "(class) CharField"), 'unknown' without one.
  async function qualifierKind(file, line, col, qualifier) {
    const abs = path.join(root, file);
    const text = fileLines(abs)[line - 1] ?? '';
    const before = Array.from(text).slice(0, Math.max(0, col - 1)).join('');
    const at = before.replace(/\s*\.\s*$/, '').lastIndexOf(qualifier);
    if (at < 0) return 'unknown';
    const uri = lsp.open(abs, oracle.languageId);
    const res = await lsp.request('textDocument/hover', { textDocument: { uri },
      position: { line: line - 1, character: Array.from(before.slice(0, at)).join('').length } }, 60000).catch(() => undefined);
    lsp.close(uri);
    const value = typeof res?.contents === 'string' ? res.contents : res?.contents?.value ?? '';
    const word = /\((module|class|variable|function|type|constant|type alias|property|method|parameter)\)/.exec(value)?.[1] ??
      (/^```\w*\s+class\b/.test(value) ? 'class' : /^```\w*\s+(async\s+)?def\b/.test(value) ? 'function' : 'unknown');
    if (word === 'unknown' && process.env.VOSSIK_BENCH_DEBUG) console.log(`  hover ${file}:${line} ${qualifier}: ${JSON.stringify(res)?.slice(0, 200)}`);
    return word;
  }

  async function bareCallRecall() {
    const calls = sql(db, `SELECT r.id, f.path, r.start_line AS line, r.start_col AS col, r.name
      FROM refs r JOIN files f ON f.id = r.file_id WHERE f.lang = ${q(lang)} AND r.kind = 'call' AND r.qualifier IS NULL`);
    const mcp = await openMcp(root);
    const callers = new Map();
    let placed = 0, listed = 0, resolvedHere = 0;
    const missed = [];
    for (const c of sample(calls, BARE_CALL_SAMPLE, rnd)) {
      const inTree = (await definition(c.path, c.line, c.col)).filter((l) => l.file.startsWith(root + path.sep));
      if (inTree.length === 0) continue;
      const syms = sql(db, `SELECT s.id, f.path, s.start_line AS line, s.end_line AS tend, s.name FROM symbols s
        JOIN files f ON f.id = s.file_id WHERE s.name = ${q(c.name)} AND s.kind IN ('function', 'method', 'class', 'constructor')
        AND f.path IN (${[...new Set(inTree.map((l) => q(path.relative(root, l.file))))].join(',')})`)
        .filter((s) => matches(inTree, s.path, s.line, s.tend, s.name));
      if (syms.length === 0) continue;
      placed++;
      let hit = false, resolvedHit = false;
      for (const s of syms) {
        if (!callers.has(s.id)) callers.set(s.id, await ourRows(mcp, 'find_callers', s.id));
        const row = callers.get(s.id).get(`${c.path}:${c.line}`);
        if (row) { hit = true; if (row === 'resolved') resolvedHit = true; }
      }
      if (hit) listed++;
      if (resolvedHit) resolvedHere++;
      if (!hit && missed.length < 6) missed.push(`${c.path}:${c.line} ${c.name}() -> oracle ${syms[0].path}:${syms[0].line}`);
    }
    await mcp.close();
    if (placed === 0) return undefined;
    const recall = listed / placed;
    console.log(`find_callers at bare-name calls: ${fmt(recall)} (${listed} of ${placed} calls the oracle places at a project ` +
      `function or class; ${resolvedHere} of them resolved; sample ${Math.min(BARE_CALL_SAMPLE, calls.length)} of ${calls.length}) ` +
      `goal >= ${BARE_CALL_GOAL}: ${verdict(recall >= BARE_CALL_GOAL)}`);
    for (const x of missed) console.log(`  not among the callers: ${x}`);
    return recall;
  }

  // Precision of resolved rows.
  const byRule = new Map();
  let agree = 0, disagree = 0, empty = 0;
  const examples = [];
  for (const r of sample(resolved, sampleSize, rnd)) {
    const locs = await definition(r.path, r.line, r.col);
    const rule = RULES[r.rule] ?? String(r.rule);
    const e = byRule.get(rule) ?? { agree: 0, disagree: 0, empty: 0 };
    byRule.set(rule, e);
    if (locs.length === 0) { empty++; e.empty++; continue; }
    if (matches(locs, r.tpath, r.tline, r.tend, r.tname, r.tkind)) { agree++; e.agree++; continue; }
    disagree++; e.disagree++;
    if (examples.length < Number(process.env.VOSSIK_BENCH_EXAMPLES ?? 12))
      examples.push(`${r.path}:${r.line} ${r.kind} ${r.name} -> ${r.tpath}:${r.tline} (${r.tkind} ${r.tname}) by ${rule}; oracle: ` +
        locs.slice(0, 2).map((l) => `${path.relative(root, l.file)}:${l.line}`).join(', '));
  }
  const precision = agree / Math.max(1, agree + disagree);
  const lower = wilsonLower(agree, agree + disagree);
  const precisionMet = precision >= PRECISION_GOAL && lower >= PRECISION_LOWER_GOAL;
  console.log(`precision of resolved rows: ${fmt(precision)}, 95 % lower bound ${fmt(lower)} (${agree} agree, ${disagree} disagree, ` +
    `${empty} the oracle could not place; sample ${Math.min(sampleSize, resolved.length)}, seed ${seed}) ` +
    `goal >= ${PRECISION_GOAL} with lower bound >= ${PRECISION_LOWER_GOAL}: ${verdict(precisionMet)}`);
  for (const [rule, e] of [...byRule.entries()].sort((a, b) => b[1].disagree - a[1].disagree))
    console.log(`  ${rule.padEnd(26)} agree ${String(e.agree).padStart(4)}  disagree ${String(e.disagree).padStart(4)}  unplaced ${e.empty}`);
  for (const x of examples) console.log(`  disagreement: ${x}`);

  // Python: module-qualified calls after a from-import (`timezone.now()`
  // after `from django.utils import timezone`). The text form alone also
  // takes `router.db_for_read()` after `from django.db import router`, where
  // the import brings in a value made at module level, or `Model.objects`
  // through an imported class: whether the qualifier names a MODULE is the
  // oracle's own answer (its hover at the qualifier says "(module)"; a
  // class it shows as "class C(...)"). Rows
  // whose qualifier the oracle names otherwise are counted apart, with how
  // many of them are found, and never in the goal's figure.
  let moduleRecall;
  if (lang === 'python') {
    const rows = sql(db, `SELECT r.id, f.path, r.start_line AS line, r.start_col AS col, r.name, r.qualifier,
        tf.path AS tpath, s.start_line AS tline, s.end_line AS tend, s.name AS tname
      FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN symbols s ON s.id = r.target_id LEFT JOIN files tf ON tf.id = s.file_id
      WHERE f.lang = 'python' AND r.kind IN ('method_call','call') AND r.qualifier IS NOT NULL AND instr(r.qualifier, '.') = 0
        AND EXISTS (SELECT 1 FROM imports i WHERE i.file_id = r.file_id AND instr(i.module, '.') > 0
                    AND COALESCE(i.alias, i.bound_name) = r.qualifier
                    AND substr(i.module, length(i.module) - length(i.bound_name)) = '.' || i.bound_name)`);
    let form = 0, found = 0;
    const otherwise = new Map();
    const missed = [];
    for (const r of sample(rows, moduleSampleSize, rnd)) {
      const locs = await definition(r.path, r.line, r.col);
      // The oracle's lines of this form: the call reaches a definition in a project file.
      const inTree = locs.filter((l) => l.file.startsWith(root + path.sep));
      if (inTree.length === 0) continue;
      const what = await qualifierKind(r.path, r.line, r.col, r.qualifier);
      const hit = Boolean(r.tpath && matches(inTree, r.tpath, r.tline, r.tend, r.tname));
      if (what !== 'module') {
        const e = otherwise.get(what) ?? { n: 0, found: 0 };
        otherwise.set(what, e);
        e.n++;
        if (hit) e.found++;
        continue;
      }
      form++;
      if (hit) found++;
      else if (missed.length < 10) missed.push(`${r.path}:${r.line} ${r.qualifier}.${r.name}() -> ${r.tpath ? `${r.tpath}:${r.tline}` : 'unresolved'}; ` +
        `oracle ${path.relative(root, inTree[0].file)}:${inTree[0].line}`);
    }
    moduleRecall = form > 0 ? found / form : undefined;
    console.log(`module-qualified calls after a from-import found: ${fmt(moduleRecall)} (${found} of the oracle's ${form} ` +
      `whose qualifier it names a module; ${rows.length} rows of the text form) goal >= ${MODULE_CALL_GOAL}: ` +
      (moduleRecall === undefined ? 'n/a' : verdict(moduleRecall >= MODULE_CALL_GOAL)));
    for (const [what, e] of [...otherwise.entries()].sort((a, b) => b[1].n - a[1].n))
      console.log(`  same text form, qualifier a ${what} by the oracle (not of the form, not counted): ${e.found} of ${e.n} found`);
    for (const x of missed) console.log(`  missed: ${x}`);
  }

  // find_callers at bare-name calls (`f(x)`, no receiver) that the oracle
  // places at a project function or class the index holds: the call site
  // must be among that symbol's callers (resolved or by name).
  const callerRecall = await bareCallRecall();

  // find_references recall at the chosen targets.
  const targets = (TARGETS[name] ?? []).map(([p, n]) => ({ p, n,
    sym: sql(db, `SELECT s.id, s.start_line AS line, s.start_col AS col FROM symbols s JOIN files f ON f.id = s.file_id
      WHERE f.path = ${q(p)} AND s.name = ${q(n)} ORDER BY s.parent_id IS NOT NULL, s.id LIMIT 1`)[0] }))
    .filter((t) => t.sym);
  const recalls = [];
  let oracleTotal = 0, hitTotal = 0;
  if (targets.length > 0) {
    const mcp = await openMcp(root);
    for (const t of targets) {
      const abs = path.join(root, t.p);
      const text = fileLines(abs)[t.sym.line - 1] ?? '';
      const at = text.search(new RegExp(`\\b${t.n.replace(/[$]/g, '\\$')}\\b`));
      if (at < 0) continue;
      const uri = lsp.open(abs, oracle.languageId);
      const res = await lsp.request('textDocument/references', { textDocument: { uri }, position: { line: t.sym.line - 1,
        character: Array.from(text.slice(0, at)).join('').length }, context: { includeDeclaration: false } }, 300000).catch(() => []);
      lsp.close(uri);
      const oracleLines = new Set(locationsOf(res ?? []).filter((l) => l.file.startsWith(root + path.sep))
        .map((l) => `${path.relative(root, l.file)}:${l.line}`));
      oracleLines.delete(`${t.p}:${t.sym.line}`);
      const ours = await ourRows(mcp, 'find_references', t.sym.id);
      if (oracleLines.size === 0) {
        console.log(`  find_references ${t.p} ${t.n}: the oracle finds no reference (ours ${ours.size}); left out`);
        continue;
      }
      let hit = 0;
      for (const l of oracleLines) if (ours.has(l)) hit++;
      const recall = hit / Math.max(1, oracleLines.size);
      recalls.push(recall);
      oracleTotal += oracleLines.size;
      hitTotal += hit;
      console.log(`  find_references ${t.p} ${t.n}: recall ${fmt(recall)} (${hit} of the oracle's ${oracleLines.size} lines; ours ${ours.size})`);
    }
    await mcp.close();
  }
  let recall;
  if (recalls.length > 0) {
    const mean = recalls.reduce((a, b) => a + b, 0) / recalls.length;
    recall = Math.min(...recalls);
    const goal = RECALL_GOALS[lang];
    console.log(`find_references recall over ${recalls.length} targets: lowest ${fmt(recall)}, mean ${fmt(mean)}, ` +
      `pooled ${fmt(hitTotal / oracleTotal)} (${hitTotal} of the oracle's ${oracleTotal} lines) ` +
      (goal !== undefined ? `goal >= ${goal} at each target: ${verdict(recall >= goal)}` : '(measured; no regression is the goal)'));
  }
  await lsp.stop();
  return { name, lang, precision, lower, precisionMet, moduleRecall, callerRecall, recall, checks };
}

// --- find_references through vossik-mcp ---------------------------------------------

async function openMcp(root) {
  const sdk = (p) => pathToFileURL(path.join(nodeModules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
  const { Client } = await import(sdk('client/index.js'));
  const { StdioClientTransport } = await import(sdk('client/stdio.js'));
  const transport = new StdioClientTransport({
    command: path.join(programs, 'vossik-mcp'),
    args: ['--root', root, '--daemon-bin', path.join(programs, 'vossik-daemon')],
    cwd: root,
    env: { ...process.env, VOSSIK_LOG: 'error' },
    stderr: 'ignore',
  });
  const client = new Client({ name: 'vossik-answer-quality', version: '1.0.0' });
  await client.connect(transport);
  return {
    call: async (name, args) => {
      const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
      return JSON.parse(r.content[0].text);
    },
    close: async () => {
      await client.close();
      const reg = path.join(root, '.vossik/daemon.toml');
      const pid = fs.existsSync(reg) ? Number(/^pid\s*=\s*(\d+)/m.exec(fs.readFileSync(reg, 'utf8'))?.[1]) : 0;
      if (pid > 0) try { process.kill(pid, 'SIGTERM'); } catch {}
      // The daemon still writes in .vossik while it stops (its index's last
      // checkpoint, its registration): removing the copy before it is gone
      // failed with ENOTEMPTY and ended the run.
      const deadline = Date.now() + 60000;
      while (pid > 0 && Date.now() < deadline) {
        try { process.kill(pid, 0); } catch { break; }
        await new Promise((r) => setTimeout(r, 100));
      }
    },
  };
}

// Every row of a reference tool's answer for a symbol: "path:line" to its
// resolution ("resolved" wins over "name_fallback" on one line). A cursor
// the index moved past (a content update committed between two pages) is
// answered by listing again from the first page, as the error asks, and so
// is a page read while the index changed (`index_changed_during_query`),
// which hands out no cursor: taking its missing cursor for the end cut
// sympy's `sqrt` (56,017 rows) at 17,000-19,600 when the daemon committed
// re-hashed files right after its start, and its calls read as missed. Pages
// hold fewer rows than the limit where lines are long (sympy's `WC`: 41,924
// rows in 210 pages), so the listing follows the cursor to its end; the
// bound only stops a cursor that never ends.
async function ourRows(mcp, tool, id) {
  const lines = new Map();
  let cursor;
  let restarts = 0;
  const deadline = Date.now() + 300000;
  for (let page = 0; page < 10000; page++) {
    const body = await mcp.call(tool, { symbol_id: String(id), limit: 500, response_format: 'detailed', ...(cursor ? { cursor } : {}) });
    if (body.error === 'warming_up' && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 500));
      page--;
      continue;
    }
    if ((body.error === 'invalid_cursor' || (!body.error && body.index_changed_during_query)) && restarts < 5) {
      restarts++;
      lines.clear();
      cursor = undefined;
      page = -1;
      continue;
    }
    if (body.error || body.index_changed_during_query) {
      console.log(`  ${tool} ${id}: ${body.error ?? 'index_changed_during_query'} ${body.hint ?? ''}`);
      break;
    }
    for (const row of body.results ?? []) {
      const file = row.file ?? row.path;
      const line = row.line ?? row.start_line;
      if (!file || !line) continue;
      const key = `${file}:${line}`;
      if (lines.get(key) !== 'resolved') lines.set(key, row.resolution ?? 'resolved');
    }
    cursor = body.next_cursor;
    if (!cursor) break;
  }
  return lines;
}

// --- all corpora ---------------------------------------------------------------------

// The rows the lines after it make in bench/RESULTS.md are the part's, when
// a driver records them (lib/results.sh, `bench_section`).
function benchSection(part) {
  if (process.env.VOSSIK_BENCH_CAPTURING) console.log(`@bench-section ${part}`);
}

const results = [];
for (const entry of entries) {
  const [name, lang, dir] = entry.split("=");
  if (!fs.existsSync(dir)) {
    console.log(`\n== ${name}: ${dir} missing, skipped`);
    continue;
  }
  // A corpus that fails is reported and the others still measured; its
  // copy and index go as soon as it is measured (the eight indexes together
  // would fill a small disk).
  try {
    results.push(await runCorpus(name, lang, dir));
  } catch (e) {
    const why = String(e.stderr ?? '').trim().split('\n').slice(-3).join(' / ') || e.message;
    console.log(`== ${name}: not measured: ${why}`);
    results.push({ name, failed: why, checks: [] });
    for (const l of liveServers) {
      liveServers.delete(l);
      l.proc.kill('SIGKILL');
    }
  } finally {
    fs.rmSync(path.join(workTop, name), { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}
console.log(`\n-- summary (seed ${seed})`);
benchSection('-');
for (const r of results) {
  const line = (text) => console.log(`${r.name.padEnd(10)} ${text}`);
  if (r.failed) line(`not measured: ${r.failed}`);
  if (r.precision !== undefined)
    line(`precision of resolved rows ${fmt(r.precision)}, 95 % lower bound ${fmt(r.lower)} ` +
      `(goal >= ${PRECISION_GOAL} with lower bound >= ${PRECISION_LOWER_GOAL}: ${verdict(r.precisionMet)})`);
  if (r.moduleRecall !== undefined)
    line(`module-qualified calls found ${fmt(r.moduleRecall)} (goal >= ${MODULE_CALL_GOAL}: ${verdict(r.moduleRecall >= MODULE_CALL_GOAL)})`);
  if (r.callerRecall !== undefined)
    line(`find_callers at bare-name calls ${fmt(r.callerRecall)} (goal >= ${BARE_CALL_GOAL}: ${verdict(r.callerRecall >= BARE_CALL_GOAL)})`);
  if (r.recall !== undefined && RECALL_GOALS[r.lang] !== undefined)
    line(`find_references recall at the targets, lowest ${fmt(r.recall)} (goal >= ${RECALL_GOALS[r.lang]} at each: ${verdict(r.recall >= RECALL_GOALS[r.lang])})`);
  for (const c of r.checks) line(c.replace(/ \(.*\) goal /, ' goal '));
}
process.exit(results.some((r) => r.failed) ? 1 : 0);
