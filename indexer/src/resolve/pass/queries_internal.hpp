// One-statement queries with strict answers: a count, a flag or the rows an
// update changed. Each prepares its fixed text, binds exactly the parameters
// the text asks for and refuses a column of the wrong type.
#pragma once

#include <cstdint>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

// Column 0 of the first row, which must be an INTEGER; no row is the no-rows error.
template <class... A>
db::IndexResult<std::int64_t> query_strict_int64(db::Connection& conn, std::string_view sql, const A&... args);
// A strict integer read as a flag (non-zero is true).
template <class... A>
db::IndexResult<bool> query_strict_flag(db::Connection& conn, std::string_view sql, const A&... args) {
  VOSSIK_TRY_ASSIGN(std::int64_t v, query_strict_int64(conn, sql, args...));
  return v != 0;
}
// Runs the first statement of `sql` to its end (it must yield no row) and
// returns the rows it changed.
db::IndexResult<std::uint64_t> execute_single(db::Connection& conn, std::string_view sql);
// The update `sql` (its text ending inside the WHERE clause of a statement
// over `refs`) run once per range of reference ids, each range appended as
// " AND refs.id >= ?1 AND refs.id < ?2"; returns the rows changed in all.
// The same rows change as in one run, but each statement's journal holds
// only the pages of its range: one statement over every reference of a
// large index journals the whole table.
db::IndexResult<std::uint64_t> execute_over_ref_ranges(db::Connection& conn, std::string_view sql);

// Whether a component other than the built-in extractors is installed. The
// built-in ones give each file one contribution in the file's language, so
// a file's references are all of its language, and none of a language
// embedded in another (`host/python`); a plug-in's contribution may add
// references of another language to a file.
db::IndexResult<bool> plugin_components_present(db::Connection& conn);

db::IndexResult<bool> exists_path_evidence_hit(db::Connection& conn);
db::IndexResult<std::int64_t> count_import_key_rel(db::Connection& conn);
db::IndexResult<std::int64_t> count_file_keys(db::Connection& conn);
db::IndexResult<bool> exists_value_head_refs(db::Connection& conn);
// A group `st` of temp.resolve_stats of the kind tier 3 decides: ambiguous,
// unqualified, with a receiver that is not unproven. Its rows are counted
// before the tiers run and none adds one.
inline constexpr std::string_view kTier3StatsGroup =
    "st.candidate_n > 1 AND st.qualified = 0 AND st.recv_unproven <> 1";
// A group `st` of temp.resolve_stats that no tier has decided yet, tested
// on the group's whole key: a decided twin with a proven receiver must not
// hide an undecided group with an unproven one.
inline constexpr std::string_view kStatsGroupUndecided =
    "NOT EXISTS (SELECT 1 FROM temp.resolve_decisions d WHERE d.file_id = st.file_id AND d.name = st.name\n"
    "                     AND d.pool_class = st.pool_class AND d.qualified = st.qualified\n"
    "                     AND d.recv_unproven = st.recv_unproven)";
db::IndexResult<bool> exists_undecided_ambiguous_group(db::Connection& conn);
db::IndexResult<bool> exists_shadow_refused(db::Connection& conn);
db::IndexResult<bool> exists_fixture_bind(db::Connection& conn);
db::IndexResult<bool> exists_own_import_refused(db::Connection& conn);

// --- strict reads ------------------------------------------------------------------
db::IndexResult<std::int64_t> strict_int64_column(const db::Statement& st, int col);

template <class... A>
db::IndexResult<std::int64_t> query_strict_int64(db::Connection& conn, std::string_view sql, const A&... args) {
  VOSSIK_TRY_ASSIGN(db::Statement st, conn.prepare(sql));
  VOSSIK_TRY(st.bind_all(args...));
  VOSSIK_TRY_ASSIGN(bool row, st.step());
  if (!row) return db::IndexError::no_rows();
  return strict_int64_column(st, 0);
}

}  // namespace vossik::indexer::resolve
