// The schema guard: a newer program that migrated the index past what this
// daemon supports makes this daemon stop rather than write rows of an
// outdated shape into the newer schema.
#include <limits>

#include "lifecycle/maintenance_internal.hpp"
#include "vossik/platform/log.hpp"

namespace vossik::daemon {

namespace db = indexer::db;

namespace {
constexpr std::string_view kTarget = "vossik_daemon::schema_guard";
}

db::IndexResult<db::Connection> open_schema_guard_connection(const std::filesystem::path& path) {
  VOSSIK_TRY_ASSIGN(db::Connection conn, db::Connection::open(path, db::OpenMode::ReadOnly));
  // Lets SQLite wait up to 5 seconds for a lock held by a writer before a query fails as busy.
  VOSSIK_TRY(conn.execute_batch("PRAGMA busy_timeout = 5000;"));
  return conn;
}

db::IndexResult<std::uint32_t> read_schema_version(db::Connection& conn) {
  // MAX over an empty table is NULL, which COALESCE turns into 0, a version that can never exceed
  // the supported one.
  VOSSIK_TRY_ASSIGN(std::int64_t v, conn.query_int64("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  // Checked before the narrowing cast: 4294967297 would otherwise become 1 and pass for an old
  // schema.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    return db::IndexError::refusal("schema version " + std::to_string(v) + " is out of range");
  return static_cast<std::uint32_t>(v);
}

// Waits before each check, so the first read comes one interval after the start. Returns the newer
// version found, or nothing when the stop signal ended the wait.
std::optional<std::uint32_t> check_schema_skew(db::Connection& conn, std::chrono::milliseconds interval,
                                               StopSignal& stop) {
  while (!stop.wait_for(interval)) {
    auto v = read_schema_version(conn);
    if (!v.ok()) {
      VOSSIK_WARN(kTarget, "could not read schema_version; will retry", log::field("error", v.error()));
      // A failed read is not taken as skew; the loop goes back to the wait, which also spaces the
      // retries.
      continue;
    }
    // Only a greater version ends the loop; an equal or older one counts as compatible.
    if (*v > SUPPORTED_SCHEMA_VERSION) {
      VOSSIK_ERROR(kTarget,
                   "the index database has been migrated by a NEWER vossik binary; this daemon's extraction no "
                   "longer matches the schema it would write into (which corrupts the index permanently — a later "
                   "reconcile does NOT repair it). Shutting down cleanly and releasing the lock so the newer "
                   "binary's daemon can take over",
                   log::field("db_schema_version", *v), log::field("this_binary_supports", SUPPORTED_SCHEMA_VERSION));
      return *v;
    }
    VOSSIK_DEBUG(kTarget, "schema version compatible", log::field("db_version", *v));
  }
  return std::nullopt;
}

Result<MaintenanceThread> spawn_schema_guard_thread(db::Connection conn, std::chrono::milliseconds interval,
                                                    std::filesystem::path root, std::shared_ptr<ShutdownSignals> signals) {
  auto stop = std::make_shared<StopSignal>();
  // The thread outlives this call, so its lambda shares ownership of the connection and the
  // signals and holds its own copy of `root`.
  auto shared_conn = std::make_shared<db::Connection>(std::move(conn));
  auto thread = platform::Thread::spawn("vossik-schema-guard", [stop, shared_conn, interval, root, signals] {
    // A normal stop yields no version, so it closes the connection without asking the daemon to
    // shut down.
    if (check_schema_skew(*shared_conn, interval, *stop)) request_schema_skew_shutdown(root, *signals);
    shared_conn->close();
  });
  if (!thread.ok()) return std::move(thread).error();
  // The handle carries the same stop signal the loop waits on, which is how its owner ends the
  // thread between checks.
  return MaintenanceThread{stop, std::move(thread).value()};
}

}  // namespace vossik::daemon
