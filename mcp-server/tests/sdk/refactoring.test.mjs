// The refactoring and dependency tools through the official MCP TypeScript
// SDK client, against the daemon `vossik-mcp` starts for a small project in
// Python, TypeScript, Rust, Ruby, C# and PHP.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ToolSession, git, stopDaemons, writeProject } from './tool_session.mjs';
import { removeTree } from './fixture.mjs';

const files = {
  'app/shapes.py':
    'import os\nimport json as j\n\n\ndef helper(x):\n    return x * 2\n\n\ndef lonely_unused_fn():\n    return os.sep\n',
  'app/main.py': 'from app.shapes import helper\n\n\ndef main():\n    return helper(1)\n',
  'app/more.py': 'from app.shapes import helper\n\n\ndef more():\n    return helper(2)\n',
  'app/extra.py': 'import app.shapes\n\n\ndef extra():\n    return app.shapes.helper(3)\n',
  'tests/test_shapes.py': 'from app.shapes import helper\n\n\ndef test_helper():\n    assert helper(2) == 4\n',
  'web/util.ts': 'export function greet(name: string): string {\n  return "hi " + name;\n}\n\ngreet("a");\n',
  'src/geo.rs': 'pub fn origin() -> i32 {\n    0\n}\n',
  'cs/Shape.cs': 'namespace Geo {\n    public class Shape {\n        public int Area() { return 1; }\n    }\n}\n',
  'lib/tools.rb': 'class Tool\n  def ready\n    1\n  end\nend\n\nTool.new.ready\n',
  'php/Box.php': '<?php\nclass Box {\n    public function open() { return 1; }\n}\n',
  '.hidden/skipped.py': 'def skipped():\n    return 1\n',
};

async function until(what, probe) {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const last = await probe();
    if (last === true) return;
    assert.ok(Date.now() < deadline, `${what}: ${last}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// The members of each reply in their order; a reply holds a subsequence of
// them (the optional ones only when present), followed by the envelope.
const SAFE_DELETE = [
  'symbol_id', 'name', 'path', 'reasons', 'resolved_refs', 'resolved_production_refs', 'resolved_handles',
  'same_name_unresolved', 'same_name_unresolved_production', 'text_occurrence_files', 'newly_orphaned', 'truncated',
  'text_scan_reliable', 'text_candidate_window', 'text_window_unavailable', 'production_split_unavailable',
  'member_census_basis', 'census_basis_unavailable', 'name_resolution_rate_pct', 'graph_semantics',
  'authoritative_for_refactor', 'verification',
];
const SAFE_DELETE_OPTIONAL = ['resolved_handles', 'newly_orphaned', 'text_window_unavailable',
  'production_split_unavailable', 'census_basis_unavailable'];
const CHECK_RENAME = [
  'symbol_id', 'old_name', 'new_name', 'reasons', 'collisions', 'unresolved_refs_named_new', 'edit_sites',
  'edit_sites_total', 'same_name_unresolved', 'same_name_unresolved_production', 'text_occurrence_files',
  'text_scan_reliable', 'text_candidate_window', 'text_window_unavailable', 'miss_risk_unavailable',
  'uncovered_occurrences', 'roster_unavailable', 'evidence_channels', 'member_census_basis',
  'census_basis_unavailable', 'truncated', 'graph_semantics', 'authoritative_for_refactor', 'verification',
];
const CHECK_RENAME_OPTIONAL = ['collisions', 'text_window_unavailable', 'miss_risk_unavailable',
  'uncovered_occurrences', 'roster_unavailable', 'evidence_channels', 'census_basis_unavailable'];

function assertMembersInOrder(body, members, optional) {
  const keys = Object.keys(body);
  const own = keys.filter((k) => members.includes(k));
  assert.deepEqual(own, members.filter((m) => own.includes(m)), `order: ${keys}`);
  for (const m of members) if (!optional.includes(m)) assert.ok(own.includes(m), `missing ${m}`);
  // The tool's own members come first; what follows is the envelope.
  assert.deepEqual(keys.slice(0, own.length), own, `envelope before members: ${keys}`);
}

let top;
let root;
let session;
const ids = {};
before(async () => {
  top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-refactor-')));
  root = writeProject(top, 'app', files);
  fs.mkdirSync(path.join(top, 'outside'));
  git(root, 'init', '-q');
  session = new ToolSession(root);
  await session.open();
  for (const name of ['helper', 'lonely_unused_fn', 'ready', 'greet']) {
    await until(`no ${name}`, async () => {
      const r = await session.call('get_symbol', { id: name });
      if (!r.isError) {
        ids[name] = r.body.id;
        return true;
      }
      assert.ok(['warming_up', 'symbol_not_found'].includes(r.body.error), r.text);
      return r.text;
    });
  }
  // And until the resolver's pass over the first index is in.
  await until('helper not resolved', async () => {
    const r = await session.call('find_references', { symbol_id: ids.helper, limit: 0 });
    return (r.body.total_resolved ?? 0) >= 3 || r.text;
  });
});

after(async () => {
  await session?.close();
  stopDaemons([root].filter(Boolean));
  if (top) removeTree(top);
});

test('safe_delete answers the evidence of a used and an unused symbol', async () => {
  const used = await session.call('safe_delete', { symbol_id: ids.helper });
  assert.equal(used.isError, false, used.text);
  assertMembersInOrder(used.body, SAFE_DELETE, SAFE_DELETE_OPTIONAL);
  assert.equal(used.body.name, 'helper');
  assert.ok(used.body.reasons.includes('has_resolved_references'), used.text);
  assert.ok(used.body.resolved_refs >= 3, used.text);
  assert.equal(used.body.resolved_handles.length > 0, true, used.text);
  assert.equal(used.body.authoritative_for_refactor, false);

  const unused = await session.call('safe_delete', { symbol_id: ids.lonely_unused_fn });
  assert.equal(unused.isError, false, unused.text);
  assertMembersInOrder(unused.body, SAFE_DELETE, SAFE_DELETE_OPTIONAL);
  assert.equal(unused.body.resolved_refs, 0);
  assert.equal('resolved_handles' in unused.body, false, 'an empty handle list is left out');
  assert.ok(
    unused.body.reasons.includes('no_evidence_of_use') || unused.body.reasons.includes('evidence_incomplete'),
    unused.text,
  );
  // The downgrade comes with the call core's account of what was missing.
  if (unused.body.reasons.includes('evidence_incomplete')) assert.ok(unused.body.evidence_gaps, unused.text);

  for (const [args, error] of [
    [{ symbol_id: 0, project: 'nowhere' }, 'invalid_symbol_id'],
    [{ symbol_id: 987654321 }, 'symbol_not_found'],
    [{ symbol_id: ids.helper, project: 'nowhere' }, 'project_not_found'],
  ]) {
    const r = await session.call('safe_delete', args);
    assert.equal(r.isError, true);
    assert.equal(r.body.error, error, r.text);
  }
});

test('check_rename: evidence in order, and the two name gates', async () => {
  const used = await session.call('check_rename', { symbol_id: ids.helper, new_name: 'assist' });
  assert.equal(used.isError, false, used.text);
  assertMembersInOrder(used.body, CHECK_RENAME, CHECK_RENAME_OPTIONAL);
  assert.equal(used.body.old_name, 'helper');
  assert.equal(used.body.new_name, 'assist');
  assert.ok(used.body.edit_sites_total >= 3, used.text);
  assert.ok(used.body.edit_sites.some((site) => site.path === 'app/main.py' && site.kind === 'call'), used.text);
  // extra.py names it through a module attribute the resolver leaves open.
  assert.ok(used.body.text_occurrence_files.includes('app/extra.py'), used.text);

  const unused = await session.call('check_rename', { symbol_id: ids.lonely_unused_fn, new_name: 'greet' });
  assert.equal(unused.isError, false, unused.text);
  assertMembersInOrder(unused.body, CHECK_RENAME, CHECK_RENAME_OPTIONAL);
  // Only the declaration itself is to be edited.
  assert.deepEqual(unused.body.edit_sites.map((site) => site.kind), ['definition'], unused.text);
  assert.equal(unused.body.edit_sites_total, 0);

  // A trailing `?` is Ruby's: it reaches the rename query for a Ruby method
  // and is refused for a Python function, before the query.
  const ruby = await session.call('check_rename', { symbol_id: ids.ready, new_name: 'ready?' });
  assert.equal(ruby.isError, false, ruby.text);
  assert.equal(ruby.body.new_name, 'ready?');
  const python = await session.call('check_rename', { symbol_id: ids.helper, new_name: 'ready?' });
  assert.equal(python.isError, true);
  assert.deepEqual(python.body, {
    error: 'invalid_new_name',
    hint: '`ready?` is not a plain identifier in python: a name there is `[A-Za-z0-9_$]` with no trailing punctuation',
  });

  for (const [args, error] of [
    [{ symbol_id: -1, new_name: 'a b' }, 'invalid_symbol_id'],
    [{ symbol_id: ids.helper, new_name: 'a.b', project: 'nowhere' }, 'invalid_new_name'],
    [{ symbol_id: ids.ready, new_name: 'ready?!' }, 'invalid_new_name'],
    [{ symbol_id: ids.helper, new_name: 'x', project: 'nowhere' }, 'project_not_found'],
    [{ symbol_id: 987654321, new_name: 'x?' }, 'symbol_not_found'],
  ]) {
    const r = await session.call('check_rename', args);
    assert.equal(r.isError, true, r.text);
    assert.equal(r.body.error, error, `${JSON.stringify(args)}: ${r.text}`);
  }
});

test('change_impact refuses in order; limit 0 and concise keep every count', async () => {
  const many = Array.from({ length: 65 }, (_, i) => i + 1);
  for (const [args, error] of [
    [{ symbol_ids: [] }, 'empty_seeds'],
    [{ symbol_ids: [...many.slice(0, 64), 0], max_depth: 0 }, 'invalid_symbol_id'],
    [{ symbol_ids: many, max_depth: 21 }, 'too_many_seeds'],
    [{ symbol_ids: [5, 0] }, 'invalid_symbol_id'],
    [{ symbol_ids: [ids.helper], max_depth: 21, role_filter: 'Tests' }, 'invalid_max_depth'],
    [{ symbol_ids: [ids.helper], role_filter: 'Tests', response_format: 'bogus' }, 'invalid_role_filter'],
    [{ symbol_ids: [ids.helper], response_format: 'bogus' }, 'invalid_response_format'],
    [{ symbol_ids: [987654321] }, 'symbol_not_found'],
  ]) {
    const r = await session.call('change_impact', args);
    assert.equal(r.isError, true, r.text);
    assert.equal(r.body.error, error, `${JSON.stringify(args).slice(0, 80)}: ${r.text}`);
  }

  const full = await session.call('change_impact', { symbol_ids: [ids.helper, 987654321] });
  assert.equal(full.isError, false, full.text);
  assert.deepEqual(full.body.missing_seeds, [987654321]);
  assert.equal(full.body.max_depth_applied, 20);
  assert.ok(full.body.total_affected >= 3, full.text);
  assert.ok(full.body.test_role_files.includes('tests/test_shapes.py'), full.text);
  assert.equal(full.body.test_role_dependents_total, full.body.test_role_dependents.length);
  assert.equal(full.body.test_role_dependents_cap, 50);
  assert.equal(full.body.test_role_dependents_truncated, false);
  assert.equal('test_role_dependents_omitted' in full.body, false);

  const counts = (b) => ({
    seeds: b.seeds,
    total_affected: b.total_affected,
    production_count: b.production_count,
    test_count: b.test_count,
    test_role_files: b.test_role_files,
    test_role_dependents_total: b.test_role_dependents_total,
    consulted_files: b.consulted_files,
    unresolved_refs_in_scope: b.unresolved_refs_in_scope,
    resolution_rate_pct: b.resolution_rate_pct,
    max_depth_applied: b.max_depth_applied,
    depth_limited: b.depth_limited,
  });
  for (const extra of [{ limit: 0 }, { response_format: 'concise' }]) {
    const r = await session.call('change_impact', { symbol_ids: [ids.helper, 987654321], ...extra });
    assert.equal(r.isError, false, r.text);
    assert.deepEqual(counts(r.body), counts(full.body), JSON.stringify(extra));
    assert.deepEqual(r.body.affected, []);
    assert.deepEqual(r.body.test_role_dependents, []);
    assert.equal('witness_paths' in r.body, false);
    assert.equal(r.body.test_role_dependents_cap, 0);
    assert.equal(r.body.test_role_dependents_truncated, full.body.test_role_dependents_total > 0);
    assert.equal(r.body.test_role_dependents_omitted, full.body.test_role_dependents_total || undefined);
  }

  const tests = await session.call('change_impact', { symbol_ids: [ids.helper], role_filter: 'tests' });
  assert.equal(tests.isError, false, tests.text);
  assert.equal(tests.body.role_filter_applied, 'tests');
  assert.equal(tests.body.affected_matching_filter, tests.body.affected.length);
  assert.equal(tests.body.total_affected, full.body.total_affected);
});

test('explain_dependency and resolution_gaps', async () => {
  const main = await session.call('get_symbol', { id: 'main' });
  const path_ = await session.call('explain_dependency', { from: main.body.id, to: ids.helper });
  assert.equal(path_.isError, false, path_.text);
  assert.deepEqual(Object.keys(path_.body).slice(0, 3), ['found', 'direction', 'hops']);
  assert.equal(path_.body.found, true, path_.text);
  assert.equal(path_.body.hops.at(-1).id, ids.helper);
  assert.equal('missing' in path_.body, false);
  const missing = await session.call('explain_dependency', { from: main.body.id, to: 987654321 });
  assert.equal(missing.body.error, 'symbol_not_found');
  assert.equal(missing.body.query, '987654321');

  const gaps = await session.call('resolution_gaps', { lang: 'python', limit: 0 });
  assert.equal(gaps.isError, false, gaps.text);
  assert.ok(gaps.body.top_unresolved.length <= 1);
  const wrong = await session.call('resolution_gaps', { lang: 'Python' });
  assert.equal(wrong.body.error, 'unknown_lang');
  assert.equal(wrong.body.query, 'Python');
  assert.ok(wrong.body.did_you_mean.includes('python'), wrong.text);
  assert.ok(wrong.body.did_you_mean.includes('ruby'), wrong.text);
});

test('get_dependencies: directions, a shared cursor, and targets that are not indexed files', async () => {
  const both = await session.call('get_dependencies', { target: 'app/shapes.py' });
  assert.equal(both.isError, false, both.text);
  assert.deepEqual(Object.keys(both.body).slice(0, 2), ['imports', 'importers']);
  assert.deepEqual(
    both.body.imports.results.map((r) => [r.module, r.alias]),
    [['os', null], ['json', 'j']],
  );
  const importers = both.body.importers.results.map((r) => r.file).sort();
  assert.ok(importers.length >= 3, both.text);
  assert.equal(both.body.importers.total, importers.length);
  for (const file of ['app/main.py', 'app/more.py', 'tests/test_shapes.py']) assert.ok(importers.includes(file), both.text);

  const out = await session.call('get_dependencies', { target: 'app/shapes.py', direction: 'out' });
  assert.deepEqual(Object.keys(out.body).filter((k) => k.startsWith('import')), ['imports']);
  const inward = await session.call('get_dependencies', { target: 'app/shapes.py', direction: 'in' });
  assert.deepEqual(Object.keys(inward.body).filter((k) => k.startsWith('import')), ['importers']);
  const bySymbol = await session.call('get_dependencies', { target: ids.helper, direction: 'in' });
  assert.deepEqual(bySymbol.body.importers, inward.body.importers);

  // One row a page: every importer once, the imports list moving with it.
  const seen = [];
  let cursor;
  let pages = 0;
  do {
    const page = await session.call('get_dependencies', { target: 'app/shapes.py', limit: 1, ...(cursor ? { cursor } : {}) });
    assert.equal(page.isError, false, page.text);
    assert.equal(page.body.imports.results.length, pages < 2 ? 1 : 0, page.text);
    seen.push(...page.body.importers.results.map((r) => r.file));
    cursor = page.body.importers.next_cursor ?? page.body.imports.next_cursor;
    pages += 1;
  } while (cursor);
  assert.deepEqual(seen.sort(), importers);

  const counts = await session.call('get_dependencies', { target: 'app/shapes.py', limit: 0 });
  assert.equal(counts.body.imports.total, 2);
  assert.deepEqual(counts.body.importers.results, []);
  assert.equal(counts.body.importers.next_cursor, null);

  const dir = await session.call('get_dependencies', { target: 'app' });
  assert.equal(dir.body.error, 'path_not_indexed');
  assert.match(dir.body.hint, /the target is a DIRECTORY/);
  const never = await session.call('get_dependencies', { target: '.hidden/skipped.py' });
  assert.equal(never.body.error, 'path_not_indexed');
  assert.equal(never.body.query, '.hidden/skipped.py');
  assert.match(never.body.hint, /^No such indexed file\. Verify .*index_coverage\(path\)/);
  // A directory outside the root is not looked at: no DIRECTORY hint.
  const escaping = await session.call('get_dependencies', { target: '../outside' });
  assert.equal(escaping.body.error, 'path_not_indexed');
  assert.doesNotMatch(escaping.body.hint, /DIRECTORY/);
  const elsewhere = await session.call('get_dependencies', { target: path.join(top, 'outside', 'x.py') });
  assert.equal(elsewhere.body.error, 'path_outside_known_roots', elsewhere.text);
  const badDirection = await session.call('get_dependencies', { target: 'app/shapes.py', direction: 'Both' });
  assert.equal(badDirection.body.error, 'invalid_direction');
  assert.equal(badDirection.body.query, 'Both');
  const unknownId = await session.call('get_dependencies', { target: '-7' });
  assert.equal(unknownId.body.error, 'symbol_not_found');
  assert.equal(unknownId.body.query, '-7');
});
