#!/usr/bin/env bash
# The wire dump: every reply's bytes for a fixed, broad set of requests over
# a copy of a corpus, so that two builds can be held against each other
# byte for byte (a change of structure in the record writers and readers
# must leave every reply as it was).
#
#   bench/drivers/wire_dump.sh BUILD_DIR OUT [CORPUS_DIR] [WORK_DIR]
#   bench/drivers/wire_dump.sh --compare BEFORE AFTER
#
# BUILD_DIR is a Release build with `bench_rpc_wire_dump` built
# (`make build BUILD_DIR=build-rel BUILD_TYPE=Release` and
# `cmake --build build-rel --target bench_rpc_wire_dump`). CORPUS_DIR
# defaults to /tmp/corpora/large, the mixed corpus. WORK_DIR (default
# /tmp/vossik-wire-dump) holds the project the dump asks about: the corpus
# copied once, made a git repository with one fixed commit and one working
# change (so the git review tools have something to report), and indexed
# once with BUILD_DIR's `vossik index`. Later runs reuse it, so the dumps of
# two builds are taken over the same index: index it again (remove WORK_DIR)
# only together with a fresh dump of the build to compare against.
#
# The dump has three sections, one line per request: `rpc` (the daemon's
# reply frame as it arrived, over its socket), `client` (what the daemon
# client read from the same replies, written out again) and `mcp` (the
# JSON-RPC line `vossik-mcp` answered each tool call with). `--compare`
# masks what differs from one daemon start to the next (times, the
# incarnation and the tokens and cursors made from it) and prints the lines
# that differ after that, or "equal".
set -euo pipefail

if [ "${1:-}" = "--compare" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --compare BEFORE AFTER" >&2; exit 2; }
  exec python3 "$(dirname "$0")/wire_dump_compare.py" "$2" "$3"
fi

[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR OUT [CORPUS_DIR] [WORK_DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$2
corpus=${3:-/tmp/corpora/large}
work=${4:-/tmp/vossik-wire-dump}
root=$work/project

for program in bin/vossik bin/vossik-daemon bin/vossik-mcp bench/bench_rpc_wire_dump; do
  [ -x "$build/$program" ] || { echo "missing $build/$program" >&2; exit 1; }
done

if [ ! -f "$work/.ready" ]; then
  [ -d "$corpus" ] || { echo "no corpus $corpus" >&2; exit 1; }
  rm -rf "$work"
  mkdir -p "$work"
  echo "copying $corpus to $root"
  cp -a "$corpus" "$root"
  rm -f "$root/.complete-v2"
  (
    cd "$root"
    export GIT_AUTHOR_NAME=dump GIT_AUTHOR_EMAIL=dump@localhost GIT_COMMITTER_NAME=dump \
      GIT_COMMITTER_EMAIL=dump@localhost GIT_AUTHOR_DATE=2024-01-01T00:00:00Z GIT_COMMITTER_DATE=2024-01-01T00:00:00Z
    git init -q -b main .
    git add -A
    git commit -q -m "the corpus"
    # The working change: one function's body changed, one function added.
    file=py/django/utils/text.py
    if [ -f "$file" ]; then
      sed -i 's/return x and str(x)\[0\].upper() + str(x)\[1:\]/return x and str(x)[:1].upper() + str(x)[1:]/' "$file"
      printf '\n\ndef wire_dump_added(text):\n    return capfirst(text)\n' >>"$file"
    fi
  )
  echo "indexing $root once"
  "$build/bin/vossik" --root "$root" --log error index >/dev/null
  touch "$work/.ready"
fi

VOSSIK_LOG=error "$build/bench/bench_rpc_wire_dump" "$root" "$build/bin" "$out"
