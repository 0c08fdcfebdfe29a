// The two maintenance threads of a serving daemon: "vossik-wal-checkpoint"
// (a TRUNCATE checkpoint every interval and one at stop, with the files_fts
// compaction in quiet periods) and "vossik-schema-guard" (shuts the daemon
// down when a newer program migrated the index past what it supports).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "lifecycle/shutdown_internal.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::daemon {

// The newest schema this daemon works with: the migration list's last version.
inline constexpr std::uint32_t SUPPORTED_SCHEMA_VERSION =
    static_cast<std::uint32_t>(indexer::db::SUPPORTED_SCHEMA_VERSION);

// A thread's stop channel: a stop, or the owner going away, ends its wait.
class StopSignal {
 public:
  void stop();
  // True when stopped before `timeout` passed.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A started maintenance thread with its stop channel.
struct MaintenanceThread {
  std::shared_ptr<StopSignal> stop_signal;
  platform::Thread thread;
  // Sends the stop and joins; the thread's outcome, a panic included, is ignored.
  void stop_and_join();
};

struct WalCheckpoint {
  bool busy = false;
  std::int64_t wal_frames = 0;
  std::int64_t checkpointed = 0;
};

indexer::db::IndexResult<WalCheckpoint> wal_checkpoint_truncate(indexer::db::Connection& conn);
// A passive checkpoint, then the truncating one only when the log held
// frames (none: the log was empty). Truncating an empty log still starts a
// new one, which every reader takes for a change to the index: the caches
// kept per committed state would be dropped at every interval of an idle
// daemon. Unless `may_wait`, the truncating one gives up at once where
// readers of older states are (it keeps writers out while it waits).
indexer::db::IndexResult<std::optional<WalCheckpoint>> wal_checkpoint_unless_empty(indexer::db::Connection& conn,
                                                                                   bool may_wait = true);
// One checkpoint of a log with frames, with its log line ("periodic" or
// "shutdown"); never fails.
void checkpoint_wal(indexer::db::Connection& conn, std::string_view reason, bool may_wait);

struct FtsMeasure {
  std::uint64_t segments = 0;
  std::uint64_t index_rows = 0;
};
// nullopt when the full-text index table does not exist.
indexer::db::IndexResult<std::optional<FtsMeasure>> measure_fts_fragmentation(indexer::db::Connection& conn);

// What the compaction rule needs of the database.
struct FtsOps {
  std::function<indexer::db::IndexResult<std::optional<FtsMeasure>>()> measure;
  // "BEGIN IMMEDIATE" without waiting for the write lock.
  std::function<indexer::db::IndexStatus()> begin_immediate;
  // The optimize and the commit; rolls back itself on failure.
  std::function<indexer::db::IndexStatus()> optimize_and_commit;
};
FtsOps connection_fts_ops(indexer::db::Connection& conn);

// The WAL thread's memory between cycles.
struct CompactionMemory {
  std::optional<std::uint64_t> prev;
  std::optional<std::uint64_t> rows_after_last;
  std::optional<std::chrono::steady_clock::time_point> last_compaction;
};

enum class CompactionOutcome { MeasureFailed, NoTable, NotFragmented, StillWritten, TooSoon, LockBusy, BeginFailed,
                               OptimizeFailed, Compacted };
CompactionOutcome apply_compaction_rule(CompactionMemory& memory, const FtsOps& ops,
                                        std::chrono::steady_clock::time_point cycle_start);

indexer::db::IndexResult<indexer::db::Connection> open_wal_maintenance_connection(const std::filesystem::path& db);
indexer::db::IndexResult<indexer::db::Connection> open_schema_guard_connection(const std::filesystem::path& db);

indexer::db::IndexResult<std::uint32_t> read_schema_version(indexer::db::Connection& conn);
// The version found when it is newer than supported; nullopt when stopped.
std::optional<std::uint32_t> check_schema_skew(indexer::db::Connection& conn, std::chrono::milliseconds interval,
                                               StopSignal& stop);

Result<MaintenanceThread> spawn_wal_checkpoint_thread(indexer::db::Connection conn, std::chrono::milliseconds interval);
Result<MaintenanceThread> spawn_schema_guard_thread(indexer::db::Connection conn, std::chrono::milliseconds interval,
                                                    std::filesystem::path root, std::shared_ptr<ShutdownSignals> signals);

}  // namespace vossik::daemon
