/*
 * Small reads and SQL fragments that several queries share. The reads go through `sql::query_row`
 * with a reader that takes column 0, and differ in what becomes of a failure: those returning a
 * `Result` pass it on, those returning an optional drop it. The fragments assume the caller's
 * statement uses the aliases `r`, `s` and `f`, and values reach the text only as numbered
 * parameters.
 */
#include "queries/sql/shared_queries_internal.hpp"

#include "vossik/platform/env.hpp"

namespace vossik::daemon {

namespace {

Result<std::int64_t> first_i64(Connection& conn, std::string_view text, std::span<const sql::Value> values) {
  return sql::query_row(conn, text, values, [](const sql::Stmt& st) { return st.i64(0); });
}

}  // namespace

// MAX over an empty table still gives one row, holding NULL, so an index without files answers an
// empty optional and not an error.
Result<std::optional<std::int64_t>> max_indexed_at(Connection& conn) {
  return sql::query_row(conn, "SELECT MAX(indexed_at) FROM files", {}, [](const sql::Stmt& st) { return st.opt_i64(0); });
}

// The full-text row carries the id of its `files` row as rowid, which is how a path leads to the
// content.
Result<std::string> file_fts_content(Connection& conn, std::string_view path) {
  sql::Value value{std::string(path)};
  return sql::query_row(conn,
                        "SELECT t.content FROM files_fts t JOIN files f ON f.id = t.rowid\n"
                        "                 WHERE f.path = ?1",
                        {&value, 1}, [](const sql::Stmt& st) { return st.text(0); });
}

Result<std::string> read_resolver_health_value(Connection& conn, std::string_view key) {
  sql::Value value{std::string(key)};
  return sql::query_row(conn, "SELECT value FROM resolver_health WHERE key = ?1", {&value, 1},
                        [](const sql::Stmt& st) { return st.text(0); });
}

std::optional<std::string> resolver_health_value_on(Connection& conn, std::string_view key) {
  auto v = read_resolver_health_value(conn, key);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// An empty table reads as version 0, while a statement that fails stays an error.
Result<std::uint32_t> schema_version_max(Connection& conn) {
  return sql::query_row(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_version", {},
                        [](const sql::Stmt& st) { return st.u32(0); });
}

Result<std::int64_t> fts_match_count(Connection& conn, std::string_view match_expression) {
  sql::Value value{std::string(match_expression)};
  return first_i64(conn, "SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH ?1", {&value, 1});
}

// A negative value is raised to 0 before the cast, as -1 would otherwise become the largest
// unsigned count.
std::optional<std::uint64_t> query_optional_count(Connection& conn, std::string_view text) {
  auto v = first_i64(conn, text, {});
  if (!v.ok()) return std::nullopt;
  return *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
}

Result<std::int64_t> query_scalar_i64(Connection& conn, std::string_view text) { return first_i64(conn, text, {}); }

Result<std::int64_t> query_row_i64(Connection& conn, std::string_view text, std::span<const sql::Value> values) {
  return first_i64(conn, text, values);
}

// Only the exact text "1" is true: "true" or an empty value reads as false, and none is kept for
// an absent value.
std::optional<bool> health_flag(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return *value == "1";
}

std::optional<std::uint64_t> health_count(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return platform::parse_u64_strict(*value);
}

bool is_type_kind(std::optional<std::string_view> kind) {
  if (!kind) return false;
  for (std::string_view k : {"impl", "enum", "class", "trait", "struct", "interface"}) {
    if (*kind == k) return true;
  }
  return false;
}

// With several targets, or one whose kind is not in the map, the answer is false, so callers fall
// back to the treatment of a plain function.
bool target_is_type(const std::map<std::int64_t, std::string>& kinds, std::size_t target_count, std::int64_t target) {
  if (target_count != 1 || kinds.empty()) return false;
  auto it = kinds.find(target);
  return it != kinds.end() && is_type_kind(it->second);
}

// Both forms keep each reference kind outside the three listed and drop 'binding'. A type target
// then keeps 'method_call' and loses 'call'; other targets the reverse.
std::string_view method_call_kind_filter(const std::map<std::int64_t, std::string>& kinds, std::size_t target_count,
                                         std::int64_t target) {
  if (target_is_type(kinds, target_count, target)) {
    return "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'method_call')";
  }
  return "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'call')";
}

// Parameter numbers advance only for filters that are set, in step with `values`. With `first` 3,
// no kind, and a language and glob given, the terms use ?3 and ?4 and two values follow; the
// caller must bind them from position 3.
FilterClause symbol_filter_clause(const std::optional<std::string>& kind, const std::optional<std::string>& lang,
                                  const std::optional<std::string>& path_glob, int first) {
  FilterClause out;
  int n = first;
  auto add = [&](const std::optional<std::string>& value, std::string_view term) {
    if (!value) return;
    out.sql += std::string(term) + std::to_string(n++);
    out.values.emplace_back(*value);
  };
  add(kind, " AND s.kind = ?");
  add(lang, " AND s.lang = ?");
  add(path_glob, " AND f.path GLOB ?");
  return out;
}

TokenTierRefused name_token_refusal(std::string bound, std::uint64_t matched, std::uint64_t cap) {
  return TokenTierRefused{"name_tokens", std::move(bound), matched, cap};
}

std::optional<std::string> normalize_visibility(std::optional<std::string> visibility) {
  if (visibility && *visibility == "unknown") return std::nullopt;
  return visibility;
}

}  // namespace vossik::daemon
