// repo_map and project_overview through the official MCP TypeScript SDK
// client, against the daemons `vossik-mcp` starts for a project in several
// languages with two linked projects and one link that does not resolve.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { ToolSession, git, stopDaemons, writeProject } from './tool_session.mjs';
import { approveLinks, removeTree } from './fixture.mjs';

const helperCalls = Array.from({ length: 30 }, (_, i) => `    helper(${i})\n`).join('');
const primaryFiles = {
  'app/shapes.py':
    'class Widget:\n    def render(self, depth):\n        return helper(depth)\n\n\ndef helper(x):\n    return x * 2\n\n\n' +
    'def handler(event):\n    return Widget().render(helper(1))\n',
  'app/many.py': `from app.shapes import helper\n\n\ndef many():\n${helperCalls}`,
  'web/index.ts': 'export function greet(name: string): string {\n  return "hi " + name;\n}\n\ngreet("a");\n',
  'src/main.rs': 'fn main() {\n    let p = Point { x: 1 };\n    p.norm();\n}\n\nstruct Point {\n    x: i32,\n}\n\n' +
    'impl Point {\n    fn norm(&self) -> i32 {\n        self.x\n    }\n}\n',
  'cs/Shape.cs': 'namespace Geo {\n    public class Shape {\n        public int Area() { return 1; }\n    }\n}\n',
  'lib/tools.rb': 'class Tool\n  def use\n    1\n  end\nend\n',
  'php/Box.php': '<?php\nclass Box {\n    public function open() { return 1; }\n}\n',
};
// Enough symbols in each link that a 300-token share cuts its map.
const libFunctions = Array.from({ length: 90 }, (_, i) => `def lib_function_${i}(alpha, beta):\n    return lib_only(alpha, beta)\n\n\n`).join('');
const lib2Functions = Array.from({ length: 90 }, (_, i) => `export function siblingFunction${i}(value: number): number {\n  return value + ${i};\n}\n\n`).join('');

// ceil(characters / 4) per header and line, line breaks included.
function mapCost(map) {
  let cost = 0;
  for (const piece of map.split(/(?<=\n)/)) if (piece.length > 0) cost += Math.ceil([...piece].length / 4);
  return cost;
}

function registrationOf(root) {
  return path.join(root, '.vossik', 'daemon.toml');
}

let top;
let root;
let libRoot;
let lib2Root;
let session;
before(async () => {
  top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-orient-')));
  root = writeProject(top, 'app', primaryFiles);
  libRoot = writeProject(top, 'lib', { 'extra.py': `def lib_only(a, b):\n    return a + b\n\n\n${libFunctions}` });
  lib2Root = writeProject(top, 'lib2', { 'sibling.ts': lib2Functions });
  fs.writeFileSync(
    path.join(root, '.vossik.toml'),
    '[[links]]\nname = "lib"\npath = "../lib"\nrelationship = "dependency"\ndescription = "shared helpers"\n\n' +
      '[[links]]\nname = "lib2"\npath = "../lib2"\nrelationship = "sibling"\n\n' +
      '[[links]]\nname = "gone"\npath = "../does-not-exist"\nrelationship = "dependency"\n',
  );
  git(root, 'init', '-q');
  approveLinks(root, path.join(top, 'store'), 'lib', 'lib2');
  session = new ToolSession(root, { env: { VOSSIK_HOME: path.join(top, 'store') } });
  await session.open();
  await session.ready('many');
  await session.ready('lib_only', 'lib');
  await session.ready('siblingFunction89', 'lib2');
  const deadline = Date.now() + 120_000;
  for (;;) {
    const r = await session.call('find_references', { symbol_id: 'helper', limit: 0 });
    if ((r.body.total_resolved ?? 0) >= 30) break;
    assert.ok(Date.now() < deadline, `not resolved: ${r.text}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
});

after(async () => {
  await session?.close();
  stopDaemons([root, libRoot, lib2Root].filter(Boolean));
  if (top) removeTree(top);
});

function checkSections(body, budgets) {
  assert.deepEqual(
    body.sections.map((s) => s.project),
    ['primary', 'lib', 'lib2'],
  );
  let used = 0;
  body.sections.forEach((section, i) => {
    assert.deepEqual(Object.keys(section), ['project', 'shown', 'total_ranked', 'rank_limit', 'rank_limited', 'map']);
    const cost = mapCost(section.map);
    assert.ok(cost <= budgets[i], `${section.project}: ${cost} > ${budgets[i]}`);
    assert.equal(section.rank_limit, 200);
    assert.equal(section.rank_limited, section.total_ranked >= 200);
    assert.ok(section.shown <= section.total_ranked);
    assert.equal(section.map.split('\n').filter((l) => l.startsWith('  ')).length, section.shown);
    used += cost;
  });
  assert.equal(body.tokens_used, used);
  const cut = body.sections.some((s) => s.shown < s.total_ranked);
  assert.equal(body.truncated, cut);
  assert.equal('hint' in body, cut);
}

test('repo_map fans out with 60 % for the primary and 40 % shared by the links', async () => {
  const r = await session.call('repo_map', {});
  assert.equal(r.isError, false, r.text);
  assert.deepEqual(Object.keys(r.body).slice(0, 4), ['token_budget', 'tokens_used', 'truncated', 'sections']);
  assert.equal(r.body.token_budget, 1500);
  checkSections(r.body, [900, 300, 300]);
  const lib = r.body.sections[1];
  assert.ok(lib.shown > 0 && lib.shown < lib.total_ranked, JSON.stringify(lib));
  assert.ok(lib.map.startsWith('extra.py:\n  '), lib.map);
  assert.equal(r.body.truncated, true);
  assert.equal(
    r.body.hint,
    'Map was cut by token_budget. Raise token_budget, narrow with `project`, or pass `focus` to rank the relevant neighborhood first.',
  );
  assert.ok(!('focus_missing' in r.body));
  // A global map lines up symbols as `line kind name — signature`.
  assert.match(r.body.sections[0].map, /^ {2}\d+ \w+ \w+/m);
});

test('repo_map budgets are clamped to 256..8000', async () => {
  const low = await session.call('repo_map', { token_budget: 100 });
  assert.equal(low.isError, false, low.text);
  assert.equal(low.body.token_budget, 256);
  // floor(15 * 256 / 25) = 153; floor(floor(10 * 256 / 25) / 2) = 51, raised to 64.
  checkSections(low.body, [153, 64, 64]);
  const high = await session.call('repo_map', { token_budget: 9000 });
  assert.equal(high.isError, false, high.text);
  assert.equal(high.body.token_budget, 8000);
  checkSections(high.body, [4800, 1600, 1600]);
});

test('repo_map of one project gives it the whole budget', async () => {
  const r = await session.call('repo_map', { project: 'lib', token_budget: 300 });
  assert.equal(r.isError, false, r.text);
  assert.deepEqual(r.body.sections.map((s) => s.project), ['lib']);
  assert.ok(mapCost(r.body.sections[0].map) <= 300);
  assert.ok(mapCost(r.body.sections[0].map) > 3 * 64, 'a single project is not cut to a link share');
});

test('repo_map focus: names found in any project, missing names with suggestions, all missing refused', async () => {
  // Found only in a linked project: not missing.
  const linked = await session.call('repo_map', { focus: ['lib_only', '  '] });
  assert.equal(linked.isError, false, linked.text);
  assert.ok(!('focus_missing' in linked.body), linked.text);
  assert.ok(!('did_you_mean' in linked.body));
  assert.ok(linked.body.sections[1].map.includes(' lib_only'), linked.body.sections[1].map);

  const some = await session.call('repo_map', { focus: ['helper', 'helpr'] });
  assert.equal(some.isError, false, some.text);
  assert.deepEqual(some.body.focus_missing, ['helpr']);
  assert.ok(some.body.did_you_mean.includes('helper'), some.text);
  assert.equal(new Set(some.body.did_you_mean).size, some.body.did_you_mean.length);

  // Case-sensitive: "Helper" matches no symbol exactly.
  const none = await session.call('repo_map', { focus: ['Helper', 'no_such_symbol_anywhere'] });
  assert.equal(none.isError, true, none.text);
  assert.equal(none.body.error, 'focus_symbols_not_found');
  assert.equal(none.body.query, 'Helper, no_such_symbol_anywhere');
  assert.ok(none.body.did_you_mean.includes('helper'), none.text);
  assert.equal(
    none.body.hint,
    'No focus name matched exactly. Use search_symbols to find the right name, or omit `focus` for a global map.',
  );

  // Blanks only: a global map.
  const blank = await session.call('repo_map', { focus: [' ', ''] });
  assert.equal(blank.isError, false, blank.text);
  assert.ok(!('focus_missing' in blank.body));
});

test('project_overview of the primary lists every link', async () => {
  const r = await session.call('project_overview', {});
  assert.equal(r.isError, false, r.text);
  const body = r.body;
  assert.deepEqual(Object.keys(body).slice(0, 4), ['files', 'symbols', 'refs', 'refs_resolved']);
  assert.ok(body.files >= 7, r.text);
  for (const [lang, refs, pct] of body.resolution) {
    assert.equal(typeof lang, 'string');
    assert.equal(typeof refs, 'number');
    if (pct !== null) assert.equal(Math.round(pct * 10) / 10, pct, `${lang}: ${pct}`);
  }
  assert.deepEqual(body.entry_points, ['src/main.rs', 'web/index.ts']);
  assert.equal(body.entry_points_total, 2);
  assert.equal(body.entry_points_truncated, false);
  assert.ok(body.top_referenced_symbols.some((s) => s.name === 'helper' && s.ref_count >= 30), r.text);

  assert.deepEqual(
    body.linked_projects.map((l) => l.name),
    ['lib', 'lib2', 'gone'],
  );
  const [lib, lib2, gone] = body.linked_projects;
  assert.deepEqual(Object.keys(lib), [
    'name', 'path', 'outside_primary_root', 'relationship', 'description', 'available', 'last_indexed_at_ns', 'files',
    'symbols', 'package_set',
  ]);
  assert.equal(lib.path, libRoot);
  assert.equal(lib.outside_primary_root, true);
  assert.equal(lib.relationship, 'dependency');
  assert.equal(lib.description, 'shared helpers');
  assert.equal(lib.available, true);
  const libOwn = (await session.call('project_overview', { project: 'lib' })).body;
  assert.equal(lib.files, libOwn.files);
  assert.equal(lib.symbols, libOwn.symbols);
  assert.ok(lib.symbols >= 91);
  assert.equal(lib2.relationship, 'sibling');
  assert.ok(!('description' in lib2));
  assert.ok(['reported', 'unavailable'].includes(lib2.package_set.availability));
  // The link that never attached: no stats, and the package-set note.
  assert.deepEqual(gone, {
    name: 'gone',
    path: path.join(top, 'does-not-exist'),
    outside_primary_root: true,
    relationship: 'dependency',
    available: false,
    package_set: { availability: 'unavailable' },
  });
  assert.ok(body.linked_projects_package_set_semantics.startsWith('HOW TO READ `package_set.availability: "unavailable"`'));

  for (const block of ['plugin_activation', 'symbol_blind_extensions', 'activation_available', 'count_basis']) {
    assert.ok(['reported', 'unavailable'].includes(body[block].availability), block);
  }
  assert.ok(['reported', 'unavailable'].includes(body.package_updates.availability));
  if (body.package_updates.availability === 'unavailable') assert.equal(typeof body.package_updates.reason, 'string');
  assert.ok(!('daemon_build' in body), 'the daemon this server started is its own build');
});

test('project_overview of a link, or of the primary by path, has no linked projects', async () => {
  const lib = await session.call('project_overview', { project: 'lib' });
  assert.equal(lib.isError, false, lib.text);
  assert.ok(lib.body.files >= 1);
  assert.ok(!('linked_projects' in lib.body));
  assert.ok(!('linked_projects_package_set_semantics' in lib.body));
  const byPath = await session.call('project_overview', { project: root });
  assert.equal(byPath.isError, false, byPath.text);
  const primary = await session.call('project_overview', {});
  assert.equal(byPath.body.files, primary.body.files);
  assert.ok(!('linked_projects' in byPath.body));
  const unknown = await session.call('project_overview', { project: 'nope' });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.body.error, 'project_not_found');
});

test('project_overview names another build, and a build it cannot read', async () => {
  const file = registrationOf(lib2Root);
  const original = fs.readFileSync(file, 'utf8');
  const pid = Number(/^pid\s*=\s*(\d+)/m.exec(original)[1]);
  try {
    const other = /^build\s*=.*$/m.test(original)
      ? original.replace(/^build\s*=.*$/m, 'build = "0.0.1 (elsewhere)"')
      : `${original.trimEnd()}\nbuild = "0.0.1 (elsewhere)"\n`;
    fs.writeFileSync(file, other);
    const skewed = await session.call('project_overview', { project: 'lib2' });
    assert.equal(skewed.isError, false, skewed.text);
    const build = skewed.body.daemon_build;
    assert.deepEqual(Object.keys(build), ['availability', 'skew', 'client_version', 'daemon_version', 'daemon_pid', 'semantics']);
    assert.equal(build.availability, 'reported');
    assert.equal(build.skew, true);
    assert.equal(build.daemon_version, '0.0.1 (elsewhere)');
    assert.equal(build.daemon_pid, pid);
    const keys = Object.keys(skewed.body);
    assert.equal(keys.indexOf('daemon_build'), keys.indexOf('count_basis') + 1);

    fs.writeFileSync(file, 'this is = = not toml\n');
    const unreadable = await session.call('project_overview', { project: 'lib2' });
    assert.equal(unreadable.isError, false, unreadable.text);
    assert.equal(unreadable.body.daemon_build.availability, 'unavailable');
    assert.match(unreadable.body.daemon_build.why, /does not parse/);
    assert.ok(unreadable.body.daemon_build.semantics.startsWith('This session could NOT read which build answered it.'));
  } finally {
    fs.writeFileSync(file, original);
  }
  const restored = await session.call('project_overview', { project: 'lib2' });
  assert.ok(!('daemon_build' in restored.body), restored.text);
});
