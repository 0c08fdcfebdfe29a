#!/usr/bin/env bash
# list_files and index_coverage through vossik-mcp beside the daemon client
# alone (bench/mcp/mcp_file_listing.cpp; the run is bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_file_listing_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [passes]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_file_listing 3 "$@"
