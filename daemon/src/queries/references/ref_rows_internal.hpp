// What the reference queries share: the kind predicate of the by-name
// fallback, the population counts, the row mapping with its influence and
// resolver tier names, the component names and the source-line snippets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vossik/daemon/records/ref_records.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

inline constexpr std::uint32_t kRoleTest = 32;
inline constexpr std::uint32_t kRoleNameAsserted = 524288;
inline constexpr std::size_t REF_SNIPPET_MAX_CHARS = 160;

// The kind predicate of the by-name fallback for a target whose container
// has `parent_kind`; the type-container form names the container as ?4.
std::string ref_kind_filter_for(const std::optional<std::string>& parent_kind);

// Tallies of references in the order all, resolved, in tests, resolved in
// tests, as the counts a reply shows: with `exclude_tests` those in tests are
// reported apart, else folded in.
RefCounts ref_counts_from_tallies(const std::uint64_t (&tallies)[4], bool exclude_tests);

// The population counts of `condition` (over `refs r` joined to `files f`)
// with ?1 target id, ?2 name, ?3 language and, for a member, ?4 container.
Result<RefCounts> count_ref_totals(indexer::db::Connection& conn, const std::string& condition,
                                   const std::vector<sql::Value>& values, bool exclude_tests);

using ComponentNames = std::map<std::int64_t, std::string>;
// Extraction component id to "package_key/component"; empty for an index
// without the component tables.
Result<ComponentNames> load_extraction_component_names(indexer::db::Connection& conn);

// The name of a stored resolver tier code, or none.
std::optional<std::string> resolved_by_name(std::int64_t code);

// The stored columns of one row of a reference page statement (path,
// start_line, start_col, end_line, end_col, kind, name, target_id, roles,
// qualifier, resolved_by, influence, influence_component_id), read as the
// row mapping reads them: the component only beside a known influence code.
struct RefColumns {
  std::string file;
  std::uint32_t line = 0, col = 0, end_line = 0, end_col = 0;
  std::string kind;
  std::string name;
  std::optional<std::int64_t> target_id;
  std::int64_t roles = 0;
  std::optional<std::string> qualifier;
  std::optional<std::int64_t> tier;
  std::optional<std::int64_t> influence;
  std::optional<std::int64_t> component;
};
Result<RefColumns> read_ref_columns(const sql::Stmt& row);
// `unresolved_word` names a row without a target ("name_fallback" for
// references and callers, "unresolved" for callees).
RefRow ref_row_from_columns(RefColumns columns, const ComponentNames& components, std::string_view unresolved_word);
Result<RefRow> ref_row_from_sql(const sql::Stmt& row, const ComponentNames& components,
                                std::string_view unresolved_word);
Result<std::vector<RefRow>> collect_ref_rows(sql::Stmt& statement, const ComponentNames& components,
                                             std::string_view unresolved_word);

// The marks of an `IN` list of `ids` ("?1,?2,..."), the list padded
// (sql::pad_in_list) up to `most`.
std::string padded_marks(std::vector<sql::Value>& ids, std::size_t most);

// The path of each file of `file_ids` (distinct), read 500 at a time; none
// when one is missing or a read failed.
std::optional<std::unordered_map<std::int64_t, std::string>> file_paths(indexer::db::Connection& conn,
                                                                        const std::vector<std::int64_t>& file_ids);

// The trimmed source line of each row from the indexed copy of its file
// (each file read once); never fails.
void attach_ref_snippets(indexer::db::Connection& conn, std::vector<RefRow>& rows);

}  // namespace vossik::daemon
