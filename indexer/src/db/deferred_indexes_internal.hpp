// The secondary indexes of the source tables that a cold index run drops
// before its first batch and creates again at its end, and the insert
// triggers of `refs` (the rollups' and the generation's) and the census
// rollups' of `symbols` and `imports`, left out likewise while the writer
// does their work itself. A durable mark (a table holding each dropped
// object's own text) is written in the transaction that drops them and
// removed in the one that creates the last of them, so an index killed in
// between is repaired by the next writable open.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/db/open.hpp"  // indexes_deferred

namespace vossik::indexer::db {

// The mark's table: present only while indexes are deferred.
inline constexpr std::string_view kDeferredIndexMark = "deferred_indexes";

// An index or a trigger ("CREATE TRIGGER ..."), as the mark holds it.
struct DeferredIndex {
  std::string name;
  std::string sql;  // as the schema stores it: the migration's own statement
};

// The indexes a cold run may drop, in the order they were created: every
// secondary index of `symbols`, `refs` and `imports` except the per-file ones
// (replacing or deleting a file's rows goes through them). A read query that
// names one with INDEXED BY leaves that out while `indexes_deferred`.
IndexResult<std::vector<DeferredIndex>> deferrable_indexes(Connection& conn);

// Writes the mark and drops the deferrable indexes and the insert triggers
// above, in one transaction. When a mark is already there (a run that
// died), what it names is restored first. Gives the objects dropped.
IndexResult<std::vector<DeferredIndex>> defer_secondary_indexes(Connection& conn);

// What a restore builds: everything the mark names, or (a cold run's end of
// the write) all but the indexes that only readers use and that the first
// resolve pass would otherwise keep up as it binds (`idx_refs_unresolved_name`,
// the target index, the per-file rollup's edit door).
enum class RestoredPart { All, BeforeFirstPass };

// Creates every index and trigger the mark names that is missing ("CREATE
// ... IF NOT EXISTS" with the stored text, in the stored order) and removes
// the mark, in one transaction. No mark: nothing runs. Gives the number of
// objects created. `stop`, when given, is asked before each object and
// while one is being built: once it says yes the transaction is rolled back
// with SQLite's interrupt error and the mark stays for the next open. With
// `BeforeFirstPass` the indexes left for after the pass stay missing and the
// mark keeps naming them alone (and `indexes_deferred` stays true).
IndexResult<std::size_t> restore_deferred_indexes(Connection& conn, const std::function<bool()>& stop = {},
                                                  RestoredPart part = RestoredPart::All);

// The index of references by target, which a cold run leaves for its first
// pass to build (see `build_marked_index`).
inline constexpr std::string_view kTargetIndex = "idx_refs_target";

// Builds the index `name` when the mark names it, and takes it off the mark,
// in the caller's transaction (a pass that rolls back leaves it marked). The
// first pass over a cold run's index builds the target index this way: a
// scoped pass before it begins, a full pass once it has bound every
// reference and before its recount reads the index. Nothing marked: nothing
// runs.
IndexStatus build_marked_index(Connection& conn, std::string_view name);

// The rollups whose insert trigger is left out: whoever inserts into `refs`,
// `symbols` or `imports` then counts its rows into them in the same
// transaction, so the rollups stay exact at every commit.
struct RollupsToCount {
  bool refs = false;        // `refs_rollup`
  bool file_refs = false;   // `file_refs_rollup`
  bool qualifiers = false;  // `ref_qualifiers_rollup`
  bool symbols = false;     // `symbols_rollup`
  bool imports = false;     // `imports_rollup`
  bool aliases = false;     // `import_aliases_rollup`
};
IndexResult<RollupsToCount> rollups_to_count(Connection& conn);

// "CREATE [UNIQUE] INDEX name ..." and "CREATE TRIGGER name ..." with "IF
// NOT EXISTS" after INDEX or TRIGGER; other text unchanged.
std::string if_not_exists_form(std::string_view create_index_sql);

// Called at each step of deferring and restoring ("marked", "dropped",
// "deferred", "created" per index (also for the one the first pass builds),
// "held" when a restore left the indexes
// for after the first pass, "restored" when the mark is gone), by the index
// run after each batch of a cold run ("batch") and after the first pass of
// a cold run that still has indexes to build ("resolved"): the crash tests
// stop the process there.
// Empty in normal use.
using DeferredIndexProbe = std::function<void(std::string_view step)>;
void set_deferred_index_probe(DeferredIndexProbe probe);
void deferred_index_probe(std::string_view step);

}  // namespace vossik::indexer::db
