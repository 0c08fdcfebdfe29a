// The clock, percentiles, load and read-only index reads the freshness
// drivers share.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const now = () => Number(process.hrtime.bigint()) / 1e6;
export const pct = (v, p) => {
  if (v.length === 0) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
};
export const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
// A read of the index through the sqlite3 shell, bounded like a tool call: one
// that does not end stops the run.
export const sqlOf = (db) => (q) =>
  JSON.parse(execFileSync('sqlite3', ['-readonly', '-json', db, q], { encoding: 'utf8', timeout: 60000 }) || '[]');
