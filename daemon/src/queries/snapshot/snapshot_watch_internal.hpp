// Which committed state of the index a pooled connection reads, in a form
// every connection of the pool can compare, so a result read through one
// connection serves the others while the index is unchanged.
//
// The writer renews the content revision with every commit, so the index
// file, the revision and the generation scope name a state. A commit that
// left the revision alone shows only as a moved data version on a connection
// that had already seen that revision: the watch then ends everything
// ticketed before, as it does when it sees a connection for the first time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

struct SnapshotTicket {
  std::string file;
  ContentRevision revision;
  std::optional<std::int64_t> active;
  bool scoped = false;
  std::uint64_t epoch = 0;
  bool operator==(const SnapshotTicket&) const = default;
};

// Whether `a` names a state of the same index file committed before the
// one `b` names: its revision is lower (or the same revision seen before a
// commit that left it alone). A call still reading the state before a
// commit finishes after the first calls on the new one; what it keeps must
// not replace what those kept.
inline bool earlier_state(const SnapshotTicket& a, const SnapshotTicket& b) {
  if (a.file != b.file || a.revision.incarnation != b.revision.incarnation || a.active != b.active ||
      a.scoped != b.scoped)
    return false;
  if (a.revision.revision != b.revision.revision) return a.revision.revision < b.revision.revision;
  return a.epoch < b.epoch;
}

class SnapshotWatch {
 public:
  // The state `conn` reads now (inside its read transaction); none when it
  // cannot be named, e.g. an in-memory index or one without a revision row.
  std::optional<SnapshotTicket> observe(indexer::db::Connection& conn, const GenerationScope& scope);

 private:
  struct Seen {
    std::int64_t data_version = 0;
    ContentRevision revision;
  };
  std::mutex mu_;
  std::uint64_t epoch_ = 0;
  std::map<const void*, Seen> seen_;
};

// The watch of the caches that serve every pooled connection of the daemon
// (the name groups, the kept answers of the short reads), so that one
// ticket names one state for all of them; `LocalIndex` shows it each pooled
// connection once when it opens.
SnapshotWatch& pooled_snapshot_watch();

}  // namespace vossik::daemon
