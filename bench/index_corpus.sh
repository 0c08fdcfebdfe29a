#!/usr/bin/env bash
# Corpus benchmark of the index run: for each corpus, the pure parallel
# tree-sitter parse of its source files, a cold index, a warm re-index (with
# a count of the files it opened) and where the single writer spends its time.
#
#   bench/index_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus ...]
#
# BUILD_DIR defaults to build-bench (configured Release here when missing);
# CORPORA_DIR to /tmp/corpora, assembled by the shared corpora script when
# absent; corpora default to "large" (the mixed one) and are never committed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-bench}
corpora=${2:-/tmp/corpora}
shift $(( $# > 2 ? 2 : $# )) || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(large)

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt")
[ "$type" = Release ] || echo "warning: $build is a $type build; timings mean little" >&2
cmake --build "$build" --target bench_index_run >/dev/null
prog="$build/bench/bench_index_run"

if [ ! -d "$corpora/${names[0]}" ]; then
  assemble=${VOSSIK_CORPORA_SCRIPT:-/work/shared/bench/corpora.sh}
  [ -f "$assemble" ] || { echo "no corpora in $corpora and no $assemble to assemble them" >&2; exit 1; }
  bash "$assemble" "$corpora"
fi

value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

for name in "${names[@]}"; do
  dir="$corpora/$name"
  [ -d "$dir" ] || { echo "skipping $name: $dir missing" >&2; continue; }
  db=$(mktemp -d)/index.db
  export VOSSIK_BENCH_CORPUS=$dir VOSSIK_BENCH_DB=$db
  echo "== corpus $name ($dir), $(nproc) cores"
  parse=$(VOSSIK_BENCH_MODE=parse "$prog")
  cold=$(VOSSIK_BENCH_MODE=cold "$prog")
  echo "$parse"
  echo "$cold"
  # Warm: nothing changed, so no source file may be opened.
  if command -v strace >/dev/null; then
    trace=$(mktemp)
    warm=$(VOSSIK_BENCH_MODE=warm strace -f -qq -e trace=openat -o "$trace" "$prog")
    opened=$(grep -F "\"$dir/" "$trace" | grep -v -e ENOENT -e O_DIRECTORY -c || true)
    rm -f "$trace"
    echo "$warm source_files_opened=$opened (under strace)"
  fi
  warm=$(VOSSIK_BENCH_MODE=warm "$prog")
  echo "$warm"
  writer=$(VOSSIK_BENCH_MODE=writer "$prog")
  echo "$writer"
  ps=$(value seconds "$parse"); cs=$(value seconds "$cold")
  awk -v c="$cs" -v p="$ps" 'BEGIN { printf "cold/parse ratio=%.2f (goal <= 1.5)\n", c / p }'
  awk -v w="$writer" 'BEGIN {
    n = split(w, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
    printf "writer alone: %.2fs for the commits; full-text insert %.2fs, reference rows %.2fs (%.2fs without their indexes and triggers), symbol rows %.2fs\n",
      v["commit_seconds"], v["fts_seconds"], v["refs_seconds"], v["refs_without_indexes_triggers_seconds"], v["symbols_seconds"] }'
  rm -rf "$(dirname "$db")"
done
