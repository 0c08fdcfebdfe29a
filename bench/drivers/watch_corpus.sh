#!/usr/bin/env bash
# Corpus benchmark of the watcher: a copy of the mixed corpus is indexed
# cold, then one process arms a watcher over it and measures the
# arming (split into the integrity check, the watch set and the rest), the
# edit-to-index latency of single-file edits, a branch-switch burst (5,000
# files replaced, a directory of about 1,000 files deleted) until the index
# equals the disk, five idle minutes, and the watch count against the
# directories the walk enters. The copy is a real one, not hard links: a
# link made or removed elsewhere (another benchmark's tree of the same
# corpus) changes the shared inode's change time, and the warm reconciliation
# would then read every file again.
#
#   bench/drivers/watch_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus]
#
# BUILD_DIR defaults to build-bench (configured Release when missing);
# CORPORA_DIR to $VOSSIK_CORPORA or /tmp/corpora; the corpus to "large".
# VOSSIK_BENCH_IDLE_S shortens the idle phase (default 300 s).
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"

prepare_build bench_index_run bench_watch_corpus
[ -d "$corpora/$name" ] || { echo "no corpus $corpora/$name" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$corpora/$name" "$work/tree"
echo "== watcher over corpus $name ($corpora/$name), $(nproc) cores, fs.inotify.max_user_watches=$(cat /proc/sys/fs/inotify/max_user_watches)"
VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/tree/.vossik/index.db VOSSIK_BENCH_MODE=cold \
  "$build/bench/bench_index_run" | sed -n 1p
VOSSIK_BENCH_CORPUS=$work/tree VOSSIK_BENCH_DB=$work/tree/.vossik/index.db "$build/bench/bench_watch_corpus"
