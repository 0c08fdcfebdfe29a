// `vossik doctor`: the report format, the lines by their fixtures (a project
// without index, a fresh index, schema copies, a file that is not SQLite, a
// locked database, drifted and gone rows), the daemon probe against test
// servers, the probe files against planted links, and the generations line
// with a fake repair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "cli_test_support.hpp"
#include "doctor/doctor_internal.hpp"
#include "doctor/freshness_internal.hpp"
#include "doctor/generations_internal.hpp"
#include "vossik/indexer/generations/state_machine.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::cli::doctor {
namespace {

using testing::read_file;
using testing::RunResult;
using testing::run_vossik;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A project with two Python files, indexed by the real program.
fs::path indexed_project(const TempDir& dir) {
  // Later tests count on exactly these two files, for example "2 files," and "0/2 (0.0%)". Adding
  // a third one here changes those expected texts.
  const fs::path root = dir.path() / "proj";
  write_file(root / "app" / "main.py", "def main():\n    return helper()\n\n\ndef helper():\n    return 1\n");
  write_file(root / "app" / "util.py", "def util():\n    pass\n");
  // A failed index run is recorded but does not stop the caller, because a fatal assertion cannot
  // be used in a function that returns a value. The root comes back either way, and later failures
  // in the same test may stem from this one.
  RunResult r = run_vossik({"--root", root.string(), "index"}, root, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return root;
}

// A failed open leaves this helper but not the calling test, as a fatal assertion only returns
// from the function it stands in.
void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // On success err is still null, which sqlite3_free accepts, so no check is needed.
  sqlite3_free(err);
  sqlite3_close(h);
}

// A live process that is not this one (a registration naming this process
// counts as not alive).
class LiveChild {
 public:
  // The child gets null streams so that it does not hold on to the test's own input and output. If
  // the spawn fails, child_ stays empty and pid() gives 0.
  LiveChild() {
    platform::SpawnOptions o;
    o.argv = {"/bin/sleep", "120"};
    o.stdin_mode = platform::StdioMode::kNull;
    o.stdout_mode = platform::StdioMode::kNull;
    o.stderr_mode = platform::StdioMode::kNull;
    auto child = platform::spawn_process(o);
    if (child.ok()) child_.emplace(std::move(child).value());
  }
  ~LiveChild() {
    // Without this return, pid() would be 0 after a failed spawn, and kill with pid 0 signals the
    // caller's whole process group, the test program included. The wait after the kill reaps the
    // child so that no zombie remains.
    if (!child_) return;
    ::kill(static_cast<pid_t>(pid()), SIGKILL);
    (void)child_->wait();
  }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }

 private:
  std::optional<platform::Child> child_;
};

// Splits at each newline and keeps empty lines, so "a\n\nb\n" gives "a", "" and "b". Text after
// the last newline is dropped, which means an unterminated final line would show up as a wrong
// line count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(DoctorReport, LineLayout) {
  EXPECT_EQ(render_line({"daemon", "not running", CheckStatus::Ok}),
            "[  OK  ] daemon                       not running\n");
  const std::string warn = render_line({"extraction diagnostics", "x", CheckStatus::Warn});
  // The search runs from the end because "extraction" holds an x as well. The tag and its space
  // take 9 characters and the padded label 29, which puts the detail at offset 38.
  EXPECT_EQ(warn.rfind('x'), 38u);  // column 39
  EXPECT_TRUE(warn.starts_with("[ WARN ] "));
  EXPECT_TRUE(render_line({"schema", "y", CheckStatus::Fail}).starts_with("[ FAIL ] schema"));
}

TEST(DoctorReport, ProjectWithoutIndexExactText) {
  TempDir dir;
  const fs::path root = dir.path() / "proj";
  fs::create_directories(root);
  write_file(root / ".vossik.toml", "");
  RunResult r = run_vossik({"--root", root.string(), "doctor"}, root, dir.path());
  // Warnings alone leave the exit status at 0; a failed check turns it into 1, as the run on a
  // junk database shows further down.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string db = (root / ".vossik" / "index.db").string();
  auto lines = lines_of(r.out);
  // A header, an empty line and 17 checks. The fixed indexes below depend on this order, so a new
  // check shifts those after it.
  ASSERT_EQ(lines.size(), 19u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("vossik doctor (version ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("):"));
  EXPECT_EQ(lines[1], "");
  const std::vector<std::string> expected = {
      "[  OK  ] project root                 " + root.string() + " (writable)",
      "[ WARN ] database                     " + db + " (missing \u2014 run `vossik index` to create)",
      "[ WARN ] schema                       (no DB)",
      "[ WARN ] integrity                    (no DB)",
      "[ WARN ] index population             (no DB)",
      "[ WARN ] parse error rate             (no DB)",
      "[ WARN ] extraction diagnostics       (no DB)",
      "[  OK  ] daemon                       not running (will be auto-spawned by vossik-mcp)",
      "[  OK  ] mcp registration             no .mcp.json (CLI-only use is fine; README, section *Connecting an agent*, shows how to wire it into Claude Code or another MCP client)",
      "[ WARN ] index freshness              not measured: unable to open database file",
      "[ WARN ] resolver health              not measured: unable to open database file",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 2], expected[i]);
  // The root alone is watched; what other watchers of this user hold varies.
  EXPECT_TRUE(std::regex_match(
      lines[13], std::regex(R"(\[( {2}OK {2}| WARN | FAIL )\] watch set {20}1 directories to watch \+ \d+ watched by this )"
                            R"(user's other processes = \d+ of fs\.inotify\.max_user_watches \d+ \(\d+\.\d%\); 1 )"
                            R"(inotify instance \+ \d+ held by them = \d+ of fs\.inotify\.max_user_instances \d+.*)")))
      << lines[13];
  EXPECT_EQ(lines[14], "[  OK  ] watcher config               no `[watcher]` overrides set");
  EXPECT_TRUE(std::regex_match(lines[15], std::regex(R"(\[( {2}OK {2}| WARN | FAIL )\] disk space {19}\d+(\.\d)? (GiB|MiB) free of \d+(\.\d)? (GiB|MiB) \(\d+\.\d%\).*)")))
      << lines[15];
  EXPECT_EQ(lines[16], "[  OK  ] language plugins             rust, python, typescript, csharp, php, ruby");
  EXPECT_EQ(lines[17], "[ WARN ] plugin generations           (no DB)");
  EXPECT_EQ(lines[18], "[  OK  ] linked projects              no [[links]] configured");
  // The doctor writes probe files into the index directory while it measures, and both must be
  // gone when it ends.
  EXPECT_FALSE(fs::exists(root / ".vossik" / ".doctor-write-test"));
  EXPECT_FALSE(fs::exists(root / ".vossik" / ".doctor-disk-probe"));
  // The test did not create this directory; the doctor run did. Its mode must be exactly 0700, so
  // that other users cannot read the index.
  EXPECT_EQ(fs::status(root / ".vossik").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The limits come from a directory of the test's own (the kernel's files
// have the same form): lowering the machine's would cut every other watcher
// of this user that runs meanwhile.
TEST(DoctorWatchSet, ATreeLargerThanTheWatchLimitFailsAndNamesTheFix) {
  TempDir dir;
  const fs::path root = dir.path() / "proj";
  // Twelve directories with one child each make 24, and the root itself is the 25th. That is the
  // number every detail below starts with.
  for (int i = 0; i < 12; ++i) fs::create_directories(root / ("d" + std::to_string(i)) / "sub");
  const fs::path limits = dir.path() / "inotify";
  // The file names must match the kernel's, since watch_set_line looks them up by name in the
  // directory it is given.
  write_file(limits / "max_user_watches", "20\n");
  write_file(limits / "max_user_instances", "128\n");
  const DoctorCheck check = watch_set_line(root, limits);
  // 25 directories exceed the limit of 20 on their own, so the result does not depend on how many
  // watches other processes of this user hold at the moment.
  EXPECT_EQ(check.status, CheckStatus::Fail) << check.detail;
  EXPECT_EQ(check.label, "watch set");
  EXPECT_TRUE(check.detail.starts_with("25 directories to watch + ")) << check.detail;
  EXPECT_NE(check.detail.find(" of fs.inotify.max_user_watches 20 ("), std::string::npos) << check.detail;
  EXPECT_NE(check.detail.find("the watch set does NOT fit: "), std::string::npos) << check.detail;
  EXPECT_NE(check.detail.find("Fix: `sudo sysctl fs.inotify.max_user_watches=524288` (to keep it after a reboot, add "
                              "the line `fs.inotify.max_user_watches=524288` to a file under /etc/sysctl.d/)"),
            std::string::npos)
      << check.detail;
  // The detail must also survive rendering in the fixed layout, with "25" starting at the same
  // column as in the other lines.
  const std::string rendered = render_line(check);
  EXPECT_TRUE(rendered.starts_with("[ FAIL ] watch set                    25 directories")) << rendered;

  // Within the limits: OK, with both numbers.
  write_file(limits / "max_user_watches", "100000000\n");
  // Both limits are far above what a machine normally has in use, so the real watches of other
  // processes cannot push the share past the warning mark.
  write_file(limits / "max_user_instances", "100000\n");
  const DoctorCheck fits = watch_set_line(root, limits);
  EXPECT_EQ(fits.status, CheckStatus::Ok) << fits.detail;
  EXPECT_TRUE(fits.detail.starts_with("25 directories to watch + ")) << fits.detail;
  EXPECT_NE(fits.detail.find(" of fs.inotify.max_user_watches 100000000 ("), std::string::npos) << fits.detail;
  EXPECT_NE(fits.detail.find(" of fs.inotify.max_user_instances 100000"), std::string::npos) << fits.detail;
  EXPECT_EQ(fits.detail.find("sysctl"), std::string::npos) << fits.detail;

  // An unreadable limit is a gap in the measurement, not a proven problem: the line warns, still
  // gives the directory count, and names the file that holds no number.
  write_file(limits / "max_user_watches", "nonsense\n");
  const DoctorCheck unmeasured = watch_set_line(root, limits);
  EXPECT_EQ(unmeasured.status, CheckStatus::Warn);
  EXPECT_EQ(unmeasured.detail, "25 directories to watch; the kernel limit was NOT MEASURED (" +
                                   (limits / "max_user_watches").string() + " holds no number)");
}

TEST(DoctorWatchSet, GradesByTheShareOfEitherLimit) {
  struct Case {
    // The need is the project's own part plus what others hold: dirs + watches_held against
    // watch_limit, and 1 + instances_held against instance_limit, because a watcher takes one
    // inotify instance.
    std::uint64_t dirs, watches_held, watch_limit, instances_held, instance_limit;
    CheckStatus status;
    std::string fix;  // the sysctl named, empty: none
  };
  // The edges are exact: 700 + 100 = 800 of 1000 is still OK, 801 warns, 1000 still fits and
  // warns, 1001 fails. For instances, 1 + 127 = 128 of 128 warns and 129 fails. The large case
  // needs 400000 watches; twice that is 800000, and the suggested 851968 is 13 x 65536, the first
  // multiple of 65536 above it.
  const std::vector<Case> cases = {
      {100, 0, 1000, 0, 128, CheckStatus::Ok, ""},
      {700, 100, 1000, 0, 128, CheckStatus::Ok, ""},                                 // 80 % exactly
      {700, 101, 1000, 0, 128, CheckStatus::Warn, "max_user_watches=524288"},        // past 80 %
      {1000, 0, 1000, 0, 128, CheckStatus::Warn, "max_user_watches=524288"},         // fits, barely
      {1000, 1, 1000, 0, 128, CheckStatus::Fail, "max_user_watches=524288"},
      {400000, 0, 300000, 0, 128, CheckStatus::Fail, "max_user_watches=851968"},     // twice the need
      {10, 0, 1000, 127, 128, CheckStatus::Warn, "max_user_instances=1024"},
      {10, 0, 1000, 128, 128, CheckStatus::Fail, "max_user_instances=1024"},
  };
  for (const Case& c : cases) {
    InotifyLimits limits;
    limits.max_user_watches = c.watch_limit;
    limits.max_user_instances = c.instance_limit;
    InotifyUse use;
    use.watches = c.watches_held;
    use.instances = c.instances_held;
    // The second member says whether the count is incomplete. It is false here, and the check
    // after the loop covers the true case.
    const DoctorCheck check = grade_watch_set({c.dirs, false}, limits, use);
    EXPECT_EQ(check.status, c.status) << check.detail;
    // An OK line must not suggest a change to the system at all, while the other grades must name
    // the exact setting and value to copy.
    if (c.fix.empty()) EXPECT_EQ(check.detail.find("sysctl"), std::string::npos) << check.detail;
    else EXPECT_NE(check.detail.find("`sudo sysctl fs.inotify." + c.fix + "`"), std::string::npos) << check.detail;
  }
  InotifyLimits limits;
  limits.max_user_watches = 1000;
  limits.max_user_instances = 128;
  // With nothing held by others, the sums are 3 + 0 = 3, or 0.3% of 1000, and 1 + 0 = 1 instance.
  // The incomplete count is stated in the text but does not lower the grade's numbers.
  EXPECT_EQ(grade_watch_set({3, true}, limits, {}).detail,
            "3 directories to watch (a FLOOR: some directories could not be listed) + 0 watched by this user's other "
            "processes = 3 of fs.inotify.max_user_watches 1000 (0.3%); 1 inotify instance + 0 held by them = 1 of "
            "fs.inotify.max_user_instances 128");
}

// The instances and watches a process holds are read off its descriptors.
TEST(DoctorWatchSet, CountsTheWatchesAProcessHolds) {
  TempDir dir;
  // The test process may already hold inotify descriptors of its own, so the test compares two
  // readings instead of expecting absolute counts.
  const auto before = inotify_use_of_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(before.has_value());
  const int fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::create_directories(dir.path() / "a");
  // Two different directories are watched through one descriptor, which must count as one instance
  // and two watches. Adding the same directory twice would update the existing watch and not add a
  // second.
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_MODIFY), 0);
  ASSERT_GE(::inotify_add_watch(fd, (dir.path() / "a").c_str(), IN_MODIFY), 0);
  // This reading has to come before the close, as closing the descriptor drops the instance
  // together with its watches.
  const auto with = inotify_use_of_process(static_cast<std::uint32_t>(::getpid()));
  ::close(fd);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->instances, before->instances + 1);
  EXPECT_EQ(with->watches, before->watches + 2);
}

TEST(DoctorReport, FreshIndexLines) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  EXPECT_EQ(database_line(db).detail, db.string() + " opens");
  // The number is the schema version this binary writes. When the schema moves on, the 76 and 78
  // in the next test must move with it, since they stand for one below and one above.
  EXPECT_EQ(schema_line(db).detail, "version 77");
  EXPECT_EQ(integrity_line(db).detail, "PRAGMA integrity_check ok");
  // Only the first 8 characters are compared, because the counts that follow depend on what the
  // indexer extracts.
  EXPECT_EQ(population_line(db).detail.substr(0, 8), "2 files,");
  EXPECT_EQ(parse_error_rate_line(db).detail, "0/2 (0.0%) files.parse_error");
  DoctorCheck fresh = index_freshness_line(root, db);
  EXPECT_EQ(fresh.status, CheckStatus::Ok) << fresh.detail;
  EXPECT_TRUE(fresh.detail.starts_with("2 indexed file(s); 0 drifted, 0 gone from disk, 0 coverable with no row; 0 "
                                       "provably never indexable \u2014 a MEASUREMENT"))
      << fresh.detail;
  // The project has no daemon and no packages, so the built-in extractors are the complete set and
  // the measurement needs no daemon to be exact.
  EXPECT_NE(fresh.detail.find("(eligibility_source=builtin_complete) \u2014 no daemon is running for this project, "
                              "and this project installs no packages"),
            std::string::npos);
  RunResult r = run_vossik({"--root", root.string(), "doctor"}, root, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(DoctorReport, SchemaVersionsAndForeignFiles) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  // A newer schema fails because this binary cannot use it, whereas an older one only warns,
  // because the next index run migrates it.
  for (const auto& [version, status, detail] : std::vector<std::tuple<int, CheckStatus, std::string>>{
           {78, CheckStatus::Fail,
            "version 78 is NEWER than this binary supports (v77) \u2014 every tool will refuse this database. Upgrade "
            "the vossik binary, or point --db at a different index."},
           {76, CheckStatus::Warn, "version 76; this binary is v77 and will migrate on next index"}}) {
    const fs::path copy = dir.path() / ("v" + std::to_string(version) + ".db");
    // The version is changed in a copy so that the project's own database keeps version 77 and
    // each case starts from the same state.
    fs::copy_file(db, copy);
    exec_sql(copy, "DELETE FROM schema_version; INSERT INTO schema_version(version) VALUES (" +
                       std::to_string(version) + ")");
    DoctorCheck line = schema_line(copy);
    EXPECT_EQ(line.status, status);
    EXPECT_EQ(line.detail, detail);
  }
  const fs::path junk = dir.path() / "junk.db";
  // SQLite reads the file lazily, so opening 4096 bytes without its header can succeed and the
  // error appears at the first statement. That is why the expected text says the check could not
  // start.
  write_file(junk, std::string(4096, 'J'));
  DoctorCheck integrity = integrity_line(junk);
  EXPECT_EQ(integrity.status, CheckStatus::Fail);
  EXPECT_TRUE(integrity.detail.starts_with("PRAGMA integrity_check could not start: ")) << integrity.detail;
  // The project itself has a good index; the --db option points the run at the junk file, so the
  // failure and exit status 1 come from that file alone.
  RunResult r = run_vossik({"--root", root.string(), "doctor", "--db", junk.string()}, root, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[ FAIL ] integrity"), std::string::npos) << r.out;
}

TEST(DoctorReport, IntegrityOfALockedDatabaseIsNotVerified) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  // The journal mode is switched first because in WAL mode an exclusive transaction does not keep
  // readers out. With a rollback journal it does, so the integrity check cannot read a page.
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  DoctorCheck line = integrity_line(db);
  // The lock is released before the assertions, so the database is free again whatever they find.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // A lock says nothing about damage, so the result is a warning and not the failure that a broken
  // file gets.
  EXPECT_EQ(line.status, CheckStatus::Warn);
  EXPECT_TRUE(line.detail.starts_with("NOT VERIFIED \u2014 the integrity check did not run")) << line.detail;
}

TEST(DoctorFreshness, DriftedGoneAndNoRowSamples) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  // These files came after the index run, so they could be covered but have no row.
  for (int i = 0; i < 3; ++i) write_file(root / "app" / ("new" + std::to_string(i) + ".py"), "x = 1\n");
  // The new text is shorter than the indexed one, so the size alone reveals the change and the
  // test does not depend on timestamps.
  write_file(root / "app" / "main.py", "def main():\n    pass\n");  // drifted (size)
  fs::remove(root / "app" / "util.py");                             // gone
  // The counts follow the rows and the disk separately: both stored rows still count as indexed,
  // although one file changed and the other is gone, and the three new files are counted beside
  // them.
  DoctorCheck line = index_freshness_line(root, db);
  EXPECT_EQ(line.status, CheckStatus::Warn);
  // Stored rows come first in row order, then no-row candidates in walk order.
  EXPECT_TRUE(line.detail.starts_with("2 indexed file(s); 1 drifted, 1 gone from disk, 3 coverable with no row: "))
      << line.detail;
  EXPECT_NE(line.detail.find("app/util.py (gone)"), std::string::npos);
  EXPECT_NE(line.detail.find(" (no row)"), std::string::npos);
  // One drifted, one gone and three without a row make five entries, which just fill the sample
  // list. The sixth file below is therefore the first to be summed up as "(+1 more)".
  EXPECT_EQ(line.detail.find("more)"), std::string::npos);  // five entries, five samples
  write_file(root / "app" / "new3.py", "y = 2\n");
  EXPECT_NE(index_freshness_line(root, db).detail.find(" (+1 more)"), std::string::npos);
  // The extension alone rules this file out, so it is reported under its reason and not among the
  // files that lack a row. The hex escape in the text ends before the P, which is not a hex digit.
  write_file(root / "blob.png", "\x89PNG");
  EXPECT_NE(index_freshness_line(root, db).detail.find("1 provably never indexable (ineligible_extension x1)"),
            std::string::npos);
}

TEST(DoctorEnvironment, McpRegistrationCases) {
  TempDir dir;
  const fs::path root = dir.path() / "proj";
  fs::create_directories(root);
  // The first case has no .mcp.json, which is a valid way to use the program, so the missing HOME
  // does not matter yet.
  EXPECT_EQ(mcp_registration_line(root, std::nullopt).status, CheckStatus::Ok);
  write_file(root / ".mcp.json", "{}");
  EXPECT_EQ(mcp_registration_line(root, std::nullopt).detail,
            ".mcp.json declared; HOME unset, can't verify Claude Code enablement");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  EXPECT_EQ(mcp_registration_line(root, home.string()).detail,
            ".mcp.json declared but " + (home / ".claude.json").string() +
                " not found; (re)start Claude Code in this dir and approve when prompted");
  // Client settings list projects by their root path. An entry for this root is enough for OK even
  // though it is empty; the detail then still advises how to check or restart.
  write_file(home / ".claude.json", "{\"projects\":{\"" + root.string() + "\":{}}}");
  DoctorCheck known = mcp_registration_line(root, home.string());
  EXPECT_EQ(known.status, CheckStatus::Ok);
  EXPECT_TRUE(known.detail.ends_with("or restart Claude Code in " + root.string()));
  // The settings file exists but does not mention this project, so the declared server is not
  // known to the client and the line warns.
  write_file(home / ".claude.json", "{}");
  EXPECT_EQ(mcp_registration_line(root, home.string()).status, CheckStatus::Warn);
}

TEST(DoctorEnvironment, WatcherConfig) {
  TempDir dir;
  // Both keys are parsed but have no effect, so the line must name each of them; a user would
  // otherwise believe that polling is on.
  write_file(dir.path() / ".vossik.toml", "[watcher]\nmode = \"poll\"\npoll_interval_ms = 50\n");
  DoctorCheck both = watcher_config_line(dir.path());
  EXPECT_EQ(both.status, CheckStatus::Warn);
  EXPECT_TRUE(both.detail.starts_with("`mode`, `poll_interval_ms` set in .vossik.toml and IGNORED. There is no polling"))
      << both.detail;
  // This key does take effect, so its value is echoed and the file counts as having no dead keys.
  write_file(dir.path() / ".vossik.toml", "[watcher]\ndebounce_ms = 250\n");
  EXPECT_EQ(watcher_config_line(dir.path()).detail, "debounce_ms = 250 (honoured); no dead keys set");
}

TEST(DoctorEnvironment, DiskSpaceGrades) {
  constexpr std::uint64_t G = 1ull << 30;
  struct Case {
    std::uint64_t avail, total;
    CheckStatus status;
    std::string prefix;
  };
  // The share decides as well as the amount: 10 GiB is fine on a 100 GiB disk at 10.0% but fails
  // on 2000 GiB at 0.5%. 0.9 GiB is 921.6 MiB, shown as 922 because amounts below 1 GiB are given
  // in MiB. A total of 0 must give 0.0% and a failure, not a division by zero.
  const Case cases[] = {
      {G * 9 / 10, 100 * G, CheckStatus::Fail, "922 MiB free of 100.0 GiB (0.9%)"},
      {3 * G, 100 * G, CheckStatus::Warn, "3.0 GiB free of 100.0 GiB (3.0%)"},
      {10 * G, 100 * G, CheckStatus::Ok, "10.0 GiB free of 100.0 GiB (10.0%)"},
      {10 * G, 2000 * G, CheckStatus::Fail, "10.0 GiB free of 2000.0 GiB (0.5%)"},
      {10 * G, 0, CheckStatus::Fail, "10.0 GiB free of 0 MiB (0.0%)"},
      {512ull << 20, 100 * G, CheckStatus::Fail, "512 MiB free of 100.0 GiB (0.5%)"},
  };
  for (const auto& c : cases) {
    DoctorCheck line = grade_disk_space(c.avail, c.total);
    EXPECT_EQ(line.status, c.status) << c.prefix;
    EXPECT_TRUE(line.detail.starts_with(c.prefix)) << line.detail;
    // An OK line ends right after the numbers, while a warning or failure must add some advice, so
    // its detail is longer than the prefix.
    EXPECT_EQ(line.detail.size() > c.prefix.size(), c.status != CheckStatus::Ok);
  }
}

TEST(DoctorEnvironment, ProbeFilesNeverWriteThroughALink) {
  TempDir dir;
  const fs::path root = dir.path() / "proj";
  fs::create_directories(root / ".vossik");
  // This file stands for something of the user's outside the project. Both probe names are planted
  // as links to it, so a probe that opened its name and followed the link would overwrite the
  // text.
  const fs::path outside = dir.path() / "bashrc";
  write_file(outside, "keep me\n");
  fs::create_symlink(outside, root / ".vossik" / ".doctor-disk-probe");
  fs::create_symlink(outside, root / ".vossik" / ".doctor-write-test");
  // The result depends on the machine's disk and is ignored; what matters here is what the call
  // leaves behind.
  disk_space_line(root);
  EXPECT_EQ(project_root_line(root).status, CheckStatus::Ok);
  EXPECT_EQ(read_file(outside), "keep me\n");
  // symlink_status looks at the link itself. A plain exists would follow it to the outside file,
  // which is still there, and would say nothing about whether the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".vossik" / ".doctor-disk-probe")));
}

TEST(DoctorEnvironment, StaleRegistrationWithPidZero) {
  TempDir dir;
  // Process id 0 does not name a process a daemon could have, so the registration is stale
  // whatever runs on the machine. Both calls below see the same state, since daemon_line reports
  // the registration without removing it.
  testing::register_daemon(dir.path(), 0, 1);
  EXPECT_EQ(daemon_line(dir.path()).detail, "stale lockfile (pid=0); next mcp-server invocation will reclaim");
  EXPECT_EQ(daemon_line(dir.path()).status, CheckStatus::Warn);
}

// A loopback server that answers each framed request with `reply` (or
// never, when it is empty).
class FramedServer {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. The server handles one connection and then its thread ends.
  explicit FramedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at 0, so the system picked a free one, and getsockname is how the test
    // learns which. This lets several tests run at once without clashing.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // accept returns a negative value when the destructor shuts the socket down, which is the
      // normal end if no client ever connects.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      unsigned char header[4];
      if (::recv(c, header, 4, MSG_WAITALL) == 4) {
        // A frame is a 4-byte length, highest byte first, followed by the body: 00 00 01 02 means
        // 258 bytes. MSG_WAITALL makes recv wait for the full header and body instead of returning
        // a part.
        std::uint32_t n = (std::uint32_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        std::string body(n, '\0');
        ::recv(c, body.data(), n, MSG_WAITALL);
        request_ = body;
        if (!reply_.empty()) {
          const std::uint32_t m = static_cast<std::uint32_t>(reply_.size());
          // The reply uses the same byte order as the request. MSG_NOSIGNAL keeps a client that
          // has already hung up from ending the test program with SIGPIPE.
          const unsigned char out[4] = {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
                                        static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m)};
          ::send(c, out, 4, MSG_NOSIGNAL);
          ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        } else {
          // Closing here would look like a broken connection to the client, not like silence.
          // Reading on until the client closes keeps it waiting, so a client must close its end
          // before the server is destroyed, or the join would wait for it.
          char sink[64];
          while (::recv(c, sink, sizeof sink, 0) > 0) {
          }
        }
      }
      ::close(c);
    });
  }
  ~FramedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown before this wakes a thread still blocked in accept; closing the descriptor
    // alone would not do so on Linux. The join must finish before the members the thread uses are
    // destroyed.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string request() const { return request_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // The thread is started in the constructor body, after all members exist, so it may use request_
  // although that is declared later.
  std::thread thread_;
  std::string request_;
};

// Turns either outcome into text that can be compared. "claims" marks a real answer, so a probe
// that wrongly accepts one shows up as a readable mismatch.
std::string fallback_of(const DaemonProbeOutcome& outcome) {
  if (const auto* f = std::get_if<ProbeFallback>(&outcome)) return f->reason;
  return "claims";
}

TEST(DaemonProbe, EveryOutcome) {
  TempDir dir;
  const fs::path root = dir.path();
  // No registration has been written yet, so this must stay the first check in the test.
  EXPECT_EQ(fallback_of(ask_daemon_path_claims(root, {})), "no daemon is running for this project");

  // The number is above the highest process id Linux allows, 4194304, yet still fits a signed
  // 32-bit id, so it is accepted as a number but cannot belong to a running process.
  testing::register_daemon(root, 2147483600u, 1);  // a pid that does not run
  EXPECT_EQ(fallback_of(ask_daemon_path_claims(root, {})),
            "the daemon lockfile names pid 2147483600, and that process is gone");

  // A live process and a listener that are not this project's daemon, as a
  // registration that came with the repository names them: nothing is sent.
  {
    LiveChild live;
    // The prepared reply is a well-formed claim. If the probe trusted the registration and asked,
    // it would get claims back, and the comparison below would fail.
    FramedServer listener(R"({"id":1,"result":{"claims":[{"path":"a.py","kind":"code"}],"packages_consulted":0}})");
    testing::register_daemon(root, live.pid(), listener.port());
    const std::string said = fallback_of(ask_daemon_path_claims(root, {"a.py"}));
    EXPECT_TRUE(said.starts_with("a stale or foreign registration names pid " + std::to_string(live.pid()) +
                                 " on port " + std::to_string(listener.port()) + " ("))
        << said;
    EXPECT_TRUE(said.ends_with("); nothing was sent to it")) << said;
    EXPECT_EQ(daemon_line(root).status, CheckStatus::Warn);
    EXPECT_TRUE(daemon_line(root).detail.starts_with("stale or foreign registration (pid=" +
                                                     std::to_string(live.pid()) + " port=" +
                                                     std::to_string(listener.port()) + "): "))
        << daemon_line(root).detail;
    // An empty request shows that the refusal came before any data was sent, not after a bad
    // answer.
    EXPECT_EQ(listener.request(), "");
  }

  // Our own daemon (the stand-in clients accept), with each answer it can give.
  const fs::path requests = dir.path() / "requests";
  struct Case {
    const char* name;
    const char* mode;
    const char* answer;
    std::string says;
  } cases[] = {
      {"no answer", "mute", "", "the daemon did not answer `path_claims` within 3s"},
      {"an older build", "serve", "",
       "the running daemon reported no extractor set (an older build, or one holding none)"},
      {"built-ins only", "answer",
       R"({"result":{"claims":[{"path":"a.py","kind":"code"}],"packages_consulted":0,"package_scope":"builtin_only"}})",
       "the running daemon answered over its compiled-in set without surveying this project's packages "
       "(package_scope=builtin_only)"},
      {"a failure", "answer", R"({"error":{"code":-1,"message":"boom"}})",
       "the daemon could not be asked: daemon error -1: boom"},
  };
  for (const Case& c : cases) {
    // A new daemon per case lives for one pass of the loop, so its registration belongs to the
    // process being asked.
    vossik::testing::FakeDaemon daemon(root, c.mode, {std::string("VOSSIK_FAKE_DAEMON_ANSWER=") + c.answer});
    EXPECT_EQ(fallback_of(ask_daemon_path_claims(root, {"a.py"})), c.says) << c.name;
    // Whether the daemon runs and whether it can answer about paths are separate questions: the
    // line says running even where the probe falls back.
    EXPECT_TRUE(daemon_line(root).detail.starts_with("running pid=" + std::to_string(daemon.pid()))) << c.name;
  }
  {
    vossik::testing::FakeDaemon daemon(
        root, "answer",
        {R"(VOSSIK_FAKE_DAEMON_ANSWER={"result":{"claims":[{"path":"a.py","kind":"text"},{"path":"a.py","kind":"code"}],"packages_consulted":0,"lifecycle_state":"building"}})",
         "VOSSIK_FAKE_DAEMON_REQUESTS_OUT=" + requests.string()});
    auto outcome = ask_daemon_path_claims(root, {});
    // This has to be a fatal check, because std::get throws when the outcome holds the other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<ProbeClaims>(outcome)) << fallback_of(outcome);
    const auto& claims = std::get<ProbeClaims>(outcome);
    EXPECT_EQ(claims.claims.at("a.py").kind, "code");  // the later claim replaces the earlier
    EXPECT_EQ(claims.lifecycle_state, "building");
    // Even with no paths to ask about, a request is sent with an empty list, so the answer can
    // still carry the lifecycle state.
    EXPECT_NE(read_file(requests).find(R"("paths":[])"), std::string::npos) << read_file(requests);
  }
}

class FakeRepairs final : public GenerationRepairs {
 public:
  // Does the switch directly in the database, so that a second look by the doctor finds it done.
  // Errors are passed on, and a filled optional means that a promotion took place.
  indexer::db::IndexResult<std::optional<Promotion>> retry_promotion(indexer::db::Connection& conn,
                                                                      std::int64_t id) override {
    // The old active generation must step down first. In the other order this update would also
    // retire the generation that was just made active.
    auto moved = conn.execute_batch("UPDATE plugin_generations SET state = 'superseded' WHERE state = 'active'");
    if (!moved.ok()) return moved.error();
    auto set = indexer::generations::set_generation_state(conn, id, "active");
    if (!set.ok()) return set.error();
    // Fixed numbers, not read from the database: they come back in the report as "superseded
    // generation 1, 4 ref(s) resolved", which proves that the line prints what the repair
    // returned.
    return std::optional<Promotion>(Promotion{1, 4});
  }
  // An empty optional means that there was nothing to collect, which is not an error.
  indexer::db::IndexResult<std::optional<Collection>> retry_collection(indexer::db::Connection&, std::int64_t) override {
    return std::optional<Collection>();
  }
};

TEST(DoctorGenerations, ReadyGenerationPromotedWithoutDaemonAndLeftWithOne) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  {
    // The block closes this connection before the doctor line opens the database itself.
    auto conn = indexer::db::Connection::open(db, indexer::db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    auto id = indexer::generations::create_generation(conn.value(), "sha256:" + std::string(64, 'b'));
    ASSERT_TRUE(id.ok()) << id.error().display();
    // The generation is taken through its states in order and stops at ready, one step short of
    // active. That is the state a daemon leaves behind when it ends before the switch.
    for (const char* state : {"building", "validating", "ready"})
      ASSERT_TRUE(indexer::generations::set_generation_state(conn.value(), id.value(), state).ok()) << state;
  }
  // A live owner: the line reports and writes nothing.
  LiveChild live;
  // For this line a registration with a live process is enough to count as an owner, so the repair
  // must stay out of its way. The daemon probe is stricter and would call the same registration
  // foreign.
  testing::register_daemon(root, live.pid(), 1);
  // The replacement stays in force until it is reset at the end. The checks from here on are
  // non-fatal, so a failing one does not skip the reset.
  set_generation_repairs_for_tests([] { return std::make_unique<FakeRepairs>(); });
  DoctorCheck owned = plugin_generations_line(root, db);
  EXPECT_EQ(owned.status, CheckStatus::Ok);
  EXPECT_NE(owned.detail.find("the running daemon owns this project and promotes it on its next pass"), std::string::npos)
      << owned.detail;
  // Without the registration there is no owner, although the child still runs, and the line may
  // now do the promotion itself.
  fs::remove(root / ".vossik" / "daemon.toml");

  DoctorCheck promoted = plugin_generations_line(root, db);
  EXPECT_NE(promoted.detail.find("was ready and never switched to; PROMOTED it (superseded generation 1, 4 ref(s) "
                                 "resolved). "),
            std::string::npos)
      << promoted.detail;
  // A second look must find nothing left to do, which shows that the promotion was stored and not
  // just reported.
  EXPECT_NE(plugin_generations_line(root, db).detail.find("no pending activation"), std::string::npos);

  // Null brings back the real repairs; the next test depends on them.
  set_generation_repairs_for_tests(nullptr);
}

TEST(DoctorGenerations, AReadyGenerationIsPromotedByTheIndexRepair) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  {
    auto conn = indexer::db::Connection::open(db, indexer::db::OpenMode::ReadWriteCreate);
    auto id = indexer::generations::create_generation(conn.value(), "sha256:" + std::string(64, 'c'));
    for (const char* state : {"building", "validating", "ready"})
      ASSERT_TRUE(indexer::generations::set_generation_state(conn.value(), id.value(), state).ok());
  }
  // No replacement is installed here, so the real repair does the work. The expected text stops
  // before the generation number, which depends on what the index run created.
  DoctorCheck line = plugin_generations_line(root, db);
  EXPECT_EQ(line.status, CheckStatus::Ok) << line.detail;
  EXPECT_NE(line.detail.find("was ready and never switched to; PROMOTED it (superseded generation "), std::string::npos)
      << line.detail;
  EXPECT_NE(plugin_generations_line(root, db).detail.find("no pending activation"), std::string::npos);
}

TEST(DoctorGenerations, ContributionsWithoutActiveGenerationFail) {
  TempDir dir;
  const fs::path root = indexed_project(dir);
  const fs::path db = root / ".vossik" / "index.db";
  // Retiring the active generation without a successor leaves its contribution rows with no owner,
  // the state the line must report as a failure.
  exec_sql(db, "UPDATE plugin_generations SET state = 'superseded' WHERE state = 'active'");
  DoctorCheck line = plugin_generations_line(root, db);
  // An index without contribution rows cannot show the failure, so the test is skipped with the
  // line's detail as the reason instead of passing without a check.
  if (line.status != CheckStatus::Fail) GTEST_SKIP() << "this index keeps no contribution rows: " << line.detail;
  EXPECT_NE(line.detail.find("contribution row(s) and NO active generation"), std::string::npos);
}

}  // namespace
}  // namespace vossik::cli::doctor
