// The Node drivers' side of bench/RESULTS.md: the rows are written by
// lib/results.sh, so both kinds of driver share one table format and one lock.
//
//   import { benchResult, captureGoalLines } from './lib/results.mjs';
//   captureGoalLines('mcp_session');   // every printed line stating a goal becomes a row at exit
//   benchResult(measure, goal, figure, pass);
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'results.sh');
// The one-minute load when the driver started, before its own work adds to it.
const loadAtStart = (() => {
  try {
    return fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
  } catch {
    return '?';
  }
})();

// The commit measured: the tree's at the driver's start.
const commit = (() => {
  try {
    return execFileSync('bash', [script, 'commit'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '?';
  }
})();
const env = { ...process.env, VOSSIK_BENCH_COMMIT: process.env.VOSSIK_BENCH_COMMIT ?? commit };

export function benchResult(measure, goal, figure, pass) {
  const verdict = pass === true ? 'yes' : pass === false ? 'no' : String(pass ?? '?');
  execFileSync('bash', [script, 'row', measure, String(goal), String(figure), verdict, loadAtStart], { stdio: 'inherit', env });
}

export function captureGoalLines(name) {
  const lines = [];
  const log = console.log.bind(console);
  console.log = (...args) => {
    const text = args.map((a) => (typeof a === 'string' ? a : String(a))).join(' ');
    for (const line of text.split('\n')) if (line.includes('goal')) lines.push(line);
    log(...args);
  };
  process.on('exit', () => {
    if (lines.length === 0) return;
    try {
      execFileSync('bash', [script, 'lines', name, loadAtStart], { input: lines.join('\n') + '\n', stdio: ['pipe', 'inherit', 'inherit'], env });
    } catch (e) {
      process.stderr.write(`bench results: ${e.message}\n`);
    }
  });
}
