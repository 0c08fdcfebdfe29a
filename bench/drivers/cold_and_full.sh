#!/usr/bin/env bash
# The cold index of a corpus (with its first full resolve) and a full resolve
# pass over that index, beside the same two figures of another build when
# VOSSIK_BENCH_BASE_BUILD names its build directory (the one holding
# bench/bench_index_run and bench/bench_resolve_corpus). Each build indexes a
# hard-linked copy of the corpus into an index of its own, so an older build
# reads the schema it wrote; the two builds run in turns, the other build
# first, VOSSIK_BENCH_ROUNDS times (default 1), and the figures compared are
# the sums over the rounds (VOSSIK_BENCH_BASE_COLD and VOSSIK_BENCH_BASE_FULL,
# when set, give the other build's figures of one run instead). VOSSIK_BENCH_LOCK names a lock file each run holds
# (flock) so that no other measurement overlaps it; VOSSIK_BENCH_KEEP names a
# file the last index of this build is moved to (to compare its rows), and
# VOSSIK_BENCH_LOGS a directory that keeps each run's whole output (the full
# pass's time per stage).
#
#   bench/drivers/cold_and_full.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
prepare_build bench_index_run bench_resolve_corpus
dir=$corpora/$name
[ -d "$dir" ] || { echo "skipping $name: $dir missing" >&2; exit 0; }
base=${VOSSIK_BENCH_BASE_BUILD:-}
rounds=${VOSSIK_BENCH_ROUNDS:-1}

work=$(mktemp -d /tmp/vossik-cold-and-full-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -al "$dir" "$work/tree"

value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
load() { cut -d' ' -f1 /proc/loadavg; }

# run LABEL TAG BUILD: one cold index and one full pass; prints "cold full".
run() {
  local label=$1 tag=$2 b=$3 db=$work/index.db from cold full split
  rm -f "$db" "$db"-*
  from=$(load)
  cold=$(held env VOSSIK_BENCH_CORPUS="$work/tree" VOSSIK_BENCH_DB="$db" VOSSIK_BENCH_MODE=cold "$b/bench/bench_index_run")
  full=$(held env VOSSIK_BENCH_DB="$db" VOSSIK_BENCH_MODE=full VOSSIK_BENCH_PLANS=0 "$b/bench/bench_resolve_corpus")
  split=$(sed -n 2p <<<"$cold")
  if [ -n "${VOSSIK_BENCH_LOGS:-}" ]; then
    echo "$cold" >"$VOSSIK_BENCH_LOGS/$tag-cold.out"
    echo "$full" >"$VOSSIK_BENCH_LOGS/$tag-full.out"
  fi
  echo "$label: cold index $(value seconds "$cold") s (write phase $(value write_phase "$split") s, of it" \
       "queue_for_resolution $(value queue_for_resolution "$split") s; first pass $(value resolve "$split") s," \
       "peak $(value peak_rss_mb "$cold") MB), full resolve $(value seconds "$full") s (peak $(value peak_rss_mb "$full") MB)," \
       "load $from -> $(load)" >&2
  echo "$(value seconds "$cold") $(value seconds "$full")"
}

echo "== cold index and full resolve on $dir, $(nproc) cores, load $(load)"
sum_c=0 sum_f=0 base_c=0 base_f=0
for ((i = 1; i <= rounds; i++)); do
  if [ -n "$base" ]; then
    read -r c f < <(run "round $i, the other build ($base)" "round$i-other" "$base")
    base_c=$(awk -v a="$base_c" -v b="$c" 'BEGIN {print a + b}')
    base_f=$(awk -v a="$base_f" -v b="$f" 'BEGIN {print a + b}')
  fi
  read -r c f < <(run "round $i, this build" "round$i-this" "$build")
  sum_c=$(awk -v a="$sum_c" -v b="$c" 'BEGIN {print a + b}')
  sum_f=$(awk -v a="$sum_f" -v b="$f" 'BEGIN {print a + b}')
done
[ -z "${VOSSIK_BENCH_KEEP:-}" ] || mv "$work/index.db" "$VOSSIK_BENCH_KEEP"
# Figures of the other build given as numbers (one run each) stand for it.
[ -z "${VOSSIK_BENCH_BASE_COLD:-}" ] || base_c=$(awk -v a="$VOSSIK_BENCH_BASE_COLD" -v n="$rounds" 'BEGIN {print a * n}')
[ -z "${VOSSIK_BENCH_BASE_FULL:-}" ] || base_f=$(awk -v a="$VOSSIK_BENCH_BASE_FULL" -v n="$rounds" 'BEGIN {print a * n}')
awk -v c="$sum_c" -v f="$sum_f" -v bc="$base_c" -v bf="$base_f" -v n="$rounds" 'BEGIN {
  if (bc > 0) printf "cold index %.2f s, %.2fx the %.2f s before (over %d round(s); goal <= 1.10)\n", c, c / bc, bc, n
  else printf "cold index %.2f s (goal <= 1.10x the figure before; set VOSSIK_BENCH_BASE_BUILD)\n", c
  if (bf > 0) printf "full resolve %.2f s, %.2fx the %.2f s before (over %d round(s); goal <= 1.10)\n", f, f / bf, bf, n
  else printf "full resolve %.2f s (goal <= 1.10x the figure before; set VOSSIK_BENCH_BASE_BUILD)\n", f
}'
