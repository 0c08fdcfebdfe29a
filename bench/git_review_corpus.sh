#!/usr/bin/env bash
# Corpus benchmark of the git review tools (changed_symbols, review_diff):
# the corpus is copied into a temporary git repository (one commit), a
# vossik-mcp session starts its daemon on it, and bench/git_review.mjs edits
# code files and measures the tools against their goals.
#
#   bench/git_review_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora; the corpus to "large".
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
corpora=${2:-${VOSSIK_CORPORA:-/tmp/corpora}}
name=${3:-large}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt")
[ "$type" = Release ] || echo "warning: $build is a $type build; timings mean little" >&2
cmake --build "$build" --target vossik-mcp vossik-daemon bench_mcp_git_review >/dev/null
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

node "$here/git_review.mjs" "$build/mcp-server/vossik-mcp" "$build/daemon/vossik-daemon" \
  "$build/bench/bench_mcp_git_review" "$work/tree"
