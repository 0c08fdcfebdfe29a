// The navigation tools through the official MCP TypeScript SDK client,
// against the daemon `vossik-mcp` starts for a small project in Python,
// TypeScript, Rust, Ruby, C# and PHP with one linked project.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ToolSession, git, linkedProject, mixedProjectFiles, stopDaemons, untilResolved, writeProject } from './tool_session.mjs';
import { removeTree, untilSettled } from './fixture.mjs';

let top;
let root;
let libRoot;
let session;
before(async () => {
  ({ top, root, libRoot, session } = linkedProject('vossik-mcp-nav-', mixedProjectFiles));
  await session.open();
  await session.ready('many');
  await session.ready('lib_only', 'lib');
  // And until the resolver's pass over the first index is in: the 205 calls
  // of many.py resolve to helper.
  await untilResolved(session, 'helper', 205);
  // And until both projects have settled: the tests page through them.
  const settled = await untilSettled(async () => (await session.call('search_symbols', { query: 'h', limit: 1 })).body);
  assert.ok(settled, 'the projects did not settle');
});

after(async () => {
  await session?.close();
  stopDaemons([root, libRoot].filter(Boolean));
  if (top) removeTree(top);
});

test('get_symbol by id, by position and by name', async () => {
  const byName = await session.call('get_symbol', { id: 'helper' });
  assert.equal(byName.isError, false, byName.text);
  assert.equal(byName.body.resolved_symbol.via, 'name');
  const id = byName.body.id;
  const byInt = await session.call('get_symbol', { id });
  const byText = await session.call('get_symbol', { id: String(id) });
  assert.equal(byInt.text, byText.text);
  assert.ok(byInt.body.stable_handle.startsWith('vsh3_'));
  assert.equal(byInt.body.resolved_symbol, undefined);

  const decorator = await session.call('get_symbol', { id: 'app/shapes.py:18' });
  assert.equal(decorator.body.name, 'handler');
  assert.match(decorator.body.resolved_from, /^leading_annotation_line: /);
  const keys = Object.keys(decorator.body);
  assert.equal(keys.indexOf('resolved_from'), keys.indexOf('stable_handle') + 1);
  assert.equal(keys.indexOf('resolved_symbol'), keys.indexOf('resolved_from') + 1);

  const importLine = await session.call('get_symbol', { id: 'app/main.py:1' });
  assert.equal(importLine.isError, true);
  assert.equal(importLine.body.error, 'symbol_not_found');
  // (The index answers an import line with no row, so the hint is the plain one.)

  const linked = await session.call('get_symbol', { id: 'lib_only' });
  assert.equal(linked.isError, false, linked.text);
  assert.equal(linked.body.resolved_symbol.project, 'lib');
  const handle = Buffer.from(linked.body.stable_handle.slice(5), 'base64url').toString('utf8').split('\u001f');
  assert.equal(linked.body.stable_handle.slice(0, 5), 'vsh3_');
  assert.equal(handle[0], 'lib');
  assert.equal(handle[5], fs.readFileSync(path.join(libRoot, '.vossik', 'workspace-id'), 'utf8').trim());

  const ambiguous = await session.call('get_symbol', { id: 'size' });
  assert.equal(ambiguous.body.error, 'ambiguous_symbol');
  assert.equal(ambiguous.body.candidates.length, 2);
  assert.equal(ambiguous.body.candidates_truncated, false);

  const unknown = await session.call('get_symbol', { id: 'helpr' });
  assert.equal(unknown.body.error, 'symbol_not_found');
  assert.ok(unknown.body.did_you_mean.includes('helper'), unknown.text);

  for (const [target, error] of [
    ['0', 'invalid_symbol_id'],
    ['app/shapes.py', 'invalid_target'],
    ['a.rs:4294967296', 'invalid_target'],
    ['shapes.py', 'invalid_target'],
    ['::', 'invalid_symbol_id'],
    ['/elsewhere/a.py:3', 'path_outside_known_roots'],
  ]) {
    const r = await session.call('get_symbol', { id: target });
    assert.equal(r.isError, true, target);
    assert.equal(r.body.error, error, `${target}: ${r.text}`);
  }
});

test('find_references pages: capped at 200, every row once, detailed and concise agree', async () => {
  const first = await session.call('find_references', { symbol_id: 'helper', limit: 500 });
  assert.equal(first.isError, false, first.text);
  assert.equal(first.body.results.length, 200);
  const total = first.body.total;
  assert.ok(total > 200);
  const concise = await session.call('find_references', { symbol_id: 'helper', limit: 500, response_format: 'concise' });
  assert.equal(concise.body.total, total);
  assert.equal(concise.body.total_resolved, first.body.total_resolved);
  assert.equal(concise.body.results.length, 200);
  for (const row of concise.body.results) assert.deepEqual(Object.values(row).includes(null), false);

  const seen = new Set();
  let cursor = null;
  let rows = 0;
  do {
    const page = await session.call('find_references', { symbol_id: 'helper', limit: 60, ...(cursor ? { cursor } : {}) });
    assert.equal(page.isError, false, page.text);
    assert.equal(page.body.total, total);
    assert.equal(page.body.confidence.page_rows, page.body.results.length);
    for (const r of page.body.results) {
      const key = `${r.file}:${r.line}:${r.col}:${r.kind}`;
      assert.ok(!seen.has(key), key);
      seen.add(key);
      rows += 1;
    }
    cursor = page.body.next_cursor;
  } while (cursor !== null);
  assert.equal(rows, total);
});

test('find_callers takes the member census of a type; find_callees reports unresolved calls', async () => {
  for (const [target, declarations] of [
    ['Gadget', 1],
    ['src/geo.rs:1', 3],
    ['cs/Shape.cs:2', 2],
  ]) {
    const r = await session.call('find_callers', { symbol_id: target });
    assert.equal(r.isError, false, r.text);
    assert.ok(r.body.target_is_type, `${target}: ${r.text}`);
    assert.equal(r.body.target_is_type.declarations_counted, declarations, `${target}: ${r.text}`);
    assert.equal(r.body.target_is_type.members_complete, true);
  }
  const main = await session.call('get_symbol', { id: 'main' });
  const callees = await session.call('find_callees', { symbol_id: main.body.id });
  assert.equal(callees.isError, false, callees.text);
  assert.ok(callees.body.unresolved_count >= 2, callees.text);
  assert.equal(callees.body.confidence.symbol_unresolved_calls, callees.body.unresolved_count);
});

test('resolve_handle: this checkout, another checkout, older and broken handles', async () => {
  const row = await session.call('get_symbol', { id: 'helper' });
  const here = await session.call('resolve_handle', { handle: row.body.stable_handle });
  assert.equal(here.isError, false, here.text);
  assert.equal(here.body.status, 'exact');
  assert.equal(here.body.workspace_evidence, 'workspace_match');

  // The same project copied to another directory is another checkout.
  const copy = writeProject(top, 'copy', mixedProjectFiles);
  git(copy, 'init', '-q');
  const other = new ToolSession(copy);
  await other.open();
  try {
    await other.ready('many');
    const minted = await other.call('get_symbol', { id: 'helper' });
    assert.equal(minted.isError, false, minted.text);
    const foreign = await session.call('resolve_handle', { handle: minted.body.stable_handle });
    assert.equal(foreign.isError, false, foreign.text);
    assert.equal(foreign.body.status, 'foreign_workspace');
    assert.equal(foreign.body.workspace_verified, false);
  } finally {
    await other.close();
    stopDaemons([copy]);
  }

  const fields = Buffer.from(row.body.stable_handle.slice(5), 'base64url').toString('utf8').split('\u001f');
  const v2 = 'vsh2_' + Buffer.from(fields.slice(0, 5).join('\u001f'), 'utf8').toString('base64url');
  const older = await session.call('resolve_handle', { handle: v2 });
  assert.equal(older.isError, false, older.text);
  assert.equal(older.body.workspace_evidence, 'handle_predates_workspace_binding');
  assert.equal(older.body.handle_version, 'vsh2');

  for (const [handle, error] of [
    ['vsh3_!!', 'malformed_handle'],
    ['vsh9_abc', 'unsupported_handle_version'],
  ]) {
    const r = await session.call('resolve_handle', { handle });
    assert.equal(r.isError, true);
    assert.deepEqual(r.body, { error, query: handle, hint: r.body.hint });
  }
});

// The argument checker trims `project`, `resolution` and `response_format`
// once; every later step reads them as they are: padded ones answer as the
// trimmed ones, whether the target is an id, a name, a position or a path.
test('padded project, resolution and response_format answer as the trimmed ones', async () => {
  const helper = (await session.call('get_symbol', { id: 'helper' })).body.id;
  const pad = (text) => `\u3000 ${text}\t\u00a0`;
  const cases = [
    ['find_references', { symbol_id: 'lib_only', project: 'lib', resolution: 'resolved', response_format: 'concise' }],
    ['find_references', { symbol_id: 'app/shapes.py:14', project: 'primary', response_format: 'Concise', limit: 3 }],
    ['find_callers', { symbol_id: helper, project: 'primary', resolution: 'name_fallback', limit: 3 }],
    ['find_callees', { symbol_id: helper, project: 'primary', response_format: 'concise' }],
    ['get_symbol', { id: 'lib_only', project: 'lib' }],
    ['file_outline', { path: 'extra.py', project: 'lib', response_format: 'concise' }],
    ['search_symbols', { query: 'lib_only', project: 'lib' }],
    ['search_text', { query: 'lib_only', project: 'lib' }],
  ];
  for (const [tool, args] of cases) {
    const padded = Object.fromEntries(
      Object.entries(args).map(([k, v]) => [k, ['project', 'resolution', 'response_format'].includes(k) ? pad(v) : v]),
    );
    const plain = await session.call(tool, args);
    assert.equal(plain.isError, false, `${tool}: ${plain.text}`);
    const got = await session.call(tool, padded);
    // The index's freshness is kept 2 s, so on a busy machine it may be
    // observed again between the two calls: only its time may differ.
    const observed = (text) => text.replace(/"observed_at_ms":\d+/g, '"observed_at_ms":0');
    assert.equal(observed(got.text), observed(plain.text), `${tool} ${JSON.stringify(padded)}`);
  }
});

// Last: it changes the project. A first page's cursor carries the snapshot
// the page was read from: the next page is served while nothing changed and
// refused once a change is committed in between.
test('a change committed between two pages refuses the older cursor', async () => {
  const pages = [
    ['find_references', { symbol_id: 'helper', limit: 60 }],
    ['find_callers', { symbol_id: 'helper', limit: 60 }],
    ['search_symbols', { query: 'h', limit: 1, project: 'primary' }],
    ['search_symbols', { query: 'h', limit: 1 }],
  ];
  const cursors = [];
  for (const [tool, args] of pages) {
    const first = await session.call(tool, args);
    assert.equal(first.isError, false, first.text);
    assert.equal(typeof first.body.next_cursor, 'string', `${tool}: ${first.text}`);
    const second = await session.call(tool, { ...args, cursor: first.body.next_cursor });
    assert.equal(second.isError, false, `${tool}: ${second.text}`);
    cursors.push(first.body.next_cursor);
  }
  fs.writeFileSync(path.join(root, 'app', 'late.py'), 'def late_arrival():\n    return helper(3)\n');
  await session.ready('late_arrival');
  for (const [i, [tool, args]] of pages.entries()) {
    const stale = await session.call(tool, { ...args, cursor: cursors[i] });
    assert.equal(stale.isError, true, `${tool}: ${stale.text}`);
    assert.equal(stale.body.error, 'invalid_cursor', `${tool}: ${stale.text}`);
    assert.match(stale.body.hint, /DIFFERENT index snapshot/);
  }
});
