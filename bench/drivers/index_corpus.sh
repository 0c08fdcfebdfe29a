#!/usr/bin/env bash
# Corpus benchmark of the index run: for each corpus, the pure parallel
# tree-sitter parse of its source files, a cold index (the first index of the
# tree), its floor (the cheapest serial writing of the same content, measured
# apart from the run: the full-text rows alone plus the structural rows alone
# into tables without secondary indexes, every index created once at the
# end), the ratios cold/parse and cold/floor, a warm re-index (with a count of
# the source files it opened), peak memory, where the single writer spent its
# time during the cold index, and the files a grammar guard refused or the
# parse budget cancelled (goal 0 on real code). Then the bound on parsing
# cost: eight generated 2 MiB single-line lists, one per grammar, indexed
# cold, with the peak memory (goal < 1.5 GB).
#
#   bench/drivers/index_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus ...]
#
# BUILD_DIR defaults to build-bench (configured Release here when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora, assembled by the shared
# corpora script when absent; corpora default to the mixed one ("large") and
# the seven language corpora. Corpora are never committed.
# VOSSIK_BENCH_SAME=1 also indexes each corpus with the cold-run path off and
# compares the stored results. VOSSIK_BENCH_WRITER_ALONE=1 also times the
# writer alone on facts extracted beforehand (holds every file's facts in
# memory at once: keep it to small corpora). VOSSIK_BENCH_SKIP_RESOLVE=1
# cancels the resolution of the cold and warm runs as it starts: the figures
# are then those of the write path alone (the floor has no resolution).
# JOBS (default 2) bounds the build.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
shift $(( $# > 2 ? 2 : $# )) || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(large py js ts php rb rs cs)

JOBS=${JOBS:-2} prepare_build bench_index_run
prog="$build/bench/bench_index_run"

if [ ! -d "$corpora/${names[0]}" ]; then
  assemble=${VOSSIK_CORPORA_SCRIPT:-$repo/../shared/bench/corpora.sh}
  [ -f "$assemble" ] || { echo "no corpora in $corpora and no $assemble to assemble them" >&2; exit 1; }
  bash "$assemble" "$corpora"
fi

# value KEY LINE: the value of KEY=... in a line of key=value pairs.
value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }

# timed OUTFILE CMD...: runs CMD, its stdout into OUTFILE; prints the peak
# resident size in MB (GNU time's maximum RSS) when /usr/bin/time is there.
timed() {
  local out=$1; shift
  if [ -x /usr/bin/time ]; then
    local t; t=$(mktemp)
    /usr/bin/time -f "%M" -o "$t" "$@" >"$out"
    awk '{ printf "%.0f", $1 / 1024 }' "$t"
    rm -f "$t"
  else
    "$@" >"$out"
    echo "?"
  fi
}

for name in "${names[@]}"; do
  bench_section "$name"
  dir="$corpora/$name"
  [ -d "$dir" ] || { echo "skipping $name: $dir missing" >&2; continue; }
  work=$(mktemp -d)
  export VOSSIK_BENCH_CORPUS=$dir VOSSIK_BENCH_DB=$work/index.db
  echo "== corpus $name ($dir), $(nproc) cores, load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "${VOSSIK_BENCH_SKIP_RESOLVE:-0}" = 1 ]; then
    echo "resolution skipped (VOSSIK_BENCH_SKIP_RESOLVE=1): the cold and warm figures are those of the write path alone"
  fi

  parse_rss=$(timed "$work/parse" env VOSSIK_BENCH_MODE=parse "$prog")
  parse=$(cat "$work/parse")
  echo "$parse"
  cold_rss=$(timed "$work/cold" env VOSSIK_BENCH_MODE=cold "$prog")
  cold=$(head -1 "$work/cold")
  breakdown=$(sed -n 2p "$work/cold")
  echo "$cold"
  echo "$breakdown"

  # The floor: the cold index's content written again, apart from any run.
  floor_rss=$(timed "$work/floor-out" env VOSSIK_BENCH_DB="$work/floor/index.db" VOSSIK_BENCH_SOURCE_DB="$work/index.db" \
              VOSSIK_BENCH_MODE=floor "$prog")
  floor=$(cat "$work/floor-out")
  echo "$floor"
  rm -rf "$work/floor"

  # Warm: nothing changed, so no source file may be opened.
  opened="?"
  if command -v strace >/dev/null; then
    trace=$(mktemp)
    VOSSIK_BENCH_MODE=warm strace -f -qq -e trace=openat -o "$trace" "$prog" >/dev/null
    opened=$(grep -F "\"$dir/" "$trace" | grep -v -e ENOENT -e O_DIRECTORY -c || true)
    rm -f "$trace"
  fi
  warm_rss=$(timed "$work/warm" env VOSSIK_BENCH_MODE=warm "$prog")
  warm=$(head -1 "$work/warm")
  echo "$warm source_files_opened=$opened (counted under strace)"

  same=""
  if [ "${VOSSIK_BENCH_SAME:-0}" = 1 ]; then
    VOSSIK_BENCH_DB="$work/plain/index.db" VOSSIK_BENCH_MODE=plain "$prog" >"$work/plain-out"
    sed -n 1p "$work/plain-out" | sed 's/^mode=cold/mode=plain/'
    same=$(VOSSIK_BENCH_DB="$work/plain/index.db" VOSSIK_BENCH_SOURCE_DB="$work/index.db" VOSSIK_BENCH_MODE=same "$prog" || true)
    echo "$same"
    rm -rf "$work/plain"
  fi

  ps=$(value seconds "$parse"); cs=$(value seconds "$cold"); ws=$(value seconds "$warm"); fs=$(value seconds "$floor")
  echo "-- summary $name ($(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
  awk -v c="$cs" -v p="$ps" -v w="$ws" -v files="$(value files "$cold")" -v mb="$(value mb "$cold")" \
      -v cr="$cold_rss" -v wr="$warm_rss" -v pr="$parse_rss" -v fr="$floor_rss" -v opened="$opened" -v f="$fs" \
      -v ft="$(value full_text_seconds "$floor")" -v fsr="$(value structural_rows_seconds "$floor")" \
      -v fi="$(value indexes_seconds "$floor")" -v rowless="$(value rowless "$warm")" \
      -v refused="$(value guard_refused "$cold")" -v cancelled="$(value budget_cancelled "$cold")" 'BEGIN {
    printf "cold index: %d files, %.1f MB in %.2f s = %.0f files/s, %.1f MB/s, peak RSS %s MB\n", files, mb, c, files / c, mb / c, cr
    printf "pure parallel parse: %.2f s (peak RSS %s MB)\n", p, pr
    printf "floor: %.2f s (peak RSS %s MB) = full-text rows alone %.2f s + structural rows alone %.2f s + every index once %.2f s\n", f, fr, ft, fsr, fi
    printf "cold/parse ratio = %.2f\n", c / p
    printf "cold/floor ratio = %.2f (goal <= 1.20)\n", c / f
    printf "warm re-index: %.3f s, peak RSS %s MB, source files opened: %s (goal 0; the index keeps no row for %s seen files, not valid UTF-8, binary or over the size limit, which every run reads again)\n", w, wr, opened, rowless
    printf "refused by a grammar guard: %s files, cancelled by the parse budget: %s files (goal 0 each)\n", refused, cancelled
  }'
  awk -v line="$breakdown" -v c="$cs" -v f="$fs" 'BEGIN {
    n = split(line, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    busy = v["writer_busy_seconds"]
    other = v["begin"] + v["find_stored_row"] + v["replace_stored_row"] + v["insert_file_row"] + v["record_contribution"] + v["queue_for_resolution"]
    printf "writer: busy %.2f s of the %.2f s cold run (%.0f%%) over %d batches: reference rows %.2f s, full-text rows %.2f s, commit (revision bump, WAL write, checkpoints) %.2f s, symbol rows %.2f s, import rows %.2f s, lookups/files rows/attribution/work lists %.2f s\n",
      busy, c, 100 * busy / c, v["batches"], v["insert_refs"], v["write_full_text"], v["commit"], v["insert_symbols"], v["insert_imports"], other
    printf "cold run by stage: write phase %.2f s (deferring the secondary indexes %.2f s, creating them again %.2f s), resolution %.2f s, indexes built after the first pass %.2f s, walk and the rest %.2f s\n",
      v["write_phase"], v["defer_indexes"], v["create_deferred_indexes"], v["resolve"], v["create_after_pass"], c - v["write_phase"] - v["resolve"] - v["create_after_pass"]
    # The floor writes what the run writes and nothing else: beside the
    # whole run, its write phase alone (walk, parse, rows and indexes).
    if (f > 0) printf "cold write phase/floor ratio = %.2f (resolution excluded, as the floor has none)\n", v["write_phase"] / f
  }'
  if [ "${VOSSIK_BENCH_WRITER_ALONE:-0}" = 1 ]; then
    VOSSIK_BENCH_MODE=writer "$prog"
  fi
  rm -rf "$work"
done

# The bound on parsing cost: a 2 MiB list in every grammar, all eight at once.
work=$(mktemp -d)
bench_section "2 MiB lists"
echo "== eight 2 MiB single-line lists, $(nproc) cores"
lists_rss=$(timed "$work/lists" env VOSSIK_BENCH_MODE=lists VOSSIK_BENCH_CORPUS="$work/lists-tree" \
            VOSSIK_BENCH_DB="$work/index.db" "$prog")
cat "$work/lists"
awk -v r="$lists_rss" 'BEGIN { printf "peak RSS %s MB (goal < 1500 MB); every file extracted or kept as text with its reason (above)\n", r }'
rm -rf "$work"
