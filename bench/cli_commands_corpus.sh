#!/usr/bin/env bash
# Corpus benchmark of `vossik doctor`, `vossik query` and the agent hook: a
# hard-linked copy of the corpus made a git repository (one commit) and
# indexed once, then bench_cli_commands (doctor without and with a daemon,
# the two queries end to end, the hook on one edit event).
#
#   bench/cli_commands_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora; the corpus to "large".
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"

prepare_build vossik vossik-mcp vossik-daemon bench_index_run bench_cli_commands
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name" >&2; exit 1; }
command -v python3 >/dev/null || { echo "no python3; the hook cannot run" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  # A daemon the benchmark could not stop must not outlive its tree.
  if [ -f "$work/tree/.vossik/daemon.toml" ]; then
    pid=$(awk -F' *= *' '/^pid/ {print $2; exit}' "$work/tree/.vossik/daemon.toml")
    if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# Links, not copies: the benchmark replaces the one file it edits.
cp -al "$corpora/$name" "$work/tree"
git_id=(-c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false)
git -C "$work/tree" init -q -b main
echo ".vossik/" >>"$work/tree/.git/info/exclude"
git -C "$work/tree" add -A
git -C "$work/tree" "${git_id[@]}" commit -q --no-verify -m corpus

files=$(git -C "$work/tree" ls-files | wc -l)
echo "== vossik doctor, vossik query and the agent hook on $name ($files files), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/tree/.vossik/index.db VOSSIK_BENCH_MODE=cold \
  "$build/bench/bench_index_run" | head -1
"$build/bench/bench_cli_commands" "$cli_bin" "$daemon_bin" \
  "$repo/cli/src/rules/vossik-blast-radius.py" "$work/tree"
