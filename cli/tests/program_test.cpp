// The built `vossik` program end to end: exit statuses and streams, `init`,
// `index` on a small mixed project and the daemon guard.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "cli_test_support.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/writer_lock.hpp"

namespace vossik::cli {
namespace {

using testing::read_file;
using testing::run_vossik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;
using testing::FakeDaemon;
namespace fs = std::filesystem;

// The expected default configuration, kept as a data file. Changing what init writes means
// changing that file too.
std::string golden_config() {
  return read_file(fs::path(VOSSIK_TEST_DATA_DIR) / "default.vossik.toml");
}

TEST(Program, StatusesAndStreams) {
  TempDir tmp;
  // Status 2 marks a command line that cannot be used, and status 1 a well-formed command that
  // failed. This test covers both, along with the stream each message goes to.
  RunResult bare = run_vossik({}, tmp.path(), tmp.path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: vossik [OPTIONS] <COMMAND>"), std::string::npos);

  RunResult version = run_vossik({"--version"}, tmp.path(), tmp.path());
  EXPECT_EQ(version.status, 0);
  // The line is compared whole, so it has to be updated together with the program's version
  // string.
  EXPECT_EQ(version.out, "vossik 0.32.2 (1f6430f)\n");
  EXPECT_EQ(version.err, "");

  // An option alone is not a command, so this is a usage error even though the root exists.
  RunResult only_root = run_vossik({"--root", tmp.path().string()}, tmp.path(), tmp.path());
  EXPECT_EQ(only_root.status, 2);

  const std::string missing = (tmp.path() / "nope").string();
  // The arguments parse, so this is status 1 and not 2. The path is never created, and the failure
  // comes from resolving it, before there is any report on standard output.
  RunResult bad_root = run_vossik({"--root", missing, "index"}, tmp.path(), tmp.path());
  EXPECT_EQ(bad_root.status, 1);
  EXPECT_EQ(bad_root.err,
            "error: canonicalizing root " + missing + ": No such file or directory\n");
  EXPECT_EQ(bad_root.out, "");
}

TEST(Program, BadArgumentsAreUsageErrors) {
  TempDir tmp;
  write_file(tmp.path() / ".vossik.toml", "");
  // The value x is not a number. The parser must reject it before the watch starts, since a
  // running watch would not return to the test. The configuration file is there so that the
  // argument is the one thing wrong.
  EXPECT_EQ(run_vossik({"watch", "--debounce-ms", "x"}, tmp.path(), tmp.path()).status, 2);
}

TEST(Program, PluginFileFamilyRefusesRoot) {
  TempDir tmp;
  // Nothing named d exists here, yet the error is about --root, so the option is refused before
  // the package directory is looked at.
  RunResult r = run_vossik({"plugin", "pack", "--root", tmp.path().string(), "d"}, tmp.path(),
                           tmp.path());
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, so comparing with 0 means begins with. The
  // tests use this form where the rest of the text is not pinned.
  EXPECT_EQ(r.err.rfind("error: `plugin` takes no --root for a command outside the project "
                        "family: the FILE commands operate on the file you name",
                        0),
            0u)
      << r.err;
  // One newline in all: the refusal is a single line with no usage text after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(tmp.path() / "d.qar"));
}

TEST(Program, InitWritesTheDefaultFileAndRefusesASecondTime) {
  TempDir tmp;
  const fs::path config = tmp.path() / ".vossik.toml";
  RunResult first = run_vossik({"init"}, tmp.path(), tmp.path());
  EXPECT_EQ(first.status, 0) << first.err;
  // Then the eight agent rule files, never the skill file.
  EXPECT_EQ(first.out.rfind("wrote " + config.string() + "\nwrote " + (tmp.path() / "AGENTS.md").string() + "\n", 0),
            0u)
      << first.out;
  // Nine lines are the configuration plus the eight rule files. Adding or dropping a rule file
  // changes this number.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 9);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(fs::exists(tmp.path() / ".clinerules"));
  EXPECT_FALSE(fs::exists(tmp.path() / ".claude"));
  EXPECT_EQ(read_file(config), golden_config());

  // The file is changed first so that an overwrite would show. The refused run must leave this
  // text in place, and the forced run must bring the default back.
  write_file(config, "# edited\n");
  RunResult second = run_vossik({"init"}, tmp.path(), tmp.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "error: " + config.string() + " already exists; pass --force to overwrite\n");
  EXPECT_EQ(read_file(config), "# edited\n");

  RunResult forced = run_vossik({"init", "--force", "--no-rules"}, tmp.path(), tmp.path());
  EXPECT_EQ(forced.status, 0);
  // With --no-rules the configuration is the only file reported, so the whole output is one line.
  EXPECT_EQ(forced.out, "wrote " + config.string() + "\n");
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(read_file(config), golden_config());
}

TEST(Program, InitTakesTheCurrentDirectoryWithoutLookingUp) {
  TempDir tmp;
  // The parent already holds a configuration that an upward search, such as the one index does,
  // would find. init has to write into sub and leave this one untouched.
  write_file(tmp.path() / ".vossik.toml", "# outer project\n");
  fs::create_directories(tmp.path() / "sub");
  RunResult r = run_vossik({"init", "--no-rules"}, tmp.path() / "sub", tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(tmp.path() / "sub" / ".vossik.toml"), golden_config());
  EXPECT_EQ(read_file(tmp.path() / ".vossik.toml"), "# outer project\n");
}

TEST(Program, InitOverADirectoryNamedLikeTheConfig) {
  TempDir tmp;
  const fs::path config = tmp.path() / ".vossik.toml";
  // A directory takes the configuration's name. Without --force it counts as already existing.
  // With --force the run gets as far as writing and fails there, because a directory cannot be
  // written as a file.
  fs::create_directories(config);
  RunResult plain = run_vossik({"init", "--no-rules"}, tmp.path(), tmp.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("already exists; pass --force to overwrite"), std::string::npos);
  RunResult forced = run_vossik({"init", "--force", "--no-rules"}, tmp.path(), tmp.path());
  EXPECT_EQ(forced.status, 1);
  // Only the beginning is compared, since what follows is the reason for the failed write.
  EXPECT_EQ(forced.err.rfind("error: writing default config to " + config.string() + ": ", 0), 0u)
      << forced.err;
  // Forcing must not remove the directory to make room for the file.
  EXPECT_TRUE(fs::is_directory(config));
}

// A small project in three languages plus a text file.
void write_mixed_project(const fs::path& root) {
  // Six files are written but five are indexed, as the hidden configuration does not count. The
  // sources are chosen to give one of each thing the tests query: a class with a method, calls
  // within a file, a call to a name defined nowhere (bar), and an import of x from b.ts into a.ts.
  write_file(root / ".vossik.toml", "");
  write_file(root / "src" / "a.py",
             "def foo(x):\n    return bar(x)\n\nclass A:\n    def m(self):\n        foo(1)\n");
  write_file(root / "src" / "a.ts",
             "import { x } from \"./b\";\nexport function f(): number { return x(); }\n");
  write_file(root / "src" / "b.ts", "export function x() { return 1; }\n");
  write_file(root / "src" / "m.rs", "fn main() { helper(); }\nfn helper() {}\n");
  write_file(root / "README.md", "hello\n");
}

using Rows = std::set<std::tuple<std::string, std::string, std::string>>;

// Runs a query and gathers its rows as triples of text. A set has no order and drops duplicates,
// so callers compare what was found and not how often or in what order. Queries with fewer columns
// of interest pad with empty strings.
Rows query_rows(const fs::path& db, const std::string& sql) {
  Rows rows;
  // Opened read-only, so looking at the index cannot change what a later run finds.
  auto conn = indexer::db::Connection::open(db, indexer::db::OpenMode::ReadOnly);
  EXPECT_TRUE(conn.ok());
  // EXPECT does not stop the function, so a failed open has to return here before the connection
  // is used.
  if (!conn.ok()) return rows;
  auto st = conn->for_each_row(sql, [&](const indexer::db::Statement& s) {
    rows.emplace(s.column_text(0), s.column_text(1), s.column_count() > 2 ? s.column_text(2) : "");
  });
  EXPECT_TRUE(st.ok());
  return rows;
}

TEST(Program, IndexReportsAndStoresWhatTheExtractorsFind) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_mixed_project(root);
  RunResult first = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  ASSERT_EQ(first.status, 0) << first.err;
  // README.md counts among the five parsed files although it is plain text. The second run below
  // must then skip all five.
  EXPECT_EQ(first.out,
            "activation          builtins only (no plugin package is active)\n"
            "indexed 5 files: parsed=5 stat_skipped=0 reclassified=0 hash_skipped=0 deleted=0 "
            "skipped=0 parse_errors=0\n");
  EXPECT_NE(first.err.find("starting one-shot index"), std::string::npos);

  const fs::path db = root / ".vossik" / "index.db";
  Rows files = query_rows(db, "SELECT path, '', '' FROM files");
  // Hidden files such as the configuration are not indexed.
  EXPECT_EQ(files, (Rows{{"README.md", "", ""},
                         {"src/a.py", "", ""},
                         {"src/a.ts", "", ""},
                         {"src/b.ts", "", ""},
                         {"src/m.rs", "", ""}}));
  Rows symbols = query_rows(
      db, "SELECT s.name, s.kind, f.path FROM symbols s JOIN files f ON f.id = s.file_id");
  // Symbols are checked one by one for presence, so the extractors may store more than these.
  // Files and imports are compared as whole sets, where an extra row is an error.
  for (const auto& want : Rows{{"foo", "function", "src/a.py"},
                               {"A", "class", "src/a.py"},
                               {"m", "method", "src/a.py"},
                               {"f", "function", "src/a.ts"},
                               {"x", "function", "src/b.ts"},
                               {"main", "function", "src/m.rs"},
                               {"helper", "function", "src/m.rs"}}) {
    EXPECT_EQ(symbols.count(want), 1u) << std::get<0>(want);
  }
  Rows imports = query_rows(
      db, "SELECT i.module, i.bound_name, f.path FROM imports i JOIN files f ON f.id = i.file_id");
  EXPECT_EQ(imports, (Rows{{"./b", "x", "src/a.ts"}}));
  Rows refs = query_rows(db, "SELECT r.name, f.path, '' FROM refs r JOIN files f ON f.id = r.file_id");
  // References are also checked for presence only. bar is expected although nothing defines it, so
  // a reference is stored by name whether or not it can be resolved.
  for (const auto& want : Rows{{"bar", "src/a.py", ""}, {"foo", "src/a.py", ""},
                               {"helper", "src/m.rs", ""}, {"x", "src/a.ts", ""}}) {
    EXPECT_EQ(refs.count(want), 1u) << std::get<0>(want);
  }

  RunResult second = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  ASSERT_EQ(second.status, 0) << second.err;
  // No file was touched since the first run, so all five are skipped on their file status alone:
  // parsed falls from 5 to 0, stat_skipped rises from 0 to 5, and hash_skipped stays 0.
  EXPECT_EQ(second.out,
            "activation          builtins only (no plugin package is active)\n"
            "indexed 5 files: parsed=0 stat_skipped=5 reclassified=0 hash_skipped=0 deleted=0 "
            "skipped=0 parse_errors=0\n");

  // Log events go to standard error as JSON; the report stays text on stdout.
  RunResult json = run_vossik({"index", "--log-json"}, root, tmp.path());
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind("activation          ", 0), 0u);
  // Standard error must begin with a JSON object, so no plain text may be printed there before the
  // first log event.
  EXPECT_EQ(json.err.rfind("{\"timestamp\":", 0), 0u) << json.err;
}

TEST(Program, IndexLeavesAProjectServedByADaemonAlone) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_mixed_project(root);
  // Registers itself for this project and stays alive to the end of the test, so each run below
  // finds a daemon that answers.
  FakeDaemon daemon(root);
  const std::uint32_t pid = daemon.pid();

  RunResult r = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The pid and port in the message must be those of the registered daemon. The status is 0
  // because leaving the work to the daemon is a success.
  EXPECT_EQ(r.out, "a vossik daemon is already serving this project (pid " + std::to_string(pid) +
                       ", port " + std::to_string(daemon.port()) +
                       ") and keeps its index current itself: it reconciles on start, after an "
                       "upgrade, and after every edit. Nothing to do here.\n"
                       "Check its progress with: vossik query project_overview '{}'  (`state: "
                       "\"reconciling\"` until it is done), or: vossik doctor\n");
  // The run must stop before it creates the database, which belongs to the daemon while it serves
  // the project.
  EXPECT_FALSE(fs::exists(root / ".vossik" / "index.db"));

  // The default database named explicitly is still the default.
  RunResult same = run_vossik(
      {"index", "--root", root.string(), "--db", (root / ".vossik" / "index.db").string()},
      tmp.path(), tmp.path());
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out.rfind("a vossik daemon is already serving", 0), 0u);
  EXPECT_FALSE(fs::exists(root / ".vossik" / "index.db"));

  // Another database is this process's own business.
  const fs::path other = tmp.path() / "elsewhere" / "other.db";
  RunResult own = run_vossik({"index", "--root", root.string(), "--db", other.string()},
                             tmp.path(), tmp.path());
  // The guard concerns the database and not the project, so with a different file the run goes
  // ahead beside the daemon. The directory elsewhere is not made by the test, so the run has to
  // create it.
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("indexed 5 files: parsed=5"), std::string::npos) << own.out;
  EXPECT_TRUE(fs::exists(other));
}

// The registration of a daemon that crashed: no daemon.
TEST(Program, IndexTreatsASilentRegistrationAsNoDaemon) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_mixed_project(root);
  // The temporary registers itself and is stopped at once, which leaves its file behind with
  // nobody answering.
  FakeDaemon(root).stop();
  // Without this file the test would pass for the wrong reason, as a plain run with no
  // registration at all.
  ASSERT_TRUE(fs::exists(root / ".vossik" / "daemon.toml"));
  RunResult r = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("indexed 5 files"), std::string::npos);
}

TEST(Program, IndexFailsOnAnUnreadableRegistration) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_mixed_project(root);
  // A directory where the registration file should be cannot be read.
  fs::create_directories(root / ".vossik" / "daemon.toml");
  RunResult r = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  // A registration that cannot be read is not the same as none. The run cannot tell whether a
  // daemon is serving, so it fails, whereas a registration nobody answers lets it continue.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: reading " + (root / ".vossik" / "daemon.toml").string(), 0), 0u)
      << r.err;
}

// A repository can commit `.vossik` as a link to a directory elsewhere, or
// as a file: the index run refuses it, says why, and leaves what the link
// points at exactly as it was.
TEST(Program, IndexRefusesAnIndexDirectoryThatIsNotARealDirectory) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  const fs::path outside = tmp.path() / "outside";
  write_mixed_project(root);
  fs::create_directories(outside);
  // This file gives the link's target known content, so that both an added file and a changed one
  // can be noticed afterwards.
  write_file(outside / "kept.txt", "kept");
  fs::create_directory_symlink(outside, root / ".vossik");
  RunResult linked = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("error: opening database " + (root / ".vossik" / "index.db").string() +
                            ": io error: " + (root / ".vossik").string() +
                            " is a symbolic link; the index is never created or opened through one\n"),
            std::string::npos)
      << linked.err;
  std::set<std::string> names;
  // Collects everything now in the target. Comparing with the exact set shows that no database or
  // other file was created through the link.
  for (const auto& e : fs::directory_iterator(outside)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"kept.txt"});
  EXPECT_EQ(read_file(outside / "kept.txt"), "kept");

  // remove deletes the link itself and not what it points at, which frees the name for the second
  // case, a regular file.
  fs::remove(root / ".vossik");
  write_file(root / ".vossik", "not a directory");
  RunResult file = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find("io error: " + (root / ".vossik").string() + " is not a directory\n"), std::string::npos)
      << file.err;
  // The file must survive as it was: the run may not replace it with a directory of its own.
  EXPECT_EQ(read_file(root / ".vossik"), "not a directory");
}

TEST(Program, IndexFindsTheRootUpwards) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_mixed_project(root);
  // Started in src without --root, the run has to climb to the directory with the configuration.
  // The index must then appear under that root.
  RunResult r = run_vossik({"index"}, root / "src", tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(root / ".vossik" / "index.db"));
}

// A `vossik index` started now, its outputs read as they come.
class IndexRun {
 public:
  // The child is spawned in the initializer list and the two readers start in the body, when all
  // members they use exist. With both pipes read at the same time, the child cannot block on one
  // while the test waits on the other. out_ is filled in one go at the end, but err_ grows piece
  // by piece so that says can look at it during the run.
  IndexRun(const fs::path& root, const fs::path& home) : child_(spawn(root, home)) {
    out_reader_ = std::thread([this] { out_ = testing::drain(child_.stdout_pipe()); });
    err_reader_ = std::thread([this] {
      char buf[512];
      // A result of 0 is the end of the stream and ends the loop. A read interrupted by a signal
      // is tried again, and any other error ends the reader.
      for (ssize_t n; (n = ::read(child_.stderr_pipe().get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // The lock is taken after the read returns, never during it. Held across a blocking read,
        // it would keep says waiting until the child wrote again.
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // A run a failed test leaves waiting is ended.
  ~IndexRun() {
    // Threads that can no longer be joined mean finish has already run. Otherwise they must be
    // joined here, because destroying a joinable std::thread terminates the whole test program.
    if (!out_reader_.joinable()) return;
    // A waiting child keeps its pipes open and the readers would never end, so it is killed before
    // finish joins them.
    if (running()) (void)child_.signal(SIGKILL);
    (void)finish();
  }

  pid_t pid() const { return child_.pid(); }
  // Whether the standard error holds `text` within a minute.
  bool says(const std::string& text) {
    // Looks every 10 milliseconds until the deadline. The lock lives inside the loop body and is
    // released before the sleep, so the reader can append in between. If the text never comes, the
    // full minute passes even when the child has already ended.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      std::lock_guard lock(mu_);
      if (err_.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Asks without blocking. The child is running as long as the query works and no exit status is
  // known; a failed query counts as not running.
  bool running() { return child_.try_wait().ok() && !child_.exit_status(); }
  // The exit code once both outputs ended.
  int finish() {
    // Call this once, as joining a thread a second time throws. The outputs are read to their end
    // before the wait, so out and err are complete on return. The result is -1 when the wait
    // failed or the child ended without an exit code, for instance when killed by a signal.
    out_reader_.join();
    err_reader_.join();
    auto st = child_.wait();
    return st.ok() && st->code ? *st->code : -1;
  }
  // Read this after finish: the reader thread sets the string without a lock, and joining the
  // thread is what makes reading it safe. The same goes for err, which returns its string without
  // taking the lock.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Static, because it runs while child_ is still being initialized and may not touch other
  // members. Logging is off so that standard error holds just the messages the tests compare word
  // for word.
  static platform::Child spawn(const fs::path& root, const fs::path& home) {
    platform::SpawnOptions o;
    o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", "index", "--root", root.string(), "--log", "off"};
    o.env = std::vector<std::string>{"HOME=" + home.string(), "NO_COLOR=1"};
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kPipe;
    o.stderr_mode = platform::StdioMode::kPipe;
    auto child = platform::spawn_process(o);
    // A constructor cannot return an error, so a failed start throws. No reader thread exists yet,
    // so there is nothing to join.
    if (!child.ok()) throw std::runtime_error(child.error().one_line());
    return std::move(child).value();
  }

  // Initialized first, since the reader threads, declared last, use its pipes.
  platform::Child child_;
  // Guards err_ while the reader may still be appending to it.
  std::mutex mu_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// The exact line a waiting run prints on standard error. It names the pid of the process holding
// the lock, which is the other run in one test and the test program itself in the next.
std::string waiting_text(pid_t holder, const fs::path& db) {
  return "another `vossik index` (pid " + std::to_string(holder) + ") is writing " + db.string() +
         "; waiting for it to finish, then indexing what changed since\n";
}

// Two runs on one project started at the same moment: the one that takes
// the index's lock does the work, the other says which process it waits for,
// waits, and then finds nothing left to do.
TEST(Program, TwoIndexRunsAtOnceIndexOnce) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  // Enough files that the first run still holds the lock when the second starts.
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i)
    write_file(root / "pkg" / ("m" + std::to_string(i) + ".py"),
               "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n");
  const fs::path db = root / ".vossik" / "index.db";

  // Both children run before either is waited for. Finishing a first is harmless whichever wins,
  // because b's outputs are drained by its own threads meanwhile.
  IndexRun a(root, tmp.path()), b(root, tmp.path());
  ASSERT_EQ(a.finish(), 0) << a.err();
  ASSERT_EQ(b.finish(), 0) << b.err();
  // The space at the end closes the number, so that 1500 cannot match the beginning of a longer
  // count such as 15000.
  const std::string worked = "parsed=" + std::to_string(kFiles) + " ";
  const std::string unchanged = "parsed=0 stat_skipped=" + std::to_string(kFiles) + " ";
  // Either run may win the lock, so the roles are read from the reports: the one that parsed all
  // files is first. If neither did, b is taken as first and the check below fails with its output.
  IndexRun& first = a.out().find(worked) != std::string::npos ? a : b;
  IndexRun& second = &first == &a ? b : a;
  EXPECT_NE(first.out().find(worked), std::string::npos) << first.out();
  EXPECT_NE(second.out().find(unchanged), std::string::npos) << second.out();
  EXPECT_EQ(first.err(), "");
  // The loser prints the waiting line, once, with the winner's pid and nothing else.
  EXPECT_EQ(second.err(), waiting_text(first.pid(), db));
  // One row per file shows that the second run added no duplicates.
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*), '', '' FROM files"), (Rows{{std::to_string(kFiles), "", ""}}));
}

// The lock comes before any other step: while another process holds it the
// run has not even created the index.
TEST(Program, IndexTakesTheWriterLockBeforeItOpensTheIndex) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_mixed_project(root);
  const fs::path db = root / ".vossik" / "index.db";
  // The test takes the lock itself, so the pid in the waiting text is its own. The call can
  // succeed without getting the lock, hence two checks: ok for no error, then the value for a lock
  // actually held.
  auto held = indexer::db::WriterLock::acquire(db, indexer::db::WriterRole::Index, nullptr);
  ASSERT_TRUE(held.ok()) << held.error().one_line();
  ASSERT_TRUE(*held);

  IndexRun run(root, tmp.path());
  ASSERT_TRUE(run.says(waiting_text(::getpid(), db))) << run.err();
  // The waiting line alone would not show that the run really stops there. This pause gives it
  // time to go on, and then it must still be running with no database created.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(run.running());
  EXPECT_FALSE(fs::exists(db));
  // Releases the lock, which is what lets the waiting run go on. Without it finish would wait for
  // a child that never ends.
  held->reset();
  ASSERT_EQ(run.finish(), 0) << run.err();
  // Comparing the whole stream shows that the message was printed once and not repeated during the
  // wait.
  EXPECT_EQ(run.err(), waiting_text(::getpid(), db));
  EXPECT_NE(run.out().find("indexed 5 files: parsed=5 "), std::string::npos) << run.out();
}

TEST(Program, CtrlCInterruptsTheIndexRun) {
  TempDir tmp;
  const fs::path root = tmp.path() / "big";
  write_file(root / ".vossik.toml", "");
  std::string body;
  // Each file gets 40 small functions, and 40 directories of 200 files make 8000 files, or 320000
  // functions. The run has to last long enough for an interrupt to land in the middle of it.
  for (int j = 0; j < 40; ++j)
    body += "def f" + std::to_string(j) + "(x):\n    return g(x) + " + std::to_string(j) + "\n\n";
  for (int d = 0; d < 40; ++d)
    for (int i = 0; i < 200; ++i)
      write_file(root / ("p" + std::to_string(d)) / ("m" + std::to_string(i) + ".py"), body);

  platform::SpawnOptions o;
  o.argv = {std::string(VOSSIK_BINARY_DIR) + "/bin/vossik", "index", "--root", root.string(),
            "--log", "off"};
  o.env = std::vector<std::string>{"HOME=" + tmp.path().string(), "NO_COLOR=1"};
  o.stdin_mode = platform::StdioMode::kNull;
  o.stdout_mode = platform::StdioMode::kPipe;
  o.stderr_mode = platform::StdioMode::kPipe;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok());
  std::string err;
  std::thread err_reader([&] { err = testing::drain(child->stderr_pipe()); });
  // The activation line comes after the handler is in place; before that a
  // Ctrl-C ends the process the default way.
  std::string out;
  char c;
  // Reads up to the first newline, one byte at a time, and gives up at the end of the stream so
  // that a child that died early does not hang the test.
  while (out.find('\n') == std::string::npos && ::read(child->stdout_pipe().get(), &c, 1) == 1)
    out += c;
  EXPECT_EQ(out.rfind("activation", 0), 0u) << out;
  // Started only now, because the loop above reads the same pipe and appends to the same string.
  // From here on out belongs to this thread until it is joined.
  std::thread out_reader([&] { out += testing::drain(child->stdout_pipe()); });
  // The interrupt reaches whatever statement runs at that moment, so keep
  // pressing until the run gives up (or, if it was too quick, ends).
  std::optional<platform::ExitStatus> status;
  // Up to 3000 tries of 20 milliseconds, so about a minute at most. wait_for gives an empty status
  // when the child is still running after its 20 milliseconds, and the loop then signals again.
  for (int i = 0; i < 3000 && !status; ++i) {
    (void)child->signal(SIGINT);
    auto waited = child->wait_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waited.ok());
    status = *waited;
  }
  err_reader.join();
  out_reader.join();
  ASSERT_TRUE(status.has_value());
  // An exit code of 1 means the program handled the interrupt and left by itself. Had the signal
  // killed it, there would be no code to compare.
  EXPECT_EQ(status->code, 1) << err;
  // The message must come first on standard error and appear as one line, even though the signal
  // may have been sent many times.
  EXPECT_EQ(err.rfind("error: indexing was interrupted (signal 2, Ctrl-C); what it had written stays in the index, "
                      "and the next `vossik index` continues from there (so does a daemon that starts on this "
                      "project)\n",
                      0),
            0u)
      << err;
}

TEST(Program, IndexSaysWhenItFoundNoSourceFile) {
  // The tail is the part of the message that depends on how many files were indexed: none at all,
  // or some that are text only. With the two text files of the second case the count reads 2.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string tail;
  };
  const Case cases[] = {
      {"an empty directory", {}, ", and no file was indexed at all."},
      {"text only", {{"README.md", "# notes\n"}, {"notes.txt", "plain\n"}},
       "; the 2 file(s) indexed are searchable as text only."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path root = tmp.path() / "proj";
    // Needed for the empty case, where no file is written that would bring the directory into
    // being.
    fs::create_directories(root);
    for (const auto& [rel, text] : c.files) write_file(root / rel, text);
    RunResult r = run_vossik({"index", "--root", root.string()}, tmp.path(), tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The message shows the resolved path, so the expected one is made canonical too. They would
    // differ where the temporary directory is reached through a link. The text stops at the
    // opening bracket, which leaves the list of languages free to change.
    const std::string said = "no source file was found: nothing under " + fs::canonical(root).string() +
                             " is in a language this build indexes (";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.tail + " Is this the project's root?"), std::string::npos) << r.out;
  }
  // A project with one source file says nothing of the kind.
  TempDir tmp;
  // The counterpart to the cases above: a single Python file is enough to silence the message.
  write_file(tmp.path() / "proj" / "a.py", "def a():\n    return 1\n");
  RunResult r = run_vossik({"index", "--root", (tmp.path() / "proj").string()}, tmp.path(), tmp.path());
  EXPECT_EQ(r.out.find("no source file"), std::string::npos) << r.out;
}

TEST(Program, IndexWarnsOfAConfigurationItCannotUse) {
  TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  write_file(root / "a.py", "def a():\n    return 1\n");
  // The file is valid TOML, but the digest is not 64 hex digits, so the fault lies in the value
  // and not in the syntax.
  write_file(root / ".vossik.toml", "[[plugins]]\ndigest = \"sha256:nothex\"\n");
  RunResult doctor = run_vossik({"doctor", "--root", root.string()}, tmp.path(), tmp.path());
  const std::string reported = "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
                               "\"sha256:nothex\"";
  // doctor is asked first to establish the wording of the problem. The index run below must give
  // the same reason, so a user sees one explanation from both commands.
  ASSERT_NE(doctor.out.find(reported), std::string::npos) << doctor.out;
  RunResult r = run_vossik({"index", "--root", root.string(), "--log", "off"}, tmp.path(), tmp.path());
  // An unusable configuration is a warning here and not a failure: the index is still built, with
  // default settings.
  EXPECT_EQ(r.status, 0) << r.err;
  // Logging is off for this run, so the warning reaches standard error by itself and must be the
  // first thing there. The path in it is the canonical one.
  EXPECT_EQ(r.err.rfind("warning: parsing " + (fs::canonical(root) / ".vossik.toml").string(), 0), 0u) << r.err;
  EXPECT_NE(r.err.find(reported), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: .vossik.toml is not used for this run: the index is built with the default "
                       "settings, without its `extra_ignores`, file-size limit and `[[plugins]]` requests."),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vossik::cli
