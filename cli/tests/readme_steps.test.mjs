// The README, followed on the built tree as a new user would: the shell
// steps of *Indexing a project* run as written (only the two placeholder
// paths replaced, the build's own programs standing for the Release build's) and exit 0; the client configuration it shows, written to
// a file, starts `vossik-mcp` through the official SDK client's stdio
// transport from a directory outside the project and lists 23 tools; the
// same server without `--root` gives the client nothing but a closed
// connection; the daemon it started logs where the README says and stops
// with the README's command; and every `vossik` command the README names is
// one the program knows.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Client, StdioClientTransport } from '../../test-support/node/mcp_client.mjs';

const binDir = process.env.VOSSIK_BIN_DIR;
const readmePath = process.env.VOSSIK_README;
assert.ok(binDir && readmePath, 'VOSSIK_BIN_DIR and VOSSIK_README must be set');

const readme = fs.readFileSync(readmePath, 'utf8');
const BIN_PLACEHOLDER = '/absolute/path/to/vossik/build-release/bin';
const ROOT_PLACEHOLDERS = ['/absolute/path/to/project', '/path/to/project'];

let top;
let project;
let elsewhere;

before(() => {
  top = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vossik-readme-')));
  project = path.join(top, 'project');
  elsewhere = path.join(top, 'elsewhere');
  fs.mkdirSync(path.join(project, 'app'), { recursive: true });
  fs.mkdirSync(elsewhere);
  fs.writeFileSync(path.join(project, 'app', 'main.py'), 'def main():\n    return helper()\n\n\ndef helper():\n    return 1\n');
  execFileSync('git', ['init', '-q'], { cwd: project });
});

after(() => {
  stopDaemon();
  if (top) fs.rmSync(top, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

// The body of every fenced block of `language` in the section `heading`.
function blocks(heading, language) {
  const start = readme.indexOf(`\n## ${heading}\n`);
  assert.ok(start >= 0, `README has no section "${heading}"`);
  const end = readme.indexOf('\n## ', start + 1);
  const section = readme.slice(start, end < 0 ? undefined : end);
  const out = [];
  const fence = new RegExp('```' + language + '\\n([\\s\\S]*?)```', 'g');
  for (let m; (m = fence.exec(section));) out.push(m[1]);
  assert.ok(out.length > 0, `README's "${heading}" has no ${language} block`);
  return out;
}

function placed(text) {
  let out = text.replaceAll(BIN_PLACEHOLDER, binDir);
  for (const placeholder of ROOT_PLACEHOLDERS) out = out.replaceAll(placeholder, project);
  return out;
}

function daemonPid() {
  try {
    return Number(/^pid = (\d+)$/m.exec(fs.readFileSync(path.join(project, '.vossik', 'daemon.toml'), 'utf8'))?.[1]);
  } catch {
    return undefined;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

function stopDaemon() {
  const pid = daemonPid();
  if (pid && alive(pid)) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
}

async function eventually(check, what, ms = 30_000) {
  for (const until = Date.now() + ms; !check(); await new Promise((resolve) => setTimeout(resolve, 100)))
    if (Date.now() > until) assert.fail(`not within ${ms} ms: ${what}`);
}

test('the shell steps of "Indexing a project" run as written and exit 0', () => {
  const [steps] = blocks('Indexing a project', 'sh');
  assert.ok(steps.includes(`export PATH="${BIN_PLACEHOLDER}:$PATH"`), steps);
  const run = spawnSync('bash', ['-e', '-o', 'pipefail', '-c', placed(steps)], {
    cwd: elsewhere,
    encoding: 'utf8',
    env: { PATH: process.env.PATH, HOME: top, NO_COLOR: '1', VOSSIK_LOG: 'warn' },
    timeout: 240_000,
  });
  assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  assert.ok(fs.existsSync(path.join(project, '.vossik.toml')));
  assert.ok(fs.existsSync(path.join(project, '.vossik', 'index.db')));
  assert.ok(run.stdout.includes('"name":"main"'), run.stdout);
  assert.match(run.stdout, /\[( {2}OK {2}| WARN )\] watch set {20}\d+ directories to watch/);
});

test('every snippet names the programs by the one build path', () => {
  const paths = [...readme.matchAll(/\/absolute\/path\/to\/vossik\/[^\s"`:]*/g)].map((m) => m[0]);
  assert.ok(paths.length >= 4, paths.join('\n'));
  for (const p of paths) assert.ok(p === BIN_PLACEHOLDER || p.startsWith(`${BIN_PLACEHOLDER}/`), p);
  // Every client's configuration names the same program.
  for (const m of readme.matchAll(/"command": "([^"]+)"|command = "([^"]+)"/g))
    assert.equal(m[1] ?? m[2], `${BIN_PLACEHOLDER}/vossik-mcp`);
});

test('the client configuration starts vossik-mcp through the SDK client, from outside the project', async () => {
  for (const [text, key] of [[blocks('Connecting an agent', 'json')[0], 'mcpServers'], [blocks('Connecting an agent', 'json')[1], 'servers']]) {
    // Written where the client reads it, then read back as the client would.
    const file = path.join(project, key === 'servers' ? '.vscode' : '.', key === 'servers' ? 'mcp.json' : '.mcp.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, placed(text));
    const entry = JSON.parse(fs.readFileSync(file, 'utf8'))[key].vossik;
    assert.equal(entry.command, path.join(binDir, 'vossik-mcp'));
    assert.deepEqual(entry.args, ['--root', project]);

    const transport = new StdioClientTransport({
      command: entry.command,
      args: entry.args,
      cwd: elsewhere,
      env: { PATH: process.env.PATH, HOME: top, NO_COLOR: '1', VOSSIK_LOG: 'warn' },
      stderr: 'ignore',
    });
    const client = new Client({ name: 'vossik-readme', version: '1.0.0' });
    try {
      await client.connect(transport);
      assert.equal((await client.listTools()).tools.length, 23);
    } finally {
      await client.close();
    }
  }
  // The daemon it started logs and registers where the README says.
  await eventually(() => daemonPid() > 0, 'the daemon registers in .vossik/daemon.toml');
  assert.ok(fs.existsSync(path.join(project, '.vossik', 'daemon.log')));
  assert.ok(fs.readFileSync(path.join(project, '.git', 'info', 'exclude'), 'utf8').includes('.vossik'));
});

test('without --root, a client started outside the project gets only a closed connection', async () => {
  const transport = new StdioClientTransport({
    command: path.join(binDir, 'vossik-mcp'),
    args: [],
    cwd: elsewhere,
    env: { PATH: process.env.PATH, HOME: top, NO_COLOR: '1' },
    stderr: 'pipe',
  });
  let log = '';
  transport.stderr?.on('data', (chunk) => (log += chunk));
  const client = new Client({ name: 'vossik-readme', version: '1.0.0' });
  await assert.rejects(client.connect(transport), /Connection closed/i);
  await client.close().catch(() => {});
  assert.ok(log.includes('could not detect project root') && log.includes('pass --root explicitly'), log);
  assert.ok(readme.includes('"connection closed"') && readme.includes('pass --root'));
});

test('the README\'s command stops the daemon', async () => {
  const [stop] = blocks('The daemon', 'sh');
  let pid = daemonPid();
  if (!(pid > 0 && alive(pid))) {
    // Started by the configuration test; start one here when run alone.
    const transport = new StdioClientTransport({ command: path.join(binDir, 'vossik-mcp'), args: ['--root', project], cwd: elsewhere, stderr: 'ignore' });
    const client = new Client({ name: 'vossik-readme', version: '1.0.0' });
    await client.connect(transport);
    await client.listTools();
    await client.close();
    await eventually(() => daemonPid() > 0 && alive(daemonPid()), 'a daemon runs');
    pid = daemonPid();
  }
  const run = spawnSync('bash', ['-e', '-c', stop], { cwd: project, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  await eventually(() => !alive(pid), 'the daemon ends');
  await eventually(() => !fs.existsSync(path.join(project, '.vossik', 'daemon.toml')), 'its registration goes');
});

test('every vossik command and option the README names exists', () => {
  const vossik = path.join(binDir, 'vossik');
  const commands = new Set();
  for (const m of readme.matchAll(/`vossik ((?:[a-z]+)(?: [a-z]+)?)/g)) {
    const words = m[1].split(' ');
    commands.add(words[0]);
    if (['link', 'plugin'].includes(words[0]) && words[1]) commands.add(`${words[0]} ${words[1]}`);
  }
  assert.ok(commands.has('doctor') && commands.has('init') && commands.has('link add'), [...commands].join());
  for (const command of commands) {
    const run = spawnSync(vossik, [...command.split(' '), '--help'], { encoding: 'utf8' });
    assert.equal(run.status, 0, `vossik ${command} --help: ${run.stdout}${run.stderr}`);
  }
  const mcpHelp = execFileSync(path.join(binDir, 'vossik-mcp'), ['--help'], { encoding: 'utf8' });
  for (const option of ['--root', '--no-daemon', '--daemon-bin', '--log']) assert.ok(mcpHelp.includes(option), option);
  assert.ok(execFileSync(vossik, ['--help'], { encoding: 'utf8' }).includes('--log-json'));
  for (const program of ['vossik', 'vossik-mcp', 'vossik-daemon', 'vossik-plugin-host'])
    assert.ok(fs.existsSync(path.join(binDir, program)), program);
  // The configuration keys it names are the ones `vossik init` writes.
  const config = fs.readFileSync(path.join(project, '.vossik.toml'), 'utf8');
  for (const [, section, key] of readme.matchAll(/`\[(\w+)\] (\w+)`/g))
    assert.ok(new RegExp(`\\[${section}\\][^[]*\\n${key} =`).test(config), `[${section}] ${key}`);
});
