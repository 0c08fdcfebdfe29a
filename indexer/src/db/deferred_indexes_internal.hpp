// The secondary indexes of the source tables that a cold index run drops
// before its first batch and creates again at its end. A durable mark (a
// table holding each dropped index's own text) is written in the transaction
// that drops them and removed in the one that creates the last of them, so an
// index killed in between is repaired by the next writable open.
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

struct DeferredIndex {
  std::string name;
  std::string sql;  // as the schema stores it: the migration's own statement
};

// The indexes a cold run may drop, in the order they were created: every
// secondary index of `symbols`, `refs` and `imports` except the per-file ones
// (replacing or deleting a file's rows goes through them). A read query that
// names one with INDEXED BY leaves that out while `indexes_deferred`.
IndexResult<std::vector<DeferredIndex>> deferrable_indexes(Connection& conn);

// Writes the mark and drops the deferrable indexes, in one transaction. When a
// mark is already there (a run that died), its indexes are restored first.
// Gives the indexes dropped.
IndexResult<std::vector<DeferredIndex>> defer_secondary_indexes(Connection& conn);

// Creates every index the mark names that is missing ("CREATE INDEX IF NOT
// EXISTS" with the stored text, in the stored order) and removes the mark, in
// one transaction. No mark: nothing runs. Gives the number of indexes the
// mark named.
IndexResult<std::size_t> restore_deferred_indexes(Connection& conn);

// "CREATE [UNIQUE] INDEX name ..." with "IF NOT EXISTS" after INDEX; other
// text unchanged.
std::string if_not_exists_form(std::string_view create_index_sql);

// Called at each step of deferring and restoring ("marked", "dropped",
// "deferred", "created", "restored") and by the index run after each batch of
// a cold run ("batch"): the crash tests stop the process there. Empty in
// normal use.
using DeferredIndexProbe = std::function<void(std::string_view step)>;
void set_deferred_index_probe(DeferredIndexProbe probe);
void deferred_index_probe(std::string_view step);

}  // namespace vossik::indexer::db
