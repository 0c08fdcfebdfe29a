// The published input schemas under a strict JSON Schema 2020-12 validator:
// each is a valid 2020-12 schema, and sample arguments are accepted or
// refused as the schemas say.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const modules = process.env.VOSSIK_NODE_MODULES;
assert.ok(modules, 'VOSSIK_NODE_MODULES must be set');
const require = createRequire(path.join(modules, 'noop.js'));
const Ajv2020 = require('ajv/dist/2020').default;

const golden = JSON.parse(
  fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'data', 'tools_list.json'), 'utf8'),
);
const schemas = Object.fromEntries(golden.tools.map((t) => [t.name, t.inputSchema]));

function validator() {
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  const inRange = (lo, hi) => ({ type: 'number', validate: (n) => Number.isInteger(n) && n >= lo && n <= hi });
  ajv.addFormat('uint', inRange(0, Number.MAX_SAFE_INTEGER));
  ajv.addFormat('uint32', inRange(0, 4294967295));
  ajv.addFormat('int64', inRange(Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER));
  return ajv;
}

test('every input schema compiles strictly and is valid against the 2020-12 meta-schema', () => {
  const ajv = validator();
  assert.equal(Object.keys(schemas).length, 23);
  for (const [name, schema] of Object.entries(schemas)) {
    assert.equal(ajv.validateSchema(schema), true, `${name}: ${JSON.stringify(ajv.errors)}`);
    ajv.compile(schema);
  }
});

test('sample arguments are accepted or refused as the schemas say', () => {
  const ajv = validator();
  const cases = [
    ['search_symbols', { query: ['a', 'b'] }, true],
    ['search_symbols', { query: ['a', 1] }, false],
    ['search_symbols', {}, false],
    ['find_references', { symbol_id: 'a.py:3' }, true],
    ['find_callers', { symbol_id: 12 }, true],
    ['find_callees', { symbol_id: 'a.py:3' }, false],
    ['find_callees', { symbol_id: -4 }, true],
    ['read_code', { target: [1, 'a.py'] }, true],
    ['read_code', { target: [[1]] }, false],
    ['read_code', { target: [{ path: 'a' }] }, false],
    ['get_dependencies', { target: 7 }, true],
    ['get_dependencies', { target: ['a.py'] }, false],
    ['get_dependencies', { target: 'a.py', direction: 'sideways' }, true],
    ['read_code', { target: 'a.py', context_lines: 4294967296 }, false],
    ['read_code', { target: 'a.py', context_lines: -1 }, false],
    ['list_files', { path_glob: '*', limit: 0 }, true],
    ['list_files', { path_glob: null }, false],
    ['change_impact', { symbol_ids: [], max_depth: 40 }, true],
    ['change_impact', { symbol_ids: [1], max_depth: null }, true],
    ['context_pack', { token_budget: 100000 }, true],
    ['project_overview', { project: null, envelope: 'minimal' }, true],
    ['project_overview', { envelope: 1 }, false],
    ['resolve_handle', { handle: 'x', project: 'p' }, true],
    ['plugin_add', { grant: ['requested'] }, true],
    ['plugin_add', { grant: 'requested' }, false],
  ];
  for (const [tool, args, valid] of cases) {
    assert.equal(ajv.validate(schemas[tool], args), valid, `${tool} ${JSON.stringify(args)}`);
  }
});
