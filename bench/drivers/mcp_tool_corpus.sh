#!/usr/bin/env bash
# One MCP tool benchmark end to end over a corpus: `vossik-mcp` on standard
# input and output against the daemon it attaches (started on a hard-linked
# copy of the corpus, indexed once and warm), beside the same index calls
# through the daemon client alone. The per-tool scripts name the program.
#
#   bench/drivers/mcp_tool_corpus.sh PROGRAM DEFAULT_COUNT [BUILD_DIR] [CORPORA_DIR] [corpus] [count]
#
# VOSSIK_BENCH_TREE names a copy kept between runs (made on first use, its
# index reused, left in place), so several benchmarks share one index of a
# large corpus instead of each indexing its own.
set -euo pipefail

program=$1
default_count=$2
shift 2
bench_name=${program#bench_}
source "$(dirname "$0")/corpus_args.sh"
count=${4:-$default_count}
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name; skipped" >&2; exit 0; }

prepare_build "$program" vossik vossik-mcp vossik-daemon

work=
if [ -n "${VOSSIK_BENCH_TREE:-}" ]; then
  tree=$VOSSIK_BENCH_TREE
else
  work=$(mktemp -d)
  tree=$work/tree
fi
cleanup() {
  if [ -f "$tree/.vossik/daemon.toml" ]; then
    pid=$(sed -n 's/^pid *= *\([0-9]*\).*/\1/p' "$tree/.vossik/daemon.toml" | head -1)
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
      # The tree goes only once the daemon stopped writing into it (its exit
      # record is the last write).
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
[ -d "$tree" ] || cp -al "$corpora/$name" "$tree"
# A kept copy may be a repository (see cli_commands_corpus.sh): its files are
# hard links whose ctime every later copy of the corpus changes, so Git would
# re-read every file on each status of the provenance; a user's index is fresh.
if [ -d "$tree/.git" ]; then
  git -C "$tree" config core.trustctime false
  git -C "$tree" update-index -q --refresh >/dev/null || true
fi
# The daemon's warm-up check cannot tell its first index from a finished
# one (symbols appear with its first batch), so a new copy is indexed first;
# on a kept copy this is a quick warm re-index.
"$cli_bin" index --root "$tree" --log warn >/dev/null
"$build/bench/$program" "$mcp_bin" "$daemon_bin" "$tree" "$count"
