// The write connection's automatic checkpoint on a thread of its own: a
// commit that crosses the threshold leaves the copy to the copier, which
// runs it, and the writer gets its own checkpoint back when the copier goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <mutex>

#include "db/db_test_support.hpp"
#include "db/log_copier_internal.hpp"
#include "vossik/platform/thread.hpp"

namespace vossik::indexer::db {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::int_of;

// Holds the copier before its copy until released.
struct CopyGate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  std::string thread_name;

  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    reached = true;
    thread_name = platform::current_thread_name();
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

class LogCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(db_path(), OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c.ok());
    writer_.emplace(std::move(c).value());
    exec(*writer_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 16;"
                   "CREATE TABLE t (v BLOB);");
  }
  fs::path db_path() const { return dir_.path() / "index.db"; }
  std::uintmax_t file_size() const { return fs::file_size(db_path()); }
  // Enough new pages to cross the threshold of 16.
  void commit_pages() {
    exec(*writer_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
                   " INSERT INTO t (v) SELECT randomblob(3000) FROM n;");
  }

  testing::ScratchDir dir_;
  std::optional<Connection> writer_;
};

bool log_copier_eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(LogCopierTest, TheCopierCopiesWhatTheWritersCommitLeaves) {
  CopyGate gate;
  auto copier = LogCopier::start(*writer_, [&] { gate.pass(); });
  // A failing assertion must not leave the copier stuck at the gate.
  struct Release {
    CopyGate& gate;
    ~Release() { gate.release(); }
  } release_on_exit{gate};
  ASSERT_NE(copier, nullptr);
  const auto before = file_size();
  commit_pages();
  // The commit returned without copying: the copier waits at its gate.
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_EQ(gate.thread_name, "vossik-log-copy");
  EXPECT_EQ(file_size(), before);
  gate.release();
  EXPECT_TRUE(log_copier_eventually([&] { return copier->copies() == 1 && file_size() > before; }));

  // Gone: the writer checkpoints inside its own commits again.
  copier.reset();
  EXPECT_EQ(int_of(*writer_, "PRAGMA wal_autocheckpoint"), 16);
  const auto after = file_size();
  commit_pages();
  EXPECT_GT(file_size(), after);
}

TEST_F(LogCopierTest, AWriterWithoutAutomaticCheckpointKeepsItThatWay) {
  exec(*writer_, "PRAGMA wal_autocheckpoint = 0;");
  EXPECT_EQ(LogCopier::start(*writer_), nullptr);
  EXPECT_EQ(int_of(*writer_, "PRAGMA wal_autocheckpoint"), 0);
}

}  // namespace
}  // namespace vossik::indexer::db
