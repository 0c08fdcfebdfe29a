# Shared prologue of the corpus benchmark scripts; sourced, never run.
#
#   source "$(dirname "$0")/corpus_args.sh"   (sees the caller's "$@")
#
# Sets here, repo, build (argument 1, default build-bench), corpora (argument
# 2, default $VOSSIK_CORPORA or /tmp/corpora), name (argument 3, default
# "large") and the paths of the programs in the build. Then
# `prepare_build TARGET...` configures the build as Release when it is
# missing, warns when it is not a Release build, and builds the targets
# (JOBS, when set, bounds the build). `start_rpc_server DB TREE` starts the
# benchmark's RPC server over an index in the caller's $work, its standard
# input held open on descriptor 3 (closing it stops the server), and sets
# server, line (its first line), port and token. `held CMD...` runs CMD (a
# program or a function)
# holding the lock file VOSSIK_BENCH_LOCK names (flock), when it names one, so
# that no other measurement on the machine overlaps it. `linked_tree` sets
# tree to VOSSIK_BENCH_TREE (a copy kept between runs) or to a new $work/tree
# (work stays empty for a kept copy), hard-links the corpus there when it is
# missing, and on exit stops a daemon left serving the tree before $work
# goes. `kept_index PURPOSE` sets db to the index of the corpus kept under
# the build (BUILD_DIR/bench-indexes), indexing the corpus into it once.
# Every line the driver
# prints beside a goal becomes its row of bench/RESULTS.md (lib/results.sh),
# named after the driver (or `bench_name`, set before sourcing) and the corpus.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
# Absolute, since the programs run from inside the corpus copies.
build=$(realpath -m "${1:-$repo/build-bench}")
corpora=$(realpath -m "${2:-${VOSSIK_CORPORA:-/tmp/corpora}}")
name=${3:-large}

cli_bin=$build/bin/vossik
daemon_bin=$build/bin/vossik-daemon
mcp_bin=$build/bin/vossik-mcp

prepare_build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  local type
  type=$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt")
  [ "$type" = Release ] || echo "warning: $build is a $type build; timings mean little" >&2
  [ $# -eq 0 ] || cmake --build "$build" ${JOBS:+-j"$JOBS"} --target "$@" >/dev/null
}

held() {
  if [ -n "${VOSSIK_BENCH_LOCK:-}" ]; then (flock 9 && "$@") 9>>"$VOSSIK_BENCH_LOCK"; else "$@"; fi
}

start_rpc_server() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in"
  "$build/bench/bench_rpc_server" "$1" "$2" <"$work/in" >"$work/out" &
  server=$!
  exec 3>"$work/in"
  # The server reads the name-fallback groups before it serves (2 s at 1x).
  for _ in $(seq 600); do grep -q '^port=' "$work/out" 2>/dev/null && break; sleep 0.1; done
  read -r line <"$work/out"
  port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$line")
  token=$(sed -n 's/.*token=\([0-9a-f]*\).*/\1/p' <<<"$line")
}

linked_tree() {
  work=
  if [ -n "${VOSSIK_BENCH_TREE:-}" ]; then
    tree=$VOSSIK_BENCH_TREE
  else
    work=$(mktemp -d)
    tree=$work/tree
  fi
  trap _linked_tree_cleanup EXIT
  # Links, not copies: the benchmarks replace the files they edit.
  [ -d "$tree" ] || cp -al "$corpora/$name" "$tree"
}

_linked_tree_cleanup() {
  local pid
  # A daemon the benchmark could not stop must not outlive its tree, and
  # the tree goes only once the daemon stopped writing into it (its exit
  # record is the last write).
  if [ -f "$tree/.vossik/daemon.toml" ]; then
    pid=$(sed -n 's/^pid *= *\([0-9]*\).*/\1/p' "$tree/.vossik/daemon.toml" | head -1)
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  [ -z "$work" ] || rm -rf "$work"
}

kept_index() {
  db=$build/bench-indexes/$name/index.db
  if [ ! -f "$db" ]; then
    mkdir -p "$(dirname "$db")"
    echo "indexing $corpora/$name once for $1 (kept in $db)"
    VOSSIK_BENCH_CORPUS=$corpora/$name VOSSIK_BENCH_DB=$db VOSSIK_BENCH_MODE=cold "$build/bench/bench_index_run" >/dev/null
  fi
}

source "$here/lib/results.sh"
bench_capture "${bench_name:-$(basename "$0" .sh)}"
bench_section "$name"
