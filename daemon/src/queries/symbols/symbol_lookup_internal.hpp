// The symbol lookups: one symbol (or many) by id, a file's outline and names, the
// entry-point files, the symbol at a line, names that look like a name, and
// the most referenced symbols. Each body runs on the connection of the
// caller's lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

Result<std::optional<SymbolRow>> query_get_symbol(Connection& conn, std::int64_t id);
// `query_get_symbol` of each id, in the order given, a fixed handful of
// statements for the lot.
Result<std::vector<std::optional<SymbolRow>>> query_get_symbols(Connection& conn, const std::vector<std::int64_t>& ids);
Result<SymbolPage> query_file_outline(Connection& conn, const std::string& path, bool top_level_only,
                                      std::uint64_t limit, std::uint64_t offset);
Result<SymbolNames> query_symbol_names(Connection& conn, const std::string& path);
Result<std::vector<FileRow>> query_entry_points(Connection& conn);
Result<std::optional<SymbolRow>> query_symbol_at(Connection& conn, const std::string& path, std::uint32_t line);
Result<std::vector<std::string>> query_similar_symbol_names(Connection& conn, const std::string& query, std::uint64_t n);
Result<std::vector<ReferencedSymbol>> query_top_referenced_symbols(Connection& conn, std::uint64_t n);

}  // namespace vossik::daemon
