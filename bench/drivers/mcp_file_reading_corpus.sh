#!/usr/bin/env bash
# read_code and file_outline through vossik-mcp beside the daemon client alone
# (bench/mcp/mcp_file_reading.cpp; the run is bench/drivers/mcp_tool_corpus.sh).
#
#   bench/drivers/mcp_file_reading_corpus.sh [BUILD_DIR] [CORPORA_DIR] [corpus] [symbols]
exec bash "$(dirname "$0")/mcp_tool_corpus.sh" bench_mcp_file_reading 300 "$@"
