// Row writers of the batch commit: one file's symbols, references and
// imports, and the path evidence names. All run inside the caller's open
// transaction; the caller rolls back on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "db/deferred_indexes_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/plugins/records.hpp"

namespace vossik::indexer::pipeline {

// Role bits the writer adds.
inline constexpr std::uint32_t kTestRole = 32;
inline constexpr std::uint32_t kMemberAccessRole = 0x40000;

// The SQL condition (over symbols `s` and `refs`) of a reference that lies
// inside a test module; shared by every statement that marks test references.
inline constexpr std::string_view kTestModuleCondition =
    "s.kind = 'module' AND (s.name IN ('tests', 'test') OR s.name GLOB '*_test' OR "
    "s.name GLOB '*_tests') AND s.start_line <= refs.start_line AND s.end_line >= refs.end_line";

// The stored annotation start: min(decoration, doc), the decoration line, the
// negated doc line, or none.
std::optional<std::int64_t> attr_start_line(const plugins::RawSymbol& symbol);

// A symbol of kind "module" named test, tests, *_test or *_tests.
bool has_test_module(const std::vector<plugins::RawSymbol>& symbols);

// Rows of `symbols` with parent links and qualified names joined by the
// language's separator; a parent index at or after its own position fails
// with the PluginContract error. Counted into `symbols_rollup` when `count`
// names it.
db::IndexStatus insert_symbols(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                               std::int64_t contribution_id, std::int64_t generation_id,
                               const std::vector<plugins::RawSymbol>& symbols, db::RollupsToCount count);

// Reference rows to write: the extracted reference and the roles its row
// holds.
using RefRows = std::vector<std::pair<const plugins::ExtractedRef*, std::uint32_t>>;

// Rows of `refs`, one per distinct (name, kind, span) with the union of the
// duplicates' roles, plus 0x40000 for "member_access", plus `extra_roles`.
// The rows are counted into the rollups `count` names (those whose insert
// trigger a first index left out), one statement per bucket.
db::IndexStatus insert_refs(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                            std::int64_t contribution_id, std::int64_t generation_id,
                            const std::vector<plugins::ExtractedRef>& refs, std::uint32_t extra_roles,
                            db::RollupsToCount count);

// The rows of `rows` as given (insert_refs's rows, roles and all), counted
// the same way; with `ids`, the row ids, one a row.
db::IndexStatus insert_ref_rows(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                std::int64_t contribution_id, std::int64_t generation_id, const RefRows& rows,
                                db::RollupsToCount count, const std::vector<std::int64_t>* ids = nullptr);

// Rows of `imports` with their bound names, counted into `imports_rollup`
// and `import_aliases_rollup` when `count` names them.
db::IndexStatus insert_imports(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                               std::int64_t contribution_id, std::int64_t generation_id,
                               const std::vector<plugins::ExtractedImport>& imports, db::RollupsToCount count);

// Whether the rows `insert_symbols`, `insert_refs` and `insert_imports` would
// write for `out` (with `contribution_id` and `generation_id`, the roles
// `extra_roles` and the test-module mark) are the rows stored for
// `file_id`, in id order, column by column. A reference's kind compares as
// the resolver's reset leaves it (a reclassified kind is the kind its pass
// decided). Only the columns the writer writes are compared: targets,
// rules, counts and influence are the resolver's.
//
// With `moved`, the lines may differ where one map from stored lines to new
// ones takes every stored line to its new one and keeps their order (the
// rows moved as a whole: lines added or removed above or between them, as a
// branch switch moves thousands of files); `moved` then holds the map's
// pairs (stored line, new line), sorted, and is empty where no line moved.
using MovedLines = std::vector<std::pair<std::int64_t, std::int64_t>>;
db::IndexResult<bool> stored_facts_equal(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                         std::int64_t contribution_id, std::int64_t generation_id,
                                         const plugins::ExtractOutput& out, std::uint32_t extra_roles,
                                         MovedLines* moved = nullptr);

// The same test for the symbols alone, lines equal, where a symbol's first
// and last columns may differ (a name renamed on its last line ends it
// elsewhere): `columns` then holds the new ones of each such row, for
// `move_symbol_columns`. The resolver reads a symbol's span by its lines.
struct SymbolColumns {
  std::int64_t id = 0;
  std::int64_t start_col = 0, end_col = 0;
};
// With `rename`, one symbol that is no container or module may differ by
// its name too, its signature and qualified name by the same change of
// name: `rename` then holds its new columns, for `rename_symbol`.
struct SymbolRename {
  std::int64_t id = 0;
  std::string old_name, name;
  std::optional<std::string> signature, qualified_name;
};
db::IndexResult<bool> stored_symbols_equal(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                           std::int64_t contribution_id, std::int64_t generation_id,
                                           const plugins::ExtractOutput& out, std::vector<SymbolColumns>& columns,
                                           std::optional<SymbolRename>* rename = nullptr);
db::IndexStatus move_symbol_columns(db::Connection& conn, const std::vector<SymbolColumns>& columns);
db::IndexStatus rename_symbol(db::Connection& conn, const SymbolRename& rename);
// The same test for the imports alone, lines equal.
db::IndexResult<bool> stored_imports_equal(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                           std::int64_t contribution_id, std::int64_t generation_id,
                                           const plugins::ExtractOutput& out);

// How the stored reference rows of `file_id` differ from those the writer
// would write for `out` (the rows of `stored_facts_equal`'s test, test-module
// mark included, compared row by row, lines equal): the ids of the stored
// rows no new row equals, the new rows no stored row equals, and how many
// stored rows stand as they are.
struct RefRowChanges {
  std::vector<std::int64_t> gone;
  RefRows added;
  std::size_t kept = 0;
};
db::IndexResult<RefRowChanges> ref_row_changes(db::Connection& conn, std::int64_t file_id, std::string_view lang,
                                               std::int64_t contribution_id, std::int64_t generation_id,
                                               const plugins::ExtractOutput& out, std::uint32_t extra_roles);

// Moves the lines of the stored rows of `file_id` (symbols, references,
// imports) by the map `moved` (as `stored_facts_equal` gives it).
db::IndexStatus move_stored_lines(db::Connection& conn, std::int64_t file_id, const MovedLines& moved);

// INSERT OR IGNORE every `path_evidence_names` key of the path. `beside`:
// the path is a code file that came or went while another code file of its
// language stays in its directory; its tail keys keep (or get, when new)
// their `kBesideTailKey` mark, which any other change that brings the key
// takes away (resolve/keys/path_evidence_internal.hpp); with the file's `lang`
// its stem key gets a `kBesideStemKey` mark the same way.
db::IndexStatus record_stale_path_evidence(db::Connection& conn, std::string_view path, bool beside = false,
                                          std::string_view lang = {});

}  // namespace vossik::indexer::pipeline
