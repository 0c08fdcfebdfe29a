// Resolution while saves keep coming, through the official MCP TypeScript
// SDK client against the daemon `vossik-mcp` starts: a function renamed
// file by file, one save every 10 ms as an agent's editor writes them. Every
// answer of `find_references` for the new name that counts uses it has not
// resolved yet says that resolution is pending and names files that wait;
// passes keep in step with the saves (the new name's uses resolve while the
// saves still come); once they stop, every use is resolved and nothing waits.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { removeTree } from './fixture.mjs';
import { ToolSession, stopDaemons, writeProject } from './tool_session.mjs';

const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-saves-')));
let root;
after(() => {
  if (root) stopDaemons([root]);
  removeTree(top);
});

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const USERS = 300;
const user = (i, name) =>
  `from lib.core import ${name}\n\n\ndef use_${i}(v):\n    return ${name}(v) + ${name}(v)\n` +
  Array.from({ length: 8 }, (_, j) => `\n\ndef extra_${i}_${j}(v):\n    return use_${i}(v) * ${j}\n`).join('');
// An editor's save: a new file beside the target, renamed over it.
const save = (rel, text) => {
  const file = path.join(root, rel);
  fs.writeFileSync(`${file}.tmp-save`, text);
  fs.renameSync(`${file}.tmp-save`, file);
};
// The resolution the answer says it waits for, of whichever project.
const pendingOf = (body) =>
  Object.values(body.index_freshness ?? {}).map((entry) => entry?.resolution_pending).find(Boolean) ?? null;

test('a rename saved file by file is resolved in step, and answers before that say what waits', async () => {
  const files = { 'lib/__init__.py': '', 'lib/core.py': 'def target_fn(x):\n    return x\n', 'app/__init__.py': '' };
  for (let i = 0; i < USERS; i++) files[`app/u${i}.py`] = user(i, 'target_fn');
  root = writeProject(top, 'proj', files);
  const session = new ToolSession(root);
  await session.open();
  try {
    await session.ready('target_fn');
    // Each user's two calls and its import.
    const uses = 3 * USERS;
    for (const deadline = Date.now() + 120_000; ;) {
      const r = await session.call('find_references', { symbol_id: 'target_fn', limit: 0 });
      if (r.body.total_resolved === uses && !pendingOf(r.body)) break;
      assert.ok(Date.now() < deadline, `the first index never resolved: ${r.text}`);
      await pause(200);
    }
    save('lib/core.py', 'def renamed_fn(x):\n    return x\n');
    await session.ready('renamed_fn');

    const saved = new Set(['lib/core.py']);
    let streaming = true;
    const answers = [];
    const asker = (async () => {
      while (streaming) {
        const r = await session.call('find_references', { symbol_id: 'renamed_fn', limit: 0 });
        assert.ok(!r.isError, r.text);
        answers.push({ body: r.body, during: streaming });
      }
    })();
    for (let i = 0; i < USERS; i++) {
      save(`app/u${i}.py`, user(i, 'renamed_fn'));
      saved.add(`app/u${i}.py`);
      await pause(10);
    }
    streaming = false;
    await asker;

    let last;
    for (const deadline = Date.now() + 120_000; ;) {
      last = (await session.call('find_references', { symbol_id: 'renamed_fn', limit: 0 })).body;
      answers.push({ body: last, during: false });
      if (last.total_resolved === uses && !pendingOf(last)) break;
      assert.ok(Date.now() < deadline, `the rename never resolved: ${JSON.stringify(last)}`);
      await pause(100);
    }

    let disclosed = 0;
    for (const { body } of answers) {
      const pending = pendingOf(body);
      // Uses counted by name that the index has not resolved: every one of
      // them resolves once its pass runs, so the answer must say it waits.
      if (body.total_resolved < body.total) assert.ok(pending, `an answer hides the pending resolution: ${JSON.stringify(body)}`);
      if (!pending) continue;
      disclosed++;
      assert.ok(pending.files_waiting >= pending.files.length, JSON.stringify(pending));
      assert.ok(pending.files.length > 0 || pending.names_waiting > 0, JSON.stringify(pending));
      for (const file of pending.files) assert.ok(saved.has(file), `${file} is not a file the rename wrote`);
      assert.match(pending.semantics, /PENDING/);
    }
    assert.ok(disclosed > 0, 'no answer met the resolution pending');
    assert.ok(
      answers.some(({ body, during }) => during && body.total_resolved > 0),
      'no pass resolved a use of the new name while the saves came',
    );
  } finally {
    await session.close();
  }
});
