// The rollup doors of `refs` that fire on every bind and unbind, held while
// a full pass decides every reference again.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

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

  // See `update_counted_by_hook` below.
  db::IndexResult<std::uint64_t> update_counted_by_hook(std::string_view sql);
  // Every door held is known by its whole text, so that the hook can count
  // for it: false where a door's event or condition is not the one the hook
  // evaluates (that statement then runs with the stand-ins).
  bool counted_by_hook() const;

 private:
  explicit HeldRollupDoors(db::Connection& conn);

  db::Connection& conn_;
  std::unique_ptr<HeldDoorTallies> tallies_;
};

// Runs `sql`, an UPDATE of `refs` that yields no rows, and gives the rows it
// changed. While the doors are held on `conn` and each is known by its whole
// text, the statement runs without the stand-ins: the connection's
// pre-update hook evaluates the doors' conditions on each row it writes and
// tallies the same amounts. With no trigger on the columns it sets and the
// foreign keys off (a reset's), SQLite writes each row in one pass: on the
// mixed corpus the forget of the 2.29 M bound references takes 2.74-2.76 s
// against 3.22-3.24 s, the tiers' update stage 7.20 s against 8.00 s, the
// qualified tier 1.43 s against 1.76 s (load 4). With the keys on the rows
// go in two passes either way and it costs what the stand-ins cost. Only
// around one statement: while a pre-update hook is set, SQLite deletes each
// row of a table where it would clear the whole table at once (3 times as
// long for a million rows), and a pass clears its temporary tables often;
// held through a whole reset, the hook made it slower (86 s against 73-82 s).
db::IndexResult<std::uint64_t> update_counted_by_hook(db::Connection& conn, std::string_view sql);

}  // namespace vossik::indexer::resolve
