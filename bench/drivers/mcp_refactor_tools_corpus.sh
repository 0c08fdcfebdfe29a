#!/usr/bin/env bash
# The refactoring and dependency tools through vossik-mcp beside the daemon
# client alone (bench/mcp/mcp_refactor_tools.cpp; the run is bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_refactor_tools_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [symbols]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_refactor_tools 100 "$@"
