// `[daemon] idle_timeout_min` of `.vossik.toml` through the official MCP
// TypeScript SDK client: the daemon `vossik-mcp` starts (which passes it no
// `--idle-min`) ends about a minute after the last request it answered.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { removeTree } from './fixture.mjs';
import { ToolSession, git, writeProject } from './tool_session.mjs';

const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-mcp-idle-')));
after(() => removeTree(top));

function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

test('idle_timeout_min = 1 ends the spawned daemon a minute after its last request', async () => {
  const root = writeProject(top, 'idle', {
    'a.py': 'def a():\n    return 1\n',
    '.vossik.toml': '[daemon]\nidle_timeout_min = 1\n',
  });
  git(root, 'init', '-q');
  const session = new ToolSession(root);
  await session.open();
  await session.ready('a');
  const registration = fs.readFileSync(path.join(root, '.vossik', 'daemon.toml'), 'utf8');
  const pid = Number(/^pid\s*=\s*(\d+)/m.exec(registration)[1]);
  // The server sends nothing more once it is closed.
  await session.close();
  const quiet = Date.now();
  while (!ended(pid)) {
    assert.ok(Date.now() - quiet < 150_000, 'the daemon is still running');
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const idle = Date.now() - quiet;
  assert.ok(idle >= 59_000, `ended after ${idle} ms of quiet, before its minute`);
  assert.ok(idle < 100_000, `ended only after ${idle} ms of quiet`);
  const record = fs.readFileSync(path.join(root, '.vossik', 'daemon.exit'), 'utf8');
  assert.ok(record.includes('"cause":"idle timeout reached"'), record);
});
