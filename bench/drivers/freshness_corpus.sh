#!/usr/bin/env bash
# Freshness benchmark: how soon an agent's edits reach the answers of
# vossik-mcp (the MCP SDK client, a warm daemon, the default debounce) on a
# copy of the mixed corpus, single and saved back to back, with references
# resolved, a heavily referenced symbol watched for drops, a rename saved
# file by file, and a branch switch made by `git checkout` (the tree is made
# a git checkout of itself for it; bench/drivers/freshness_corpus.mjs); then 64
# clients each asking about a symbol of its own over the daemon's RPC server
# on the same index (bench/rpc/rpc_queries.cpp), first 64 MCP clients and
# then 64 raw ones while saves arrive every 200 ms on the daemon of the tree
# made a git checkout (bench/drivers/freshness_clients.mjs), then 64 raw ones on an
# idle server; and the cold index of the corpus, beside the one of another
# build when VOSSIK_BENCH_BASE_BUILD names its build directory (a Release
# build of the code before these changes, say).
#
# VOSSIK_BENCH_TREE names a tree already indexed (a copy of a ready index,
# its files hard-linked is fine: every edit writes a new file and renames it
# over the old one): the run uses it in place, skips the copy and both cold
# indexes of the corpus (about 5 minutes), and leaves the tree as the edits
# left it, for a dump of its rows afterwards. VOSSIK_BENCH_PHASES (see
# bench/drivers/freshness_corpus.mjs) runs the 64 clients while saves arrive only
# when it names "saving", and those on an idle server only when it names
# "clients". A tree given in place is not made a git checkout.
#
#   bench/drivers/freshness_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
dir=$corpora/$name
[ -d "$dir" ] || { echo "no corpus $dir; skipped" >&2; exit 0; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed: make setup" >&2; exit 1; }
prepare_build bench_index_run bench_rpc_server bench_rpc_queries vossik-daemon vossik-mcp

work=$(mktemp -d /tmp/vossik-freshness.XXXXXX)
tree=${VOSSIK_BENCH_TREE:-$work/tree}
daemon_pid() { sed -n 's/^pid *= *\([0-9]*\).*/\1/p' "$tree/.vossik/daemon.toml" 2>/dev/null | head -1; }
cleanup() {
  local pid
  pid=$(daemon_pid || true)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cold_index() { # build tree -> seconds
  local out
  out=$(VOSSIK_BENCH_CORPUS=$2 VOSSIK_BENCH_DB=$2/.vossik/index.db VOSSIK_BENCH_MODE=cold "$1/bench/bench_index_run" | sed -n 1p)
  sed -n 's/.*\bseconds=\([0-9.]*\).*/\1/p' <<<"$out"
}

echo "== freshness over corpus $name ($dir), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${VOSSIK_BENCH_TREE:-}" ]; then
  [ -f "$tree/.vossik/index.db" ] || { echo "VOSSIK_BENCH_TREE=$tree holds no .vossik/index.db" >&2; exit 1; }
  echo "over the indexed tree $tree in place; no cold index of the corpus"
else
  # A real copy: edits must not reach the corpus through hard links.
  cp -a "$dir" "$tree"
  cold=$(cold_index "$build" "$tree")
  if [ -n "${VOSSIK_BENCH_BASE_BUILD:-}" ]; then
    cp -a "$dir" "$work/base"
    base=$(cold_index "$VOSSIK_BENCH_BASE_BUILD" "$work/base")
    rm -rf "$work/base"
    awk -v c="$cold" -v b="$base" 'BEGIN { printf "cold index of the corpus: %.1f s; the base build %.1f s; ratio %.2f (goal <= 1, no slower; %s)\n", c, b, c / b, c <= b ? "met" : "NOT met" }'
  else
    echo "cold index of the corpus: ${cold} s (set VOSSIK_BENCH_BASE_BUILD to compare with another build)"
  fi
fi

node "$here/freshness_corpus.mjs" "$mcp_bin" "$daemon_bin" "$repo/third_party/node_modules" "$tree" \
  "$build/bench/bench_index_run" "$work"
pid=$(daemon_pid || true)
[ -n "$pid" ] && kill "$pid" 2>/dev/null || true
for _ in $(seq 100); do [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done

case ",${VOSSIK_BENCH_PHASES:-saving}," in
  *,saving,*)
    VOSSIK_BENCH_GIT_INIT=$([ -n "${VOSSIK_BENCH_TREE:-}" ] && echo 0 || echo 1) \
      node "$here/freshness_clients.mjs" "$mcp_bin" "$daemon_bin" "$repo/third_party/node_modules" "$tree" \
      "$build/bench/bench_rpc_queries"
    pid=$(daemon_pid || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    ;;
esac

case ",${VOSSIK_BENCH_PHASES:-clients}," in *,clients,*) ;; *) exit 0 ;; esac
echo "== 64 clients, each call about a symbol of its own, over the RPC server on the same index, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_rpc_server "$tree/.vossik/index.db" "$tree"
VOSSIK_BENCH_ONLY=concurrent "$build/bench/bench_rpc_queries" "$port" "$token" "$tree/.vossik/index.db" return
exec 3>&-
wait "$server"
