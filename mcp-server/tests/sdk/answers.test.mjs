// Answers that do not contradict themselves, through the official MCP
// TypeScript SDK client: the working-tree observation of
// `answer_provenance` ends when the daemon's watcher sees a change (not 60 s
// later), a tool that has just diffed the working tree never reports an
// older observation, and the evidence gaps explain each withheld
// name-fallback count in the words of its own reason.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { drainServerLog, removeTree, serverEnv } from './fixture.mjs';

const serverBin = process.env.VOSSIK_MCP_BIN;
const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(serverBin && daemonBin && modules, 'VOSSIK_MCP_BIN, VOSSIK_DAEMON_BIN and VOSSIK_NODE_MODULES must be set');
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function git(cwd, ...args) {
  execFileSync(
    'git',
    ['-c', 'user.name=t', '-c', 'user.email=t@example.com', '-c', 'commit.gpgsign=false', ...args],
    { cwd, stdio: 'ignore', env: { ...process.env, HOME: '/nonexistent', GIT_CONFIG_NOSYSTEM: '1' } },
  );
}

// A committed repository whose tree is clean (the index directory ignored).
function cleanRepo() {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-answers-')));
  const root = path.join(top, 'proj');
  fs.mkdirSync(path.join(root, 'app'), { recursive: true });
  fs.writeFileSync(path.join(root, '.gitignore'), '.vossik/\n');
  fs.writeFileSync(
    path.join(root, 'app', 'views.py'),
    [
      'def route(f):',
      '    return f',
      '',
      '',
      '@route',
      'def index():',
      '    return 1',
      '',
      '',
      'def plain():',
      '    return 2',
      '',
      '',
      'def caller():',
      '    return index() + plain()',
      '',
    ].join('\n'),
  );
  git(root, 'init', '-q', '-b', 'main');
  git(root, 'add', '-A');
  git(root, 'commit', '-q', '--no-verify', '-m', 'base');
  return { top, root };
}

async function connect(root, top, extraArgs) {
  const transport = new StdioClientTransport({
    command: serverBin,
    args: [...extraArgs, '--root', root],
    cwd: top,
    // The default time-to-live of the tree observation: 60 s.
    env: serverEnv(),
    stderr: 'pipe',
  });
  const log = drainServerLog(transport);
  const client = new Client({ name: 'vossik-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, log };
}

async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  return JSON.parse(result.content[0].text);
}

// A call that may meet the index still warming up.
async function callReady(client, name, args = {}) {
  for (const until = Date.now() + 60_000; ; await sleep(100)) {
    const result = await client.callTool({ name, arguments: args });
    const text = result.content[0].text;
    if (!result.isError || !text.includes('warming_up') || Date.now() > until) return JSON.parse(text);
  }
}

async function waitForArmedWatcher(root, log) {
  const file = path.join(root, '.vossik', 'daemon.log');
  for (let i = 0; i < 1200; i++) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes('initial reconciliation complete; watcher armed'))
      return;
    await sleep(100);
  }
  throw new Error(`the daemon never armed its watcher; server log:\n${log()}`);
}

const tree = (doc) => doc.answer_provenance.indexed_trees.primary;

test('the kept tree observation ends when the daemon sees a change, not at its time-to-live', async () => {
  const { top, root } = cleanRepo();
  const { client, log } = await connect(root, top, ['--daemon-bin', daemonBin]);
  try {
    await waitForArmedWatcher(root, log);
    const before = await callReady(client, 'search_symbols', { query: 'plain' });
    assert.equal(tree(before).uncommitted_changes, false, JSON.stringify(before.answer_provenance));

    fs.appendFileSync(path.join(root, 'app', 'views.py'), '\n\ndef added_later():\n    return 3\n');
    // Well inside the 60 s time-to-live: the edit is seen once the index has it.
    let after;
    for (const until = Date.now() + 30_000; Date.now() < until; await sleep(200)) {
      after = await call(client, 'search_symbols', { query: 'added_later' });
      if ((after.total ?? after.results?.length ?? 0) > 0 || JSON.stringify(after).includes('"name":"added_later"')) break;
    }
    assert.ok(JSON.stringify(after).includes('"name":"added_later"'), JSON.stringify(after));
    // The daemon saw the edit: from then on a reply either has the new
    // observation or says that the tree changed since the one it reports
    // (made again behind the calls, never in one).
    for (const until = Date.now() + 30_000; ; await sleep(100)) {
      const seen = tree(after);
      if (seen.uncommitted_changes === true && !seen.changed_since_observed) break;
      assert.equal(seen.changed_since_observed, true, JSON.stringify(after.answer_provenance));
      assert.equal(typeof seen.observed_ms_ago, 'number', JSON.stringify(after.answer_provenance));
      assert.ok(Date.now() < until, `never observed again: ${JSON.stringify(after.answer_provenance)}`);
      after = await call(client, 'search_symbols', { query: 'added_later' });
    }

    // A commit ends it again, whether the edits were committed or not.
    git(root, 'add', '-A');
    git(root, 'commit', '-q', '--no-verify', '-m', 'second');
    const head = execFileSync('git', ['rev-parse', 'HEAD'], { cwd: root, encoding: 'utf8' }).trim().slice(0, 12);
    let committed;
    for (const until = Date.now() + 30_000; Date.now() < until; await sleep(200)) {
      committed = await call(client, 'search_symbols', { query: 'plain' });
      if (tree(committed).head === head && !tree(committed).changed_since_observed) break;
    }
    assert.deepEqual(tree(committed), { head, uncommitted_changes: false });
  } finally {
    await client.close();
    removeTree(top);
  }
});

test('a tool that diffed the working tree reports no observation older than its diff without saying so', async () => {
  const { top, root } = cleanRepo();
  // No daemon, so no watcher: only the diff can end the kept observation.
  const { client } = await connect(root, top, ['--no-daemon']);
  try {
    const before = await callReady(client, 'search_symbols', { query: 'plain' });
    assert.equal(tree(before).uncommitted_changes, false);
    fs.writeFileSync(path.join(root, 'app', 'new_module.py'), 'def fresh():\n    return 4\n');
    fs.appendFileSync(path.join(root, 'app', 'views.py'), '\n\ndef more():\n    return 5\n');
    // Either observed since the diff, or the one before it with the change
    // disclosed.
    const sinceDiff = (doc, where) => {
      const seen = tree(doc);
      if (seen.uncommitted_changes === true && !seen.changed_since_observed) return;
      assert.equal(seen.changed_since_observed, true, `${where}: ${JSON.stringify(doc.answer_provenance)}`);
      assert.equal(typeof seen.observed_ms_ago, 'number', `${where}: ${JSON.stringify(doc.answer_provenance)}`);
    };
    for (const tool of ['changed_symbols', 'review_diff']) {
      const doc = await call(client, tool);
      assert.ok(JSON.stringify(doc).includes('app/new_module.py'), `${tool}: ${JSON.stringify(doc).slice(0, 400)}`);
      sinceDiff(doc, tool);
    }
    const pack = await call(client, 'context_pack', { diff_base: 'HEAD' });
    sinceDiff(pack, 'context_pack');
    // The observation made behind those calls is the next calls' answer.
    let later;
    for (const until = Date.now() + 30_000; Date.now() < until; await sleep(100)) {
      later = await call(client, 'search_symbols', { query: 'plain' });
      if (!tree(later).changed_since_observed) break;
    }
    assert.deepEqual(
      { uncommitted_changes: tree(later).uncommitted_changes, changed: tree(later).changed_since_observed },
      { uncommitted_changes: true, changed: undefined },
      JSON.stringify(later.answer_provenance),
    );
  } finally {
    await client.close();
    removeTree(top);
  }
});

test('a decorated function is withheld as uses_may_be_generated, in that reason\'s own words', async () => {
  const { top, root } = cleanRepo();
  const { client } = await connect(root, top, ['--no-daemon']);
  try {
    const found = await callReady(client, 'search_symbols', { query: 'index' });
    const index = JSON.stringify(found).match(/"id":(\d+),"name":"index"/);
    assert.ok(index, JSON.stringify(found));
    const callers = await call(client, 'find_callers', { symbol_id: Number(index[1]) });
    // The resolved call from `caller` is listed ...
    assert.equal(callers.total_resolved, 1, JSON.stringify(callers));
    assert.equal(callers.results[0].snippet, 'return index() + plain()');
    // ... so the withheld count is explained by the decorator, never by a
    // missing use channel.
    const semantics = callers.evidence_gaps?.semantics ?? '';
    assert.ok(semantics.startsWith('USES MAY BE GENERATED for `index` (a function): the declaration carries a leading attribute/decorator block'), semantics);
    assert.ok(!semantics.includes('records no reference kind that captures a USE'), semantics);
    assert.deepEqual(callers.evidence_gaps.unmeasured_population.map((row) => [row.name, row.reason]), [['index', 'uses_may_be_generated']]);
    assert.ok(!JSON.stringify(callers.confidence).includes('empty population'), JSON.stringify(callers.confidence));

    // An undecorated function that nothing calls keeps its measured zero.
    const more = await call(client, 'search_symbols', { query: 'caller' });
    const row = JSON.stringify(more).match(/\{[^{}]*"name":"caller"[^{}]*\}/);
    assert.ok(row, JSON.stringify(more));
    assert.ok(row[0].includes('"name_fallback_count":0'), row[0]);
    assert.ok(!row[0].includes('name_fallback_unmeasured'), row[0]);
  } finally {
    await client.close();
    removeTree(top);
  }
});
