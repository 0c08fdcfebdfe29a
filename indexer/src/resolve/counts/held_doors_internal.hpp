// The rollup doors of `refs` that fire on every bind and unbind, held while
// a full pass decides every reference again.
#pragma once

#include <memory>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

class HeldDoorTallies;

// Two doors fire on each reference a pass binds or forgets: the per-file
// edit count (`file_refs_rollup.changes`) and the per-bucket resolved count
// (`refs_rollup.resolved`). A full pass forgets 2 M references of the mixed
// corpus and binds 2 M again, and each firing runs an UPDATE of its rollup.
// Two more fire on each reference whose kind or mark the pass changes (its
// reset of the re-kinded references and the re-kinding after), moving it
// from one bucket (and file count) to another. Held, each door is dropped
// inside the pass's transaction and a temporary trigger with the same event
// and condition counts its firings in memory instead; `release` adds the
// counts to the rollups and creates the doors again from their stored text,
// before the commit. The doors only add to a row that exists while the
// reference is counted in it, or make the row they count it into, so with
// the rows made first the rollups end as the doors would have left them. A
// door whose stored text is not the one known here stays in place. A failed
// pass rolls the drops back with the rest; the tallying functions go with
// this object.
class HeldRollupDoors {
 public:
  static db::IndexResult<std::unique_ptr<HeldRollupDoors>> hold(db::Connection& conn);
  HeldRollupDoors(const HeldRollupDoors&) = delete;
  HeldRollupDoors& operator=(const HeldRollupDoors&) = delete;
  ~HeldRollupDoors();

  db::IndexStatus release();

 private:
  explicit HeldRollupDoors(db::Connection& conn);

  db::Connection& conn_;
  std::unique_ptr<HeldDoorTallies> tallies_;
};

}  // namespace vossik::indexer::resolve
