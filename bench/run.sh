#!/usr/bin/env bash
# Runs the built micro-benchmarks. Corpus benchmarks join as the indexer grows.
set -euo pipefail
build_dir=${1:-build}
shopt -s nullglob
for b in "$build_dir"/bench/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
