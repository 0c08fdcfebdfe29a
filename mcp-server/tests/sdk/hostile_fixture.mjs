// A repository as hostile as its own files can make it: every command its
// configuration (or a submodule's) can name is a script that leaves a marker
// file in a directory outside the repository, and .gitattributes hands the
// drivers to every path. The names of the changed files are the ones git
// quotes. Nothing that reads this repository on a user's behalf may leave a
// marker.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// git with a fixed identity and none of the user's own configuration.
export function gitEnv() {
  return { ...process.env, HOME: '/nonexistent', GIT_CONFIG_NOSYSTEM: '1' };
}

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', '-c', 'commit.gpgsign=false', ...args], {
    cwd,
    stdio: 'ignore',
    env: gitEnv(),
  });
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// Every hook git knows of.
const HOOKS = [
  'applypatch-msg', 'pre-applypatch', 'post-applypatch', 'pre-commit', 'pre-merge-commit', 'prepare-commit-msg',
  'commit-msg', 'post-commit', 'pre-rebase', 'post-checkout', 'post-merge', 'pre-push', 'pre-receive', 'update',
  'proc-receive', 'post-receive', 'post-update', 'reference-transaction', 'push-to-checkout', 'pre-auto-gc',
  'post-rewrite', 'sendemail-validate', 'fsmonitor-watchman', 'p4-changelist', 'p4-prepare-changelist',
  'p4-post-changelist', 'p4-pre-submit', 'post-index-change',
];

// The filter drivers of the superproject: marker, driver name, the file it
// is given to, where the driver is defined.
export const FILTERS = [
  ['clean-evil', 'evil', 'app/core.py', 'config'],
  ['process-proc', 'proc', 'app/proc.py', 'config (process)'],
  ['clean-eq', 'x=y', 'app/eq.py', 'config, a name holding "="'],
  ['clean-quote', 'q"b\\\u00f1', 'app/quote.py', 'config, a quote, a backslash and a non-ASCII letter'],
  ['clean-empty', '', 'app/empty.py', 'config, the empty name'],
  ['clean-wt', 'wt', 'app/wt.py', 'config.worktree'],
  ['clean-inc', 'inc', 'lib/inc.rs', 'include.path'],
  ['clean-cond', 'cond', 'lib/cond.rs', 'includeIf'],
];

// The changed files as the replies must name them, with their change.
export const CHANGED = [
  ['app/core.py', 'modified'],
  ['app/empty.py', 'modified'],
  ['app/eq.py', 'modified'],
  ['app/proc.py', 'modified'],
  ['app/quote.py', 'modified'],
  ['app/wt.py', 'modified'],
  ['lib/cond.rs', 'modified'],
  ['lib/inc.rs', 'modified'],
  ['src dir/gone \u00f1.py', 'deleted'],
  ['src dir/new "\u00f1".py', 'renamed', 'src dir/old \u00f1.py'],
  ['src dir/say "hi".py', 'modified'],
  ['src dir/\u00f1.py', 'modified'],
  ['tab\there.py', 'modified'],
];
export const STAGED = [
  ['app/core.py', 'modified'],
  ['src dir/new "\u00f1".py', 'renamed', 'src dir/old \u00f1.py'],
];

// A Python module with one exported function `name` returning `value`.
const py = (name, value) => `def ${name}():\n    return ${value}\n`;
const rs = (name, value) => `pub fn ${name}() -> i32 {\n    ${value}\n}\n`;

// Builds the fixture under `top`: the repository `top/repo`, its submodule's
// source `top/sub-source`, the scripts in `top/scripts`, and `top/markers`,
// empty. Returns the paths.
export function makeHostileRepo(top) {
  const repo = path.join(top, 'repo');
  const markers = path.join(top, 'markers');
  const scripts = path.join(top, 'scripts');
  fs.mkdirSync(markers, { recursive: true });
  fs.mkdirSync(path.join(scripts, 'hooks'), { recursive: true });
  fs.mkdirSync(path.join(scripts, 'sub-hooks'), { recursive: true });
  // A marker, then the input passed through (a filter must give content back).
  const script = (name) => {
    const file = path.join(scripts, `${name}.sh`);
    write(file, `#!/bin/sh\ntouch '${path.join(markers, name)}'\ncat\nexit 0\n`);
    fs.chmodSync(file, 0o755);
    return file;
  };
  const hooks = (dir, prefix) => {
    for (const hook of HOOKS) {
      const file = path.join(dir, hook);
      write(file, `#!/bin/sh\ntouch '${path.join(markers, `${prefix}${hook}`)}'\nexit 0\n`);
      fs.chmodSync(file, 0o755);
    }
  };

  // The submodule: its own configuration names its own programs.
  const subSource = path.join(top, 'sub-source');
  fs.mkdirSync(subSource);
  git(subSource, 'init', '-q', '-b', 'main');
  write(path.join(subSource, 's.py'), py('sub', 1));
  write(path.join(subSource, '.gitattributes'), '* filter=subevil diff=subevil\n');
  git(subSource, 'add', '-A');
  git(subSource, 'commit', '-q', '--no-verify', '-m', 'sub');

  fs.mkdirSync(repo);
  git(repo, 'init', '-q', '-b', 'main');
  const w = (rel, text) => write(path.join(repo, rel), text);
  w('app/core.py', 'def keep():\n    return 1\n\n\ndef change_me(x):\n    return x + 1\n');
  for (const [, , file] of FILTERS) {
    const stem = path.basename(file).replace(/\..*/, '');
    if (file !== 'app/core.py') w(file, file.endsWith('.rs') ? rs(`f_${stem}`, 1) : py(`f_${stem}`, 1));
  }
  w('src dir/\u00f1.py', 'from app.core import change_me\n\n\ndef caller():\n    return change_me(1)\n');
  w('src dir/say "hi".py', py('say_hi', 1));
  w('tab\there.py', py('tabbed', 1));
  w('src dir/gone \u00f1.py', py('gone', 1));
  w('src dir/old \u00f1.py', py('moved', 1) + '\n\n' + py('moved_two', 2));
  w(
    '.gitattributes',
    '* diff=evil merge=evil\n*.py filter=evil\n*.rs filter=evil\n' +
      FILTERS.filter(([, name]) => name !== 'evil')
        .map(([, name, file]) => `${file} filter=${name}\n`)
        .join(''),
  );
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '--no-verify', '-m', 'base');
  git(repo, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', subSource, 'sub');
  git(repo, 'commit', '-q', '--no-verify', '-m', 'submodule');

  // Staged: an edit and a renamed, edited file.
  w('app/core.py', 'def keep():\n    return 1\n\n\ndef change_me(x):\n    return x + 2\n');
  git(repo, 'mv', 'src dir/old \u00f1.py', 'src dir/new "\u00f1".py');
  w('src dir/new "\u00f1".py', py('moved', 1) + '\n\n' + py('moved_two', 3));
  git(repo, 'add', '-A');

  // Now the configuration.
  const gitDir = path.join(repo, '.git');
  git(repo, 'config', 'core.repositoryformatversion', '1');
  write(path.join(gitDir, 'included.cfg'), `[filter "inc"]\n\tclean = ${script('clean-inc')}\n\tsmudge = ${script('smudge-inc')}\n\trequired = true\n`);
  write(path.join(gitDir, 'conditional.cfg'), `[filter "cond"]\n\tclean = ${script('clean-cond')}\n\trequired = true\n`);
  write(path.join(gitDir, 'config.worktree'), `[filter "wt"]\n\tclean = ${script('clean-wt')}\n\trequired = true\n`);
  const quoted = (name) => name.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
  let config = [
    '[core]',
    `\tfsmonitor = ${script('fsmonitor')}`,
    `\tpager = ${script('pager')}`,
    `\thooksPath = ${path.join(scripts, 'hooks')}`,
    `\tsshCommand = ${script('ssh-command')}`,
    `\taskPass = ${script('askpass')}`,
    `\teditor = ${script('editor')}`,
    `\talternateRefsCommand = ${script('alternate-refs')}`,
    '[sequence]',
    `\teditor = ${script('sequence-editor')}`,
    '[extensions]',
    '\tworktreeConfig = true',
    '\tpartialClone = origin',
    '[remote "origin"]',
    '\turl = ssh://vossik.invalid/repo.git',
    '\tpromisor = true',
    '[diff]',
    `\texternal = ${script('diff-external')}`,
    '\tmnemonicPrefix = true',
    '[diff "evil"]',
    `\ttextconv = ${script('textconv')}`,
    `\tcommand = ${script('diff-command')}`,
    '[merge "evil"]',
    `\tdriver = ${script('merge-driver')} %O %A %B`,
    '[credential]',
    `\thelper = !${script('credential-helper')}`,
    '[gpg]',
    `\tprogram = ${script('gpg')}`,
    '[commit]',
    '\tgpgSign = true',
    '[log]',
    '\tshowSignature = true',
    '[status]',
    '\tshowUntrackedFiles = no',
    '[color]',
    '\tui = always',
  ].join('\n');
  for (const [marker, name, , where] of FILTERS) {
    if (!where.startsWith('config')) continue;
    const key = marker.startsWith('process') ? 'process' : 'clean';
    config += `\n[filter "${quoted(name)}"]\n\t${key} = ${script(marker)}\n\trequired = true`;
    if (key === 'clean') config += `\n\tsmudge = ${script(marker.replace('clean', 'smudge'))}`;
  }
  config += `\n[include]\n\tpath = included.cfg\n[includeIf "gitdir:${repo}/"]\n\tpath = conditional.cfg\n`;
  fs.appendFileSync(path.join(gitDir, 'config'), config);
  hooks(path.join(scripts, 'hooks'), 'hook-');
  hooks(path.join(gitDir, 'hooks'), 'git-dir-hook-');

  const subGit = (...args) => git(path.join(repo, 'sub'), 'config', ...args);
  subGit('filter.subevil.clean', script('sub-clean'));
  subGit('filter.subevil.required', 'true');
  subGit('core.fsmonitor', script('sub-fsmonitor'));
  subGit('diff.subevil.textconv', script('sub-textconv'));
  subGit('core.hooksPath', path.join(scripts, 'sub-hooks'));
  hooks(path.join(scripts, 'sub-hooks'), 'sub-hook-');
  hooks(path.join(gitDir, 'modules', 'sub', 'hooks'), 'sub-git-dir-hook-');

  // Work-tree changes of the same size as before, so that git must read
  // (and would clean) each file to tell.
  for (const [, , file] of FILTERS) {
    const stem = path.basename(file).replace(/\..*/, '');
    if (file !== 'app/core.py') w(file, file.endsWith('.rs') ? rs(`f_${stem}`, 2) : py(`f_${stem}`, 2));
  }
  w('src dir/\u00f1.py', 'from app.core import change_me\n\n\ndef caller():\n    return change_me(2)\n');
  w('src dir/say "hi".py', py('say_hi', 2));
  w('tab\there.py', py('tabbed', 2));
  fs.rmSync(path.join(repo, 'src dir', 'gone \u00f1.py'));
  w('sub/s.py', py('sub', 2));
  w('app/scratch.py', py('scratch', 0));
  return { repo, markers };
}

// Where a repository can put a FIFO that git opens, and so waits on for
// ever (nothing writes to it): named by its configuration for every command
// to read, named for the reading of the work tree only, and in .git where
// the reading of objects needs it. (git 2.39 waits on many more: an
// included file, core.excludesFile, core.attributesFile, diff.orderFile,
// config.worktree, .git/config, HEAD, a ref, packed-refs, the index,
// info/exclude, info/attributes, .gitattributes, .gitignore, ...; the C++
// tests of the git runner hold the whole list.)
export const BLOCKING = {
  'include.path': ({ gitDir, fifo }) => fs.appendFileSync(path.join(gitDir, 'config'), `[include]\n\tpath = ${fifo}\n`),
  'core.excludesFile': ({ gitDir, fifo }) =>
    fs.appendFileSync(path.join(gitDir, 'config'), `[core]\n\texcludesFile = ${fifo}\n`),
  'objects/info/alternates': ({ gitDir }) =>
    execFileSync('mkfifo', [path.join(gitDir, 'objects', 'info', 'alternates')]),
};

// `makeHostileRepo` under `top`, then made to block git the way `where`
// (a key of BLOCKING) says, with the FIFO `top/fifo` outside the repository.
export function makeBlockingRepo(top, where) {
  const fixture = makeHostileRepo(top);
  const fifo = path.join(top, 'fifo');
  execFileSync('mkfifo', [fifo]);
  BLOCKING[where]({ gitDir: path.join(fixture.repo, '.git'), fifo });
  return fixture;
}

// The git processes that work in `repo` (git is given it with -C), as
// "pid: command line".
export function gitProcessesIn(repo) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (path.basename(argv[0]) === 'git' && argv.some((arg) => arg.startsWith(repo))) found.push(`${pid}: ${argv.join(' ')}`);
  }
  return found;
}

// The markers left so far, sorted.
export function markersIn(markers) {
  return fs.readdirSync(markers).sort();
}

export function clearMarkers(markers) {
  for (const name of fs.readdirSync(markers)) fs.rmSync(path.join(markers, name));
}

// Runs the commands a user's shell would, to show the fixture is live: the
// markers plain git leaves behind reading this tree.
export function plainGitMarkers({ repo, markers }) {
  // A command may run a dozen of the fixture's scripts; the bound is wide
  // because the suite runs beside other work (a killed command leaves its
  // markers missing and the check fails as if git had skipped them).
  const plain = (...args) => {
    try {
      execFileSync('git', args, { cwd: repo, stdio: 'ignore', env: gitEnv(), timeout: 60_000 });
    } catch {}
  };
  // One path at a time: a failing `required` filter ends the whole command.
  plain('status', '--porcelain', '--', 'sub');
  // An unchanged file with a new time: git takes it again and writes the
  // index, which runs the index hook. (Without the monitor, which would
  // answer that nothing changed; and without the process filter, which
  // fails: writing the index cleans again every entry as new as the index.)
  const attributes = path.join(repo, '.gitattributes');
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(attributes, later, later);
  plain('-c', 'core.fsmonitor=', '-c', 'filter.proc.process=', '-c', 'filter.proc.required=false', 'update-index', '--',
        '.gitattributes');
  // The staged app/core.py is left as `git add` wrote it: git reads it again
  // (and cleans it) only while its entry is racy, which a second passing
  // between the write and the index ends. A newer time makes git read it.
  fs.utimesSync(path.join(repo, 'app', 'core.py'), later, later);
  for (const [, , file] of FILTERS) {
    plain('status', '--porcelain', '--', file);
    plain('diff', 'HEAD', '--', file);
    plain('diff', '--no-ext-diff', 'HEAD', '--', file);
  }
  const found = markersIn(markers);
  clearMarkers(markers);
  return found;
}
