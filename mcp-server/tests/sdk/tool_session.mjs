// What the tool tests share: projects written from a table of files, git
// with a fixed identity, and one SDK client session on `vossik-mcp` that
// starts (or finds) the daemons of its projects.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { connectServer } from '../../../test-support/node/mcp_client.mjs';
import { approveLinks } from './fixture.mjs';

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

// A project with a file in every built-in language, Python calls of one
// `helper` among them (205 of them in many.py), for the tools that read
// across languages and links.
const helperCalls = Array.from({ length: 205 }, (_, i) => `    helper(${i})\n`).join('');
export const mixedProjectFiles = {
  'app/shapes.py':
    'import os\n\n\nclass Widget:\n    """A widget."""\n\n    def render(self, depth):\n        return helper(depth)\n\n' +
    '    def size(self):\n        return 3\n\n\ndef helper(x):\n    return x * 2\n\n\n@decorated\ndef handler(event):\n' +
    '    w = Widget()\n    w.render(1)\n    return helper(2)\n\n\nclass Gadget:\n    def spin(self):\n        return 1\n',
  'app/other.py': 'def size():\n    return 0\n',
  'app/main.py':
    'from app.shapes import Widget, helper\n\n\ndef main():\n    print(helper(1))\n    Widget().render(2)\n' +
    '    missing_call()\n    other_missing()\n',
  'app/many.py': `from app.shapes import helper\n\n\ndef many():\n${helperCalls}`,
  'web/util.ts': 'export function greet(name: string): string {\n  return "hi " + name;\n}\n\ngreet("a");\n',
  'src/geo.rs':
    'pub struct Point {\n    pub x: i32,\n}\n\nimpl Point {\n    pub fn new(x: i32) -> Point {\n        Point { x }\n    }\n}\n\n' +
    'impl Point {\n    pub fn norm(&self) -> i32 {\n        self.x\n    }\n}\n',
  'cs/Shape.cs': 'namespace Geo {\n    public partial class Shape {\n        public int Area() { return 1; }\n    }\n}\n',
  'cs/ShapeMore.cs':
    'namespace Geo {\n    public partial class Shape {\n        public int Perimeter() { return Area() * 2; }\n    }\n}\n',
  'lib/tools.rb': 'class Tool\n  def use\n    1\n  end\nend\n',
  'php/Box.php': '<?php\nclass Box {\n    public function open() { return 1; }\n}\n',
};

// `files` as the project `app` in a new directory `<tmp>/<prefix>…`, linked
// to the dependency `lib` (which defines `lib_only`) approved in the store
// `<top>/store`, with a session on it not yet opened.
export function linkedProject(prefix, files) {
  const top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  const root = writeProject(top, 'app', files);
  const libRoot = writeProject(top, 'lib', { 'extra.py': 'def lib_only(a, b):\n    return a + b\n' });
  fs.writeFileSync(path.join(root, '.vossik.toml'), '[[links]]\nname = "lib"\npath = "../lib"\nrelationship = "dependency"\n');
  git(root, 'init', '-q');
  approveLinks(root, path.join(top, 'store'), 'lib');
  const session = new ToolSession(root, { env: { VOSSIK_HOME: path.join(top, 'store') } });
  return { top, root, libRoot, session };
}

// Until `count` references of `symbol` resolve: the resolver's pass over the
// first index commits after its files.
export async function untilResolved(session, symbol, count) {
  const deadline = Date.now() + 120_000;
  for (;;) {
    const r = await session.call('find_references', { symbol_id: symbol, limit: 0 });
    if ((r.body.total_resolved ?? 0) >= count) return;
    assert.ok(Date.now() < deadline, `not resolved: ${r.text}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}
