// The MCP conformance suite's server scenarios against vossik-mcp, through
// the bridge. Every scenario must pass; no baseline of expected failures.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverBin = process.env.VOSSIK_MCP_BIN;
const modules = process.env.VOSSIK_NODE_MODULES;
const outputDir = process.env.VOSSIK_CONFORMANCE_OUT ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-conformance-out-'));
assert.ok(serverBin && modules, 'VOSSIK_MCP_BIN and VOSSIK_NODE_MODULES must be set');

const scenarios = ['server-initialize', 'ping', 'tools-list', 'resources-list', 'prompts-list'];

let project;
let bridge;
let port;

before(async () => {
  project = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-conformance-')));
  fs.writeFileSync(path.join(project, 'main.py'), 'def main():\n    return 1\n');
  execFileSync('git', ['init', '-q'], { cwd: project });
  bridge = spawn(
    process.execPath,
    [path.join(here, 'bridge.mjs'), '0', '--', serverBin, '--no-daemon', '--root', project],
    { env: { ...process.env, VOSSIK_NODE_MODULES: modules, NO_COLOR: '1', VOSSIK_LOG: 'warn' }, stdio: ['ignore', 'pipe', 'inherit'] },
  );
  port = await new Promise((resolve, reject) => {
    let seen = '';
    bridge.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /listening (\d+)/.exec(seen);
      if (m) resolve(Number(m[1]));
    });
    bridge.once('exit', (code) => reject(new Error(`bridge exited with ${code} before listening`)));
  });
});

// The pids whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

after(async () => {
  if (bridge && bridge.exitCode === null) {
    // The suite opens a session per scenario and ends few of them: the
    // bridge must end every one when it stops.
    const left = childrenOf(bridge.pid);
    const exited = new Promise((resolve) => bridge.once('exit', resolve));
    process.kill(bridge.pid, 'SIGTERM');
    await exited;
    const running = () =>
      left.filter((pid) => {
        try {
          process.kill(pid, 0);
          return true;
        } catch {
          return false;
        }
      });
    // A child the bridge killed last may wait a moment to be reaped.
    for (const until = Date.now() + 10_000; running().length > 0 && Date.now() < until;)
      await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(running(), [], 'servers left running after the bridge stopped');
  }
  if (project) fs.rmSync(project, { recursive: true, force: true, maxRetries: 5 });
});

for (const scenario of scenarios) {
  test(`conformance scenario ${scenario}`, async () => {
    const cli = path.join(modules, '@modelcontextprotocol/conformance/dist/index.js');
    const run = spawn(
      process.execPath,
      [cli, 'server', '--url', `http://127.0.0.1:${port}/mcp`, '--scenario', scenario, '-o', outputDir],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let output = '';
    run.stdout.on('data', (c) => (output += c));
    run.stderr.on('data', (c) => (output += c));
    const code = await new Promise((resolve) => run.once('exit', resolve));
    assert.equal(code, 0, output);
  });
}
