#!/usr/bin/env bash
# The index at scale: trees of 1, 2 and 4 copies of the mixed corpus side by
# side under one root (hard links; a monorepo with vendored copies looks like
# this), each indexed cold by `vossik index` under /usr/bin/time -v. Per tree:
# wall time, resolution time, peak resident memory, index size, the slowest
# resolver stages, the stages a work budget skipped, the references resolved
# in copy a/ (the same files at every scale), then, with the daemon serving
# the tree, its start, the first reference page of the most referenced
# symbol (sympy's `S`, picked off the index by its references) asked the
# moment the daemon serves after its integrity check, the first
# `project_overview` and the first reference page of the heaviest names once
# it is reconciled (bench/mcp/mcp_scale_queries.cpp); then two starts more,
# each asking that page alone: the index warm, then out of the page cache
# (each of its files dropped from it with `dd iflag=nocache`, no root
# needed). Last, the growth ratios beside the goals:
#   cold index at 4x <= 4.4 x the 1x time
#   resolution at 1x <= 30 s, at 4x <= 4.2 x the 1x time
#   each budgeted stage's estimate, grown as it grows from 1x to 4x, within
#   half its budget at 8x
#   peak memory at 4x <= 1.25 x the 1x peak, and <= 2.5 GB
#   the heaviest name's first reference page the moment the daemon serves
#   after its integrity check <= 20 ms at 4x, warm and cold
#   the first project_overview <= 1 s at 4x
# A 4x tree takes about 10 GB of index and 20 minutes per cold run; each
# tree's index is deleted once measured, so at most one is on disk.
#
#   bench/drivers/scale.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# VOSSIK_BENCH_SCALES picks the copies (default "1 2 4"); VOSSIK_BENCH_SCALE_DIR
# holds the trees (default a fresh directory under /tmp, removed at the end);
# VOSSIK_BENCH_LOCK names a lock file each cold index and each tree's queries
# hold (flock), so that no other measurement overlaps them.
# The smallest tree is indexed cold once more after the largest (unless
# VOSSIK_BENCH_SCALE_BRACKET=0), and the cold ratio is taken against the mean
# of its two runs: this machine's speed drifts by 15 % and more within the
# half hour between them, and a ratio of two single runs moved with it
# (4.09 and 4.83 for two runs of one build twenty minutes apart). Both runs and
# the ratio against each are printed beside it.
# `make bench` runs this only when VOSSIK_BENCH_SCALE=1.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
read -r -a scales <<<"${VOSSIK_BENCH_SCALES:-1 2 4}"
dir=$corpora/$name
[ -d "$dir" ] || { echo "no corpus $dir; skipped" >&2; exit 0; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time): make bench-setup" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed: make setup" >&2; exit 1; }

prepare_build bench_mcp_scale_queries vossik vossik-mcp vossik-daemon

if [ -n "${VOSSIK_BENCH_SCALE_DIR:-}" ]; then
  work=$VOSSIK_BENCH_SCALE_DIR
  mkdir -p "$work"
  keep_work=1
else
  work=$(mktemp -d /tmp/vossik-scale.XXXXXX)
  keep_work=0
fi
# The daemon vossik-mcp started for a tree, once it has written its exit
# record (its last write into the tree).
stop_daemon() {
  local reg=$1/.vossik/daemon.toml pid
  [ -f "$reg" ] || return 0
  pid=$(sed -n 's/^pid *= *\([0-9]*\).*/\1/p' "$reg" | head -1)
  if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
cleanup() {
  for n in "${scales[@]}"; do stop_daemon "$work/x$n"; done
  [ "$keep_work" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

copy_names=(a b c d e f g h)
echo "== the index at scale: copies of $dir side by side, $(nproc) cores"
df -h "$work" | sed 's/^/   /'

# make_tree TREE N: N copies of the corpus side by side (hard links) in TREE.
make_tree() {
  rm -rf "$1"
  mkdir -p "$1"
  for ((i = 0; i < $2; i++)); do cp -al "$dir" "$1/${copy_names[$i]}"; done
  find "$1" -maxdepth 2 -name '.complete*' -delete
}
# value KEY TEXT: the value of KEY=... in TEXT.
value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
plain() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }
# wall_seconds TIMING: the wall time /usr/bin/time -v wrote to TIMING, in seconds.
wall_seconds() {
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$1"
}
# resolution_seconds LOG: the time of the cold index's resolution, from its log.
resolution_seconds() {
  local ms
  ms=$(plain "$1" | sed -n 's/.*index stage complete: reference resolution elapsed_ms=\([0-9]*\).*/\1/p' | tail -1)
  awk -v ms="$ms" 'BEGIN { printf "%.1f", ms / 1000 }'
}

# cold_index TREE LOG TIMING LOAD: the cold index of TREE under /usr/bin/time,
# the load average at its start written to LOAD.
cold_index() {
  cut -d' ' -f1-3 /proc/loadavg >"$4"
  /usr/bin/time -v -o "$3" env VOSSIK_LOG='info,vossik_indexer::index=debug,vossik_indexer::resolve_budget=debug' \
    "$cli_bin" index --root "$1" >"$2" 2>&1
}

# drop_cache FILE...: each file's pages out of the page cache (written
# back first), so that the next start reads them from the disk.
drop_cache() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    sync "$f"
    dd if="$f" iflag=nocache count=0 status=none
  done
}

declare -A wall rss res size copy_a overview page after warm start_page restart_page
for n in "${scales[@]}"; do
  tree=$work/x$n
  make_tree "$tree" "$n"
  log=$work/x$n.log
  timing=$work/x$n.time
  held cold_index "$tree" "$log" "$timing" "$work/x$n.load" || { echo "cold index of x$n failed; see $log" >&2; exit 1; }
  load=$(cat "$work/x$n.load")
  w=$(wall_seconds "$timing")
  m=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$timing")
  s=$(du -cm "$tree/.vossik"/index.db* | tail -1 | cut -f1)
  a=$(sqlite3 -readonly "$tree/.vossik/index.db" \
      "SELECT COUNT(*) FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path GLOB 'a/*' AND r.target_id IS NOT NULL")
  # The same tree indexed again, nothing changed: the walk, the open
  # sequence's checks and a pass with nothing to do.
  warm_started=$(date +%s.%N)
  held "$cli_bin" index --root "$tree" >"$work/x$n.warm.log" 2>&1 || { echo "warm index of x$n failed; see $work/x$n.warm.log" >&2; exit 1; }
  warm[$n]=$(awk -v s="$warm_started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  wall[$n]=$w; rss[$n]=$m; res[$n]=$(resolution_seconds "$log"); size[$n]=$s; copy_a[$n]=$a
  echo
  echo "-- x$n: $(sqlite3 -readonly "$tree/.vossik/index.db" 'SELECT COUNT(*) FROM files') files, load average $load at the start"
  printf "cold index %.1f s, of which resolution %s s; peak resident %s MB; index %s MB; references resolved in copy a/: %s; warm index %s s\n" \
    "$w" "${res[$n]}" "$m" "$s" "$a" "${warm[$n]}"
  # No `head` after a long output here: under pipefail, head leaving before
  # sort's last write made the pipeline fail (163 of 200 tries on a
  # four-copy log's stage lines), and the script ended there without a word.
  plain "$log" | sed -n 's/.*resolve stage perf_step="\([^"]*\)" ms=\([0-9]*\).*/\2 \1/p' | sort -rn |
    awk 'NR <= 6 { printf "%s%s %.1f s", (NR > 1 ? ", " : "slowest stages: "), $2, $1 / 1000 } END { print "" }'
  skipped=$(plain "$log" | sed -n 's/.*resolver stage SKIPPED.* stage="\([^"]*\)" estimate=\([0-9]*\) budget=\([0-9]*\).*/\1 (estimate \2, budget \3)/p' | paste -sd, -)
  echo "stages a work budget skipped: ${skipped:-none}"
  # Each stage's estimate and budget in the last pass, kept for the growth
  # against the smallest tree in the summary.
  plain "$log" | sed -n 's/.*resolver stage budget stage="\([^"]*\)" estimate=\([0-9]*\) budget=\([0-9]*\).*/\1 \2 \3/p' |
    awk '!($1 in last) { order[++n] = $1 } { last[$1] = $2; budget[$1] = $3 }
         END { for (i = 1; i <= n; i++) print order[i], last[order[i]], budget[order[i]] }' >"$work/x$n.estimates"
  awk '{ printf "%s %s %.1f M", (NR > 1 ? "," : "budget estimates of the last pass:"), $1, $2 / 1e6 } END { print "" }' \
    "$work/x$n.estimates"

  # The two most referenced symbols (sympy's `S` of two copies, asked at the
  # start), then the heaviest names: the most unresolved references of one
  # name, and the two symbols of those names with the most resolved ones.
  most=$(sqlite3 -readonly "$tree/.vossik/index.db" "SELECT id FROM symbols ORDER BY ref_count DESC, id LIMIT 2" | tr '\n' ' ')
  heavy=$(sqlite3 -readonly "$tree/.vossik/index.db" \
    "WITH u AS (SELECT name, lang, COUNT(*) AS n FROM refs WHERE target_id IS NULL GROUP BY name, lang ORDER BY n DESC LIMIT 3)
     SELECT s.id FROM u JOIN symbols s ON s.name = u.name AND s.lang = u.lang ORDER BY s.ref_count + u.n DESC LIMIT 4" | tr '\n' ' ')
  out=$(held "$build/bench/bench_mcp_scale_queries" "$mcp_bin" "$daemon_bin" "$tree" $most $heavy)
  echo "$out" | sed 's/^/   /'
  overview[$n]=$(value first_ms "$(grep '^overview' <<<"$out")")
  start_page[$n]=$(value first_ms "$(grep '^at_start_references' <<<"$out")")
  # Both first pages of a line count: the daemon client's and vossik-mcp's.
  page[$n]=$(grep '^references' <<<"$out" | grep -o 'first_ms=[0-9.]*' | cut -d= -f2 | sort -rn | head -1)
  # The same pages right after a commit, before the daemon has carried the
  # heavy names over to the new state.
  after[$n]=$(grep '^after_commit_references' <<<"$out" | grep -o 'first_ms=[0-9.]*' | cut -d= -f2 | sort -rn | head -1)
  stop_daemon "$tree"
  # The same page at two starts more: the index warm from the start before,
  # then dropped from the page cache.
  for cache in warm cold; do
    [ "$cache" = cold ] && drop_cache "$tree/.vossik"/index.db*
    resident=$(fincore --noheadings --output RES "$tree/.vossik/index.db" 2>/dev/null || echo "?")
    again=$(VOSSIK_BENCH_START_ONLY=1 held "$build/bench/bench_mcp_scale_queries" "$mcp_bin" "$daemon_bin" "$tree" $most)
    echo "$again" | sed "s/^/   $cache restart (index resident before: ${resident// /}): /"
    restart_page[$n,$cache]=$(value first_ms "$(grep '^at_start_references' <<<"$again")")
    stop_daemon "$tree"
  done
  # The index goes before the next tree is made.
  rm -rf "$tree"
done

first=${scales[0]}
last=${scales[${#scales[@]} - 1]}
# The smallest tree again, its cold index alone, after the largest.
wall_again=""
res_again=""
if [ "${VOSSIK_BENCH_SCALE_BRACKET:-1}" != 0 ] && [ "$last" != "$first" ]; then
  tree=$work/x$first
  make_tree "$tree" "$first"
  log=$work/x$first.again.log
  timing=$work/x$first.again.time
  held cold_index "$tree" "$log" "$timing" "$work/x$first.again.load" || { echo "second cold index of x$first failed; see $log" >&2; exit 1; }
  wall_again=$(wall_seconds "$timing")
  res_again=$(resolution_seconds "$log")
  echo
  printf -- "-- x%s again, after x%s: load average %s at the start; cold index %.1f s, of which resolution %s s\n" \
    "$first" "$last" "$(cat "$work/x$first.again.load")" "$wall_again" "$res_again"
  rm -rf "$tree"
fi

echo
echo "-- summary ($(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-5s %10s %12s %10s %10s %14s %14s %16s %16s %16s %16s %10s\n" tree "cold (s)" "resolve (s)" "peak (MB)" "index (MB)" "copy a/ refs" "overview (ms)" "start page (ms)" "restart warm" "restart cold" "heavy page (ms)" "warm (s)"
for n in "${scales[@]}"; do
  printf "%-5s %10.1f %12s %10s %10s %14s %14s %16s %16s %16s %16s %10s\n" "x$n" "${wall[$n]}" "${res[$n]}" "${rss[$n]}" "${size[$n]}" \
    "${copy_a[$n]}" "${overview[$n]}" "${start_page[$n]}" "${restart_page[$n,warm]}" "${restart_page[$n,cold]}" "${page[$n]}" "${warm[$n]}"
done
awk -v f="$first" -v l="$last" -v w1="${wall[$first]}" -v wn="${wall[$last]}" -v m1="${rss[$first]}" -v mn="${rss[$last]}" \
    -v r1="${res[$first]}" -v rn="${res[$last]}" -v ov="${overview[$last]}" -v pg="${page[$last]}" -v pa="${after[$last]}" \
    -v ps="${start_page[$last]}" -v pw="${restart_page[$last,warm]}" -v pc="${restart_page[$last,cold]}" \
    -v a1="${copy_a[$first]}" -v an="${copy_a[$last]}" -v w2="$wall_again" -v r2="$res_again" 'BEGIN {
  k = l / f
  # Against the mean of both runs of the smallest tree when it ran twice.
  bracketed = w2 != ""
  w = bracketed ? (w1 + w2) / 2 : w1
  r = bracketed ? (r1 + r2) / 2 : r1
  against = bracketed ? sprintf(" against the mean of x%s before and after (%.1f s)", f, w) : ""
  printf "cold index x%s / x%s: %.2f%s (goal <= %.2f, %s)", l, f, wn / w, against, 1.1 * k, wn / w <= 1.1 * k ? "met" : "NOT met"
  if (bracketed) printf "; %.2f against x%s before, %.2f against x%s after", wn / w1, f, wn / w2, f
  printf "\n"
  if (f == 1) printf "resolution at x1: %.1f s%s (goal <= 30, %s)\n", r, bracketed ? sprintf(" (the mean of %.1f and %.1f)", r1, r2) : "",
                     r <= 30 ? "met" : "NOT met"
  printf "resolution x%s / x%s: %.2f%s (goal <= %.2f, %s)\n", l, f, rn / r, bracketed ? " against the mean of x" f " before and after" : "",
         1.05 * k, rn / r <= 1.05 * k ? "met" : "NOT met"
  printf "peak memory x%s / x%s: %.2f (goal <= 1.25, %s); x%s peak %.2f GB (goal <= 2.5, %s)\n", l, f, mn / m1,
         mn / m1 <= 1.25 ? "met" : "NOT met", l, mn / 1024, mn <= 2560 ? "met" : "NOT met"
  printf "the heaviest name'"'"'s first reference page the moment the daemon serves after its integrity check at x%s: %s ms at its first start, %s ms at a start warm, %s ms with the index out of the page cache (goal <= 20 at x4, %s)\n",
         l, ps, pw, pc, ps != "" && pw != "" && pc != "" && ps <= 20 && pw <= 20 && pc <= 20 ? "met" : "NOT met"
  printf "heaviest names'"'"' first reference pages at x%s once reconciled: %s ms; right after a commit %s ms (measured)\n", l, pg, pa
  printf "first project_overview at x%s: %s ms (goal <= 1000, %s)\n", l, ov, ov <= 1000 ? "met" : "NOT met"
  printf "references resolved in copy a/: %s at x%s, %s at x%s (%.1f%%)\n", a1, f, an, l, 100 * an / a1
}'
# Each budgeted stage's estimate from the smallest tree to the largest, and
# where its growth leads at eight copies (the growth per doubling kept):
# linear, it stays within half its budget there.
if [ "$first" != "$last" ] && [ -s "$work/x$first.estimates" ] && [ -s "$work/x$last.estimates" ]; then
  awk -v f="$first" -v l="$last" 'FNR == NR { small[$1] = $2; next }
    { k = l / f; grow = small[$1] > 0 ? $2 / small[$1] : 0
      exponent = grow > 0 ? log(grow) / log(k) : 1
      at8 = $2 * (8 / l) ^ exponent
      printf "stage %s estimate x%s / x%s: %.2f (%.1f M -> %.1f M, as k^%.2f; at x8 %.1f M against half its budget %.1f M: %s)\n",
             $1, l, f, grow, small[$1] / 1e6, $2 / 1e6, exponent, at8 / 1e6, $3 / 2e6, at8 <= $3 / 2 ? "met" : "NOT met" }' \
    "$work/x$first.estimates" "$work/x$last.estimates"
fi
