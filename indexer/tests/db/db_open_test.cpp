// Opening an index: the directory and file modes, the git exclude entry,
// pragmas, the version checks, concurrent openers and failed migrations.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "db/db_test_support.hpp"
#include "db/migrations_internal.hpp"
#include "vossik/indexer/db/open.hpp"
#include "vossik/indexer/resolve/resolve.hpp"
#include "vossik/platform/log.hpp"

using namespace vossik::indexer::db;
using namespace vossik::indexer::db::testing;
namespace fs = std::filesystem;

namespace {

// The last line is the pattern git acts on: the leading slash ties it to the top of the work tree
// and the trailing one limits it to directories. The tests compare the whole text byte for byte,
// so a changed comment line counts as a change too.
constexpr std::string_view kBlock =
    "# added by vossik: the on-disk index lives here and must not be\n"
    "# stashed or committed (git stash -u on a locked db half-fails)\n"
    "/.vossik/\n";

// Binary mode keeps carriage returns and bytes that are not text as they are, which the exclude
// tests compare. A file that cannot be opened reads as an empty string.
std::string read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent directories first, so a case can plant a file at any depth, and replaces what
// the file held before. The temporary stream closes at the end of its statement, so the bytes are
// in the file when the function returns.
void write_whole_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `lstat` reports a link itself and not its target. The mask drops the file type and keeps the
// permission bits, so a regular file with mode 0100600 gives 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// `p` is put between single quotes as it stands, so a caller whose path holds a quote must pass it
// already escaped, as the shell quoting test does. The two sidecar files are named because a log
// left beside a new database would not belong to it.
std::string hint_for(const std::string& p) {
  return "the index is a cache and can always be rebuilt from the working tree — to recover, stop the daemon (or "
         "your editor/MCP client) and delete it: rm -f '" +
         p + "' '" + p + "-wal' '" + p + "-shm'; the next tool call re-indexes from scratch";
}

// Builds a version-1 index holding one reference, which the reheal of
// version 16 must resolve.
void make_v1_index_with_refs(const fs::path& path) {
  auto conn = Connection::open(path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok());
  exec(*conn, "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);");
  // Runs the text of the first migration itself, so the old index has the shape that version gives
  // it. The row in `schema_version` is added by hand below, since no migration runner is involved.
  exec(*conn, std::string(migrations().front().sql));
  exec(*conn, R"sql(
INSERT INTO schema_version (version) VALUES (1);
INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES
  (1, 'src/lib.rs', 'rust', 100, 1, zeroblob(16), 1),
  (2, 'tests/helpers.py', 'python', 10, 1, zeroblob(16), 1);
INSERT INTO symbols (id, file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES
  (1, 1, 'tests', 'module', 'rust', 10, 1, 20, 2),
  (2, 1, 'run', 'function', 'rust', 1, 1, 5, 2);
INSERT INTO refs (id, file_id, name, target_id, kind, start_line, start_col, end_line, end_col) VALUES
  (1, 1, 'run', 2, 'call', 12, 5, 12, 8),
  (2, 1, 'run', NULL, 'call', 3, 5, 3, 8),
  (3, 2, 'x', NULL, 'read', 1, 1, 1, 2);
)sql");
}

// Collects log output in memory for as long as it lives. Members are destroyed in reverse order,
// so the scoped registration ends before the subscriber and the buffer it writes to are released.
struct CapturedLog {
  std::shared_ptr<vossik::log::StringWriter> out = std::make_shared<vossik::log::StringWriter>();
  std::shared_ptr<vossik::log::Subscriber> subscriber;
  std::optional<vossik::log::ScopedSubscriber> scoped;
  explicit CapturedLog(std::string_view filter) {
    subscriber = std::make_shared<vossik::log::Subscriber>(vossik::log::LogFilter::parse(filter));
    subscriber->add_output(vossik::log::Layout::Text, false, out);
    // Registered last, once the filter and the output are set. That is why `scoped` is optional:
    // it cannot be built before the constructor body has prepared the subscriber.
    scoped.emplace(subscriber);
  }
  // The search moves on by one character, so overlapping matches count too. Counting line feeds
  // gives the number of lines logged.
  std::size_t count(std::string_view needle) const {
    std::string text = out->contents();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST(DbOpen, CreatesOwnerOnlyFilesAndAppliesThePragmas) {
  ScratchDir dir;
  // With this mask, files and directories made with the usual modes would come out as 0644 and
  // 0755, so the owner-only modes checked below must come from the open itself. The mask belongs
  // to the whole process and is put back before any assertion can leave the test.
  mode_t old = ::umask(022);
  const fs::path db_path = dir.path() / "proj" / ".vossik" / "index.db";
  auto opened = open_index_db(db_path);
  ::umask(old);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Connection& conn = *opened;
  EXPECT_EQ(mode_of(db_path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(db_path), 0600u);
  // SQLite makes the two sidecars, and they hold index content as well, so they need the same mode
  // as the database. They exist here because the connection is still open.
  EXPECT_EQ(mode_of(db_path.native() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(db_path.native() + "-shm"), 0600u);

  EXPECT_EQ(int_of(conn, "PRAGMA page_size"), kIndexPageSize);
  EXPECT_EQ(text_of(conn, "PRAGMA journal_mode"), "wal");
  // 1 stands for NORMAL here and for FILE in `temp_store` on the next line.
  EXPECT_EQ(int_of(conn, "PRAGMA synchronous"), 1);
  EXPECT_EQ(int_of(conn, "PRAGMA temp_store"), 1);
  // SQLite reads a negative cache size as KiB and a positive one as pages, so the setting in MiB
  // is multiplied by 1024 and negated. The main cache's -65536 is 64 MiB in the same way.
  EXPECT_EQ(int_of(conn, "PRAGMA temp.cache_size"), -static_cast<std::int64_t>(kDefaultTempMemoryMib) * 1024);
  EXPECT_EQ(int_of(conn, "PRAGMA cache_size"), -65536);
  EXPECT_EQ(int_of(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(int_of(conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(int_of(conn, "PRAGMA trusted_schema"), 0);
  EXPECT_EQ(conn.statement_cache_capacity(), 32u);
  EXPECT_TRUE(conn.is_autocommit());
}

// An index made with smaller pages keeps them: its rows stay where they are
// and every later open reads and writes them so.
TEST(DbOpen, AnExistingIndexKeepsThePageSizeItWasMadeWith) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  {
    auto made = Connection::open(db_path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(made.ok());
    exec(*made, "PRAGMA page_size=4096; CREATE TABLE made_before (x INTEGER); INSERT INTO made_before VALUES (7);");
  }
  // The first round migrates the older file and the second finds it up to date. Each adds a row,
  // so writing is tried in both states, and the count of 2 at the end shows that neither row was
  // lost.
  for (int open = 0; open < 2; ++open) {
    auto opened = open_index_db(db_path);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(int_of(*opened, "PRAGMA page_size"), 4096);
    EXPECT_EQ(int_of(*opened, "SELECT x FROM made_before"), 7);
    exec(*opened, "INSERT INTO files (path, lang, size, mtime_ns, hash, indexed_at) "
                  "VALUES ('src/more_" + std::to_string(open) + ".rs', 'rust', 1, 1, zeroblob(16), 1)");
  }
  auto last = open_index_db(db_path);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(int_of(*last, "SELECT COUNT(*) FROM files"), 2);
}

TEST(DbOpen, RestrictsAnExistingWideFileAndWarnsOncePerFileItCannotRestrict) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  write_whole_file(db_path, "");
  ::chmod(db_path.c_str(), 0644);
  // A link whose target does not exist takes the place of the shared-memory file. It is the one
  // file that cannot be restricted here, and so the one expected in the log.
  fs::create_symlink(dir.path() / "elsewhere", db_path.native() + "-shm");
  CapturedLog log("vossik_indexer::db=warn");
  restrict_index_permissions(db_path);
  EXPECT_EQ(mode_of(db_path), 0600u);
  EXPECT_EQ(log.count("could not restrict index permissions; other local users may be able to read it"), 1u);
  EXPECT_EQ(log.count("\n"), 1u);  // one line, naming the sidecar
  EXPECT_GE(log.count("index.db-shm"), 1u);
  EXPECT_EQ(log.count("index.db-wal"), 0u);  // missing: skipped without a word
}

// What git itself takes for a repository: HEAD, objects/ and refs/.
void make_repository(const fs::path& git_dir) {
  // HEAD names a branch that has no commit yet, as in a freshly made repository.
  write_whole_file(git_dir / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(git_dir / "objects");
  fs::create_directories(git_dir / "refs" / "heads");
}

// Every path below `dir`, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
  // Lists names, not contents, and does not descend into linked directories. The order of a
  // directory walk is unspecified, so two listings can be compared only after sorting.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// `git` with no user or system configuration; whether it exited 0.
bool run_git(const fs::path& dir, const std::string& args) {
  // With the user's and the system's configuration shut out, git knows no identity and would
  // refuse to commit, so a name and an address are given on the command line. `args` goes to the
  // shell as it stands, so callers quote their own paths.
  const std::string command = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + dir.string() +
                              "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(DbOpen, GitExcludeGetsTheBlockOnceWhereGitReadsIt) {
  struct Case {
    const char* name;
    std::string existing;  // "\x01" for no file
    std::string expected;
  };
  // A file name or pattern would not hold this byte, and the empty string is taken: it stands for
  // an exclude file that exists and is empty, which is a case of its own.
  const std::string none = "\x01";
  // Text without a final line feed gets one first; otherwise `*.log` and the block's first line
  // would run together and the user's pattern would be lost. An entry surrounded by blanks or a
  // carriage return counts as present, so that file stays as it is.
  const Case cases[] = {
      {"no exclude file", none, std::string(kBlock)},
      {"last line without a line feed", "*.log", "*.log\n" + std::string(kBlock)},
      {"entry already there with blanks", "a\n  /.vossik/ \r\nb\n", "a\n  /.vossik/ \r\nb\n"},
      {"empty file", "", std::string(kBlock)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    make_repository(dir.path() / ".git");
    const fs::path exclude = dir.path() / ".git" / "info" / "exclude";
    if (c.existing != none) write_whole_file(exclude, c.existing);
    // The second open finds the block the first one wrote and must not add it again.
    for (int i = 0; i < 2; ++i) {
      auto opened = open_index_db(dir.path() / ".vossik" / "index.db");
      ASSERT_TRUE(opened.ok()) << opened.error().display();
      EXPECT_EQ(read_whole_file(exclude), c.expected);
    }
  }
}

// A `.git` or `commondir` that leads outside the project is followed only
// where git put it there for this work tree; the index opens either way,
// and nothing is made or changed outside the project.
TEST(DbOpen, GitExcludeIsNeverWrittenWhereAForeignGitdirOrCommondirLeads) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"gitdir naming an empty directory",
       [](const fs::path& root, const fs::path& outside) {
         // The directory exists but has none of what makes a repository, so an `info/` made in it
         // would show up in the listing.
         fs::create_directories(outside / "empty");
         write_whole_file(root / ".git", "gitdir: " + (outside / "empty").string() + "\n");
       }},
      {"gitdir naming an unrelated repository",
       [](const fs::path& root, const fs::path& outside) {
         make_repository(outside / "other.git");
         write_whole_file(root / ".git", "gitdir: " + (outside / "other.git").string() + "\n");
       }},
      {"gitdir inside whose commondir names any directory",
       [](const fs::path& root, const fs::path& outside) {
         make_repository(root / "evilgit");
         write_whole_file(root / "evilgit" / "commondir", (outside / "any").string() + "\n");
         // The entry back to the project's `.git` is right, so this case is not refused for a
         // wrong back reference. What is wrong is the common directory, which is no repository.
         write_whole_file(root / "evilgit" / "gitdir", (root / ".git").string() + "\n");
         fs::create_directories(outside / "any");
         write_whole_file(root / ".git", "gitdir: evilgit\n");
       }},
      {"commondir naming an unrelated repository",
       [](const fs::path& root, const fs::path& outside) {
         make_repository(outside / "other.git");
         // Here `.git` is a complete repository within the project, and the `commondir` file alone
         // leads outside.
         make_repository(root / ".git");
         write_whole_file(root / ".git" / "commondir", (outside / "other.git").string() + "\n");
       }},
      {"a worktree of another repository that names another tree",
       [](const fs::path& root, const fs::path& outside) {
         make_repository(outside / "main.git");
         const fs::path wt_git = outside / "main.git" / "worktrees" / "wt";
         write_whole_file(wt_git / "commondir", "../..\n");
         // A linked worktree's `gitdir` file names the `.git` file of the tree it was made for. It
         // names `outside/wt/.git` and not the one in `root`, so git did not make this link for
         // this project, although the rest looks like a genuine worktree.
         write_whole_file(wt_git / "gitdir", (outside / "wt" / ".git").string() + "\n");
         write_whole_file(wt_git / "HEAD", "ref: refs/heads/main\n");
         write_whole_file(root / ".git", "gitdir: " + wt_git.string() + "\n");
       }},
      {"`.git` a link to a repository",
       [](const fs::path& root, const fs::path& outside) {
         make_repository(outside / "other.git");
         fs::create_directory_symlink(outside / "other.git", root / ".git");
       }},
      {"info/ a link out of the repository",
       [](const fs::path& root, const fs::path& outside) {
         make_repository(root / ".git");
         fs::create_directories(outside / "info");
         // The repository itself is in order, but writing `info/exclude` through this link would
         // put the file outside.
         fs::create_directory_symlink(outside / "info", root / ".git" / "info");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path root = dir.path() / "root", outside = dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    c.plant(root, outside);
    // Taken after planting and before the first open, so whatever the case itself made is part of
    // the comparison and only the effect of opening can differ.
    const std::vector<std::string> before = tree_of(outside);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_index_db(root / ".vossik" / "index.db").ok());
    EXPECT_EQ(tree_of(outside), before);
    // In the case with `evilgit` the directory git would be sent to lies inside the project, so
    // the listing of `outside` would not show an entry made there.
    EXPECT_FALSE(fs::exists(root / "evilgit" / "info"));
  }
}

// Worktrees and submodules as git makes them: the line lands in the one
// file git reads for them, and git then lists no index directory.
TEST(DbOpen, GitExcludeReachesTheCommonDirectoryOfRealWorktreesAndSubmodules) {
  if (!run_git(fs::temp_directory_path(), "--version")) GTEST_SKIP() << "git is not installed";
  ScratchDir dir;
  const fs::path main = dir.path() / "main", wt = dir.path() / "wt";
  fs::create_directories(main);
  ASSERT_TRUE(run_git(main, "init -q"));
  write_whole_file(main / "a.py", "x = 1\n");
  ASSERT_TRUE(run_git(main, "add a.py"));
  // `worktree add` branches from a commit, so the repository needs one first.
  ASSERT_TRUE(run_git(main, "commit -q -m one"));
  ASSERT_TRUE(run_git(main, "worktree add -q -b feat '" + wt.string() + "'"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_index_db(wt / ".vossik" / "index.db").ok());
  // Git reads the exclude file of a linked worktree from the common directory, here `main/.git`.
  // An `info/` in the worktree's own directory would have no effect, so the next line checks that
  // none was made.
  EXPECT_NE(read_whole_file(main / ".git" / "info" / "exclude").find(std::string(kBlock)), std::string::npos);
  EXPECT_FALSE(fs::exists(main / ".git" / "worktrees" / "wt" / "info"));

  const fs::path super = dir.path() / "super";
  fs::create_directories(super);
  ASSERT_TRUE(run_git(super, "init -q"));
  // Newer git versions refuse to clone a submodule from a local path unless the file protocol is
  // allowed.
  ASSERT_TRUE(run_git(super, "-c protocol.file.allow=always submodule add -q '" + main.string() + "' sub"));
  ASSERT_TRUE(open_index_db(super / "sub" / ".vossik" / "index.db").ok());
  // A submodule's repository lives under the parent's `.git/modules`, and the submodule has only a
  // `.git` file that points there. It has its own exclude file, so the block belongs there and not
  // in the parent's.
  EXPECT_NE(read_whole_file(super / ".git" / "modules" / "sub" / "info" / "exclude").find(std::string(kBlock)),
            std::string::npos);

  const std::string listing = dir.path().string() + "/status";
  for (const fs::path& tree : {wt, super / "sub"}) {
    ASSERT_TRUE(run_git(tree, "status --porcelain --untracked-files=all > '" + listing + "'"));
    EXPECT_EQ(read_whole_file(listing), "") << tree;
  }
}

TEST(DbOpen, NoExcludeEntryWithoutARepositoryOrOutsideDotVossik) {
  ScratchDir dir;
  make_repository(dir.path() / "r" / ".git");
  // The repository is valid, but the index is in `cache/`. The pattern names `.vossik/`, so an
  // entry would do nothing for this directory.
  ASSERT_TRUE(open_index_db(dir.path() / "r" / "cache" / "index.db").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "r" / ".git" / "info" / "exclude"));
  // A `.git` that is no repository gets no info/ made in it.
  fs::create_directories(dir.path() / "bare" / ".git");
  ASSERT_TRUE(open_index_db(dir.path() / "bare" / ".vossik" / "index.db").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "bare" / ".git" / "info"));
  // A network path in "gitdir:" is not followed; no repository at all is fine.
  write_whole_file(dir.path() / "n" / ".git", "gitdir: //server/share/x\n");
  EXPECT_TRUE(open_index_db(dir.path() / "n" / ".vossik" / "index.db").ok());
  EXPECT_TRUE(open_index_db(dir.path() / "plain" / ".vossik" / "index.db").ok());
}

TEST(DbOpen, AnExcludeFileThatIsNotTextIsLeftUntouched) {
  ScratchDir dir;
  // The length is given explicitly, and the bytes 0xff and 0xfe cannot occur in UTF-8. Adding the
  // block would be an edit to a file of unknown encoding, so the index opens and the file keeps
  // its eight bytes.
  const std::string binary = std::string("\xff\xfe junk\n", 8);
  make_repository(dir.path() / ".git");
  write_whole_file(dir.path() / ".git" / "info" / "exclude", binary);
  ASSERT_TRUE(open_index_db(dir.path() / ".vossik" / "index.db").ok());
  EXPECT_EQ(read_whole_file(dir.path() / ".git" / "info" / "exclude"), binary);
}

TEST(DbOpen, ANewerSchemaIsRefusedWithTheExactTextAndNothingChanges) {
  // The second value is 2^32 + 72. Cut to 32 bits it would read as version 72, which is below the
  // latest, and the index would be taken for an old one and migrated. The comparison and the error
  // must therefore keep all 64 bits.
  for (const std::int64_t stored : {std::int64_t{LATEST_SCHEMA_VERSION + 1}, std::int64_t{4294967368}}) {
    SCOPED_TRACE(stored);
    ScratchDir dir;
    const fs::path db_path = dir.path() / "index.db";
    {
      auto opened = open_index_db(db_path);
      ASSERT_TRUE(opened.ok());
      ASSERT_TRUE(opened->execute("INSERT INTO schema_version (version) VALUES (?1)", stored).ok());
    }
    auto refused = open_index_db(db_path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), IndexErrorKind::Migration);
    EXPECT_EQ(refused.error().migration_version(), stored);
    const std::string s = std::to_string(stored);
    EXPECT_EQ(refused.error().display(),
              "schema migration failed at version " + s + ": database schema v" + s +
                  " is newer than this binary supports (v" + std::to_string(LATEST_SCHEMA_VERSION) +
                  "). Migrations are forward-only, so this database cannot "
                  "be downgraded: either run the newer vossik binary that wrote it, or, to stay on this one, " +
                  hint_for(db_path.native()));
    // Opened without the version check, to see what the refusal left. The count is every regular
    // version plus the one inserted, so no row was added or removed.
    auto conn = Connection::open(db_path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM schema_version"), LATEST_SCHEMA_VERSION + 1);
    EXPECT_EQ(int_of(*conn, "SELECT MAX(version) FROM schema_version"), stored);
  }
}

TEST(DbOpen, ConcurrentOpenersOfOneFreshFileAllSucceed) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / ".vossik" / "index.db";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    // The children are made before this test opens the database, because an SQLite connection must
    // not be carried across a fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child closes its own writing end; if it kept it, the pipe would never reach end of file
    // and the child would wait for itself. It leaves through `_exit`, so the test framework's
    // cleanup does not run a second time in the copy.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // released together with the others
      auto opened = open_index_db(db_path);
      ::_exit(opened.ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF wakes every child at once
  // The parent joins the race as the fourth opener instead of waiting, so it may be the one that
  // migrates or the one that has to wait for another.
  auto mine = open_index_db(db_path);
  EXPECT_TRUE(mine.ok()) << mine.error().display();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a concurrent opener failed";
  }
  auto conn = open_index_db(db_path);
  ASSERT_TRUE(conn.ok());
  // These counts would show work done twice. Seeding again would leave a second generation or log
  // row, and repeated bumps would take the revision past the 3 that one run gives.
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM schema_version"), LATEST_SCHEMA_VERSION);
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM plugin_generations"), 1);
  EXPECT_EQ(int_of(*conn, "SELECT COUNT(*) FROM generation_transitions"), 1);
  EXPECT_EQ(int_of(*conn, "SELECT revision FROM index_content_revision"), 3);
}

TEST(DbOpen, AFailedMigrationKeepsEarlierVersionsAndTheNextOpenRetriesIt) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  make_v1_index_with_refs(db_path);
  {
    // Without a resolver, the reheal of version 16 cannot bind the references.
    auto conn = Connection::open(db_path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(apply_connection_pragmas(*conn).ok());
    auto failed = run_migrations(*conn);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), IndexErrorKind::Migration);
    EXPECT_EQ(failed.error().migration_version(), 16);
    const std::string text = failed.error().display();
    // The prefix carries the version, the kind of the cause and the step that failed. The rebuild
    // hint comes at the end, after SQLite's own text, and is looked for separately.
    EXPECT_EQ(text.rfind("schema migration failed at version 16: sqlite error: resolve_ref_targets: ", 0), 0u) << text;
    EXPECT_NE(text.find(" — " + hint_for(db_path.native())), std::string::npos) << text;
    // Versions 2 to 15 were committed one by one and stay. Version 16 was rolled back whole, so
    // the next open begins with it.
    EXPECT_EQ(int_of(*conn, "SELECT MAX(version) FROM schema_version"), 15);
    // Whatever the run changed for its own use must be back after a failure too: the timeout, the
    // foreign keys and the absence of an open transaction.
    EXPECT_EQ(int_of(*conn, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(int_of(*conn, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(conn->is_autocommit());
  }
  ScopedResolverHooks resolver;
  // With the resolver in place the same file goes on from version 16 to the latest, and nothing
  // has to be repaired by hand.
  auto opened = open_index_db(db_path);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  Connection& conn = *opened;
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM schema_version"), LATEST_SCHEMA_VERSION);
  // Bit 32: inside `mod tests`, or in a test file; nothing else.
  EXPECT_EQ(texts_of(conn, "SELECT id || ':' || (roles & 32) FROM refs ORDER BY id"),
            (std::vector<std::string>{"1:32", "2:0", "3:32"}));
  // In SQLite, joining NULL with `||` gives NULL, so these texts also show that all three columns
  // are filled. The influence is 0 because no plug-in component holds a grant in this index.
  EXPECT_EQ(texts_of(conn, "SELECT lang || ':' || influence || ':' || generation_id FROM refs ORDER BY id"),
            (std::vector<std::string>{"rust:0:1", "rust:0:1", "python:0:1"}));
  EXPECT_EQ(int_of(conn, "SELECT SUM(refs) FROM refs_rollup"), 3);
  EXPECT_EQ(int_of(conn, "SELECT SUM(refs) FROM file_refs_rollup"), 3);
}

TEST(DbOpen, ProgressAnnouncesEveryPendingMigration) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  std::vector<MigrationProgress> seen;
  auto record = [&](const MigrationProgress& p) { seen.push_back(p); };
  {
    auto opened = open_index_db(db_path, record);
    ASSERT_TRUE(opened.ok());
  }
  const auto latest = static_cast<std::uint32_t>(LATEST_SCHEMA_VERSION);
  ASSERT_EQ(seen.size(), latest);
  for (std::uint32_t i = 0; i < latest; ++i) {
    // `index` counts the pending migrations from 1 and `version` is the schema version. They agree
    // on a fresh file and part as soon as some versions are already there.
    EXPECT_EQ(seen[i].index, i + 1);
    EXPECT_EQ(seen[i].total, latest);
    EXPECT_EQ(seen[i].version, i + 1);
  }
  seen.clear();
  {
    auto opened = open_index_db(db_path, record);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(seen.empty());
    // Back to version 40: the later migrations run again over their own work.
    exec(*opened, "DELETE FROM schema_version WHERE version > 40;");
  }
  auto again = open_index_db(db_path, record);
  ASSERT_TRUE(again.ok()) << again.error().display();
  // 77 versions less 40 leave 37 pending. The first is version 41 with index 1, so its text ends
  // in 1/37.
  ASSERT_EQ(seen.size(), latest - 40);
  EXPECT_EQ(seen.front().name, "member_access_refs");
  EXPECT_EQ(seen.front().index, 1u);
  EXPECT_EQ(seen.front().total, latest - 40);
  EXPECT_EQ(seen.front().version, 41u);
  EXPECT_EQ(seen.back().name, "symbols_name_lang_index");
  EXPECT_EQ(seen.back().index, latest - 40);
  EXPECT_EQ(seen.back().version, latest);
  EXPECT_EQ(migration_phase_text(seen.front()),
            "migrating schema to v41 (member_access_refs), 1/" + std::to_string(latest - 40));
  // Running them again added no seed rows and no log rows.
  EXPECT_EQ(int_of(*again, "SELECT COUNT(*) FROM generation_states"), 8);
  EXPECT_EQ(int_of(*again, "SELECT COUNT(*) FROM generation_transitions"), 1);
  EXPECT_EQ(int_of(*again, "SELECT COUNT(*) FROM component_capabilities"), 64);
  EXPECT_EQ(int_of(*again, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 38);
  // The first run took the revision to 3, and the repeated versions bump it again by the same
  // amount. Seed and log rows stay the same, but a bump is meant to count every run.
  EXPECT_EQ(int_of(*again, "SELECT revision FROM index_content_revision"), 6);
}

TEST(DbOpen, RefusesASymlinkedIndexAndReadsFileNamesAsPaths) {
  ScratchDir dir;
  ASSERT_TRUE(open_index_db(dir.path() / "real.db").ok());
  fs::create_symlink(dir.path() / "real.db", dir.path() / "link.db");
  auto linked = open_index_db(dir.path() / "link.db");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().kind(), IndexErrorKind::Sqlite);

  // A relative "file:" name is a file of that name, not a URI.
  std::error_code ec;
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed just around this open and
  // put back before the assertions. Read as a URI, the name would ask for a database in memory,
  // and no file would appear.
  fs::current_path(dir.path());
  auto uri_like = open_index_db("file:x.db?mode=memory");
  fs::current_path(cwd, ec);
  ASSERT_TRUE(uri_like.ok()) << uri_like.error().display();
  EXPECT_TRUE(fs::exists(dir.path() / "file:x.db?mode=memory"));
  EXPECT_EQ(mode_of(dir.path() / "file:x.db?mode=memory"), 0600u);

  // The byte 0xff cannot occur in UTF-8, and the file name must be refused as an error instead of
  // being changed into some other name.
  auto bad = open_index_db(dir.path() / std::string("bad\xff.db"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), IndexErrorKind::Sqlite);
}

// Nothing is created, opened for writing or changed behind a link: each
// refusal names the path and says what is wrong with it, once.
TEST(DbOpen, LinksAndFilesOnTheWayToTheIndexAreRefusedByName) {
  ScratchDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_whole_file(outside / "victim", "kept");
  const std::string link_tail = " is a symbolic link; the index is never created or opened through one";
  // Each case gets its own project directory, which is not known when the table is built. The
  // expected text therefore holds `<root>`, which the loop replaces.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> plant;  // returns the database path to open
    std::string display;                                  // with <root> for the project directory
    IndexErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"index directory linked",
       [&](const fs::path& root) {
         fs::create_directory_symlink(outside, root / ".vossik");
         return root / ".vossik" / "index.db";
       },
       "io error: <root>/.vossik" + link_tail, IndexErrorKind::Io},
      {"index directory is a file",
       [&](const fs::path& root) {
         write_whole_file(root / ".vossik", "x");
         return root / ".vossik" / "index.db";
       },
       "io error: <root>/.vossik is not a directory", IndexErrorKind::Io},
      {"project directory is a file",
       [&](const fs::path& root) {
         write_whole_file(root / "file", "x");
         return root / "file" / ".vossik" / "index.db";
       },
       "io error: <root>/file is not a directory", IndexErrorKind::Io},
      {"linked directory further up, its missing children not created",
       [&](const fs::path& root) {
         // The link is two levels above the database directory. It must be found before any
         // missing directory is made, or `deeper/` would appear behind it.
         fs::create_directory_symlink(outside, root / "up");
         return root / "up" / "deeper" / ".vossik" / "index.db";
       },
       "io error: <root>/up" + link_tail, IndexErrorKind::Io},
      {"database file linked",
       [&](const fs::path& root) {
         fs::create_directories(root / ".vossik");
         fs::create_symlink(outside / "victim", root / ".vossik" / "index.db");
         return root / ".vossik" / "index.db";
       },
       "sqlite error: unable to open database file (<root>/.vossik/index.db" + link_tail + ")", IndexErrorKind::Sqlite},
      {"write-ahead log linked",
       [&](const fs::path& root) {
         fs::create_directories(root / ".vossik");
         // The database itself does not exist and only the log's name is taken. SQLite would later
         // write through that link, so the sidecar names are checked before the database is made.
         fs::create_symlink(outside / "victim", root / ".vossik" / "index.db-wal");
         return root / ".vossik" / "index.db";
       },
       "sqlite error: unable to open database file (<root>/.vossik/index.db-wal" + link_tail + ")",
       IndexErrorKind::Sqlite},
      {"shared-memory file linked",
       [&](const fs::path& root) {
         fs::create_directories(root / ".vossik");
         fs::create_symlink(outside / "victim", root / ".vossik" / "index.db-shm");
         return root / ".vossik" / "index.db";
       },
       "sqlite error: unable to open database file (<root>/.vossik/index.db-shm" + link_tail + ")",
       IndexErrorKind::Sqlite},
  };
  // All cases share `outside`, so the mode is read once before them. A change of mode through a
  // link would show even if the content stayed the same.
  const mode_t victim_mode = mode_of(outside / "victim");
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = dir.path() / ("p" + std::to_string(n++));
    fs::create_directories(root);
    const fs::path db_path = c.plant(root);
    auto opened = open_index_db(db_path);
    ASSERT_FALSE(opened.ok()) << c.name;
    std::string want = c.display;
    // 6 is the length of `<root>`, which occurs once in each expected text.
    want.replace(want.find("<root>"), 6, root.native());
    EXPECT_EQ(opened.error().display(), want) << c.name;
    // The one-line form joins the chain of causes. It must equal the display text, or the same
    // refusal would be told twice.
    EXPECT_EQ(opened.error().one_line(), want) << c.name;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    // The directory must hold the victim and nothing else, which covers databases, sidecars and
    // directories made through a link.
    EXPECT_EQ(names, std::vector<std::string>{"victim"}) << c.name;
    EXPECT_EQ(read_whole_file(outside / "victim"), "kept") << c.name;
    EXPECT_EQ(mode_of(outside / "victim"), victim_mode) << c.name;
  }

  // The read-only open names the link too.
  ASSERT_TRUE(open_index_db(outside / "real.db").ok());
  fs::create_directory_symlink(outside, dir.path() / "linked");
  auto ro = open_index_db_read_only(dir.path() / "linked" / "real.db");
  ASSERT_FALSE(ro.ok());
  // The message names the linked directory and not the database below it. The read-only open
  // reports this as an SQLite error, whereas the creating open above gives an I/O error for a
  // linked directory.
  EXPECT_EQ(ro.error().display(),
            "sqlite error: unable to open database file (" + (dir.path() / "linked").native() + link_tail + ")");

  // SQLite's own text is not repeated as its own cause.
  write_whole_file(dir.path() / "junk" / "index.db", std::string(4096, 'j'));
  // 4096 equal bytes do not begin with SQLite's header, so SQLite refuses them. Its message must
  // appear once in the line.
  auto junk = open_index_db(dir.path() / "junk" / "index.db");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().one_line(), "sqlite error: file is not a database");
}

TEST(DbOpen, RebuildHintsQuoteThePathForTheShell) {
  auto memory = Connection::open_in_memory();
  ASSERT_TRUE(memory.ok());
  // A database in memory has no path, so the hint names the usual place in words and gives no
  // command.
  EXPECT_EQ(rebuild_hint_error(*memory),
            "the index is a cache and can always be rebuilt from the working tree — to recover, stop the daemon and "
            "delete the project's `.vossik/index.db` (plus its `-wal`/`-shm` sidecars); the next tool call re-indexes "
            "from scratch");
  ScratchDir dir;
  const fs::path odd = dir.path() / "it's" / "index.db";
  fs::create_directories(odd.parent_path());
  auto conn = Connection::open(odd, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok());
  // Within single quotes the shell takes no escapes, so a quote is written by closing the string,
  // adding `\'` and opening it again: `it's` becomes `it'\''s`. The sidecar names need the same
  // treatment, which `hint_for` gives them by reusing this text.
  const std::string q = dir.path().native() + "/it'\\''s/index.db";
  EXPECT_EQ(rebuild_hint_error(*conn), hint_for(q));
}

TEST(DbOpen, ReadOnlyOpenSeesTheIndexAndCannotWrite) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  ASSERT_TRUE(open_index_db(db_path).ok());
  auto ro = open_index_db_read_only(db_path);
  ASSERT_TRUE(ro.ok()) << ro.error().display();
  EXPECT_EQ(int_of(*ro, "SELECT MAX(version) FROM schema_version"), SUPPORTED_SCHEMA_VERSION);
  EXPECT_EQ(int_of(*ro, "PRAGMA busy_timeout"), 5000);
  // Half the 32 statements that the write connection keeps.
  EXPECT_EQ(ro->statement_cache_capacity(), 16u);
  EXPECT_FALSE(ro->execute_batch("DELETE FROM files").ok());
  EXPECT_FALSE(open_index_db_read_only(dir.path() / "missing.db").ok());
  // A read-only open of a missing file must fail without leaving an empty database behind, which a
  // later open would take for an index.
  EXPECT_FALSE(fs::exists(dir.path() / "missing.db"));
}

TEST(DbOpen, IntegrityCheckPassesAHealthyIndex) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(check_index_integrity(*conn).ok());
  // A row from the integrity check that only says a table or database is locked is no damage. It
  // is recognised in any case of letters and also on a later line of the message.
  const std::pair<const char*, bool> rows[] = {
      {"row 3 missing from index idx_x", true},
      {"database is locked", false},
      {"*** in database main ***\nDATABASE TABLE IS LOCKED", false},
      {"ok", true},
  };
  for (const auto& [text, kept] : rows) EXPECT_EQ(not_lock_message(text), kept) << text;
}

// A table whose stored definition no longer holds for its row: the open
// sequence's check reports it.
void break_a_check_constraint(const fs::path& db_path) {
  auto conn = Connection::open(db_path, OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn.ok());
  // The row is valid under this definition. The next statement then replaces the stored definition
  // with one that asks for 5 or more and leaves the row alone, so the pages stay well formed and
  // only a check that evaluates constraints notices.
  exec(*conn, "CREATE TABLE probe (x INTEGER NOT NULL CHECK (x >= 0)); INSERT INTO probe VALUES (1);");
  exec(*conn, "PRAGMA writable_schema=ON;"
              " UPDATE sqlite_schema SET sql = 'CREATE TABLE probe (x INTEGER NOT NULL CHECK (x >= 5))'"
              " WHERE name = 'probe'; PRAGMA writable_schema=OFF;");
}

TEST(DbOpen, TheIntegrityCheckRunsOncePerFileAndProcess) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  ASSERT_TRUE(open_index_db(db_path).ok());
  struct statx st {};
  // `stx_mask` tells which fields the file system filled in, so a successful call alone is not
  // enough. The birth time is part of telling one file from another; without it no open is
  // skipped.
  if (::statx(AT_FDCWD, db_path.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0)
    GTEST_SKIP() << "the file system keeps no birth time, so every open checks";
  break_a_check_constraint(db_path);
  {
    // The same file again in this process: not read a second time.
    auto again = open_index_db(db_path);
    // Passing shows that the check was skipped, since the file is already broken. The block also
    // closes this connection before the copy below.
    EXPECT_TRUE(again.ok()) << again.error().display();
  }
  // Another file, the same bytes: checked, and refused.
  const fs::path copy = dir.path() / "copy" / "index.db";
  fs::create_directories(copy.parent_path());
  // Only the main file is copied, so its content must be complete. It is, because the last
  // connection closed before this and SQLite copied the log in.
  fs::copy_file(db_path, copy);
  auto checked = open_index_db(copy);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().display().find("CHECK constraint failed in probe"), std::string::npos)
      << checked.error().display();
  // A refused file stays unchecked: the next open checks it again.
  EXPECT_FALSE(open_index_db(copy).ok());
}

TEST(DbOpen, TheTemporaryTablesMemoryFollowsItsSetting) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"64", 64}, {"+8", 8}, {"0", kDefaultTempMemoryMib}, {"-5", kDefaultTempMemoryMib},
      {" 64", kDefaultTempMemoryMib}, {"1e3", kDefaultTempMemoryMib}, {"2097152", 2097152},
      {"2097153", kDefaultTempMemoryMib},
  };
  for (const auto& [text, mib] : cases) {
    ::setenv("VOSSIK_TEMP_MEMORY_MB", text, 1);
    EXPECT_EQ(temp_memory_mib(), mib) << text;
  }
  ::setenv("VOSSIK_TEMP_MEMORY_MB", "32", 1);
  ScratchDir dir;
  auto conn = open_index_db(dir.path() / "index.db");
  ::unsetenv("VOSSIK_TEMP_MEMORY_MB");
  // The variable is removed before this line, because a failed assertion leaves the test at once
  // and the setting would reach later tests.
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_EQ(int_of(*conn, "PRAGMA temp.cache_size"), -32 * 1024);
  // The default is back as soon as the variable is gone, so the setting is read on each call and
  // not remembered.
  EXPECT_EQ(temp_memory_mib(), kDefaultTempMemoryMib);
}

namespace {

// An index of a few MiB in 16 KiB pages, closed (its log copied in and gone).
void make_index_of_mib(const fs::path& db_path, int mib) {
  auto conn = open_index_db(db_path);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  // Each row holds 480 characters and 2000 rows are written per MiB, which is 960000 bytes plus
  // the overhead of rows and pages. For 6 MiB that is 12000 rows.
  exec(*conn, "CREATE TABLE filler (id INTEGER PRIMARY KEY, s TEXT); "
              "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < " +
                  std::to_string(mib * 2000) + ") INSERT INTO filler (s) SELECT printf('%0480d', v) FROM n;");
}

// Which of the file's pages the page cache holds, one entry each; read with
// a descriptor of its own while no connection of this process has the file
// open (closing it would drop their locks).
std::vector<bool> resident_pages(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const auto size = static_cast<std::size_t>(fs::file_size(path));
  const long page = ::sysconf(_SC_PAGESIZE);
  // Rounds up, so a last partial page gets an entry: with pages of 4096 bytes a file of 16385
  // bytes gives 5.
  std::vector<unsigned char> bits((size + page - 1) / page);
  // Mapping a file does not read it, so the measurement does not fill the cache it looks at. The
  // mapping stays valid after the descriptor is closed.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  const bool ok = ::mincore(map, size, bits.data()) == 0;
  ::munmap(map, size);
  if (!ok) return {};
  std::vector<bool> out;
  // Only the lowest bit of each byte is defined by `mincore`; the others must be ignored.
  for (unsigned char b : bits) out.push_back((b & 1) != 0);
  return out;
}

// The file out of the page cache but for [from, to).
void leave_in_the_cache_only(const fs::path& path, std::int64_t from, std::int64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A length of 0 means up to the end of the file. The call is a request that a file system may
  // ignore, so the test that relies on it checks the result and skips if every page is still
  // cached.
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  std::vector<char> bytes(static_cast<std::size_t>(to - from));
  // Reading the range once brings it back into the cache. The data itself is not used.
  ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), from), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::size_t count_of(const std::vector<bool>& pages) {
  return static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true));
}

}  // namespace

// The check's reads leave in the page cache the pages that were there and no
// other, where a read-only connection reading the same leaves them all.
TEST(DbOpen, TheIntegrityChecksReadsLeaveThePageCacheAsTheyFoundIt) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  make_index_of_mib(db_path, 6);
  const auto size = static_cast<std::int64_t>(fs::file_size(db_path));
  ASSERT_GT(size, 4 << 20);
  // Part of one chunk and a whole one in the middle stay cached.
  const std::int64_t from = (3 << 20) + (1 << 19), to = 5 << 20;
  leave_in_the_cache_only(db_path, from, to);
  const std::vector<bool> before = resident_pages(db_path);
  ASSERT_FALSE(before.empty());
  if (count_of(before) == before.size()) GTEST_SKIP() << "this file system keeps every page of a file cached";

  {
    // The block ends before the pages are counted again, since `resident_pages` must not open and
    // close the file while a connection holds locks on it.
    auto checked = open_index_db_for_check(db_path);
    ASSERT_TRUE(checked.ok()) << checked.error().display();
    EXPECT_TRUE(check_index_integrity(*checked).ok());
    // 480 characters in each of 12000 rows give 5760000. The sum makes the connection read the
    // table's content too, and shows that it reads the right bytes.
    EXPECT_EQ(int_of(*checked, "SELECT SUM(length(s)) FROM filler"), 480 * 6 * 2000);
  }
  // Compared page by page, so a page wrongly dropped cannot be hidden by another wrongly left.
  EXPECT_EQ(resident_pages(db_path), before);

  {
    auto reader = Connection::open(db_path, OpenMode::ReadOnly);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(check_index_integrity(*reader).ok());
  }
  // `size >> 13` is half the number of 4 KiB pages, and half of that is a quarter of the file. A
  // file of 6 MiB has 1536 such pages, so more than 384 must be new. This shows that the equality
  // above is due to the check's connection and not to a cache that keeps nothing.
  EXPECT_GT(count_of(resident_pages(db_path)), count_of(before) + (size >> 13) / 2);
}

// Through the check's connection a damaged page is found as through the
// write connection, cached or not, past the first chunks of the file.
TEST(DbOpen, TheIntegrityChecksConnectionFindsADamagedPage) {
  ScratchDir dir;
  const fs::path db_path = dir.path() / "index.db";
  make_index_of_mib(db_path, 6);
  {
    // A leaf in the middle of the file loses its cells.
    std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // Page 201 begins at 200 times the page size, past 3 MiB with 16 KiB pages. Bytes 3 and 4 of a
    // b-tree page hold its number of cells, so two zero bytes make the page claim to be empty
    // while its content is still there.
    f.seekp(200 * kIndexPageSize + 3);
    const char cells[] = {0, 0};
    f.write(cells, sizeof cells);
  }
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "out of the cache");
    // The first round leaves just the first page cached and the second the whole file, so the
    // damage is met once on disk and once in the cache.
    leave_in_the_cache_only(db_path, 0, cached ? static_cast<std::int64_t>(fs::file_size(db_path)) : kIndexPageSize);
    auto checked = open_index_db_for_check(db_path);
    ASSERT_TRUE(checked.ok()) << checked.error().display();
    const IndexStatus through_check = check_index_integrity(*checked);
    // Closed before the write connection opens the file. The status was kept as a value, so its
    // text can still be compared afterwards.
    checked->close();
    auto writer = Connection::open(db_path, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(writer.ok());
    const IndexStatus through_writer = check_index_integrity(*writer);
    ASSERT_FALSE(through_writer.ok());
    ASSERT_FALSE(through_check.ok());
    // The write connection's result is the measure: the same damage must be described in the same
    // words, whichever way the pages were read.
    EXPECT_EQ(through_check.error().display(), through_writer.error().display());
  }
}
