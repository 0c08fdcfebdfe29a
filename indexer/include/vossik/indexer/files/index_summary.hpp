// What an index database holds, for reports outside the indexer that grade
// it (the doctor): the stored schema version, row totals, the resolver's
// health record and SQLite's own integrity verdict. Each reads through a
// connection the caller opened; none migrates or writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::files {

// MAX(version) of `schema_version`, 0 for an empty table; a missing or
// unreadable table is an error (unlike the migration runner's read).
db::IndexResult<std::int64_t> read_stored_schema_version(db::Connection& conn);

// Rows of `files`, of `symbols`, and files whose parse failed.
db::IndexResult<std::int64_t> count_indexed_files(db::Connection& conn);
db::IndexResult<std::int64_t> count_indexed_symbols(db::Connection& conn);
db::IndexResult<std::int64_t> count_parse_error_files(db::Connection& conn);

// Every `resolver_health` key and value, in key order.
db::IndexResult<std::vector<std::pair<std::string, std::string>>> read_resolver_health(db::Connection& conn);

// `PRAGMA integrity_check`, stopping at the first damage row.
struct IntegrityCheck {
  // Whether the check started (its statement prepared).
  bool started = false;
  // The check could not start, or stopped part-way (busy, locked, damage).
  std::optional<db::IndexError> failure;
  // The first row reporting damage.
  std::optional<std::string> damage;
  // The first row in which SQLite says it was unable to validate.
  std::optional<std::string> unable;
};
IntegrityCheck run_integrity_check(db::Connection& conn);

}  // namespace vossik::indexer::files
