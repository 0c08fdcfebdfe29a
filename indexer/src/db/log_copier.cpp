/*
 * Runs checkpoints for a writer on a second connection and thread. The writer's commit hook sets a
 * flag once the log reaches the threshold and wakes the thread, which clears the flag and copies.
 * The state is shared between the handle and the thread, and its mutex guards only the two flags.
 */
#include "db/log_copier_internal.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "vossik/platform/log.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::indexer::db {

namespace {

constexpr std::string_view kTarget = "vossik_indexer::db";

}  // namespace

// `threshold` and `before_copy` are set before the thread and the hook exist and do not change
// afterwards, so they are read without the lock.
struct LogCopier::State {
  int threshold = 0;  // log pages
  Connection conn;
  InterruptHandle interrupt;
  std::function<void()> before_copy;
  std::mutex mu;
  std::condition_variable cv;
  // A flag, not a count: several commits during one copy ask for one more copy together.
  bool wanted = false;
  bool stop = false;
  std::atomic<std::uint64_t> copies{0};
  std::optional<platform::Thread> thread;

  explicit State(Connection c) : conn(std::move(c)), interrupt(conn.interrupt_handle()) {}

  // SQLite's commit hook of the writer: the log holds `pages` pages.
  static int on_commit(void* arg, sqlite3*, const char*, int pages) {
    auto* s = static_cast<State*>(arg);
    if (pages < s->threshold) return SQLITE_OK;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->wanted = true;
    }
    s->cv.notify_one();
    return SQLITE_OK;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return wanted || stop; });
        if (stop) return;
        // Cleared before the copy starts, so a commit that arrives during the copy sets it again
        // and is not lost. The copy itself runs outside the lock and does not hold up the hook.
        wanted = false;
      }
      if (before_copy) before_copy();
      auto done = conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
      if (!done.ok()) VOSSIK_DEBUG(kTarget, "log copy failed; the next commit asks again", log::field("error", done.error()));
      copies.fetch_add(1);
    }
  }
};

std::unique_ptr<LogCopier> LogCopier::start(Connection& writer, std::function<void()> before_copy) {
  auto threshold = writer.query_int64("PRAGMA wal_autocheckpoint");
  // Zero or less means that automatic checkpoints are off, so there is nothing to take over.
  if (!threshold.ok() || *threshold <= 0) return nullptr;
  const std::string path = writer.main_filename();
  if (path.empty()) return nullptr;
  auto opened = Connection::open(path, OpenMode::ReadWriteCreate);
  if (!opened.ok()) return nullptr;
  auto state = std::make_shared<State>(std::move(opened).value());
  // Syncs as the writer's own checkpoint would.
  if (!state->conn.execute_batch("PRAGMA synchronous = NORMAL").ok()) return nullptr;
  state->threshold = static_cast<int>(*threshold);
  state->before_copy = std::move(before_copy);
  auto thread = platform::Thread::spawn("vossik-log-copy", [state] { state->run(); });
  if (!thread.ok()) return nullptr;
  state->thread = std::move(thread).value();
  ::sqlite3_wal_hook(writer.raw(), &State::on_commit, state.get());
  return std::unique_ptr<LogCopier>(new LogCopier(writer, std::move(state)));
}

LogCopier::LogCopier(Connection& writer, std::shared_ptr<State> state) : writer_(writer), state_(std::move(state)) {}

LogCopier::~LogCopier() {
  // Replaces the hook, so later commits no longer reach `state_`. This has to come before the
  // state can go away.
  if (writer_.is_open()) ::sqlite3_wal_autocheckpoint(writer_.raw(), state_->threshold);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_one();
  // The notification wakes a waiting thread, and the interrupt ends a checkpoint in progress. The
  // join follows before the connection is closed, because the thread uses it.
  state_->interrupt.interrupt();
  if (state_->thread) (void)state_->thread->join();
  state_->conn.close();
}

std::uint64_t LogCopier::copies() const { return state_->copies.load(); }

}  // namespace vossik::indexer::db
