#!/usr/bin/env bash
# RPC benchmark: the daemon's RPC server over a warm index of the mixed
# corpus, driven through the framing by the benchmark client (round-trip
# latency, 64 concurrent clients, a 15 MiB result, 64 slow clients), the
# daemon client's cost over the raw framing, and where the read pool's time
# went.
#
#   bench/drivers/rpc_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (Release); the index of the corpus is
# built once with bench_index_run and kept under BUILD_DIR/bench-indexes.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
dir=$corpora/$name
[ -d "$dir" ] || { echo "no corpus $dir; skipped" >&2; exit 0; }

prepare_build bench_index_run bench_rpc_server bench_rpc_client bench_rpc_daemon_client

kept_index "the RPC benchmark"
files=$(sqlite3 -readonly "$db" "SELECT COUNT(*) FROM files" 2>/dev/null || echo "?")
echo "== RPC server over the warm index of $name ($files files), $(nproc) cores"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start_rpc_server "$db" "$dir"
echo "$line"
"$build/bench/bench_rpc_client" "$port" "$token" "$server"
echo "== the daemon client on the same server"
"$build/bench/bench_rpc_daemon_client" "$port" "$token"
exec 3>&-
wait "$server"
tail -n 1 "$work/out" | awk '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  total = v["wait_ms"] + v["held_ms"]
  printf "read pool: %d checkouts, waiting %.0f ms, holding %.0f ms: the pool wait is %.1f%% of the time calls spent on the pool\n",
    v["checkouts"], v["wait_ms"], v["held_ms"], (total > 0 ? 100 * v["wait_ms"] / total : 0)
  printf "read lane: %d calls, queued %.0f ms in all before they ran\n", v["lane_calls"], v["lane_wait_ms"]
}'
