// The foreign keys of a full pass, checked once before its commit instead
// of at every row it writes.
#pragma once

#include <memory>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

class WrittenColumns;

// With the foreign keys on, each bind and forget of `refs.target_id` looks
// its symbol up and SQLite writes every row of an UPDATE in two passes
// (first the rows, then the writes); a full pass over the mixed corpus binds
// and forgets 4.6 M references. Off, with the check below (0.44-0.46 s
// there: the bound targets through their index and the influence column,
// which has none), a reset of that corpus takes 65.2-66.5 s against
// 66.5-68.5 s, in turns at load 4. Made outside the pass's transaction (the
// pragma does nothing inside one), this turns the foreign keys off until it
// is destroyed, after the transaction ended, and notes what every statement
// prepared meanwhile may write (an authorizer: no cost per row). `check`,
// before the commit, then looks for a row that names a missing parent in
// each constraint such a write could break: a child column written or a row
// inserted into the child, a row of the parent deleted, inserted (a REPLACE
// deletes) or its key written. With the keys off, no ON DELETE action runs:
// a parent row deleted leaves its children for the check to find, and the
// pass fails rather than commit them. Where the keys were off already (or a
// transaction is open), nothing changes and `check` has nothing to do. The
// authorizer is the connection's only one: nothing else of the project
// sets one.
class DeferredForeignKeys {
 public:
  static db::IndexResult<std::unique_ptr<DeferredForeignKeys>> outside_transaction(db::Connection& conn);
  DeferredForeignKeys(const DeferredForeignKeys&) = delete;
  DeferredForeignKeys& operator=(const DeferredForeignKeys&) = delete;
  ~DeferredForeignKeys();

  // An integrity error naming the first violation found.
  db::IndexStatus check();

 private:
  explicit DeferredForeignKeys(db::Connection& conn);

  db::Connection& conn_;
  bool turned_off_ = false;
  std::unique_ptr<WrittenColumns> written_;
};

}  // namespace vossik::indexer::resolve
