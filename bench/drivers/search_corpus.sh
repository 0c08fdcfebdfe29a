#!/usr/bin/env bash
# The search tools through vossik-mcp over the mixed corpus split in three
# projects (a primary and two links), beside ripgrep on the same files.
#
#   bench/drivers/search_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [literal]
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
literal=${4:-return}
dir=$corpora/$name
[ -d "$dir" ] || { echo "no corpus $dir; skipped" >&2; exit 0; }
command -v rg >/dev/null || { echo "ripgrep (rg) is not installed: make bench-setup" >&2; exit 1; }
prepare_build vossik vossik-mcp vossik-daemon

# The corpus split in three by top-level entry, hard-linked (no copy).
work=$build/bench-search/$name
if [ ! -d "$work/p0" ]; then
  mkdir -p "$work/p0" "$work/p1" "$work/p2"
  i=0
  for entry in "$dir"/*; do
    cp -al "$entry" "$work/p$((i % 3))/"
    i=$((i + 1))
  done
  printf '[[links]]\nname = "p1"\npath = "../p1"\nrelationship = "dependency"\n\n[[links]]\nname = "p2"\npath = "../p2"\nrelationship = "dependency"\n' >"$work/p0/.vossik.toml"
fi
# The two links are approved in a store of the benchmark's own.
export VOSSIK_HOME=$work/store
for link in p1 p2; do "$cli_bin" --root "$work/p0" link approve "$link" >/dev/null; done
echo "== search tools over $name split in three, $(nproc) cores"
node "$here/search_corpus.mjs" "$mcp_bin" "$daemon_bin" \
  "$repo/third_party/node_modules" "$work" "$literal"
