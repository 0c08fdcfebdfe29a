// search_text and search_symbols through the official MCP TypeScript SDK
// client, against real daemons serving a project, a linked project and a
// worktree link.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { approveLinks, drainServerLog, removeTree, serverEnv, untilSettled } from './fixture.mjs';

const serverBin = process.env.VOSSIK_MCP_BIN;
const daemonBin = process.env.VOSSIK_DAEMON_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(serverBin && daemonBin && modules, 'VOSSIK_MCP_BIN, VOSSIK_DAEMON_BIN and VOSSIK_NODE_MODULES must be set');
const sdk = (p) => pathToFileURL(path.join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href;
const { Client } = await import(sdk('client/index.js'));
const { StdioClientTransport } = await import(sdk('client/stdio.js'));

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, stdio: 'ignore' });
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function makeProjects() {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-search-')));
  const root = path.join(top, 'app');
  write(
    path.join(root, 'shapes.py'),
    'class Shape:\n    def area(self):\n        # widget area\n        return widget_size(self)\n\n\ndef widget_size(s):\n    return 3\n',
  );
  write(path.join(root, 'dotted.py'), 'x = foo.bar\n');
  write(path.join(root, 'joined.py'), 'foobar = 1\n');
  write(path.join(root, 'many.py'), 'def many():\n' + '    gizmo()\n'.repeat(30));
  write(path.join(root, 'notes.md'), 'the source_map file\n');
  write(path.join(top, 'lib', 'util.py'), 'def widget(x):\n    return x\n');
  write(
    path.join(root, '.vossik.toml'),
    '[[links]]\nname = "lib"\npath = "../lib"\nrelationship = "dependency"\n',
  );
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-q', '-m', 'init');
  const worktrees = path.join(top, 'worktrees');
  fs.mkdirSync(worktrees);
  git(root, 'worktree', 'add', '-q', path.join(worktrees, 'app-wt'));
  const store = path.join(top, 'store');
  approveLinks(root, store, 'lib');
  return { top, root, worktrees, store };
}

const fixture = makeProjects();
const transport = new StdioClientTransport({
  command: serverBin,
  args: ['--daemon-bin', daemonBin, '--root', fixture.root],
  cwd: fixture.top,
  env: serverEnv({ TAVU_WORKTREES_DIR: fixture.worktrees, VOSSIK_HOME: fixture.store }),
  stderr: 'pipe',
});
drainServerLog(transport);
const client = new Client({ name: 'vossik-tests', version: '1.0.0' });
await client.connect(transport);

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  const value = JSON.parse(result.content[0].text);
  return { value, isError: result.isError === true };
}

// The daemons index in the background: wait until both projects answer and
// their index has settled, so cursors taken afterwards stay valid.
let indexed = false;
async function waitIndexed() {
  if (indexed) return;
  const body = await untilSettled(async () => {
    const { value } = await call('search_text', { query: 'widget' });
    return value.total === 2 ? value : null;
  });
  assert.ok(body, 'the projects were not indexed in time');
  indexed = true;
}

test.after(async () => {
  await client.close();
  removeTree(fixture.top);
});

test('search_text: fan-out, single project, batches and refusals', async () => {
  await waitIndexed();
  const fan = (await call('search_text', { query: 'widget' })).value;
  assert.deepEqual(fan.projects_excluded_from_fan_out, ['app-wt']);
  assert.deepEqual(new Set(fan.results.map((r) => r.project)), new Set(['primary', 'lib']));

  const one = (await call('search_text', { query: 'widget', project: 'primary', line_text: true, enclosing_symbol: true }))
    .value;
  const shapes = one.results.find((r) => r.path === 'shapes.py');
  assert.deepEqual(shapes.matches_in_file.lines, [3, 4, 7]);
  assert.equal(shapes.matches_in_file.line_text[0].text, '        # widget area');
  assert.deepEqual(shapes.matches_in_file.enclosing[0].symbol, { name: 'area', kind: 'method', start_line: 2 });

  // The index reads an expression it cannot parse as a phrase, so a refused
  // entry here is the whole-word refusal of an expression.
  const batch = (await call('search_text', { query: ['foo', '(foo OR bar)'], whole_word: true, project: 'primary' }))
    .value;
  assert.deepEqual(Object.keys(batch).slice(0, 2), ['entries_refused', 'batches']);
  assert.equal(batch.entries_refused, 1);
  assert.equal(batch.batches[1].error, 'whole_word_expression_unsupported');
  assert.equal(batch.batches[1].error_subject, '(foo OR bar)');
  assert.equal(batch.batches[0].total, 1);

  const zero = await call('search_text', { query: 'widget', max_lines_per_file: 0 });
  assert.equal(zero.isError, true);
  assert.equal(zero.value.query, 'max_lines_per_file');
  const nine = await call('search_text', { query: Array(9).fill('x') });
  assert.equal(nine.value.error, 'invalid_arguments');
  // A query too large for one search is refused with the daemon's limit
  // before any of it runs, alone or as one entry of a batch.
  const huge = Array.from({ length: 20000 }, (_, i) => `t${10 + (i % 90)}`).join(' OR ');
  for (const query of [huge, ['widget', huge]]) {
    const refused = await call('search_text', { query });
    assert.equal(refused.isError, true);
    assert.equal(refused.value.error, 'invalid_arguments');
    assert.match(refused.value.hint, /^the query holds 20000 search terms, more than the 32 one text search takes/);
  }

  const count = (await call('search_text', { query: 'widget', limit: 0 })).value;
  assert.equal(count.total, 2);
  assert.deepEqual(count.results, []);
  assert.equal(count.next_cursor, null);
});

test('search_text: paging to the end, whole words, widening and zero results explained', async () => {
  await waitIndexed();
  const seen = new Set();
  let cursor;
  do {
    const page = (await call('search_text', { query: 'widget', limit: 1, ...(cursor ? { cursor } : {}) })).value;
    for (const r of page.results) {
      const key = `${r.project}/${r.path}`;
      assert.ok(!seen.has(key), key);
      seen.add(key);
    }
    cursor = page.next_cursor;
  } while (cursor);
  assert.equal(seen.size, 2);
  const first = (await call('search_text', { query: 'widget', limit: 1 })).value;
  const other = await call('search_text', { query: 'widget', limit: 1, lang: 'python', cursor: first.next_cursor });
  assert.equal(other.value.error, 'invalid_cursor');

  const words = (await call('search_text', { query: 'foo', whole_word: true, project: 'primary' })).value;
  assert.deepEqual(words.results.map((r) => r.path), ['dotted.py']);
  assert.equal(words.whole_word_window.total_exact, true);

  const wide = (await call('search_text', { query: 'gizmo', project: 'primary', max_lines_per_file: 50 })).value;
  assert.equal(wide.results[0].matches_in_file.lines.length, 30);
  assert.equal(wide.lines_widening.widened, 1);

  const spelled = (await call('search_text', { query: 'source-map' })).value;
  assert.equal(spelled.total, 0);
  assert.deepEqual(spelled.separator_scan.variants[0], { query: 'source_map', total: 1 });
  const short = (await call('search_text', { query: 'zq' })).value;
  assert.equal(short.text_scan.total_basis, 'not_searched');
  // A measured absence names the other checkout of the primary root that no search visited.
  const absent = (await call('search_text', { query: 'zqxjwv', lang: 'python' })).value;
  assert.equal(absent.empty_population.basis, 'measured');
  const primaryRoot = absent.empty_population.unsearched.searched_roots.find((r) => r.project === 'primary');
  assert.equal(primaryRoot.other_checkouts, 1);
  assert.match(absent.empty_population.note, /named in `unsearched`/);
  const filtered = (await call('search_text', { query: 'widget', lang: 'ruby' })).value;
  assert.equal(filtered.empty_population.basis, 'filtered');
  assert.equal(filtered.empty_population.filters[0].alone_emptied_the_result, true);
});

test('search_symbols: ranked across projects, and the absence refused with suggestions', async () => {
  await waitIndexed();
  const ranked = (await call('search_symbols', { query: 'widget' })).value;
  assert.equal(ranked.results[0].name, 'widget');
  assert.equal(ranked.results[0].project, 'lib');
  assert.deepEqual(ranked.projects_excluded_from_fan_out, ['app-wt']);
  const missing = await call('search_symbols', { query: 'widgte' });
  assert.equal(missing.isError, true);
  assert.equal(missing.value.error, 'symbol_not_found');
  assert.match(missing.value.hint, /^Searched: lib, primary\. NOT searched: app-wt/);
  const past = await call('search_symbols', { query: 'widget', project: 'lib', cursor: '5' });
  assert.equal(past.value.empty_population.filters[0].arg, 'cursor');
  const batch = (await call('search_symbols', { query: ['Shape', 'nothing_here'] })).value;
  assert.deepEqual(Object.keys(batch).slice(0, 2), ['batches', 'entries_refused']);
  assert.equal(batch.entries_refused, 1);
});
