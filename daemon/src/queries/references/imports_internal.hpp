// The import queries: a file's imports, the importers of a module text, and
// the importers of a file (derived from the module keys the file can be
// imported under, with the importers of other packages whose every key is
// ambiguous set aside and counted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/daemon/package_key.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

Result<ImportPage> query_imports_of(indexer::db::Connection& conn, const std::string& path, std::uint64_t limit,
                                    std::uint64_t offset);
Result<ImportPage> query_importers_of(indexer::db::Connection& conn, const std::string& module, std::uint64_t limit,
                                      std::uint64_t offset);
Result<ImportersReply> query_importers_of_file(indexer::db::Connection& conn, const std::string& file,
                                               std::uint64_t limit, std::uint64_t offset);

// A module text cut at ".", "/", "\" and ":", pieces trimmed, empty ones dropped.
std::vector<std::string> module_path_segments(std::string_view module);

}  // namespace vossik::daemon
