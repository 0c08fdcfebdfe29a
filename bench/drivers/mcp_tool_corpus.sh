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

linked_tree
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
