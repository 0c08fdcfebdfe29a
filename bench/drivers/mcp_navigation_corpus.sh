#!/usr/bin/env bash
# The navigation tools through vossik-mcp beside the daemon client alone
# (bench/mcp/mcp_navigation.cpp; the run is bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_navigation_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [symbols]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_navigation 300 "$@"
