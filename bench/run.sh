#!/usr/bin/env bash
# `make bench`: the micro-benchmarks of BUILD_DIR, then, when corpora exist,
# the corpus benchmarks: the index run on the mixed corpus (files/s, MB/s,
# peak memory, ratio to the pure parallel parse, warm re-index, where the
# writer's time goes), the reference resolver on the same corpus (full pass
# per stage, idle check, per-batch resolve), the RPC server over the warm
# mixed corpus, the daemon client's respawn of a killed daemon, the watcher
# over the mixed corpus, how soon edits reach the MCP server's answers on
# it (single and back to back, resolution, a branch switch), the daemon under
# 32 heavy clients (an honest lookup's p99, memory after them), the git review
# tools over an edited copy of it, `vossik doctor`, `vossik query` and the
# agent hook on it, the answer quality against language servers, the
# extraction of each language's corpus, and with VOSSIK_BENCH_SCALE=1 the
# index of trees of 1, 2 and 4 copies of the mixed corpus (bench/drivers/scale.sh).
#
#   bench/run.sh [BUILD_DIR]
#
# Each driver writes its latest figures into bench/RESULTS.md
# (drivers/lib/results.sh); bench/README.md lists them all.
#
# Corpora: $VOSSIK_CORPORA, else /tmp/corpora. VOSSIK_BENCH_CORPUS_NAMES picks
# the corpora of the index benchmark (default "large", the mixed one).
# Timings of a Debug build mean little, so the corpus benchmarks use
# BUILD_DIR only when it is a Release build, else build-bench (Release).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
drivers=$here/drivers
repo=$(cd "$here/.." && pwd)
build_dir=${1:-build}
status=0

shopt -s nullglob
for b in "$build_dir"/bench/bench_*; do
  case $(basename "$b") in
    # Corpus programs, driven by the scripts below.
    bench_index_run | bench_extract_corpus | bench_rpc_server | bench_rpc_client | bench_rpc_heavy_clients | bench_rpc_daemon_client | bench_rpc_daemon_respawn | bench_watch_corpus | bench_rpc_queries | bench_mcp_git_review | bench_mcp_navigation | bench_mcp_orientation | bench_mcp_context_pack | bench_mcp_file_reading | bench_mcp_refactor_tools | bench_cli_commands) continue ;;
  esac
  echo "== $(basename "$b")"
  "$b" || status=1
done

# The MCP server needs no corpus: a Release build when there is one.
programs=$build_dir/bin
[ -x "$repo/build-bench/bin/vossik-mcp" ] && programs=$repo/build-bench/bin
mcp_bin=$programs/vossik-mcp
if [ -x "$mcp_bin" ]; then
  echo
  echo "== MCP server start-up and transport ($mcp_bin)"
  node "$drivers/mcp_session.mjs" "$mcp_bin" || status=1
  echo
  echo "== MCP request dispatch ($mcp_bin)"
  node "$drivers/mcp_dispatch.mjs" "$mcp_bin" || status=1
  echo
  echo "== MCP server attach to its daemon, and its resident memory ($mcp_bin)"
  node "$drivers/mcp_attach.mjs" "$mcp_bin" "$programs/vossik-daemon" || status=1
fi

corpora=${VOSSIK_CORPORA:-/tmp/corpora}
if [ ! -d "$corpora" ]; then
  echo
  echo "No corpora in $corpora, so the corpus benchmarks were skipped. Assemble them with"
  echo "  bash ../shared/bench/corpora.sh /tmp/corpora"
  echo "(from $repo), or point VOSSIK_CORPORA at a directory holding them."
  exit $status
fi

release_dir=$repo/build-bench
if [ -f "$build_dir/CMakeCache.txt" ] &&
   [ "$(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build_dir/CMakeCache.txt")" = Release ]; then
  release_dir=$build_dir
fi

read -r -a names <<<"${VOSSIK_BENCH_CORPUS_NAMES:-large}"
echo
bash "$drivers/index_corpus.sh" "$release_dir" "$corpora" "${names[@]}" || status=1
echo
bash "$drivers/resolve_corpus.sh" "$release_dir" "$corpora" "${names[@]}" || status=1

echo
bash "$drivers/rpc_corpus.sh" "$release_dir" "$corpora" || status=1
echo
bash "$drivers/queries_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/search_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_navigation_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_orientation_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_context_pack_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_file_reading_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_refactor_tools_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/daemon_respawn.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/watch_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/freshness_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/daemon_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/heavy_clients_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/git_review_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_file_listing_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/cli_commands_corpus.sh" "$release_dir" "$corpora" || status=1

echo
bash "$drivers/mcp_resources_corpus.sh" "$release_dir" "$corpora" || status=1

# Needs the language servers, which it installs from npm (skipped without them).
echo
bash "$drivers/answer_quality.sh" "$release_dir" "$corpora" || status=1

# The trees of 1, 2 and 4 copies of the mixed corpus: about 20 GB of index
# written and an hour, so only when asked.
if [ "${VOSSIK_BENCH_SCALE:-0}" = 1 ]; then
  echo
  bash "$drivers/scale.sh" "$release_dir" "$corpora" || status=1
fi

if [ -f "$drivers/extract_corpus.sh" ]; then
  echo
  echo "== extraction of each language's corpus"
  cmake --build "$release_dir" --target bench_extract_corpus >/dev/null 2>&1 || true
  if [ -x "$release_dir/bench/bench_extract_corpus" ]; then
    bash "$drivers/extract_corpus.sh" "$release_dir" "$corpora" --quiet || status=1
  else
    echo "bench_extract_corpus is not built in $release_dir; skipped"
  fi
fi
exit $status
