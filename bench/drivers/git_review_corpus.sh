#!/usr/bin/env bash
# Corpus benchmark of the git review tools (changed_symbols, review_diff):
# the corpus is copied into a temporary git repository (one commit), a
# vossik-mcp session starts its daemon on it, and bench/drivers/git_review.mjs edits
# code files and measures the tools against their goals.
#
#   bench/drivers/git_review_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora; the corpus to "large".
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"

prepare_build vossik-mcp vossik-daemon bench_mcp_git_review
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  if [ -f "$work/tree/.vossik/daemon.toml" ]; then
    pid=$(awk -F' *= *' '/^pid/ {print $2; exit}' "$work/tree/.vossik/daemon.toml")
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A copy, not links: the benchmark edits files.
cp -a "$corpora/$name" "$work/tree"
git_id=(-c user.name=bench -c user.email=bench@example.com -c commit.gpgsign=false)
git -C "$work/tree" init -q -b main
git -C "$work/tree" add -A
git -C "$work/tree" "${git_id[@]}" commit -q --no-verify -m corpus

node "$here/git_review.mjs" "$mcp_bin" "$daemon_bin" \
  "$build/bench/bench_mcp_git_review" "$work/tree"
