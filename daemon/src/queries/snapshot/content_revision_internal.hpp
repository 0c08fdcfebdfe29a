// The snapshot identity of the index a connection reads: the one row of
// `index_content_revision`, which the writer changes with every commit. Two
// equal revisions name the same committed state of the same index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vossik/daemon/client.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// The revision row read through the connection's statement cache; none
// (the failure dropped) when the table or its row is missing or a column has
// another type.
std::optional<ContentRevision> load_content_revision(indexer::db::Connection& conn);

}  // namespace vossik::daemon
