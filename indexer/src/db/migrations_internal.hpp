// The forward-only schema migrations of the index and their runner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/db/open.hpp"

namespace vossik::indexer::db {

enum class MigrationKind { Sql, Function, Rebuild };

using MigrationBody = IndexStatus (*)(Connection& tx);

struct MigrationEntry {
  std::uint32_t version;
  std::string_view name;
  MigrationKind kind;
  std::string_view sql;  // for `Sql`
  MigrationBody body;    // for `Function` and `Rebuild`
};

// Every migration, ascending by version, 1 to LATEST_SCHEMA_VERSION.
const std::vector<MigrationEntry>& migrations();

// "SELECT COALESCE(MAX(version), 0) FROM schema_version"; 0 when the table is missing.
IndexResult<std::int64_t> read_schema_version(Connection& conn);

// Brings the connection's database to LATEST_SCHEMA_VERSION, each pending
// migration in its own "BEGIN IMMEDIATE" transaction, safe against other
// processes migrating the same file at the same time.
IndexStatus run_migrations(Connection& conn, const MigrationProgressFn& progress = {});

// `Migration` at `version` whose message is the failure's display text,
// " — " and the connection's rebuild hint.
IndexError broken_index_error(std::int64_t version, const Connection& conn, const IndexError& failure);

// The daemon's start-up phase text for one progress record:
// "migrating schema to v<version> (<name>), <index>/<total>".
std::string migration_phase_text(const MigrationProgress& progress);

}  // namespace vossik::indexer::db
