/*
 * Brings a database up to the latest schema, one transaction per migration. Each round takes the
 * write lock, reads the stored version again under it, and then runs the migration or passes over
 * it, so processes that open the same file together do not apply a step twice. The version row
 * commits with the change it records. Table rebuilds also need foreign keys off, which has to be
 * arranged outside the transaction.
 */
#include <chrono>
#include <string>

#include "db/migrations_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::indexer::db {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::migrations";
// MAX over an empty table is NULL, so a database that has recorded no migration reads as version
// 0.
constexpr const char* kVersionQuery = "SELECT COALESCE(MAX(version), 0) FROM schema_version";

IndexError newer_than_supported(std::int64_t stored, const Connection& conn) {
  return IndexError::migration(
      stored, "database schema v" + std::to_string(stored) + " is newer than this binary supports (v" +
                  std::to_string(LATEST_SCHEMA_VERSION) +
                  "). Migrations are forward-only, so this database cannot be downgraded: either run the newer "
                  "vossik binary that wrote it, or, to stay on this one, " +
                  rebuild_hint_error(conn));
}

IndexResult<std::int64_t> read_foreign_keys(Connection& conn) { return conn.query_int64("PRAGMA foreign_keys"); }

void set_foreign_keys(Connection& conn, std::int64_t value) {
  (void)conn.execute_batch(value != 0 ? "PRAGMA foreign_keys = 1" : "PRAGMA foreign_keys = 0");
}

// SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK would
// then fail; the autocommit test avoids that.
void rollback(Connection& conn) {
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
}

IndexStatus run_all(Connection& conn, const MigrationProgressFn& progress) {
  // Read before any migration runs, as the value that the check at the end compares with.
  VOSSIK_TRY_ASSIGN(std::int64_t fk_at_open, read_foreign_keys(conn));
  VOSSIK_TRY(conn.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY);"));
  VOSSIK_TRY_ASSIGN(std::int64_t start_version, conn.query_int64(kVersionQuery));
  if (start_version > LATEST_SCHEMA_VERSION) return newer_than_supported(start_version, conn);

  // Counts what was pending at the start, for progress only: from version 5 with a latest of 8,
  // the total is 3 and the records run from 1/3 to 3/3.
  std::uint32_t total = 0;
  for (const MigrationEntry& m : migrations()) {
    if (start_version < m.version) ++total;
  }
  std::uint32_t counter = 0;
  bool rebuild_seen = false;

  for (const MigrationEntry& m : migrations()) {
    // Decides only whether progress is reported. Whether the migration runs is decided below,
    // under the write lock.
    if (start_version < m.version) {
      ++counter;
      if (progress) progress(MigrationProgress{std::string(m.name), counter, total, m.version});
    }
    const bool rebuild = m.kind == MigrationKind::Rebuild;
    std::int64_t fk_prior = 0;
    if (rebuild) {
      rebuild_seen = true;
      VOSSIK_TRY_ASSIGN(fk_prior, read_foreign_keys(conn));
      VOSSIK_TRY(conn.execute_batch("PRAGMA foreign_keys = 0"));
      VOSSIK_TRY_ASSIGN(std::int64_t fk_now, read_foreign_keys(conn));
      if (fk_now != 0) {
        return IndexError::migration(
            m.version,
            "could not turn foreign keys off — a transaction is already open on this connection, and a table "
            "rebuild under live `ON DELETE CASCADE` constraints would empty `symbols`, `refs` and `imports`");
      }
    }
    auto restore = [&] {
      if (rebuild) set_foreign_keys(conn, fk_prior);
    };

    // IMMEDIATE takes the write lock now, so the version read next cannot change before this
    // transaction ends.
    if (IndexStatus begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun.ok()) {
      restore();
      return std::move(begun).error();
    }
    IndexResult<std::int64_t> current = conn.query_int64(kVersionQuery);
    if (!current.ok()) {
      rollback(conn);
      restore();
      return std::move(current).error();
    }
    // Another (newer) program may have migrated while we waited for the lock.
    if (*current > LATEST_SCHEMA_VERSION) {
      rollback(conn);
      restore();
      return newer_than_supported(*current, conn);
    }
    // Another process may have done the work: if this one started at 5 and the other reached 8
    // during the wait, versions 6 to 8 are each passed over here.
    if (*current >= m.version) {
      rollback(conn);
      restore();
      continue;
    }

    auto span = VOSSIK_INFO_SPAN(kTarget, "migration", log::field("version", m.version), log::field("name", m.name));
    auto entered = span.enter();
    const auto started = std::chrono::steady_clock::now();
    // The body runs inside the transaction opened above and must not end it; otherwise its changes
    // could be committed without their version row.
    IndexStatus body = m.kind == MigrationKind::Sql ? conn.execute_batch(m.sql) : m.body(conn);
    if (!body.ok()) {
      rollback(conn);
      restore();
      return broken_index_error(m.version, conn, body.error());
    }
    // Written in the same transaction as the body, so a crash leaves both or neither, and the next
    // open starts again at the right step.
    if (IndexResult<std::int64_t> recorded =
            conn.execute("INSERT INTO schema_version (version) VALUES (?1)", static_cast<std::int64_t>(m.version));
        !recorded.ok()) {
      rollback(conn);
      restore();
      return std::move(recorded).error();
    }
    // A COMMIT that fails, for example as busy, can leave the transaction open, so it is rolled
    // back before foreign keys are set again.
    if (IndexStatus committed = conn.execute_batch("COMMIT"); !committed.ok()) {
      rollback(conn);
      restore();
      return std::move(committed).error();
    }
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    VOSSIK_INFO(kTarget, "migration applied", log::field("version", m.version), log::field("name", m.name),
                log::field("elapsed_ms", static_cast<std::int64_t>(elapsed_ms)));
    restore();
  }

  // Only rebuilds touch the setting, so only they call for the check. A connection whose value
  // differs from the one at the start is refused with an error.
  if (rebuild_seen) {
    VOSSIK_TRY_ASSIGN(std::int64_t fk_now, read_foreign_keys(conn));
    if (fk_now != fk_at_open) {
      return IndexError::migration(LATEST_SCHEMA_VERSION,
                                   "a table rebuild left `PRAGMA foreign_keys` at " + std::to_string(fk_now) +
                                       ", not the " + std::to_string(fk_at_open) +
                                       " it was opened with — this connection would run with referential "
                                       "integrity disabled");
    }
  }
  return {};
}

}  // namespace

// Looks for the table first and does not create it, so a database without one reads as 0 and
// nothing is written.
IndexResult<std::int64_t> read_schema_version(Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool present,
                    conn.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"));
  if (!present) return std::int64_t{0};
  return conn.query_int64(kVersionQuery);
}

IndexStatus run_migrations(Connection& conn, const MigrationProgressFn& progress) {
  // Long enough that a second process opening the same index waits for the
  // first one's migration instead of failing.
  VOSSIK_TRY(conn.execute_batch("PRAGMA busy_timeout = 300000"));
  // The result is held rather than returned at once, so that the shorter timeout, the same 5000 ms
  // that `apply_connection_pragmas` sets, comes back after a failure too.
  IndexStatus result = run_all(conn, progress);
  (void)conn.execute_batch("PRAGMA busy_timeout = 5000");
  return result;
}

// `failure` supplies its display text, prefix included, so a SQLite cause still reads "sqlite
// error: ..." inside the migration message.
IndexError broken_index_error(std::int64_t version, const Connection& conn, const IndexError& failure) {
  return IndexError::migration(version, failure.display() + " — " + rebuild_hint_error(conn));
}

std::string migration_phase_text(const MigrationProgress& p) {
  return "migrating schema to v" + std::to_string(p.version) + " (" + p.name + "), " + std::to_string(p.index) + "/" +
         std::to_string(p.total);
}

}  // namespace vossik::indexer::db
