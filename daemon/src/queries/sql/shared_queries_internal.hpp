// Small queries and SQL fragments several query bodies and engines share.
// Statement texts are fixed; request values are always bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/daemon/records/symbol_records.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

// "SELECT MAX(indexed_at) FROM files": none for an empty `files`.
Result<std::optional<std::int64_t>> max_indexed_at(Connection& conn);
// The indexed text of the file at `path`; no row is the no-rows failure.
Result<std::string> file_fts_content(Connection& conn, std::string_view path);
// A `resolver_health` value; a missing key is the no-rows failure.
Result<std::string> read_resolver_health_value(Connection& conn, std::string_view key);
// The same value, with every failure (a missing key included) read as none.
std::optional<std::string> resolver_health_value_on(Connection& conn, std::string_view key);
// "SELECT COALESCE(MAX(version), 0) FROM schema_version".
Result<std::uint32_t> schema_version_max(Connection& conn);
// Files matching an FTS5 expression.
Result<std::int64_t> fts_match_count(Connection& conn, std::string_view match_expression);
// A parameterless single-integer statement: a negative value reads 0, every
// failure reads none.
std::optional<std::uint64_t> query_optional_count(Connection& conn, std::string_view sql);
// The same statement, its failure returned.
Result<std::int64_t> query_scalar_i64(Connection& conn, std::string_view sql);
// Column 0 of the first row of a statement with bound values.
Result<std::int64_t> query_row_i64(Connection& conn, std::string_view sql, std::span<const sql::Value> values);

// Readings of `resolver_health` values: a flag is true only for "1"; a count
// is a decimal u64 with an optional leading "+", anything else none.
std::optional<bool> health_flag(const std::optional<std::string>& value);
std::optional<std::uint64_t> health_count(const std::optional<std::string>& value);

// "impl", "enum", "class", "trait", "struct", "interface".
bool is_type_kind(std::optional<std::string_view> kind);

// The reference-kind predicate for the targets of a reference count: with
// one target whose kind (from `kinds`) is a type kind, method calls count;
// otherwise plain calls do.
std::string_view method_call_kind_filter(const std::map<std::int64_t, std::string>& kinds, std::size_t target_count,
                                         std::int64_t target);
bool target_is_type(const std::map<std::int64_t, std::string>& kinds, std::size_t target_count, std::int64_t target);

// " AND s.kind = ?n", " AND s.lang = ?n+1", " AND f.path GLOB ?n+2" for the
// filters given, numbered from `first`, and their values in the same order.
struct FilterClause {
  std::string sql;
  std::vector<sql::Value> values;
};
FilterClause symbol_filter_clause(const std::optional<std::string>& kind, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& path_glob, int first);

// The refused outcome of the name-token tier of symbol search.
TokenTierRefused name_token_refusal(std::string bound, std::uint64_t matched, std::uint64_t cap);

// A stored visibility of "unknown" reads as none.
std::optional<std::string> normalize_visibility(std::optional<std::string> visibility);

}  // namespace vossik::daemon
