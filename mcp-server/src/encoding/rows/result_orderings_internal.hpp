// The orders of the ranked lists tools answer with, each a chain of keys
// compared until one differs; applied with a stable sort, so rows no key
// tells apart keep their previous order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "encoding/rows/symbol_rows_internal.hpp"
#include "support/symbol_ancestry_internal.hpp"

namespace vossik::mcp_server {

// Merged `search_symbols` rows of a fan-out, for the query as sent: exact
// name, then prefix (or import), then fewer name words, column at most 200,
// definitions before imports, more references, shorter path, name, kind,
// id, project.
bool rank_search_hits(const FanOutSymbolRow& a, const FanOutSymbolRow& b, std::string_view query);

// One file's candidate symbols in `context_pack`: not test code first, then
// callables, types, other kinds, containers; exported before module before
// the rest; more references; earlier line; id.
bool rank_path_symbols(const daemon::SymbolRow& a, const daemon::SymbolRow& b, const SymbolTable& table);

// `context_pack`'s candidate ids: seed priority (255 without one), not test
// code, kind category, visibility, weight, path, line, id.
struct CandidateKeys {
  const std::unordered_map<std::int64_t, std::uint8_t>& priority;
  const SymbolTable& symbols;
  const std::unordered_map<std::int64_t, std::uint64_t>& weight;
};
bool rank_context_candidates(std::int64_t a, std::int64_t b, const CandidateKeys& keys);

// `review_diff`'s symbols of one file: first line, then name; an id without
// a record last.
struct FileSymbolRecord {
  std::string name;
  std::string path;
  std::uint32_t first_line = 0;
};
bool order_file_symbols(std::int64_t a, std::int64_t b,
                        const std::unordered_map<std::int64_t, FileSymbolRecord>& records);

}  // namespace vossik::mcp_server
