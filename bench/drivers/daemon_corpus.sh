#!/usr/bin/env bash
# Corpus benchmark of the daemon's life over a warm index of the mixed corpus:
# process start to the ready line (split into the open sequence's integrity
# check and the rest), the ready line to "initial reconciliation complete;
# watcher armed", the process's CPU time and resident memory over idle
# minutes after arming, and two takeovers: `kill -9` to the next daemon's
# ready line, and the eviction of a stopped holder.
#
#   bench/drivers/daemon_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora; the corpus to "large".
# VOSSIK_BENCH_IDLE_S shortens the idle phase (default 300 s).
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
idle_s=${VOSSIK_BENCH_IDLE_S:-300}

prepare_build bench_index_run vossik-daemon
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name" >&2; exit 1; }
daemon=$daemon_bin

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cp -al "$corpora/$name" "$work/tree"
root=$work/tree
state=$root/.vossik
tick=$(getconf CLK_TCK)

now_ns() { date +%s%N; }
secs() { awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'; }
# Starts a daemon with its standard output in $1; sets $started_ns and $dpid.
start_daemon() {
  : >"$1"
  started_ns=$(now_ns)
  VOSSIK_LOG=info "$daemon" --root "$root" >"$1" 2>/dev/null &
  dpid=$!
  pids+=("$dpid")
}
# Waits until file $1 contains $2; prints the time it was seen (ns).
wait_for() {
  local deadline=$(( $(date +%s) + 3600 ))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "timed out waiting for '$2' in $1" >&2; exit 1; }
    sleep 0.01
  done
  now_ns
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
stop_daemon() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

echo "== daemon over corpus $name ($corpora/$name), $(nproc) cores"
VOSSIK_BENCH_CORPUS=$root VOSSIK_BENCH_DB=$state/index.db VOSSIK_BENCH_MODE=cold \
  "$build/bench/bench_index_run" | sed -n 1p
# One full start so that the index is warm (reconciled, nothing pending).
start_daemon "$work/warm.out"
wait_for "$state/daemon.log" "initial reconciliation complete; watcher armed" >/dev/null
stop_daemon "$dpid"
db_mb=$(( $(stat -c %s "$state/index.db") / 1048576 ))

# Start-up on the warm index.
: >"$state/daemon.log"
start_daemon "$work/start.out"
ready_ns=$(wait_for "$work/start.out" "vossik-daemon ready:")
armed_ns=$(wait_for "$state/daemon.log" "initial reconciliation complete; watcher armed")
check_start=$(now_ns)
sqlite3 "file:$state/index.db?mode=ro" "PRAGMA quick_check;" >/dev/null
check_ns=$(( $(now_ns) - check_start ))
start_ns=$(( ready_ns - started_ns ))
rest_ns=$(( start_ns - check_ns ))
armed_after_ns=$(( armed_ns - ready_ns ))
echo "index.db: ${db_mb} MB"
echo "start to ready line:        $(secs $start_ns) s"
echo "  integrity check (quick_check, run once here; the open sequence runs it at start-up and again at arming): $(secs $check_ns) s"
echo "  rest of start-up:         $(secs $rest_ns) s   goal 1 s   ratio $(awk -v r="$rest_ns" 'BEGIN { printf "%.2f", r / 1e9 }')"
echo "ready line to watcher armed: $(secs $armed_after_ns) s"

# Idle after arming: no change, no client.
cpu0=$(cpu_ticks "$dpid"); rss0=$(rss_kib "$dpid")
sleep "$idle_s"
cpu1=$(cpu_ticks "$dpid"); rss1=$(rss_kib "$dpid")
cpu_s=$(awk -v a="$cpu0" -v b="$cpu1" -v t="$tick" 'BEGIN { printf "%.2f", (b - a) / t }')
goal=$(awk -v s="$idle_s" 'BEGIN { printf "%.3f", 0.5 * s / 300 }')
echo "idle ${idle_s} s after arming: CPU ${cpu_s} s   goal ${goal} s   ratio $(awk -v c="$cpu_s" -v g="$goal" 'BEGIN { printf "%.2f", c / g }')"
echo "  resident memory: ${rss0} KiB -> ${rss1} KiB"

# Takeover after kill -9: the next daemon starts at once.
wait_for "$state/daemon.log" "activation poll armed" >/dev/null
kill -KILL "$dpid"; wait "$dpid" 2>/dev/null || true
start_daemon "$work/next.out"
next_ns=$(( $(wait_for "$work/next.out" "vossik-daemon ready:") - started_ns ))
echo "kill -9 to the next daemon's ready line: $(secs $next_ns) s"
wait_for "$state/daemon.log" "initial reconciliation complete; watcher armed" >/dev/null

# Eviction of a stopped holder whose registration is older than the grace.
kill -STOP "$dpid"
sed -i "s/^started_at_unix_s = .*/started_at_unix_s = $(( $(date +%s) - 120 ))/" "$state/daemon.toml"
stopped=$dpid
start_daemon "$work/evict.out"
evict_ns=$(( $(wait_for "$work/evict.out" "vossik-daemon ready:") - started_ns ))
echo "eviction of a stopped holder to the new daemon's ready line: $(secs $evict_ns) s   goal 5 s (2 s handshake + about 3 s of lock attempts)   ratio $(awk -v r="$evict_ns" 'BEGIN { printf "%.2f", r / 5e9 }')"
wait "$stopped" 2>/dev/null || true
stop_daemon "$dpid"
