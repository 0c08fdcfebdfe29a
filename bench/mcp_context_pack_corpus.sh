#!/usr/bin/env bash
# context_pack end to end over the mixed corpus: `vossik-mcp` on
# standard input and output against the daemon it attaches (started on a
# hard-linked copy of the corpus, indexed once and warm), beside the same
# pack steps in process over the daemon client (bench/mcp_context_pack.cpp).
#
#   bench/mcp_context_pack_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [packs]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
corpora=${2:-${VOSSIK_CORPORA:-/tmp/corpora}}
name=${3:-large}
symbols=${4:-50}
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name; skipped" >&2; exit 0; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target bench_mcp_context_pack vossik-mcp vossik-daemon >/dev/null

work=$(mktemp -d)
cleanup() {
  if [ -f "$work/tree/.vossik/daemon.toml" ]; then
    pid=$(sed -n 's/^pid *= *\([0-9]*\).*/\1/p' "$work/tree/.vossik/daemon.toml" | head -1)
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
      # The daemon writes its exit record on the way out: let it finish first.
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp -al "$corpora/$name" "$work/tree"
"$build/bench/bench_mcp_context_pack" "$build/mcp-server/vossik-mcp" "$build/daemon/vossik-daemon" "$work/tree" "$symbols"
