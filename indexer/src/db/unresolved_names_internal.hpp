// The commit side of the unresolved names' journal
// (vossik/indexer/db/unresolved_names.hpp).
#pragma once

#include <optional>

#include "db/content_revision_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::db {

// Whether `conn` notes the names its commits change.
bool unresolved_name_journal_open(const Connection& conn);

// Links `before` to `after` (the revision the commit writes) with the
// names noted since the last link, and starts noting afresh. Called inside
// the committing transaction, once the revision row is renewed.
IndexStatus link_unresolved_names(Connection& conn, const std::optional<ContentRevision>& before,
                                  const std::optional<ContentRevision>& after);

}  // namespace vossik::indexer::db
