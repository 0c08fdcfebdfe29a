// The index's content revision: one row naming the current content snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::db {

struct ContentRevision {
  std::string incarnation;   // 32 lower-case hex digits, fixed for the life of the index
  std::string commit_nonce;  // 32 lower-case hex digits, renewed at every bump
  std::int64_t revision = 0;
};

// Adds 1 to the revision and renews the nonce; a no-op on an index that has
// no `index_content_revision` table yet.
IndexStatus bump_content_revision(Connection& conn);
// The same, for a commit that changes no file row and no symbol but its
// reference count (a resolve pass): readers of this process keep what they
// read from the rest of those for the state it commits.
IndexStatus bump_content_revision_outline_kept(Connection& conn);

// The revision row, or nothing when the table or its row is missing.
IndexResult<std::optional<ContentRevision>> read_content_revision(Connection& conn);

}  // namespace vossik::indexer::db
