/*
 * Answers questions about plug-in generations with fixed SELECT queries that change no rows.
 * Generation states are bound as text from state_word instead of being spelled in the SQL. A
 * database error goes back to the caller in the IndexResult, and the functions share nothing but
 * the connection, so their order does not matter.
 */
#include "vossik/indexer/generations/generation_reads.hpp"

namespace vossik::indexer::generations {

db::IndexResult<std::optional<std::int64_t>> newest_generation_in(db::Connection& conn, GenerationState state) {
  return conn.query_optional_int64("SELECT id FROM plugin_generations WHERE state = ?1 ORDER BY id DESC LIMIT 1",
                                   state_word(state));
}

db::IndexResult<std::int64_t> count_generations_in(db::Connection& conn, GenerationState state) {
  return conn.query_int64("SELECT COUNT(*) FROM plugin_generations WHERE state = ?1", state_word(state));
}

// The LEFT JOIN keeps generations without a failure, with an empty reason. A generation with two
// failure rows appears twice, and a null digest reads as `(none)`.
db::IndexResult<std::vector<GenerationReportRow>> generation_report_rows(db::Connection& conn) {
  std::vector<GenerationReportRow> rows;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT g.id, g.state, COALESCE(g.activation_digest, '(none)'), f.reason FROM plugin_generations g "
      "LEFT JOIN generation_failures f ON f.generation_id = g.id ORDER BY g.id",
      [&](const db::Statement& row) {
        rows.push_back({row.column_int64(0), row.column_text(1), row.column_text(2), row.column_optional_text(3)});
      }));
  return rows;
}

// A digest shared by a deleting and an active generation is still returned, since one generation
// outside the deleting state is enough to keep it.
db::IndexResult<std::set<std::string>> digests_named_by_live_generations(db::Connection& conn) {
  std::set<std::string> digests;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT DISTINCT gp.package_digest FROM generation_packages gp JOIN plugin_generations g "
      "ON g.id = gp.generation_id WHERE g.state <> ?1",
      [&](const db::Statement& row) { digests.insert(row.column_text(0)); }, state_word(GenerationState::Deleting)));
  return digests;
}

db::IndexResult<BuildQueueCounts> build_queue_counts(db::Connection& conn, std::int64_t generation) {
  BuildQueueCounts counts;
  bool seen = false;
  // Each comparison yields 1 or 0, so SUM counts the matches; over no rows SUM is NULL, which
  // COALESCE turns into 0. Five files, three to reparse, two to reresolve and one owed, give 5, 3,
  // 2, 1.
  VOSSIK_TRY(conn.for_each_row(
      "SELECT COUNT(*), COALESCE(SUM(work = 'reparse'), 0), COALESCE(SUM(work = 'reresolve'), 0), "
      "COALESCE(SUM(state = 'owed'), 0) FROM generation_build_files WHERE generation_id = ?1",
      [&](const db::Statement& row) {
        counts = {row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3)};
        seen = true;
      },
      generation));
  if (!seen) return db::IndexError::no_rows();
  return counts;
}

// Counts capability rows of the active generation, leaving out components whose package is
// `builtin` or `unclassified`.
db::IndexResult<std::int64_t> active_projected_capabilities(db::Connection& conn) {
  return conn.query_int64(
      "SELECT COUNT(*) FROM component_capabilities cc JOIN plugin_generations g ON g.id = cc.generation_id AND "
      "g.state = ?1 JOIN extraction_components ec ON ec.id = cc.component_id JOIN plugin_packages pp ON pp.id = "
      "ec.package_id WHERE pp.package_key NOT IN (?2, ?3)",
      state_word(GenerationState::Active), std::string("builtin"), std::string("unclassified"));
}

db::IndexResult<std::int64_t> active_granted_bridges(db::Connection& conn) {
  return conn.query_int64(
      "SELECT COUNT(*) FROM language_bridges lb JOIN plugin_generations g ON g.id = lb.generation_id AND g.state = ?1 "
      "WHERE lb.granted <> 0",
      state_word(GenerationState::Active));
}

}  // namespace vossik::indexer::generations
