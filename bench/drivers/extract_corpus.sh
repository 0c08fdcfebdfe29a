#!/usr/bin/env bash
# Runs bench_extract_corpus over each language directory of a corpus root
# (layout ROOT/{py,js,ts,php,rb,rs,cs}/...). Builds nothing: the program must
# already be built in BUILD_DIR (target `benchmarks`). Missing language
# directories are skipped. Extra arguments go to every run, e.g. --threads 4,
# --mutate 3 --isolate, or --repeat.
#
#   bench/drivers/extract_corpus.sh BUILD_DIR CORPUS_ROOT [program options...]
#
# Exits non-zero when any run found an invariant violation or failed.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/results.sh"
bench_capture extract_corpus

if [[ $# -lt 2 ]]; then
  echo "usage: $0 BUILD_DIR CORPUS_ROOT [options for bench_extract_corpus...]" >&2
  exit 2
fi
build_dir=$1
root=$2
shift 2

program="$build_dir/bench/bench_extract_corpus"
if [[ ! -x "$program" ]]; then
  echo "error: $program is not built (build the 'benchmarks' target of $build_dir)" >&2
  exit 2
fi
if [[ ! -d "$root" ]]; then
  echo "error: corpus root $root is not a directory" >&2
  exit 2
fi

status=0
ran=0
for lang in py js ts php rb rs cs; do
  bench_section "$lang"
  dir="$root/$lang"
  [[ -d "$dir" ]] || continue
  ran=$((ran + 1))
  echo "=== $lang ($dir)"
  "$program" "$dir" --quiet "$@"
  rc=$?
  if [[ $rc -ne 0 ]]; then
    echo "=== $lang: exit status $rc" >&2
    status=1
  fi
done

if [[ $ran -eq 0 ]]; then
  echo "error: no language directory under $root" >&2
  exit 2
fi
exit $status
