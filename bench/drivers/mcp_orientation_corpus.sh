#!/usr/bin/env bash
# The orientation tools (repo_map, project_overview) through vossik-mcp beside
# the daemon client alone (bench/mcp/mcp_orientation.cpp; the run is bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_orientation_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [rounds]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_orientation 30 "$@"
