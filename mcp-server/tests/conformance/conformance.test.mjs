// The MCP conformance suite's server scenarios against vossik-mcp, through
// the bridge. Every scenario must pass; no baseline of expected failures.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { alive, childrenOf, eventually, startBridge, stopBridge } from './bridge_process.mjs';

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
  ({ bridge, port } = await startBridge({ serverBin, modules, project }));
});

after(async () => {
  if (bridge) {
    // The suite opens a session per scenario and ends few of them: the
    // bridge must end every one when it stops.
    const left = childrenOf(bridge.pid);
    await stopBridge(bridge);
    // A child the bridge killed last may wait a moment to be reaped.
    await eventually(() => !left.some(alive), `servers ${left.filter(alive)} left running after the bridge stopped`, 10_000);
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
