#!/usr/bin/env bash
# Corpus benchmark of the reference resolver: on a hard-linked copy of each
# corpus (edits replace links, the corpus stays as it is), a cold index
# (which ends with the first full resolve pass), then a full pass of its own
# with the time of every stage, the idle check, and a per-batch resolve after
# a body edit in 100 files beside that batch's commit time (the first batch
# on a fresh connection, then a second one on the same connection, as a
# watcher runs its later batches); then single-file edits of every kind (a
# body edit, functions with common names added in Python and TypeScript, the
# most referenced function renamed, a referenced file deleted, a new file with
# common names, a referenced file moved), each indexed on its own, with the
# state its pass leaves compared row by row with a full pass over the same
# rows (goal: equal). A corpus that holds the Python module
# VOSSIK_BENCH_MISSING_MODULE (default sympy/matrices/expressions/trace.py,
# which its package's __init__.py re-exports with `from .trace import Trace,
# trace`) is indexed once more with that module deleted: the cold index and
# the full pass beside the same figures with the module present. Each
# corpus is indexed cold a second time, into an index of its own, and the
# two indexes' references with their rules and targets compared (goal:
# equal: a cold index is a function of the tree). With the Python corpus
# (CORPORA_DIR/py) holding SymPy, a copy of it is indexed and a module its
# package re-exports from is renamed (compare mode's `rename_module`), the
# pass beside a full one (goal: equal).
#
#   bench/drivers/resolve_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus ...]
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
shift $(( $# > 2 ? 2 : $# )) || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(large)

prepare_build bench_index_run bench_resolve_corpus
index_prog="$build/bench/bench_index_run"
prog="$build/bench/bench_resolve_corpus"

value() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }
# Every reference of an index with its rule and target, one a line, by the
# files' ids (a cold index numbers files in the walk's order) and positions.
references_of() {
  sqlite3 "$1" "SELECT r.file_id, r.start_line, r.start_col, r.kind, r.name, COALESCE(r.qualifier, ''),
                       COALESCE(r.resolved_by, ''), COALESCE(t.file_id, ''), COALESCE(t.start_line, ''),
                       COALESCE(t.start_col, ''), COALESCE(t.name, '')
                  FROM refs r LEFT JOIN symbols t ON t.id = r.target_id ORDER BY 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11"
}
batch_value() { grep "round=$1 " <<<"$3" | sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" | head -1; }

for name in "${names[@]}"; do
  bench_section "$name"
  dir="$corpora/$name"
  [ -d "$dir" ] || { echo "skipping $name: $dir missing" >&2; continue; }
  work=$(mktemp -d)
  cp -al "$dir" "$work/tree"
  echo "== resolver on corpus $name ($dir), $(nproc) cores"
  cold_out=$(VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=cold "$index_prog")
  cold=$(head -1 <<<"$cold_out")
  echo "cold index with its first full resolve: $cold"
  echo "$(sed -n 2p <<<"$cold_out")"
  first_refs=$(references_of "$work/index.db" | md5sum)
  VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/again.db VOSSIK_BENCH_MODE=cold "$index_prog" >/dev/null
  if [ "$(references_of "$work/again.db" | md5sum)" = "$first_refs" ]; then
    echo "cold index twice: the same references, rules and targets: yes (goal: yes)"
  else
    echo "cold index twice: the same references, rules and targets: no (goal: yes); the first lines that differ:"
    diff <(references_of "$work/index.db") <(references_of "$work/again.db") | head -8
  fi
  rm -f "$work/again.db" "$work"/again.db-*
  full=$(VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=full "$prog")
  echo "$full"
  VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=idle "$prog"
  batch=$(VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=batch "$prog")
  echo "$batch"
  VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=compare "$prog" || true
  cs=$(value seconds "$cold"); fs=$(value seconds "$full"); ws=$(value write_phase "$(sed -n 2p <<<"$cold_out")")
  echo "-- summary $name"
  awk -v c="$cs" -v f="$fs" -v w="$ws" -v slow="$(value slowest_stage_seconds "$full")" \
      -v ratio="$(batch_value 1 resolve_to_commit "$batch")" -v ratio2="$(batch_value 2 resolve_to_commit "$batch")" \
      -v imp="$(value python_import_seconds "$full")" -v ratio3="$(batch_value 3 resolve_to_commit "$batch")" \
      -v scope3="$(batch_value 3 scope "$batch")" -v res3="$(batch_value 3 resolve_seconds "$batch")" 'BEGIN {
    printf "full pass %.2f s = %.2fx the cold index without its resolution (its write phase: walk, parse, rows and indexes, %.2f s of the %.2f s run; goal <= 1)\n", f, f / w, w, c
    printf "slowest stage %.2f s = %.0f%% of the pass (goal <= 25%%)\n", slow, 100 * slow / f
    if (imp != "") printf "python import-origin pass %.2f s = %.1f%% of the pass (goal < 10%%)\n", imp, 100 * imp / f
    printf "per-batch resolve = %.2fx its batch commit on a fresh connection, %.2fx on the next batch over the same connection (goal <= 3)\n", ratio, ratio2
    printf "after renaming one function: a %s resolve of %.2f s = %.2fx its batch commit (measured)\n", scope3, res3, ratio3
  }'
  missing_module=${VOSSIK_BENCH_MISSING_MODULE:-sympy/matrices/expressions/trace.py}
  missing=$(cd "$dir" && find . -path "*/$missing_module" -type f | head -1)
  if [ -n "$missing" ]; then
    gone=$(mktemp -d)
    cp -al "$dir" "$gone/tree"
    rm "$gone/tree/$missing"
    echo "== the same corpus with ${missing#./} deleted"
    cold_gone=$(VOSSIK_BENCH_CORPUS=$gone/tree VOSSIK_BENCH_DB=$gone/index.db VOSSIK_BENCH_MODE=cold "$index_prog" | sed -n 1p)
    echo "cold index with its first full resolve: $cold_gone"
    full_gone=$(VOSSIK_BENCH_DB=$gone/index.db VOSSIK_BENCH_MODE=full VOSSIK_BENCH_PLANS=0 "$prog")
    grep -E "^mode=full|^python import origins" <<<"$full_gone"
    echo "-- missing module $name"
    awk -v cp="$cs" -v cg="$(value seconds "$cold_gone")" -v mp="$(value peak_rss_mb "$cold")" \
        -v mg="$(value peak_rss_mb "$cold_gone")" -v fp="$fs" -v fg="$(value seconds "$full_gone")" \
        -v rp="$(value peak_rss_mb "$full")" -v rg="$(value peak_rss_mb "$full_gone")" \
        -v ip="$(value python_import_seconds "$full")" -v ig="$(value python_import_seconds "$full_gone")" 'BEGIN {
      printf "cold index with its first resolve: %.2f s, peak %d MB with the module deleted; %.2f s, peak %d MB with it present (goal: about the same)\n", cg, mg, cp, mp
      printf "full resolve pass: %.2f s, peak %d MB with the module deleted; %.2f s, peak %d MB with it present (goal: about the same)\n", fg, rg, fp, rp
      if (ig != "" && ip != "") printf "python import-origin pass: %.2f s deleted, %.2f s present\n", ig, ip
    }'
    rm -rf "$gone"
  fi
  rm -rf "$work"
done

rename_tail=${VOSSIK_BENCH_RENAME_MODULE:-sympy/polys/domains/integerring.py}
if [ -f "$corpora/py/$rename_tail" ]; then
  work=$(mktemp -d)
  cp -al "$corpora/py" "$work/tree"
  echo "== the Python corpus ($corpora/py) with $rename_tail renamed"
  VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=cold "$index_prog" | sed -n 1p
  VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/index.db VOSSIK_BENCH_MODE=compare \
    VOSSIK_BENCH_EDITS=rename_module VOSSIK_BENCH_RENAME_MODULE=$rename_tail "$prog" | grep -E "^mode=compare|^  differs" || true
  rm -rf "$work"
fi
