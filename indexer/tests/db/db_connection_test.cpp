// The connection wrapper: bound parameters, the statement cache, the
// interrupt handle and the error kinds callers branch on.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/db_test_support.hpp"
#include "vossik/indexer/db/open.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;

TEST(DbConnection, BindsParametersAndReportsRowsAndChanges) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  exec(*conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB, n INTEGER);");
  const std::string tricky = "it's'; DROP TABLE t; --";
  auto inserted = conn->execute("INSERT INTO t (s, b, n) VALUES (?1, ?2, ?3)", tricky,
                                std::vector<std::uint8_t>{0, 1, 2}, std::optional<std::int64_t>());
  ASSERT_TRUE(inserted.ok()) << inserted.error().display();
  EXPECT_EQ(*inserted, 1);
  EXPECT_EQ(conn->last_insert_rowid(), 1);
  EXPECT_EQ(text_of(*conn, "SELECT s FROM t"), tricky);
  EXPECT_EQ(int_of(*conn, "SELECT length(b) FROM t WHERE n IS NULL"), 3);

  auto wrong = conn->execute("SELECT ?1, ?2", 1);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), IndexErrorKind::Sqlite);
  auto none = conn->query_int64("SELECT id FROM t WHERE id = ?1", 42);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_no_rows());
  auto bad = conn->execute_batch("SELECT * FROM missing_table");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "sqlite error: no such table: missing_table");
  EXPECT_EQ(bad.error().primary_code(), SQLITE_ERROR);
  EXPECT_FALSE(conn->prepare("SELECT 1; SELECT 2").ok());  // a second statement is never dropped silently

  EXPECT_TRUE(conn->is_autocommit());
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    EXPECT_FALSE(conn->is_autocommit());
    exec(*conn, "DELETE FROM t;");
  }  // dropped without commit: rolled back
  EXPECT_TRUE(conn->is_autocommit());
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM t"), 1);
}

// The resolver's statements once wrote the last segment with RTRIM; the
// function must give what that expression gives, for any text.
TEST(DbConnection, LastSegmentIsWhatFollowsTheLastDot) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  exec(*conn, "CREATE TABLE m (t TEXT);");
  for (const char* t : {"os.path", "os", "", ".", "a.", ".a", "a..b", "sympy.core.sympy", "b.ab", "ab.b.ab",
                        "x.y.x.y.z", "caf\u00e9.\u00e9t\u00e9", "a/b.c", "1.5"})
    ASSERT_TRUE(conn->execute("INSERT INTO m (t) VALUES (?1)", std::string(t)).ok());
  exec(*conn, "INSERT INTO m (t) VALUES (42), (NULL);");
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM m WHERE vossik_last_segment(t) IS NOT "
                          "REPLACE(t, RTRIM(t, REPLACE(t, '.', '')), '')"),
            0);
  EXPECT_EQ(text_of(*conn, "SELECT vossik_last_segment('sympy.core.basic')"), "basic");
  EXPECT_EQ(int_of(*conn, "SELECT vossik_last_segment(NULL) IS NULL"), 1);
}

TEST(DbConnection, StatementCacheKeepsTheMostRecentlyUsed) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  conn->set_statement_cache_capacity(2);
  sqlite3_stmt* first = nullptr;
  {
    auto a = conn->prepare("SELECT 1");
    ASSERT_TRUE(a.ok());
    first = a->raw();
  }
  { auto b = conn->prepare("SELECT 2"); }
  {
    auto a = conn->prepare("SELECT 1");
    EXPECT_EQ(a->raw(), first);  // reused
  }
  { auto c = conn->prepare("SELECT 3"); }  // evicts "SELECT 2", the least recently used
  std::vector<sqlite3_stmt*> live;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn->raw(), nullptr); s; s = sqlite3_next_stmt(conn->raw(), s)) {
    live.push_back(s);
  }
  EXPECT_EQ(live.size(), 2u);
  // Two borrowers of one text at once each get a statement of their own.
  auto x = conn->prepare("SELECT 1");
  auto y = conn->prepare("SELECT 1");
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_NE(x->raw(), y->raw());
}

TEST(DbConnection, InterruptStopsARunningStatementAndIsQuietAfterClose) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  InterruptHandle handle = conn->interrupt_handle();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handle.interrupt();
  });
  auto endless = conn->query_int64(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
  stopper.join();
  ASSERT_FALSE(endless.ok());
  EXPECT_TRUE(endless.error().is_interrupted());
  conn->close();
  handle.interrupt();  // the connection is gone: nothing happens
  EXPECT_FALSE(conn->is_open());
}

TEST(DbConnection, ErrorTextsOfEveryKind) {
  EXPECT_EQ(IndexError::migration(12, "m").display(), "schema migration failed at version 12: m");
  EXPECT_EQ(IndexError::integrity("integrity_check returned no rows").display(),
            "integrity check failed: integrity_check returned no rows");
  EXPECT_EQ(IndexError::plugin_contract("x").display(), "plugin contract violated: x");
  EXPECT_EQ(IndexError::io(ENOENT).display(), "io error: No such file or directory");
  EXPECT_TRUE(IndexError::sqlite(SQLITE_BUSY_SNAPSHOT, "database is locked").is_busy());
  EXPECT_EQ(IndexError::migration(72, "m").debug(), "Migration { version: 72, message: \"m\" }");
  // The display text already ends with the cause's text: the chain says each fact once.
  EXPECT_EQ(IndexError::sqlite(1, "boom").chain(), (std::vector<std::string>{"sqlite error: boom"}));
  const IndexError io = IndexError::io(vossik::Error::from_errno("creating /p/.vossik", EEXIST));
  EXPECT_EQ(io.chain(), (std::vector<std::string>{"io error: creating /p/.vossik: File exists"}));
  EXPECT_EQ(io.sys_errno(), EEXIST);
  EXPECT_EQ(vossik::Error(IndexError::io(EACCES, "creating /p/.vossik")).context("opening database /p").one_line(),
            "opening database /p: io error: creating /p/.vossik: Permission denied");
  vossik::Result<int> plain = vossik::Error(IndexError::integrity("x"));
  EXPECT_EQ(plain.error().message(), "integrity check failed: x");
}

namespace {

// The maps of `path` in this process, by reading its own map list.
int maps_of(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = std::filesystem::canonical(path).string();
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++n;
  }
  return n;
}

}  // namespace

// A pool's readers share one map of the index, follow it as a writer grows
// it past the size they opened it at, and read as before with no map.
TEST(DbConnection, PooledReadersShareOneMapOfTheFile) {
  ScratchDir dir;
  const std::filesystem::path path = dir.path() / "index.db";
  auto writer = Connection::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(writer.ok());
  exec(*writer, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);"
                "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 200) "
                "INSERT INTO t (s) SELECT printf('%0500d', v) FROM n;");
  std::vector<Connection> readers;
  for (int i = 0; i < 4; ++i) {
    auto reader = Connection::open(path, OpenMode::ReadOnlyOneThread);
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    exec(*reader, "PRAGMA mmap_size=2147418112");
    EXPECT_EQ(int_of(*reader, "SELECT COUNT(*) FROM t"), 200);
    readers.push_back(std::move(reader).value());
  }
  EXPECT_EQ(maps_of(path), 1);

  // Written into the file by checkpoints, the new pages lie past the size
  // the map was made at.
  for (int round = 1; round <= 3; ++round) {
    exec(*writer, "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 2000) "
                  "INSERT INTO t (s) SELECT printf('%0500d', v) FROM n; PRAGMA wal_checkpoint(TRUNCATE);");
    for (auto& reader : readers) {
      EXPECT_EQ(int_of(reader, "SELECT COUNT(*) FROM t"), 200 + 2000 * round);
      EXPECT_EQ(int_of(reader, "SELECT SUM(length(s)) FROM t"), 500 * (200 + 2000 * round));
    }
  }
  exec(readers[0], "PRAGMA mmap_size=0");
  EXPECT_EQ(int_of(readers[0], "SELECT SUM(length(s)) FROM t WHERE id % 7 = 0"),
            int_of(*writer, "SELECT SUM(length(s)) FROM t WHERE id % 7 = 0"));
  readers.clear();
  EXPECT_EQ(maps_of(path), 0);
}

namespace {

// Whether another process finds a read lock of this one on the bytes where
// SQLite's connections take their shared locks of a database file.
bool another_process_sees_a_shared_lock(const std::filesystem::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // past SQLite's pending and reserved bytes
    probe.l_len = 510;
    _exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A pool's reader opening, reading and closing leaves the locks the other
// connections of the process hold on the file: had it closed a descriptor
// of its own on the file, every one of them would be gone, and another
// process's SQLite would take itself for the last user of the log and
// delete it.
TEST(DbConnection, APooledReaderLeavesTheProcesssLocksOnTheFile) {
  ScratchDir dir;
  const std::filesystem::path path = dir.path() / "index.db";
  auto writer = Connection::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(writer.ok());
  exec(*writer, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t DEFAULT VALUES;");
  ASSERT_TRUE(another_process_sees_a_shared_lock(path));
  {
    auto reader = Connection::open(path, OpenMode::ReadOnlyOneThread);
    ASSERT_TRUE(reader.ok()) << reader.error().display();
    EXPECT_EQ(int_of(*reader, "SELECT COUNT(*) FROM t"), 1);
    EXPECT_TRUE(another_process_sees_a_shared_lock(path));
  }
  EXPECT_TRUE(another_process_sees_a_shared_lock(path));
}
