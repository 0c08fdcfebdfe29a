// The MATCH text a query runs as, shared by the daemon's text search and
// the clients' short-term check, so both sides agree on what was searched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vossik/daemon/fts_query.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// The trimmed query itself when it looks like an expression and `files_fts`
// on `conn` accepts it, else the trimmed query as one quoted phrase (quotes
// doubled); none for a query that is empty once trimmed.
std::optional<std::string> fts_match_text(indexer::db::Connection& conn, std::string_view query);

// The in-memory database with an empty `files_fts` the short-term check
// tests expressions against; the failure text when it cannot be made.
Result<indexer::db::Connection> open_fts_query_parser();

}  // namespace vossik::daemon
