// `file_outline` and `read_code` through the official MCP TypeScript SDK
// client, against the daemon `vossik-mcp` starts for a small Python project.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connectServer } from '../../../test-support/node/mcp_client.mjs';
import { removeTree } from './fixture.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;
assert.ok(daemonBin, 'VOSSIK_DAEMON_BIN must be set');

const OUTLINE_BUDGET = 6000;
const MARKER = '\u2026[truncated]\u2026';
const RELATIVE = ' This path is RELATIVE, so it was resolved against the routed project';

// Enough wide symbols that even a concise page of 500 rows is over budget.
const SYMBOLS = 1200;
const manyFunctions = Array.from(
  { length: SYMBOLS },
  (_, i) => `def function_number_${i}(first_argument, second_argument, third_argument=${i}):\n    return ${i}\n\n`,
).join('');
const hundredLines = Array.from({ length: 100 }, (_, i) => {
  const n = i + 1;
  if (n === 40) return 'def target(a):';
  if (n > 40 && n <= 44) return `    a += ${n}`;
  return `# line ${n}`;
}).join('\n') + '\n';
const longModule = Array.from({ length: 5000 }, (_, i) => `value_${i + 1} = ${i + 1}`).join('\n') + '\n';

const files = {
  'pkg/many.py': manyFunctions,
  'pkg/long.py': hundredLines,
  'pkg/empty.py': '',
  'pkg/big.py': longModule,
  '.hidden/never.py': 'def hidden():\n    return 0\n',
};

const tokens = (text) => Math.ceil([...text].length / 4);

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, stdio: 'ignore' });
}

let top;
let root;
let client;
before(async () => {
  top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-read-')));
  root = path.join(top, 'app');
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  }
  git(root, 'init', '-q');
  ({ client } = await connectServer({ args: ['--root', root, '--daemon-bin', daemonBin], cwd: root, env: { VOSSIK_LOG: 'warn' } }));
  // Until the daemon's first index holds every file and its snapshot has
  // settled (the resolver's pass commits after the files), so cursors taken
  // now stay valid.
  const deadline = Date.now() + 120_000;
  let last;
  let steady = 0;
  for (;;) {
    const r = await call('file_outline', { path: 'pkg/many.py', limit: 1 });
    const long = await call('file_outline', { path: 'pkg/long.py', limit: 0 });
    if (!r.isError && r.body.total === SYMBOLS && !long.isError && long.body.total === 1) {
      steady = r.body.next_cursor === last ? steady + 1 : 0;
      last = r.body.next_cursor;
      if (steady >= 4) break;
    }
    assert.ok(Date.now() < deadline, `not ready: ${r.text}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
});

after(async () => {
  await client?.close();
  if (top) removeTree(top);
});

async function callItems(name, args) {
  const result = await client.callTool({ name, arguments: args });
  return { isError: result.isError === true, items: result.content.map((c) => c.text) };
}

async function call(name, args) {
  const { isError, items } = await callItems(name, args);
  assert.equal(items.length, 1);
  return { isError, text: items[0], body: JSON.parse(items[0]) };
}

// The reply as the tool wrote it, without the blocks the call core adds.
function toolText(body) {
  const own = {};
  for (const key of ['results', 'total', 'next_cursor', 'degraded']) if (key in body) own[key] = body[key];
  return JSON.stringify(own);
}

test('file_outline over budget: concise rows, degraded, and pages that list every symbol once', async () => {
  const seen = new Set();
  let cursor;
  let pages = 0;
  do {
    const args = cursor ? { path: 'pkg/many.py', limit: 500, cursor } : { path: 'pkg/many.py', limit: 500 };
    let r = await call('file_outline', args);
    // A page read across two snapshots comes without a cursor; read it again.
    while (r.body.index_changed_during_query) r = await call('file_outline', args);
    assert.equal(r.isError, false, r.text);
    const fetched = Math.min(500, SYMBOLS - seen.size);
    const rows = r.body.results;
    if (pages === 0) {
      assert.ok(r.body.degraded, 'the first page is over budget');
      assert.ok(rows.length < 500);
    }
    if (r.body.degraded) {
      const d = r.body.degraded;
      assert.equal(d.from, 'detailed');
      assert.equal(d.dropped_rows, fetched - rows.length);
      assert.equal(d.to, rows.length === fetched ? 'concise' : 'concise + paginated');
      assert.ok(d.estimated_tokens <= OUTLINE_BUDGET);
      assert.ok(d.would_have_been_tokens > OUTLINE_BUDGET);
      assert.equal(d.estimated_tokens, tokens(toolText(r.body)), r.text.slice(-600));
      for (const row of rows) {
        assert.equal(row.doc, undefined);
        assert.equal(row.lang, undefined);
      }
    }
    // The cursor starts right after the last row sent.
    const next = r.body.next_cursor;
    if (seen.size + rows.length < SYMBOLS) assert.equal(Number(next.split('@')[0]), seen.size + rows.length);
    else assert.equal(next, null);
    for (const row of rows) {
      assert.ok(!seen.has(row.name), `${row.name} twice`);
      seen.add(row.name);
    }
    cursor = next;
    pages += 1;
    assert.ok(pages < 100);
  } while (cursor);
  assert.equal(seen.size, SYMBOLS);
});

test('file_outline of an empty file and of a never-indexed path', async () => {
  const empty = await call('file_outline', { path: 'pkg/empty.py' });
  assert.equal(empty.isError, false, empty.text);
  assert.deepEqual(Object.keys(empty.body).slice(0, 5), ['path', 'results', 'total', 'next_cursor', 'note']);
  assert.equal(empty.body.path, 'pkg/empty.py');
  assert.deepEqual(empty.body.results, []);
  assert.equal(empty.body.total, 0);
  assert.equal(empty.body.next_cursor, null);
  assert.match(empty.body.note, /^File is indexed and this index holds no symbols for it/);

  const never = await call('file_outline', { path: '.hidden/never.py' });
  assert.equal(never.isError, true);
  assert.equal(never.body.error, 'no_outline');
  assert.equal(never.body.query, '.hidden/never.py');
  assert.ok(never.body.hint.startsWith('Verify the path is project-relative'), never.text);
  assert.ok(never.body.hint.includes(RELATIVE), never.text);
  assert.equal(never.body.did_you_mean[0], `primary=${root} \u2014 where \`.hidden/never.py\` was resolved`);

  const absolute = await call('file_outline', { path: path.join(root, '.hidden/never.py') });
  assert.equal(absolute.body.error, 'no_outline');
  assert.ok(!absolute.body.hint.includes(RELATIVE), absolute.text);
});

test('read_code: a symbol with context, a range past the end, an empty file, a file over the cap', async () => {
  const outline = await call('file_outline', { path: 'pkg/long.py' });
  const id = outline.body.results.find((row) => row.name === 'target').id;
  const symbol = await call('read_code', { target: id });
  assert.equal(symbol.isError, false, symbol.text);
  assert.equal(symbol.body.start_line, 37);
  assert.equal(symbol.body.end_line, 47);
  assert.equal(symbol.body.requested_start_line, 40);
  assert.equal(symbol.body.requested_end_line, 44);
  assert.equal(symbol.body.context_lines, 3);
  assert.equal(symbol.body.span_verified, true);
  assert.equal(symbol.body.content.split('\n')[3], 'def target(a):');

  const past = await call('read_code', { target: 'pkg/long.py:120-130' });
  assert.equal(past.body.content, '');
  assert.equal(past.body.start_line, 120);
  assert.equal(past.body.end_line, 130);
  assert.match(past.body.note, /^requested_range_past_end_of_file: /);

  const empty = await call('read_code', { target: 'pkg/empty.py' });
  assert.equal(empty.body.start_line, 1);
  assert.equal(empty.body.end_line, 0);
  assert.equal(empty.body.total_lines, 0);
  assert.match(empty.body.note, /^empty_file: /);

  const big = await call('read_code', { target: 'pkg/big.py' });
  assert.equal(big.body.truncated, true);
  assert.equal(big.body.total_lines, 5000);
  assert.ok(big.body.content.endsWith(MARKER));
  const served = big.body.content.slice(0, -MARKER.length).split('\n');
  assert.equal(big.body.end_line, served.length);
  assert.equal(served.at(-1), `value_${served.length} = ${served.length}`);
  assert.ok(tokens(big.body.content) <= 4000);
});

test('read_code batch: the budget is shared, a bare path is NOT READ, a line range is still served', async () => {
  const r = await call('read_code', { target: ['pkg/big.py', 'pkg/big.py', 'pkg/long.py', 'pkg/long.py:1-2'] });
  assert.equal(r.isError, false, r.text);
  const [first, second, third, fourth] = r.body.batches;
  assert.equal(first.target, 'pkg/big.py');
  assert.equal(first.truncated, true);
  assert.equal(second.truncated, true);
  assert.equal(third.error, 'batch_budget_exhausted');
  assert.equal(third.query, 'pkg/long.py');
  assert.match(third.hint, /^NOT READ: /);
  assert.equal(fourth.error, undefined, JSON.stringify(fourth));
  assert.equal(fourth.start_line, 1);
  assert.equal(r.body.entries_refused, 1);
  const spent = [first, second, fourth].reduce((sum, e) => sum + tokens(e.content), 0);
  assert.deepEqual(r.body.batch_budget, { tokens: 8000, spent, not_read: 1 });
});

test('read_code text format carries the source as the second item', async () => {
  const r = await callItems('read_code', { target: 'pkg/long.py:40-41', context_lines: 0, response_format: 'text' });
  assert.equal(r.isError, false);
  assert.equal(r.items.length, 2);
  const head = JSON.parse(r.items[0]);
  assert.equal(head.content, undefined);
  assert.equal(head.content_in, 'content[1]');
  assert.equal(r.items[1], 'def target(a):\n    a += 41');
});
