// `symbols_overlapping`: the file's indexed state and its symbols that
// overlap the given line ranges, with their direct callers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

// Ranges per statement: each range's term is one more level of the
// statement's OR chain, and SQLite refuses an expression deeper than 1000
// (999 ranges pass, 1000 fail). Any number of ranges answers; a longer list
// runs as several statements.
inline constexpr std::size_t kRangesPerStatement = 200;

Result<FileOverlap> query_symbols_overlapping(indexer::db::Connection& conn, const std::string& path,
                                              const std::vector<LineRange>& ranges);

}  // namespace vossik::daemon
