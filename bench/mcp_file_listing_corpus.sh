#!/usr/bin/env bash
# list_files end to end over the mixed corpus: `vossik-mcp` on standard input
# and output against the daemon it attaches (started on a hard-linked copy of
# the corpus, indexed once and warm), paging the whole project at 200 rows,
# beside the same pages through the daemon client alone
# (bench/mcp_file_listing.cpp).
#
#   bench/mcp_file_listing_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [passes]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
corpora=${2:-${VOSSIK_CORPORA:-/tmp/corpora}}
name=${3:-large}
passes=${4:-3}
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name; skipped" >&2; exit 0; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bench_mcp_file_listing vossik-mcp vossik-daemon >/dev/null

work=$(mktemp -d)
cleanup() {
  if [ -f "$work/tree/.vossik/daemon.toml" ]; then
    pid=$(sed -n 's/^pid *= *\([0-9]*\).*/\1/p' "$work/tree/.vossik/daemon.toml" | head -1)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && sleep 1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp -al "$corpora/$name" "$work/tree"
"$build/bench/bench_mcp_file_listing" "$build/mcp-server/vossik-mcp" "$build/daemon/vossik-daemon" "$work/tree" "$passes"
