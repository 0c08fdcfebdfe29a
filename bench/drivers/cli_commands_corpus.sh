#!/usr/bin/env bash
# Corpus benchmark of `vossik doctor`, `vossik query` and the agent hook: a
# hard-linked copy of the corpus made a git repository (one commit) and
# indexed once, then bench_cli_commands (doctor without and with a daemon,
# the two queries end to end, the hook on one edit event).
#
#   bench/drivers/cli_commands_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora; the corpus to "large".
# VOSSIK_BENCH_TREE names a copy kept between runs (made a repository and
# indexed on first use, left in place) that other corpus benchmarks share.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"

prepare_build vossik vossik-mcp vossik-daemon bench_index_run bench_cli_commands
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name" >&2; exit 1; }
command -v python3 >/dev/null || { echo "no python3; the hook cannot run" >&2; exit 1; }

linked_tree
if [ ! -d "$tree/.git" ]; then
  git_id=(-c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false)
  git -C "$tree" init -q -b main
  echo ".vossik/" >>"$tree/.git/info/exclude"
  git -C "$tree" add -A
  git -C "$tree" "${git_id[@]}" commit -q --no-verify -m corpus
fi

# The files are hard links: each later copy of the corpus changes their
# ctime, and Git (run by the server without refreshing its index) would
# re-read every file on each status. A user's index is fresh.
git -C "$tree" config core.trustctime false
git -C "$tree" update-index -q --refresh >/dev/null || true

files=$(git -C "$tree" ls-files | wc -l)
echo "== vossik doctor, vossik query and the agent hook on $name ($files files), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ! -f "$tree/.vossik/index.db" ]; then
  VOSSIK_BENCH_CORPUS=$tree VOSSIK_BENCH_DB=$tree/.vossik/index.db VOSSIK_BENCH_MODE=cold \
    "$build/bench/bench_index_run" | sed -n 1p
fi
"$build/bench/bench_cli_commands" "$cli_bin" "$daemon_bin" \
  "$repo/cli/src/rules/vossik-blast-radius.py" "$tree"
