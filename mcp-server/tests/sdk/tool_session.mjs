// What the tool tests share: projects written from a table of files, git
// with a fixed identity, and one SDK client session on `vossik-mcp` that
// starts (or finds) the daemons of its projects.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { connectServer } from '../../../test-support/node/mcp_client.mjs';

const daemonBin = process.env.VOSSIK_DAEMON_BIN;
assert.ok(daemonBin, 'VOSSIK_DAEMON_BIN must be set');

export function writeProject(top, name, content) {
  const root = path.join(top, name);
  for (const [rel, text] of Object.entries(content)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  }
  return root;
}

export function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], { cwd, stdio: 'ignore' });
}

export class ToolSession {
  // `args` follow `--root`; `env` adds to the server's environment.
  constructor(root, { args = ['--daemon-bin', daemonBin], env = {} } = {}) {
    this.root = root;
    this.args = args;
    this.env = env;
  }
  async open() {
    ({ client: this.client, transport: this.transport, log: this.log } = await connectServer({
      args: ['--root', this.root, ...this.args],
      cwd: this.root,
      env: { VOSSIK_LOG: 'warn', ...this.env },
    }));
  }
  async call(name, args) {
    const result = await this.client.callTool({ name, arguments: args });
    assert.equal(result.content.length, 1);
    return { isError: result.isError === true, text: result.content[0].text, body: JSON.parse(result.content[0].text) };
  }
  // Until `target` resolves: the daemons index on their first start, and a
  // project answers `warming_up`, then an empty index, before its rows.
  async ready(target, project) {
    const deadline = Date.now() + 120_000;
    for (;;) {
      const r = await this.call('get_symbol', project ? { id: target, project } : { id: target });
      if (!r.isError) return;
      assert.ok(['warming_up', 'symbol_not_found'].includes(r.body.error), r.text);
      assert.ok(Date.now() < deadline, `not ready: ${r.text}`);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
  async close() {
    await this.client.close();
  }
}

// Daemons outlive the server that started them: stop those registered for
// these project roots.
export function stopDaemons(roots) {
  for (const root of roots) {
    const registration = path.join(root, '.vossik', 'daemon.toml');
    if (!fs.existsSync(registration)) continue;
    const pid = Number(/^pid\s*=\s*(\d+)/m.exec(fs.readFileSync(registration, 'utf8'))?.[1]);
    if (pid > 0) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {}
    }
  }
}

