// The snapshot identity of the index a connection reads: the one row of
// `index_content_revision`, which the writer changes with every commit.
#pragma once

#include <optional>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/content_revision.hpp"

namespace vossik::daemon {

// The revision row read through the connection's statement cache; none
// (the failure dropped) when the table or its row is missing or a column has
// another type.
std::optional<indexer::db::ContentRevision> load_content_revision(indexer::db::Connection& conn);

}  // namespace vossik::daemon
