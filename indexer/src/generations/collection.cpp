// Collection of `deleting` generations in bounded transactions, and the row
// counts of the generation-scoped tables.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "db/content_revision_internal.hpp"
#include "vossik/indexer/generations/promotion.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::generations {

namespace {

// These names are formatted straight into SQL, since SQLite cannot bind a table name as a
// parameter, so only fixed identifiers belong here. The list drives the census and the total
// count, while child_counts below spells out its own queries.
constexpr std::array<std::string_view, 4> kGenerationTables = {"file_contributions", "symbols", "refs", "imports"};

struct ChildCounts {
  std::int64_t symbols = 0, refs = 0, imports = 0;
};

db::IndexResult<ChildCounts> child_counts(db::Connection& conn, std::int64_t generation) {
  ChildCounts c;
  VOSSIK_TRY_ASSIGN(c.symbols, conn.query_int64("SELECT COUNT(*) FROM symbols WHERE generation_id = ?1", generation));
  VOSSIK_TRY_ASSIGN(c.refs, conn.query_int64("SELECT COUNT(*) FROM refs WHERE generation_id = ?1", generation));
  VOSSIK_TRY_ASSIGN(c.imports, conn.query_int64("SELECT COUNT(*) FROM imports WHERE generation_id = ?1", generation));
  return c;
}

// Runs one batch inside the transaction its caller has opened. With 5 contributions and a limit of
// 2, successive calls delete 2, 2, 1 and 0 rows, and only the call that deletes 0 removes the
// generation row and reports done. A further call is then refused, because the generation no
// longer exists.
db::IndexResult<CollectBatchResult> batch_steps(db::Connection& conn, std::int64_t generation, std::int64_t limit) {
  VOSSIK_TRY_ASSIGN(std::optional<std::string> state, generation_state(conn, generation));
  if (!state)
    return db::IndexError::refusal(fmt::format("generation {} does not exist, so there is nothing to collect", generation));
  if (*state != "deleting")
    return db::IndexError::refusal(
        fmt::format("generation {} is {}, not {}, so it must not be collected", generation, *state, "deleting"));
  CollectBatchResult r;
  r.generation = generation;
  VOSSIK_TRY_ASSIGN(ChildCounts before, child_counts(conn, generation));
  // A limit of 0 is raised to 1: LIMIT 0 would delete nothing, and the zero count would be taken
  // below as the sign that the generation is empty. SQLite reads a negative LIMIT as no limit, so
  // such a value takes all the contributions in one batch.
  VOSSIK_TRY_ASSIGN(r.contributions, conn.execute("DELETE FROM file_contributions\n"
                                                  "              WHERE id IN (SELECT id FROM file_contributions\n"
                                                  "                            WHERE generation_id = ?1 ORDER BY id "
                                                  "LIMIT ?2)",
                                                  generation, limit == 0 ? std::int64_t{1} : limit));
  VOSSIK_TRY_ASSIGN(ChildCounts after, child_counts(conn, generation));
  // The DELETE reports only contributions, so the child rows that went with them are measured as
  // the drop in the counts: 120 symbols before and 90 after gives 30.
  r.symbols = before.symbols - after.symbols;
  r.refs = before.refs - after.refs;
  r.imports = before.imports - after.imports;
  if (r.contributions == 0) {
    VOSSIK_TRY(conn.execute("DELETE FROM plugin_generations WHERE id = ?1", generation));
    r.done = true;
  }
  // Bumped in the same transaction as the deletes, so the revision and the rows commit or roll
  // back together.
  VOSSIK_TRY(db::bump_content_revision(conn));
  return r;
}

}  // namespace

// Wraps the state check and the deletes in one transaction, so a generation is checked and trimmed
// against the same view of the database. It must not be called inside an open transaction, because
// SQLite does not nest BEGIN.
db::IndexResult<CollectBatchResult> collect_batch(db::Connection& conn, std::int64_t generation, std::int64_t limit) {
  VOSSIK_TRY(conn.execute_batch("BEGIN DEFERRED"));
  auto r = batch_steps(conn, generation, limit);
  if (!r.ok()) {
    (void)conn.execute_batch("ROLLBACK");
    return r;
  }
  // A failed COMMIT can leave the SQLite transaction open, for instance when the database is busy,
  // so it is rolled back to leave the connection usable for the next BEGIN.
  if (auto st = conn.execute_batch("COMMIT"); !st.ok()) {
    (void)conn.execute_batch("ROLLBACK");
    return std::move(st).error();
  }
  return r;
}

// Collects a generation only if that is the next action owed, and otherwise returns an empty
// optional. Each batch commits on its own, so an error midway keeps the earlier deletes and loses
// only the totals; the state stays deleting, and a later call can carry on.
db::IndexResult<std::optional<CollectBatchResult>> collect_owed_generation(db::Connection& conn, std::int64_t limit) {
  VOSSIK_TRY_ASSIGN(std::optional<NextAction> next, next_action(conn));
  if (!next || next->state != GenerationState::Deleting) return std::optional<CollectBatchResult>();
  CollectBatchResult total;
  total.generation = next->generation_id;
  total.batches = 0;
  for (;;) {
    VOSSIK_TRY_ASSIGN(CollectBatchResult one, collect_batch(conn, next->generation_id, limit));
    total.contributions += one.contributions;
    total.symbols += one.symbols;
    total.refs += one.refs;
    total.imports += one.imports;
    total.batches += one.batches;
    if (one.done) break;
  }
  total.done = true;
  return std::optional<CollectBatchResult>(total);
}

db::IndexResult<GenerationRowCensus> generation_row_census(db::Connection& conn) {
  GenerationRowCensus census;
  for (std::string_view table : kGenerationTables) {
    // SUM over no rows is NULL in SQL, so COALESCE turns an empty table into 0. The inner join
    // leaves out rows whose generation has no row in plugin_generations.
    VOSSIK_TRY(conn.for_each_row(
        fmt::format("SELECT COALESCE(SUM(g.state =  ?1), 0),\n"
                    "                    COALESCE(SUM(g.state <> ?1), 0)\n"
                    "               FROM {} t\n"
                    "               JOIN plugin_generations g ON g.id = t.generation_id",
                    table),
        [&](const db::Statement& row) {
          census.active_rows += row.column_int64(0);
          census.other_rows += row.column_int64(1);
        },
        "active"));
  }
  VOSSIK_TRY_ASSIGN(std::int64_t pages, conn.query_int64("PRAGMA page_count"));
  VOSSIK_TRY_ASSIGN(std::int64_t page_size, conn.query_int64("PRAGMA page_size"));
  const std::uint64_t p = pages < 0 ? 0 : static_cast<std::uint64_t>(pages);
  const std::uint64_t s = page_size < 0 ? 0 : static_cast<std::uint64_t>(page_size);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first detects overflow without causing it, and an oversized product is capped at the
  // maximum. 1000 pages of 4096 bytes give 4096000.
  census.database_bytes = p != 0 && s > max / p ? max : p * s;
  return census;
}

// Counts without a join, so the total takes in rows of any state, even those the census join would
// leave out.
db::IndexResult<std::int64_t> generation_row_counts(db::Connection& conn) {
  std::int64_t total = 0;
  for (std::string_view table : kGenerationTables) {
    VOSSIK_TRY_ASSIGN(std::int64_t n, conn.query_int64(fmt::format("SELECT COUNT(*) FROM {}", table)));
    total += n;
  }
  return total;
}

db::IndexResult<std::int64_t> count_file_contributions(db::Connection& conn) {
  return conn.query_int64("SELECT COUNT(*) FROM file_contributions");
}

}  // namespace vossik::indexer::generations
