#!/usr/bin/env bash
# context_pack through vossik-mcp beside its steps over the daemon client
# (bench/mcp/mcp_context_pack.cpp; the run is bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_context_pack_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [packs]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_context_pack 50 "$@"
