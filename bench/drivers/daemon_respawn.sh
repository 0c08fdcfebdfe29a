#!/usr/bin/env bash
# Respawn benchmark: the real daemon on a copy of a corpus with its warm
# index, killed with SIGKILL under a client; the time the next call takes
# against the daemon's own start-up time.
#
#   bench/drivers/daemon_respawn.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# The corpus is copied (the daemon keeps its state in <root>/.vossik), with
# the index that bench/drivers/rpc_corpus.sh built for it when there is one.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
dir=$corpora/$name
[ -d "$dir" ] || { echo "no corpus $dir; skipped" >&2; exit 0; }

prepare_build vossik-daemon bench_rpc_daemon_respawn bench_index_run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$dir" "$work/project"
rm -rf "$work/project/.vossik"
mkdir -p "$work/project/.vossik"
index=$build/bench-indexes/$name/index.db
if [ -f "$index" ]; then
  cp "$index" "$work/project/.vossik/index.db"
else
  echo "indexing $name once for the respawn benchmark"
  VOSSIK_BENCH_CORPUS=$work/project VOSSIK_BENCH_DB=$work/project/.vossik/index.db VOSSIK_BENCH_MODE=cold \
    "$build/bench/bench_index_run" >/dev/null
fi
echo "== daemon respawn on $name ($(find "$work/project" -type f -not -path '*/.vossik/*' | wc -l) files), $(nproc) cores"
"$build/bench/bench_rpc_daemon_respawn" "$daemon_bin" "$work/project" "$work/project/.vossik/index.db"
