// The in-process index of a project no daemon serves: the ownership test
// that picks the read-only or the writable leg (against a stand-in that
// passes for our daemon, and processes that do not), and both legs over
// real index files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "attach/single_process_internal.hpp"
#include "fake_daemon_process.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/indexer/db/open.hpp"

namespace vossik::mcp_server {
namespace {

namespace fs = std::filesystem;

// A loopback listener that accepts nothing on its own: the kernel completes
// connections into its backlog, which is all a port probe looks for.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A process that runs until the test ends, standing in for a daemon's pid
// (a process never counts its own pid as another's).
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// Another process that holds the index's writer lock and records itself as
// `word` ("index", "watch", ...), as a writer does, until it is ended. The
// child makes only system calls.
class OtherWriter {
 public:
  OtherWriter(const fs::path& db, const char* word) {
    const std::string lock = db.string() + ".lock";
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char text[64];
      int n = 0;
      char digits[16];
      int d = 0;
      for (pid_t p = ::getpid(); p > 0; p /= 10) digits[d++] = static_cast<char>('0' + p % 10);
      while (d > 0) text[n++] = digits[--d];
      text[n++] = ' ';
      for (const char* w = word; *w != 0; ++w) text[n++] = *w;
      text[n++] = '\n';
      if (::ftruncate(fd, 0) != 0 || ::write(fd, text, static_cast<std::size_t>(n)) != n) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~OtherWriter() { end(); }
  // Ends it, which lets the lock go.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Ends the writer on the way out of a scope.
struct Ending {
  OtherWriter& writer;
  ~Ending() { writer.end(); }
};

class SingleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vossik-single-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    std::ofstream(root_ / "app.py") << "def greet():\n    return 1\n\n\ndef main():\n    greet()\n";
    std::ofstream(root_ / "util.py") << "class Helper:\n    pass\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path default_db() const { return root_ / ".vossik" / "index.db"; }

  // A registration naming a process that runs and a port that accepts, as
  // a serving daemon's would, but the process is no daemon.
  void register_live_daemon(std::uint16_t port) { register_daemon(port, sleeper_.pid()); }
  void register_daemon(std::uint16_t port, std::uint32_t pid) {
    fs::create_directories(root_ / ".vossik");
    const fs::path path = root_ / ".vossik" / "daemon.toml";
    std::ofstream(path) << "pid = " << pid << "\nport = " << port << "\nversion = \"0.1.0\"\nstarted_at_unix_s = 1\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path root_;
  Sleeper sleeper_;
};

TEST(SingleProcessPaths, TheDefaultIndexIsComparedByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/p/.vossik/index.db", "/p/.vossik/index.db", true},
      {"/p/.vossik/index.db", "/p//.vossik///index.db", true},
      {"/p/.vossik/index.db", "/p/./.vossik/index.db", true},
      {"/p/.vossik/index.db", "\\p\\.vossik\\index.db", true},
      {"/p/.vossik/index.db", "/p/.vossik/index.db/", true},
      {"/p/.vossik/index.db", "/P/.vossik/index.db", false},
      {"/p/.vossik/index.db", "/p/.vossik/copy.db", false},
      {"/p/.vossik/index.db", "/p/x/../.vossik/index.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_index_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(SingleProcess, OwnershipNeedsTheDefaultPathAndOurOwnDaemon) {
  EXPECT_FALSE(live_daemon_owns_index(default_db(), root_));  // no registration

  {
    daemon::testing::FakeDaemon daemon(root_);
    EXPECT_TRUE(live_daemon_owns_index(default_db(), root_));
    // The default path spelled otherwise, before the index exists.
    EXPECT_TRUE(live_daemon_owns_index(fs::path(root_.string() + "//.vossik/./index.db"), root_));
    // A copy elsewhere is never the daemon's, even while it serves the project.
    EXPECT_FALSE(live_daemon_owns_index(root_ / "copy.db", root_));
    // Its registration pointed at another listener.
    Listener listener;
    register_daemon(listener.port(), daemon.pid());
    EXPECT_FALSE(live_daemon_owns_index(default_db(), root_));
  }

  // A live process that is not a daemon, a pid naming none, one that is gone.
  Listener listener;
  register_live_daemon(listener.port());
  EXPECT_FALSE(live_daemon_owns_index(default_db(), root_));
  register_daemon(listener.port(), 0);
  EXPECT_FALSE(live_daemon_owns_index(default_db(), root_));
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  register_daemon(listener.port(), static_cast<std::uint32_t>(gone));
  EXPECT_FALSE(live_daemon_owns_index(default_db(), root_));

  std::ofstream(root_ / ".vossik" / "daemon.toml") << "pid = [\n";
  EXPECT_FALSE(live_daemon_owns_index(default_db(), root_));
}

TEST_F(SingleProcess, TheWritableLegMigratesReconcilesAndServes) {
  auto opened = open_single_process(default_db(), root_);
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  std::shared_ptr<daemon::IndexBackend> index = opened.value();
  EXPECT_FALSE(index->is_daemon_backed());
  auto files = index->list_files("*", 10, 0);
  ASSERT_TRUE(files.ok()) << files.error().one_line();
  EXPECT_EQ(files.value().total, 2u);
  auto found = index->search_symbols("greet", std::nullopt, std::nullopt, std::nullopt, 10, 0);
  ASSERT_TRUE(found.ok()) << found.error().one_line();
  ASSERT_FALSE(found.value().rows.empty());
  EXPECT_EQ(found.value().rows.front().name, "greet");
}

TEST_F(SingleProcess, TheReadOnlyLegLeavesTheDaemonsIndexUntouched) {
  {
    auto conn = indexer::db::open_index_db(default_db());
    ASSERT_TRUE(conn.ok());
  }
  const auto before = fs::last_write_time(default_db());
  daemon::testing::FakeDaemon daemon(root_);
  auto opened = open_single_process(default_db(), root_);
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  auto files = opened.value()->list_files("*", 10, 0);
  ASSERT_TRUE(files.ok()) << files.error().one_line();
  EXPECT_EQ(files.value().total, 0u);  // no reconcile ran
  EXPECT_EQ(fs::last_write_time(default_db()), before);
}

// The in-process index writes only once no other program writes: a run or
// another in-process open is waited for, then the reconcile indexes the
// project; a watcher or a daemon writes for as long as it runs, so the index
// is read beside it at once instead.
TEST_F(SingleProcess, AnotherWriterIsWaitedForAndOneThatKeepsWritingIsReadBeside) {
  struct Case {
    const char* name;
    const char* holder;
    bool waits;
  } cases[] = {
      {"a `vossik index`", "index", true},
      {"another in-process open", "mcp", true},
      {"a watcher", "watch", false},
      {"a daemon of another root", "daemon", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / ".vossik");
    ASSERT_TRUE(indexer::db::open_index_db(default_db()).ok()) << c.name;  // an index that holds no file yet
    OtherWriter other(default_db(), c.holder);
    auto opening = std::async(std::launch::async, [&] { return open_single_process(default_db(), root_); });
    const Ending ending{other};  // a failed expectation does not leave the open waiting
    if (c.waits) {
      EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << c.name;
      other.end();
    }
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    auto opened = opening.get();
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().one_line();
    auto files = opened.value()->list_files("*", 10, 0);
    ASSERT_TRUE(files.ok()) << c.name;
    EXPECT_EQ(files.value().total, c.waits ? 2u : 0u) << c.name;
  }
}

// A daemon that comes up while the open waits for a run is read beside: the
// open never waits behind a daemon.
TEST_F(SingleProcess, ADaemonThatStartsWhileTheOpenWaitsEndsTheWait) {
  ASSERT_TRUE(indexer::db::open_index_db(default_db()).ok());
  OtherWriter other(default_db(), "index");
  auto opening = std::async(std::launch::async, [&] { return open_single_process(default_db(), root_); });
  const Ending ending{other};
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  daemon::testing::FakeDaemon daemon(root_);
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().one_line();
  auto files = opened.value()->list_files("*", 10, 0);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value().total, 0u);
}

TEST_F(SingleProcess, FailuresSayWhichLegFailed) {
  std::optional<daemon::testing::FakeDaemon> daemon(root_);
  auto missing = open_single_process(default_db(), root_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + default_db().string() + " read-only (a live daemon owns it)");
  EXPECT_FALSE(fs::exists(default_db()));

  daemon.reset();

  const fs::path blocked = root_ / "plain-file" / "index.db";
  std::ofstream(root_ / "plain-file") << "not a directory";
  auto unopenable = open_single_process(blocked, root_);
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error().message(), "opening database " + blocked.string());
}

}  // namespace
}  // namespace vossik::mcp_server
