// No text compiled into the programs points at something the project does
// not ship: a private document path (`_prdoc/...`), an issue-tracker number
// ("#80's", "(#238)", "change I040"), a README section or a `docs/` file that
// is not there, a documentation resource (`vossik://docs/<topic>`) the
// programs do not serve. The texts are read out of the built programs
// themselves, as UTF-8 runs of printable bytes, so every help page, reply,
// log line and compiled-in document is covered, however it is built.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const binDir = process.env.VOSSIK_BIN_DIR;
const sourceDir = process.env.VOSSIK_SOURCE_DIR;
assert.ok(binDir && sourceDir, 'VOSSIK_BIN_DIR and VOSSIK_SOURCE_DIR must be set');
const programs = ['vossik', 'vossik-mcp', 'vossik-daemon', 'vossik-plugin-host'];

// Runs of printable bytes, at least `min` long, that are valid UTF-8 and
// read as words (mostly letters and blanks): texts, not symbol names or code
// bytes. A run that is not UTF-8 is read as its ASCII pieces.
const utf8 = new TextDecoder('utf-8', { fatal: true });
function wordy(text) {
  const letters = text.match(/[\p{L} ]/gu)?.length ?? 0;
  return text.includes(' ') && letters >= 0.7 * [...text].length;
}
// The read-only data of an ELF64 program, where its string literals and
// embedded documents live (the code and symbol tables are noise here).
function readOnlyData(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.readUInt32BE(0) !== 0x7f454c46 || bytes[4] !== 2) return bytes;
  const shoff = Number(bytes.readBigUInt64LE(0x28));
  const shentsize = bytes.readUInt16LE(0x3a);
  const shnum = bytes.readUInt16LE(0x3c);
  const strtab = shoff + bytes.readUInt16LE(0x3e) * shentsize;
  const namesAt = Number(bytes.readBigUInt64LE(strtab + 24));
  for (let i = 0; i < shnum; i++) {
    const header = shoff + i * shentsize;
    const nameAt = namesAt + bytes.readUInt32LE(header);
    const name = bytes.subarray(nameAt, bytes.indexOf(0, nameAt)).toString('latin1');
    if (name !== '.rodata') continue;
    const offset = Number(bytes.readBigUInt64LE(header + 24));
    return bytes.subarray(offset, offset + Number(bytes.readBigUInt64LE(header + 32)));
  }
  return bytes;
}

function texts(file, min = 16) {
  const bytes = readOnlyData(file);
  const out = [];
  const keep = (run) => {
    if (run.length < min) return;
    let text;
    try {
      text = utf8.decode(run);
    } catch {
      let piece = -1;
      for (let i = 0; i <= run.length; i++) {
        if (i < run.length && run[i] < 0x80) {
          if (piece < 0) piece = i;
        } else if (piece >= 0) {
          keep(run.subarray(piece, i));
          piece = -1;
        }
      }
      return;
    }
    if (wordy(text)) out.push(text);
  };
  let start = -1;
  for (let i = 0; i <= bytes.length; i++) {
    const b = i < bytes.length ? bytes[i] : 0;
    if ((b >= 0x20 && b < 0x7f) || b === 0x0a || b >= 0x80) {
      if (start < 0) start = i;
      continue;
    }
    if (start >= 0) keep(bytes.subarray(start, i));
    start = -1;
  }
  return out;
}

const all = new Map();  // text -> the programs holding it
for (const program of programs)
  for (const text of texts(path.join(binDir, program))) all.set(text, [...(all.get(text) ?? []), program]);

function offending(pattern) {
  const found = [];
  for (const [text, where] of all)
    for (const m of text.matchAll(pattern)) found.push(`${where.join(',')}: …${text.slice(Math.max(0, m.index - 40), m.index + 60)}…`);
  return found;
}

// The headings of a Markdown file, without their `#` marks.
function headings(file) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => /^#{1,6} /.test(line))
    .map((line) => line.replace(/^#{1,6} /, '').trim());
}

test('the scan reads the texts the programs print', () => {
  // A help text, a reply text and a compiled-in document, one of each.
  assert.ok([...all.keys()].some((t) => t.includes('Diagnose the local install')));
  assert.ok([...all.keys()].some((t) => t.includes('PARTIAL SOURCES UNMEASURED in project(s)')));
  assert.ok([...all.keys()].some((t) => t.includes('# Reason codes')));
});

test('no text names a private document or a tracker number', () => {
  assert.deepEqual(offending(/_prdoc/g), []);
  // "#80's", "(#75)", "— #103.", "#237 —": a number after a blank, a
  // parenthesis or the start, ended by anything but a word character.
  assert.deepEqual(offending(/(?:^|[\s(])#\d{1,4}(?![\w%])/g), []);
  // Change and decision ids of a tracker ("change I040", "I066 decision 7").
  assert.deepEqual(offending(/\bI0\d\d\b/g), []);
});

test('every README section, docs file and documentation resource a text names exists', () => {
  const readme = headings(path.join(sourceDir, 'README.md'));
  const problems = [];
  let named = 0;
  for (const [text, where] of all) {
    // "README's *X*", "README, section *X*"
    for (const m of text.matchAll(/README(?:\.md)?(?:'s|, section) \*([^*]+)\*/g)) {
      named++;
      if (!readme.includes(m[1])) problems.push(`${where}: README has no section "${m[1]}"`);
    }
    if (/README's|README section/.test(text.replace(/README's \*[^*]+\*/g, '')))
      problems.push(`${where}: a README section named without its title: ${text.slice(0, 120)}`);
    // `docs/x.md`, and "`docs/x.md`, section *X*"
    for (const m of text.matchAll(/\bdocs\/([\w.-]+\.md)`?(?:, section \*([^*]+)\*)?/g)) {
      named++;
      const file = path.join(sourceDir, 'docs', m[1]);
      if (!fs.existsSync(file)) problems.push(`${where}: no docs/${m[1]}`);
      else if (m[2] && !headings(file).includes(m[2])) problems.push(`${where}: docs/${m[1]} has no section "${m[2]}"`);
    }
    // `vossik://docs/<topic>`, and ", section *X*" after it
    for (const m of text.matchAll(/vossik:\/\/docs\/([a-z0-9-]+)`?(?:, section \*([^*]+)\*)?/g)) {
      named++;
      const file = path.join(sourceDir, 'core', 'src', 'docs', `${m[1]}.md`);
      if (!fs.existsSync(file)) problems.push(`${where}: no documentation topic ${m[1]}`);
      else if (m[2] && !headings(file).includes(m[2])) problems.push(`${where}: topic ${m[1]} has no section "${m[2]}"`);
    }
  }
  assert.deepEqual(problems, []);
  assert.ok(named > 0, 'no reference was found at all: the scan is broken');
});
