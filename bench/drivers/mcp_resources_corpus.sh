#!/usr/bin/env bash
# The MCP resources through vossik-mcp on a warm daemon, with the registry
# join and the skill listing in-process (bench/mcp/mcp_resources.cpp; the run is
# bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_resources_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [reads]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_resources 50 "$@"
