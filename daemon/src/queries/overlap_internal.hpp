// `symbols_overlapping`: the file's indexed state and its symbols that
// overlap the given line ranges, with their direct callers.
#pragma once

#include <string>
#include <vector>

#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/connection.hpp"

namespace vossik::daemon {

Result<FileOverlap> query_symbols_overlapping(indexer::db::Connection& conn, const std::string& path,
                                              const std::vector<LineRange>& ranges);

}  // namespace vossik::daemon
