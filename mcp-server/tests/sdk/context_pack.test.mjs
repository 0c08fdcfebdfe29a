// context_pack through the official MCP TypeScript SDK client, against the
// daemon `vossik-mcp` starts for a small project in Python, TypeScript, Rust,
// Ruby, C# and PHP with one linked project: every kind of seed input and the
// issue it reports, the reply's shape, and the budget it keeps.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { git, linkedProject, mixedProjectFiles, stopDaemons, untilResolved } from './tool_session.mjs';
import { removeTree } from './fixture.mjs';

// 70 functions in one file: more than a path seeds.
const wideDefs = Array.from({ length: 70 }, (_, i) => `def wide_${i}(x):\n    return helper(x)\n\n\n`).join('');
const files = { 'app/wide.py': `from app.shapes import helper\n\n\n${wideDefs}`, ...mixedProjectFiles };

let top;
let root;
let libRoot;
let session;
before(async () => {
  ({ top, root, libRoot, session } = linkedProject('vossik-mcp-pack-', files));
  await session.open();
  await session.ready('wide_69');
  await session.ready('lib_only', 'lib');
  await untilResolved(session, 'helper', 275);
});

after(async () => {
  await session?.close();
  stopDaemons([root, libRoot].filter(Boolean));
  if (top) removeTree(top);
});

// What the reply text costs: Unicode scalar values / 4, rounded up.
const replyTokens = (text) => Math.ceil([...text].length / 4);

const REPLY_KEYS = [
  'pack_project', 'seeds_resolved', 'seed_issues', 'targets', 'dependencies', 'dependents', 'witness_path',
  'test_role_files', 'confidence', 'budget', 'answer_provenance', 'index_snapshot', 'note', 'allocation',
  'evidence_gaps',
];
const BUDGET_KEYS = [
  'token_budget', 'tokens_used', 'omitted_dependents', 'omitted_dependencies', 'omitted_test_files',
  'omitted_witness_hops', 'omitted_targets', 'omitted_seed_issues', 'compacted_targets', 'source_withheld_targets',
  'source_unavailable_targets', 'with_source', 'omitted_seeds', 'budget_exceeded', 'source_truncated_targets',
  'safety_net_drops', 'irreducible_tokens', 'irreducible_semantics',
];

// Keys present, in the order the reply must have them.
function assertOrdered(actual, order, text) {
  const keys = Object.keys(actual);
  for (const key of keys) assert.ok(order.includes(key), `unexpected key ${key}: ${text}`);
  const positions = keys.map((k) => order.indexOf(k));
  assert.deepEqual(positions, [...positions].sort((a, b) => a - b), `out of order: ${keys.join(',')}`);
}

function assertBudget(r, budget) {
  assert.equal(r.isError, false, r.text);
  assertOrdered(r.body, REPLY_KEYS, r.text);
  assertOrdered(r.body.budget, BUDGET_KEYS, r.text);
  for (const key of BUDGET_KEYS.slice(0, 14)) assert.ok(key in r.body.budget, `${key} missing: ${r.text}`);
  assert.equal(r.body.budget.token_budget, budget);
  assert.equal(r.body.budget.tokens_used, replyTokens(r.text));
  assert.ok(!('__gaps_reservation' in r.body));
  if (r.body.budget.budget_exceeded) {
    assert.equal(r.body.budget.irreducible_tokens, r.body.budget.tokens_used);
    for (const list of ['seed_issues', 'targets', 'dependencies', 'dependents', 'witness_path', 'test_role_files'])
      assert.deepEqual(r.body[list], [], list);
  } else {
    assert.ok(r.body.budget.tokens_used <= budget, r.text);
  }
}

async function idOf(name, project) {
  const r = await session.call('get_symbol', project ? { id: name, project } : { id: name });
  assert.equal(r.isError, false, r.text);
  return r.body;
}

test('seeds from ids, handles, a path and task terms report each input as it fared', async () => {
  const helper = await idOf('helper');
  const render = await idOf('render');
  const linked = await idOf('lib_only', 'lib');
  // A handle of this project minted in another checkout: another workspace identity.
  const fields = Buffer.from(render.stable_handle.slice(5), 'base64url').toString('utf8').split('\u001f');
  assert.equal(fields.length, 6);
  fields[5] = fields[5] === 'f'.repeat(32) ? 'e'.repeat(32) : 'f'.repeat(32);
  const otherCheckout = 'vsh3_' + Buffer.from(fields.join('\u001f'), 'utf8').toString('base64url');

  const r = await session.call('context_pack', {
    symbol_ids: [999999, helper.id, 0, helper.id],
    handles: [render.stable_handle, linked.stable_handle, otherCheckout, 'vsh3_!!'],
    paths: ['app/wide.py', path.join(top, 'lib', 'extra.py')],
    task_terms: ['greet', 'hel', 'zzzqqq', '  '],
    token_budget: 16000,
  });
  assertBudget(r, 16000);
  const issues = r.body.seed_issues;
  const byInput = (input) => issues.filter((i) => i.input === input);
  assert.deepEqual(byInput(0), [{ input: 0, status: 'invalid_id' }]);
  assert.deepEqual(byInput(999999), [{ input: 999999, status: 'missing' }]);
  assert.deepEqual(byInput(linked.stable_handle), [
    { input: linked.stable_handle, status: 'cross_project_seed', handle_project: 'lib', pack_project: 'primary' },
  ]);
  assert.deepEqual(byInput(otherCheckout), [{ input: otherCheckout, status: 'foreign_workspace', pack_project: 'primary' }]);
  assert.deepEqual(byInput('vsh3_!!'), [{ input: 'vsh3_!!', status: 'undecodable_handle' }]);
  assert.deepEqual(byInput(render.stable_handle), []);
  assert.deepEqual(byInput('app/wide.py'), [
    { input: 'app/wide.py', status: 'path_symbols_capped', total: 70, kept: 64, candidates_considered: 70, candidate_pool_capped: false },
  ]);
  assert.deepEqual(byInput(path.join(top, 'lib', 'extra.py')), [
    { input: path.join(top, 'lib', 'extra.py'), status: 'cross_project_seed', path_project: 'lib', pack_project: 'primary' },
  ]);
  assert.deepEqual(byInput('greet'), []);
  const loose = await session.call('search_symbols', { query: 'hel', project: 'primary', limit: 8 });
  assert.deepEqual(byInput('hel'), [{ input: 'hel', status: 'loose_matches', kept: Math.min(3, loose.body.total) }]);
  assert.deepEqual(byInput('zzzqqq'), [{ input: 'zzzqqq', status: 'no_match' }]);
  assert.deepEqual(byInput('  '), []);
  // Issues keep the order of the inputs.
  const order = issues.filter((i) => 'input' in i).map((i) => i.input);
  assert.deepEqual(order, [0, 999999, linked.stable_handle, otherCheckout, 'vsh3_!!', 'app/wide.py', path.join(top, 'lib', 'extra.py'), 'hel', 'zzzqqq']);

  // Explicit seeds first: helper and render, then greet (exact term).
  const seeds = r.body.seeds_resolved;
  assert.deepEqual(new Set(seeds.slice(0, 2)), new Set([helper.id, render.id]));
  const greet = await idOf('greet');
  assert.equal(seeds[2], greet.id);
  assert.equal(r.body.budget.omitted_seeds, 70 - 64);
  const target = r.body.targets.find((t) => t.symbol_id === helper.id);
  assert.ok(target.stable_handle.startsWith('vsh3_'));
  assert.equal(target.source, 'def helper(x):\n    return x * 2');
});

test('the pack of helper lists its dependents, tests and confidence', async () => {
  const helper = await idOf('helper');
  const r = await session.call('context_pack', { symbol_ids: [helper.id] });
  assertBudget(r, 4000);
  assert.deepEqual(r.body.seeds_resolved, [helper.id]);
  assert.equal(r.body.pack_project, 'primary');
  // Every dependent is one that change_impact reports for helper.
  assert.ok(r.body.dependents.length > 0, r.text);
  const impact = await session.call('change_impact', { symbol_ids: [helper.id], limit: 2000 });
  assert.equal(impact.isError, false, impact.text);
  const affected = new Set(impact.body.affected.map((a) => a.id));
  for (const d of r.body.dependents) assert.ok(affected.has(d.symbol_id), `${d.name} not in change_impact`);
  const scores = r.body.dependents.map((d) => d.score);
  assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
  assert.ok(r.body.dependents.length + r.body.budget.omitted_dependents >= 74, r.text);
  const sameFile = r.body.dependents.find((d) => d.path === 'app/shapes.py');
  assert.equal(sameFile.reason, 'same-file dependent');
  assert.equal(typeof r.body.confidence.impact_batches, 'number');
  assert.equal(r.body.confidence.dependency_seeds_total, 1);
});

test('at budget 256 a large pack answers with the safety net or the irreducible core', async () => {
  const ids = [];
  for (const name of ['helper', 'render', 'handler', 'main', 'many']) ids.push((await idOf(name)).id);
  for (const budget of [256, 300, 600, 1000]) {
    const r = await session.call('context_pack', { symbol_ids: ids, paths: ['app/wide.py'], token_budget: budget });
    assertBudget(r, budget);
    const omitted = Object.entries(r.body.budget)
      .filter(([k]) => k.startsWith('omitted_') && k !== 'omitted_seeds')
      .reduce((s, [, v]) => s + v, 0);
    assert.ok(omitted > 0, r.text);
  }
});

test('no seeds: the note, and every input in seed_issues', async () => {
  const r = await session.call('context_pack', { task_terms: ['zzzqqq'], project: '  ' });
  assertBudget(r, 4000);
  assert.equal(r.body.note, 'no seeds resolved \u2014 every input is reported in seed_issues');
  assert.deepEqual(r.body.seed_issues, [{ input: 'zzzqqq', status: 'no_match' }]);
  assert.equal(r.body.confidence, null);
});

test('token_budget bounds are refused after the project', async () => {
  for (const budget of [255, 16001]) {
    const r = await session.call('context_pack', { token_budget: budget });
    assert.equal(r.isError, true);
    assert.deepEqual(r.body, { error: 'invalid_token_budget', query: String(budget), hint: 'token_budget must be between 256 and 16000.' });
  }
  const both = await session.call('context_pack', { token_budget: 255, project: 'nope' });
  assert.equal(both.isError, true);
  assert.equal(both.body.error, 'project_not_found');
});

// Last: it commits the tree and changes a file.
test('diff_base seeds the changed symbols; a bad base is a seed issue', async () => {
  const bad = await session.call('context_pack', { diff_base: 'no-such-ref' });
  assertBudget(bad, 4000);
  assert.equal(bad.body.seed_issues.length, 1, bad.text);
  assert.equal(bad.body.seed_issues[0].input, 'no-such-ref');
  assert.equal(bad.body.seed_issues[0].status, 'diff_error');
  assert.equal(typeof bad.body.seed_issues[0].error, 'string');

  git(root, 'add', '-A');
  git(root, 'commit', '-q', '-m', 'base');
  fs.writeFileSync(path.join(root, 'app', 'other.py'), 'def size():\n    return 5\n\n\ndef extra_size():\n    return 6\n');
  const deadline = Date.now() + 60_000;
  for (;;) {
    const r = await session.call('context_pack', { diff_base: 'HEAD' });
    // While the change is being indexed, a pack that saw two index states is refused.
    if (r.isError && r.body.error === 'index_updating') {
      assert.ok(Date.now() < deadline, r.text);
      await new Promise((resolve) => setTimeout(resolve, 250));
      continue;
    }
    assertBudget(r, 4000);
    const paths = r.body.targets.map((t) => t.path);
    if (paths.length === 2 && paths.every((p) => p === 'app/other.py')) {
      assert.deepEqual(r.body.targets.map((t) => t.name).sort(), ['extra_size', 'size']);
      break;
    }
    assert.ok(Date.now() < deadline, r.text);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
});
