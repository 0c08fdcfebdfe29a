#!/usr/bin/env bash
# Read-query and analysis benchmark: the daemon's RPC server over the warm
# index of the mixed corpus, driven through the framing; `search_text` of a
# common literal beside ripgrep's time for the same literal on the same
# files, measured in the same run.
#
#   bench/drivers/queries_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [literal]
#
# VOSSIK_BENCH_ONLY=search_stats measures only search_symbols and stats.
# VOSSIK_BENCH_ONLY=analyses measures only the analysis engines, with the
# graph analyses' cold figures; VOSSIK_BENCH_ONLY=search_text only the text
# search beside ripgrep.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
literal=${4:-return}
dir=$corpora/$name
[ -d "$dir" ] || { echo "no corpus $dir; skipped" >&2; exit 0; }
command -v rg >/dev/null || { echo "ripgrep (rg) is not installed: make bench-setup" >&2; exit 1; }

prepare_build bench_index_run bench_rpc_server bench_rpc_queries

kept_index "the query benchmark"
files=$(sqlite3 -readonly "$db" "SELECT COUNT(*) FROM files" 2>/dev/null || echo "?")
echo "== read queries and analyses over the warm index of $name ($files files), $(nproc) cores"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One server per pass, so its read-pool figures belong to that pass; it
# logs as the daemon does, a line per call.
start_server() {
  VOSSIK_BENCH_LOG_DIR=$work start_rpc_server "$db" "$dir"
}
stop_server() {
  exec 3>&-
  wait "$server"
}

run_pass() {
  start_server
  VOSSIK_BENCH_SERVER_PID=$server "$build/bench/bench_rpc_queries" "$port" "$token" "$db" "$literal" | tee "$work/client"
  stop_server
  grep '^graph ' "$work/out" | awk '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    if (v["live_load_ms"] + v["edge_read_ms"] > 0)
      printf "symbol graph loads: live graph %.0f ms; PageRank edges read %.0f ms, prepared %.0f ms, ranked %.0f ms\n",
        v["live_load_ms"], v["edge_read_ms"], v["prepare_ms"], v["rank_ms"]
  }'
  tail -n 1 "$work/out" | awk '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    n = v["checkouts"] > 0 ? v["checkouts"] : 1
    printf "read pool: %d checkouts, waiting %.0f ms in all (%.2f ms per checkout), holding %.0f ms (%.2f ms per checkout)\n",
      v["checkouts"], v["wait_ms"], v["wait_ms"] / n, v["held_ms"], v["held_ms"] / n
    l = v["lane_calls"] > 0 ? v["lane_calls"] : 1
    printf "read lane: %d calls, queued %.0f ms in all (%.2f ms per call) before they ran\n",
      v["lane_calls"], v["lane_wait_ms"], v["lane_wait_ms"] / l
  }'
}

# The graph analyses' first calls, each on a server of its own, so each
# finds the graph cache cold: the median of three, and where the loads went.
cold_figures() {
  local method=$1 runs=()
  for _ in 1 2 3; do
    start_server
    runs+=("$(VOSSIK_BENCH_ONLY=cold:$method "$build/bench/bench_rpc_queries" "$port" "$token" "$db" "$literal" |
      sed -n 's/^cold_ms=//p')")
    stop_server
  done
  printf '%s\n' "${runs[@]}" | sort -n | awk -v m="$method" -v goal="$2" '{ v[NR] = $1 }
    END { printf "%-22s cold p50 %8.2f ms (runs %s, %s, %s; goal <= %d ms, ratio %.2f)\n", m, v[2], v[1], v[2], v[3], goal, v[2] / goal }'
}

run_pass
[ -z "${VOSSIK_BENCH_ONLY:-}" ] || [ "$VOSSIK_BENCH_ONLY" = analyses ] || [ "$VOSSIK_BENCH_ONLY" = search_text ] || exit 0
if [ "${VOSSIK_BENCH_ONLY:-}" != search_text ]; then
  echo "== the graph analyses on a cold graph cache, a server per call"
  cold_figures repo_map 1000
  cold_figures change_impact 500
  cold_figures explain_dependency 500
  [ -z "${VOSSIK_BENCH_ONLY:-}" ] || exit 0
  cp "$work/client" "$work/all"
  echo "== the 64 clients alone: the call's time with and without its wait for a read connection"
  VOSSIK_BENCH_ONLY=concurrent run_pass
  mv "$work/all" "$work/client"
fi

# ripgrep on the same files, the same cores, warm page cache: best of 3.
rg_ms=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  rg -F -c --no-messages "$literal" "$dir" >/dev/null || true
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ -z "$rg_ms" ] || [ "$ms" -lt "$rg_ms" ]; then rg_ms=$ms; fi
done
text_ms=$(sed -n 's/^search_text_ms=//p' "$work/client")
awk -v t="$text_ms" -v r="$rg_ms" -v lit="$literal" 'BEGIN {
  printf "search_text \"%s\": %.1f ms, ripgrep %d ms on the same files: ratio %.2f (goal <= 2)\n", lit, t, r, (r > 0 ? t / r : 0)
}'
