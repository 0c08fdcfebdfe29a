// The request handler's protocol rules over raw JSON-RPC: version refusals,
// `_meta` validation, the two rule sets, unsupported methods, the skill
// methods, prompts and the resource lists, each with its exact texts.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { makeFixture, removeFixture, serverEnv } from './fixture.mjs';
import { CAPABILITIES_KEY, CURRENT, RawSession, VERSION_KEY, meta } from './raw_rpc.mjs';

const serverBin = process.env.VOSSIK_MCP_BIN;
assert.ok(serverBin, 'VOSSIK_MCP_BIN must be set');

const VERSIONS = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2026-07-28'];
let fixture;
let session;

before(async () => {
  fixture = makeFixture();
  session = new RawSession(serverBin, ['--no-daemon', '--root', fixture.root], {
    cwd: fixture.top,
    env: serverEnv({ TAVU_WORKTREES_DIR: fixture.worktrees, VOSSIK_HOME: fixture.store }),
  });
  // An unknown declared version does not stop `initialize`.
  const init = await session.initialize('2025-06-18', meta('1999-01-01'));
  assert.equal(init.result.protocolVersion, '2025-06-18');
});

after(async () => {
  assert.deepEqual(await session.close(), { code: 0, signal: null });
  removeFixture(fixture);
});

const error = (answer) => {
  assert.ok(answer.error, JSON.stringify(answer));
  return answer.error;
};

test('a declared version outside the five is refused with the list', async () => {
  assert.deepEqual(error(await session.request('tools/list', meta('1999-01-01'))), {
    code: -32022,
    message: 'Unsupported protocol version',
    data: { requested: '1999-01-01', supported: VERSIONS },
  });
});

test('_meta validation names the missing or malformed keys in order', async () => {
  const both = `${VERSION_KEY}, ${CAPABILITIES_KEY}`;
  assert.deepEqual(error(await session.request('server/discover', {})), {
    code: -32602,
    message: `request _meta is missing or has malformed required fields: ${both}`,
  });
  assert.deepEqual(error(await session.request('tools/list', meta(CURRENT, 5))), {
    code: -32602,
    message: `request _meta is missing or has malformed required fields: ${CAPABILITIES_KEY}`,
  });
  assert.deepEqual(error(await session.request('server/discover', { _meta: { [VERSION_KEY]: 7 } })).message,
    `request _meta is missing or has malformed required fields: ${both}`);
  const discovered = await session.request('server/discover', meta('2025-06-18'));
  assert.deepEqual(discovered.result.supportedVersions, VERSIONS);
});

test('ping is served under the earlier rules only', async () => {
  assert.deepEqual((await session.request('ping')).result, {});
  assert.deepEqual((await session.request('ping', {})).result, {});
  assert.deepEqual(error(await session.request('ping', meta(CURRENT))), { code: -32601, message: 'ping' });
});

test('unsupported methods answer -32601 with their name under both rule sets', async () => {
  const calls = [
    ['logging/setLevel', { level: 'info' }],
    ['subscriptions/listen', {}],
    ['resources/subscribe', { uri: 'vossik://stats' }],
    ['resources/unsubscribe', { uri: 'vossik://stats' }],
    ['tasks/get', { taskId: 't' }],
    ['tasks/update', { taskId: 't' }],
    ['tasks/cancel', { taskId: 't' }],
    ['skills/List', {}],
    ['no/such/method', undefined],
  ];
  for (const [method, params] of calls) {
    for (const extra of [{}, meta(CURRENT)]) {
      const answer = await session.request(method, params === undefined && !extra._meta ? undefined : { ...params, ...extra });
      assert.deepEqual(error(answer), { code: -32601, message: method }, method);
    }
  }
});

test('tools/list carries resultType and cacheScope only for the current version', async () => {
  const earlier = (await session.request('tools/list', {})).result;
  assert.deepEqual(Object.keys(earlier), ['tools']);
  assert.equal(earlier.tools.length, 23);
  const current = (await session.request('tools/list', meta(CURRENT))).result;
  assert.deepEqual(Object.keys(current), ['tools', 'resultType', 'cacheScope']);
  assert.equal(current.resultType, 'complete');
  assert.equal(current.cacheScope, 'public');
  assert.deepEqual(current.tools, earlier.tools);
  const declaredEarlier = (await session.request('tools/list', meta('2025-11-25'))).result;
  assert.deepEqual(Object.keys(declaredEarlier), ['tools']);
  // The completion answer follows the same rule.
  const completion = { ref: { type: 'ref/prompt', name: 'x' }, argument: { name: 'a', value: 'b' } };
  assert.deepEqual((await session.request('completion/complete', completion)).result, { completion: { values: [] } });
  assert.deepEqual((await session.request('completion/complete', { ...completion, ...meta(CURRENT) })).result, {
    resultType: 'complete',
    completion: { values: [] },
  });
});

test('skills/list and skills/get answer the one skill with their metadata and errors', async () => {
  const list = (await session.request('skills/list', { anything: 1 })).result;
  assert.deepEqual(Object.keys(list), ['skills', 'resultType', 'ttlMs', 'cacheScope']);
  assert.equal(list.skills.length, 1);
  assert.equal(list.skills[0].uri, 'skill://vossik/SKILL.md');
  assert.equal(list.resultType, 'complete');
  assert.equal(list.ttlMs, 300000);
  assert.equal(list.cacheScope, 'public');

  const got = (await session.request('skills/get', { uri: 'skill://vossik/SKILL.md' })).result;
  assert.deepEqual(Object.keys(got), ['skill', 'resultType', 'ttlMs', 'cacheScope']);
  assert.deepEqual(got.skill, list.skills[0]);

  assert.deepEqual(error(await session.request('skills/get', { uri: 'skill://vossik/skill.md' })), {
    code: -32602,
    message: 'unknown skill uri `skill://vossik/skill.md`; this server serves ["skill://vossik/SKILL.md"]',
  });
  const needsUri = { code: -32602, message: "skills/get requires a string `uri` naming the skill's SKILL.md" };
  assert.deepEqual(error(await session.request('skills/get', { uri: 5 })), needsUri);
  assert.deepEqual(error(await session.request('skills/get')), needsUri);
});

test('prompts: the list, the templates with their placeholders, and unknown names', async () => {
  const { prompts } = (await session.request('prompts/list', { cursor: 'ignored' })).result;
  assert.deepEqual(prompts.map((p) => p.name), ['onboard_codebase', 'find_implementation', 'impact_analysis', 'review_working_tree']);
  assert.deepEqual(prompts[0].arguments, []);
  assert.deepEqual(prompts[3].arguments, []);
  assert.deepEqual(prompts[2], {
    name: 'impact_analysis',
    title: 'Analyze blast radius of modifying a symbol',
    description:
      'Guided pattern: search_symbols to get symbol_id, find_callers and find_references across the workspace, then change_impact for downstream impact.',
    arguments: [
      { name: 'symbol_name', title: 'Symbol name', description: 'Name of the symbol (function, type, class) to analyze.', required: true },
    ],
  });

  const body = async (name, args, extra = {}) => {
    const answer = await session.request('prompts/get', { name, ...(args === undefined ? {} : { arguments: args }), ...extra });
    assert.ok(answer.result, JSON.stringify(answer));
    assert.equal(answer.result.messages.length, 1);
    assert.equal(answer.result.messages[0].role, 'user');
    assert.equal(answer.result.messages[0].content.type, 'text');
    return { text: answer.result.messages[0].content.text, result: answer.result };
  };
  const foo = (await body('impact_analysis', { symbol_name: 'Foo' })).text.split('\n');
  assert.equal(foo[0], 'Analyze the blast radius of modifying or removing `Foo`:');
  assert.ok(foo[1].startsWith('1. Call `search_symbols(query: "Foo")` to find its definition and obtain its `symbol_id`.'));
  for (const args of [{ symbol_name: 42 }, undefined]) {
    const text = (await body('impact_analysis', args)).text;
    assert.equal(text.split('(missing symbol_name)').length, 3, text);
  }
  assert.equal((await body('find_implementation', { feature_description: '' })).text.split('\n')[0], 'Locate the implementation of: ');
  assert.ok((await body('find_implementation', {})).text.startsWith('Locate the implementation of: (missing feature_description)\n'));
  const review = await body('review_working_tree', { anything: 'x' });
  assert.ok(review.text.startsWith('Review recent working-tree modifications and check for regressions:\n1. '));
  assert.equal(review.text, (await body('review_working_tree')).text);
  assert.ok(!review.text.endsWith('\n'));
  assert.deepEqual(Object.keys(review.result), ['messages']);
  assert.deepEqual(Object.keys((await body('onboard_codebase', undefined, meta(CURRENT))).result), ['messages', 'resultType']);
  assert.ok((await body('onboard_codebase')).text.startsWith('You are starting work in an unfamiliar codebase.\n'));

  assert.deepEqual(error(await session.request('prompts/get', { name: 'Onboard_Codebase' })), {
    code: -32602,
    message: 'unknown prompt: Onboard_Codebase',
  });
});

test('the resource list and the templates', async () => {
  const { resources } = (await session.request('resources/list', {})).result;
  assert.equal(resources.length, 16);
  assert.deepEqual(resources.slice(0, 3).map((r) => r.uri), ['vossik://project/overview', 'vossik://stats', 'vossik://telemetry']);
  for (const r of resources.slice(0, 3)) assert.deepEqual(Object.keys(r), ['uri', 'name', 'title', 'description']);
  assert.equal(resources[3].mimeType, 'application/json');
  assert.ok(resources[3].description.startsWith('WHICH PUBLISHED PACKAGE CLAIMS A SYMBOL-BLIND EXTENSION OF THIS WORKSPACE.'));
  assert.equal(resources[2].description,
    'Per-tool call counts, error counts and average latency for THIS server process, plus the tools that were never called. Names and timings only \u2014 never arguments, queries or results.');
  for (const r of resources.slice(4, 15)) {
    assert.ok(r.uri.startsWith('vossik://docs/'));
    assert.equal(r.mimeType, 'text/markdown');
    assert.equal(r.size, undefined);
  }
  assert.deepEqual(resources[14], {
    uri: 'vossik://docs/envelope',
    name: 'envelope',
    title: 'Reply envelope',
    description: 'what `envelope: "minimal"` drops, what it keeps, and what it saves',
    mimeType: 'text/markdown',
  });
  const skill = resources[15];
  assert.deepEqual(Object.keys(skill), ['uri', 'name', 'title', 'description', 'mimeType', 'size']);
  assert.equal(skill.uri, 'skill://vossik/SKILL.md');
  assert.equal(skill.name, 'vossik');
  assert.equal(skill.title, 'Using vossik so your conclusions hold');
  assert.ok(skill.size > 0);

  const { resourceTemplates } = (await session.request('resources/templates/list')).result;
  assert.deepEqual(resourceTemplates.map((t) => t.uriTemplate), ['vossik://file/{+path}', 'vossik://symbol/{id}', 'vossik://docs/{topic}']);
  const docs = resourceTemplates[2].description;
  assert.ok(docs.includes('Topics: ref-kinds (the complete ref-kind taxonomy and the language-conditional type/member_access split), resolver-degradation ('));
  assert.ok(docs.endsWith('envelope (what `envelope: "minimal"` drops, what it keeps, and what it saves).'));
  assert.deepEqual(Object.keys((await session.request('resources/list', meta(CURRENT))).result), ['resources', 'resultType']);
});

test('a session opened declaring the current version in _meta holds every request to its _meta', async () => {
  const fresh = new RawSession(serverBin, ['--no-daemon', '--root', fixture.root], {
    cwd: fixture.top,
    env: serverEnv({ TAVU_WORKTREES_DIR: fixture.worktrees, VOSSIK_HOME: fixture.store }),
  });
  const missing = `request _meta is missing or has malformed required fields: ${VERSION_KEY}, ${CAPABILITIES_KEY}`;
  let failure;
  try {
    // The handshake still agrees an earlier version.
    assert.equal((await fresh.initialize('2025-11-25', meta(CURRENT))).result.protocolVersion, '2025-11-25');
    assert.equal((await fresh.request('tools/list', meta(CURRENT))).result.tools.length, 23);
    // A request without its metadata is refused, and one that declares an
    // earlier version is served under the current rules.
    assert.deepEqual(error(await fresh.request('tools/list', {})), { code: -32602, message: missing });
    assert.deepEqual(error(await fresh.request('ping')), { code: -32602, message: missing });
    assert.deepEqual(error(await fresh.request('ping', meta('2025-11-25'))), { code: -32601, message: 'ping' });
    assert.deepEqual(error(await fresh.request('prompts/list', meta(CURRENT, 5))), {
      code: -32602,
      message: `request _meta is missing or has malformed required fields: ${CAPABILITIES_KEY}`,
    });
    // A new handshake without the declaration turns the session back.
    await fresh.initialize('2025-11-25');
    assert.deepEqual(Object.keys((await fresh.request('tools/list', {})).result), ['tools']);
    assert.deepEqual((await fresh.request('ping')).result, {});
    // A declaration whose capabilities do not decode does not turn it on.
    await fresh.initialize('2025-11-25', meta(CURRENT, 5));
    assert.deepEqual((await fresh.request('ping')).result, {});
  } catch (e) {
    failure = e;
  }
  const exit = await fresh.close();
  if (failure) throw failure;
  assert.deepEqual(exit, { code: 0, signal: null });
});
