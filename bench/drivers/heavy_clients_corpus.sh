#!/usr/bin/env bash
# Corpus benchmark of the daemon under heavy clients: the real daemon over
# a warm index of the mixed corpus, 32 clients cycling heavy calls on
# connections of their own beside one honest client asking `get_symbol`
# (its p99 against the goal of 50 ms), and the daemon's memory idle, at the
# peak under them and after them.
#
#   bench/drivers/heavy_clients_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing).
# VOSSIK_BENCH_HEAVY_S sets how long the heavy clients run (default 60 s);
# the index is built under TMPDIR.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
heavy_s=${VOSSIK_BENCH_HEAVY_S:-60}

prepare_build bench_index_run vossik-daemon bench_rpc_heavy_clients
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name; skipped" >&2; exit 0; }

work=$(mktemp -d)
dpid=
cleanup() {
  [ -z "$dpid" ] || kill -KILL "$dpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Linked when the work directory is on the corpus's file system, else copied.
cp -al "$corpora/$name" "$work/tree" 2>/dev/null || { rm -rf "$work/tree"; cp -a "$corpora/$name" "$work/tree"; }
root=$work/tree
state=$root/.vossik

echo "== daemon under $heavy_s s of 32 heavy clients, corpus $name ($corpora/$name), $(nproc) cores"
VOSSIK_BENCH_CORPUS=$root VOSSIK_BENCH_DB=$state/index.db VOSSIK_BENCH_MODE=cold \
  "$build/bench/bench_index_run" | sed -n 1p
VOSSIK_LOG=info "$daemon_bin" --root "$root" >"$work/daemon.out" 2>&1 &
dpid=$!
for _ in $(seq 36000); do
  grep -qF "initial reconciliation complete; watcher armed" "$state/daemon.log" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/^port = \([0-9]*\)/\1/p' "$state/daemon.toml")
token=$(sed -n 's/^token = "\([0-9a-f]*\)"/\1/p' "$state/daemon.toml")
held "$build/bench/bench_rpc_heavy_clients" "$port" "$token" "$dpid" "$heavy_s"
kill -TERM "$dpid" 2>/dev/null || true
wait "$dpid" 2>/dev/null || true
dpid=
