/*
 * Walks real directory trees and checks which files are handed on, in what order, and what is
 * reported when a directory cannot be listed. Hand-built trees pin down single rules; trees
 * generated from a seed compare the walk with the verdicts for single paths, and the walk on
 * several threads with the one on a single thread. A walker is used in a fixed order: check that
 * Walker::over succeeded, call next() until it returns nothing, then ask for the incomplete paths.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "files/files_test_support.hpp"
#include "walk/ignore_rules_internal.hpp"
#include "walk/walker_internal.hpp"
#include "vossik/indexer/files/project_walk.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;

// Returns the walked files relative to `root`. The set drops the order, so tests that care about
// it use walk_order instead. A walk that cannot start is recorded as a test failure and gives an
// empty set.
std::set<std::string> walk_all(const fs::path& root) {
  auto w = Walker::over(root);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().one_line());
  std::set<std::string> out;
  if (!w.ok()) return out;
  while (auto e = w->next()) {
    EXPECT_TRUE(e->is_regular);
    out.insert(fs::relative(e->path, root).generic_string());
  }
  return out;
}

class FilesWalker : public FilesTest {
 protected:
  // Kept below the scratch directory, which leaves room for files above the root.
  fs::path root() const { return base_ / "proj"; }
};

// Each directory is opened relative to its parent, so a tree whose paths are
// longer than the system's limit on a path is walked like any other.
TEST_F(FilesWalker, WalksBelowTheLimitOnAPathsLength) {
  const fs::path r = root();
  fs::create_directories(r);
  // Short enough for a single name on common file systems; it is the sum of the 20 levels that
  // exceeds the limit.
  const std::string name(250, 'd');
  int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string rel;
  for (int i = 0; i < 20; ++i) {  // 20 * 251 bytes: beyond PATH_MAX
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // The child has to be opened before its parent is closed, because the name is looked up
    // relative to the parent's descriptor.
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
    rel += name + "/";
  }
  const int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  auto w = Walker::over(r);
  ASSERT_TRUE(w.ok());
  // The root's prefix is cut off as text. fs::relative would consult the file system, where a path
  // of this length is refused.
  std::vector<std::string> seen;
  while (auto e = w->next()) seen.push_back(e->path.native().substr(r.native().size() + 1));
  EXPECT_EQ(seen, std::vector<std::string>{rel + "leaf.txt"});
  EXPECT_TRUE(w->incomplete_paths().empty());
  // Clean up from the bottom: the fixture's removal goes by path.
  fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 20; ++i) {
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = sub;
  }
  ::unlinkat(fd, "leaf.txt", 0);
  ::close(fd);
  // A directory must be empty to be removed, so the deepest goes first. Each pass starts again at
  // the root and descends `depth` levels: 19 removes the twentieth directory, 0 the one directly
  // in the root.
  for (int depth = 19; depth >= 0; --depth) {
    fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth; ++i) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = sub;
    }
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
}

TEST_F(FilesWalker, SkipsEverythingTheRulesExclude) {
  const fs::path r = root();
  fs::create_directories(r / ".git");
  write_file(r / "Cargo.toml", "[package]\n");
  write_file(r / "App.sln");
  // `bad[` is not a valid glob. The two patterns before it must still work, as the absence of
  // generated/a.ts and snaps/x.snap shows.
  write_file(r / ".vossik.toml", "[index]\nextra_ignores = [\"generated/\", \"*.snap\", \"bad[\"]\n");
  write_file(r / ".gitignore", "*.log\n");
  // Outranks the .gitignore beside it: logs/keep.log is walked while logs/x.log is not.
  write_file(r / ".vossik-ignore", "!keep.log\n");
  write_file(r / "src/main.rs");
  write_file(r / "README");
  // The name alone is enough: neither this file nor the file sub/vendor is in the expected set.
  write_file(r / "build");                       // a file named like a skip directory
  write_file(r / "dist/x.js");
  write_file(r / "sub/vendor");
  write_file(r / ".github/workflows/ci.yml");    // walked: an allowed dot directory
  write_file(r / "sub/.github");                 // a file of that name is hidden
  write_file(r / ".env");
  write_file(r / ".vscode/settings.json");
  write_file(r / "target/debug/a.rs");           // Cargo.toml in the root
  write_file(r / "deep/x/bin/Debug/a.dll");      // App.sln in the root
  write_file(r / "obj/x.cs");
  write_file(r / "nested/.git", "gitdir: ../elsewhere\n");
  write_file(r / "nested/main.go");
  // A `.jj` directory marks a nested checkout as `.git` does, so a.txt beside it is not walked.
  write_file(r / "jjrepo/.jj/repo");
  write_file(r / "jjrepo/a.txt");
  write_file(r / "generated/a.ts");
  write_file(r / "snaps/x.snap");
  write_file(r / "logs/x.log");
  write_file(r / "logs/keep.log");
  write_file(r / "ign/.ignore", "secret.txt\n");
  write_file(r / "ign/secret.txt");
  write_file(r / "ign/open.txt");
  // Links are neither handed on nor followed: src/main.rs is expected once, under its real path.
  fs::create_symlink(r / "src/main.rs", r / "link-to-file");
  fs::create_directory_symlink(r / "src", r / "linkdir");
  // A FIFO is neither a directory nor a regular file, so it must be passed over.
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);

  testing::LogCapture logs;
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"src/main.rs", "README", ".github/workflows/ci.yml", "Cargo.toml", "App.sln",
                                                 "logs/keep.log", "ign/open.txt"}));
  // One message for `nested` and one for `jjrepo`.
  EXPECT_EQ(logs.count("skipping nested git checkout"), 2u) << logs.text();
}

TEST_F(FilesWalker, ConditionalSkipDirectoriesNeedTheirCondition) {
  const fs::path r = root();
  fs::create_directories(r / ".git");
  write_file(r / "target/x.rs");
  write_file(r / "bin/tool");
  // The project file lies below the root, so it does not turn the `bin` beside it into a skip
  // directory; App.dll is walked.
  write_file(r / "src/App/App.csproj");
  write_file(r / "src/App/bin/App.dll");
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"target/x.rs", "bin/tool", "src/App/App.csproj",
                                                 "src/App/bin/App.dll"}));
  // Cargo.lock without a Cargo.toml also meets the condition for `target`.
  write_file(r / "Cargo.lock");
  EXPECT_EQ(effective_skip_dirs(r).back(), "target");
}

TEST_F(FilesWalker, DotnetFileInAnAncestorUpToTheRepositoryCounts) {
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo / ".git");
  // The walk starts in `svc`, one level below this file. The search for it goes up to the
  // directory that holds `.git`, so svc/bin is skipped.
  write_file(repo / "All.sln");
  write_file(repo / "svc/bin/x.dll");
  write_file(repo / "svc/Program.cs");
  EXPECT_EQ(walk_all(repo / "svc"), (std::set<std::string>{"Program.cs"}));
  // Above the repository root nothing counts.
  write_file(base_ / "outer/Top.sln");
  // Makes `inner` a repository root, which ends the search there. Top.sln one level up is not
  // seen, and `bin` is walked.
  write_file(base_ / "outer/inner/.git/HEAD");
  write_file(base_ / "outer/inner/bin/y.dll");
  EXPECT_EQ(walk_all(base_ / "outer/inner"), (std::set<std::string>{"bin/y.dll"}));
}

TEST_F(FilesWalker, GitignoreNeedsARepositoryOtherIgnoreFilesDoNot) {
  const fs::path r = root();
  write_file(r / ".gitignore", "a.txt\n");
  write_file(r / ".ignore", "b.txt\n");
  write_file(r / ".vossik-ignore", "c.txt\n");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_file(r / f);
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"a.txt", "d.txt"}));
  // A `.jj` directory makes the root a repository as well. The tree is otherwise unchanged, so
  // a.txt now drops out because of .gitignore alone.
  fs::create_directories(r / ".jj");
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"d.txt"}));
}

TEST_F(FilesWalker, ParentIgnoreFilesCountUpToTheRepositoryRootOnly) {
  write_file(base_ / ".ignore", "*.txt\n");  // above the repository: never read
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo / ".git/info");
  write_file(repo / ".git/info/exclude", "*.tmp\n");
  // The leading slash ties the first rule to the repository root: proj/gen is ignored,
  // proj/src/gen is not. b.log falls to the second rule and c.tmp to the exclude file.
  write_file(repo / ".gitignore", "/proj/gen/\n*.log\n");
  const fs::path r = repo / "proj";
  for (const char* f : {"a.txt", "b.log", "c.tmp", "gen/x.rs", "src/gen/y.rs"}) write_file(r / f);
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"a.txt", "src/gen/y.rs"}));
}

TEST_F(FilesWalker, SubtreeWalkSharesTheRootsRules) {
  const fs::path r = root();
  fs::create_directories(r / ".git");
  write_file(r / ".gitignore", "*.log\n");
  write_file(r / "sub/a.rs");
  write_file(r / "sub/b.log");
  write_file(r / "sub/deep/c.rs");
  auto ctx = build_ignore_context(r);
  // The walk starts in `sub` but takes its rules from the context of the root, so the root's
  // .gitignore still removes sub/b.log.
  auto w = Walker::over(ctx, r / "sub");
  ASSERT_TRUE(w.ok());
  std::set<std::string> seen;
  while (auto e = w->next()) {
    // Depth counts from where the walk starts, not from the context's root: sub/a.rs has depth 1
    // and sub/deep/c.rs depth 2.
    EXPECT_EQ(e->depth, e->path.parent_path() == r / "sub" ? 1u : 2u);
    seen.insert(fs::relative(e->path, r).generic_string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"sub/a.rs", "sub/deep/c.rs"}));
  EXPECT_FALSE(Walker::over(ctx, base_).ok());         // above the root
  // Begins with the root's text but leaves it through `..`, so it is refused like a directory
  // above the root.
  EXPECT_FALSE(Walker::over(ctx, r / "../x").ok());
}

// Returns what went wrong ("" when nothing did).
std::string unlistable_directory_checks() {
  // A directory of its own rather than the fixture's, so that the user who runs the checks also
  // owns the tree.
  const fs::path r = testing::make_temp_dir("unlistable");
  std::string err;
  // Failures are gathered as text, because the checks may run in a child process that reports back
  // through its exit code and stderr.
  auto expect = [&](bool ok, const char* what) {
    if (!ok) err += std::string(what) + "; ";
  };
  write_file(r / "ok/a.txt");
  write_file(r / "locked/b.txt");
  fs::permissions(r / "locked", fs::perms::none);
  {
    auto w = Walker::over(r);
    expect(w.ok(), "walker over a readable root");
    if (w.ok()) {
      std::vector<std::string> seen;
      while (auto e = w->next()) seen.push_back(e->path.filename());
      expect(seen == std::vector<std::string>{"a.txt"}, "only the readable file");
      // An unlistable directory below the root does not fail the walk; it is listed by its path
      // relative to the root.
      expect(w->incomplete_paths() == std::vector<std::string>{"locked"}, "the locked directory reported");
      expect(w->walk_incomplete_under("locked/b.txt"), "files below it kept");
      // The comparison must respect whole path components: `locked2/b.txt` begins with the letters
      // of `locked` but does not lie below it.
      expect(!w->walk_incomplete_under("locked2/b.txt"), "a sibling with a longer name not kept");
      expect(!w->walk_incomplete_under("ok/a.txt"), "other files not kept");
    }
  }
  fs::permissions(r, fs::perms::none);
  expect(!Walker::over(r).ok(), "an unlistable root fails the walk");
  // The root comes first: without search permission on it, the permissions of `locked` could not
  // be changed by path. Both must be restored before the tree can be removed.
  fs::permissions(r, fs::perms::owner_all);
  fs::permissions(r / "locked", fs::perms::owner_all);
  fs::remove_all(r);
  return err;
}

TEST_F(FilesWalker, UnreadableRootFailsAndUnlistableDirectoryIsReported) {
  EXPECT_FALSE(Walker::over(base_ / "missing").ok());
  if (::geteuid() != 0) {
    EXPECT_EQ(unlistable_directory_checks(), "");
    return;
  }
  // Permissions do not bind root: run the checks as an unprivileged user.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child gives up its group before its user, since after setuid it may no longer change the
  // group. If either call fails it exits with 2, which fails the test. The pattern has nothing
  // between `result:` and `:end`, so it matches only when no check went wrong.
  EXPECT_EXIT(
      {
        // The child ran the fixture's SetUp again and ends without its
        // TearDown; its scratch directory goes while it may still remove it.
        std::error_code ec;
        fs::remove_all(base_, ec);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
          std::cerr << "cannot drop privileges";
          std::exit(2);
        }
        const std::string err = unlistable_directory_checks();
        std::cerr << "result:" << err << ":end";
        std::exit(err.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "result::end");
}

// ---------------------------------------------------------------------------
// The walk and the single-path verdicts agree on every file of generated trees.

const char* const kNames[] = {"a",      "b",     "src",   "node_modules", "build", ".hidden", ".github",
                              "target", "bin",   "gen",   "keep",         "x",     "vendor"};
// `build` is in the list of directory names too, so the same name turns up as a file in one place
// and as a directory in another.
const char* const kWalkerFiles[] = {"m.rs", "n.log", "keep.log", "o.snap", "p.txt", ".env", "build", "q.ts"};
// Drawn for the ignore files and for extra_ignores alike. Anchored, directory-only and negated
// rules are mixed, so that the outcome depends on order and depth.
const char* const kRules[] = {"*.log", "!keep.log", "gen/", "/a", "b/**", "!p.txt", "*.txt", "x/",
                              "!x/", "**/keep/*", "src/*.ts", "!*.rs", "*", "!*/", "o.*"};

// A tree of nested directories, ignore files of each kind, nested
// checkouts, extra ignores and a link, drawn from `seed`; its directories.
std::vector<fs::path> generated_tree(const fs::path& r, unsigned seed) {
  // The standard fixes this generator's sequence, and pick() takes a plain remainder instead of a
  // library distribution, whose results may differ between implementations. A seed in a failure
  // message thus leads back to the same choices.
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  fs::create_directories(r);
  if (pick(2) == 0) fs::create_directories(r / ".git");
  if (pick(3) == 0) write_file(r / "Cargo.toml");
  if (pick(3) == 0) write_file(r / "x.csproj");
  std::vector<fs::path> dirs{r};
  // The parent is drawn from the directories made so far, which gives nesting. A draw may hit an
  // existing directory; it then stands in the list twice and gets its files and rules drawn twice.
  for (int i = 0; i < 12; ++i) {
    fs::path d = dirs[pick(dirs.size())] / kNames[pick(std::size(kNames))];
    if (fs::exists(d) && !fs::is_directory(d)) continue;
    fs::create_directories(d);
    dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    for (int i = 0; i < 3; ++i) {
      fs::path f = d / kWalkerFiles[pick(std::size(kWalkerFiles))];
      // A directory named `build` may already hold the drawn name, in which case no file is
      // written.
      if (!fs::is_directory(f)) write_file(f);
    }
    for (const char* ig : {".gitignore", ".ignore", ".vossik-ignore"}) {
      if (pick(4) != 0) continue;
      std::string content;
      for (int i = 0; i < 3; ++i) content += std::string(kRules[pick(std::size(kRules))]) + "\n";
      write_file(d / ig, content);
    }
    // About one directory in ten becomes a nested checkout. The root is left out, as it is the
    // start of the walk.
    if (d != r && pick(10) == 0) write_file(d / ".git", "gitdir: /nowhere\n");
  }
  if (pick(2) == 0) {
    write_file(r / ".vossik.toml", std::string("[index]\nextra_ignores = [\"") + kRules[pick(std::size(kRules))] +
                                       "\", \"" + kRules[pick(std::size(kRules))] + "\"]\n");
  }
  // The target need not exist, since creating a link does not check it; some trees therefore
  // contain a dangling link.
  fs::create_symlink(r / "a", dirs[pick(dirs.size())] / "lnk");
  return dirs;
}

TEST_F(FilesWalker, WalkAndSinglePathVerdictsAgree) {
  std::size_t walked_total = 0, dropped_total = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const fs::path r = base_ / ("tree" + std::to_string(seed));
    generated_tree(r, seed);
    const std::set<std::string> walked = walk_all(r);
    // Separate from the context the walk used, so the verdicts cannot profit from records the walk
    // has cached.
    auto ctx = build_ignore_context(r);
    for (auto it = fs::recursive_directory_iterator(r); it != fs::recursive_directory_iterator(); ++it) {
      const auto& e = *it;
      // is_regular_file() follows links, so a link to a file would pass without the second test.
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string rel = fs::relative(e.path(), r).generic_string();
      const IgnoreVerdict v = is_path_ignored(*ctx, e.path(), false);
      const bool included = v.kind == IgnoreVerdict::Kind::Included;
      (included ? walked_total : dropped_total)++;
      // Checks both directions: an included file must have been walked, and a file with another
      // verdict must not have been.
      EXPECT_EQ(walked.count(rel) == 1, included) << "seed " << seed << ": " << rel << " verdict "
                                                  << static_cast<int>(v.kind);
    }
  }
  // Guards against an empty success: if the generated trees held almost no walked or almost no
  // dropped files, the comparison would prove little.
  EXPECT_GT(walked_total, 50u);
  EXPECT_GT(dropped_total, 50u);
}

// ---------------------------------------------------------------------------
// The walk on several threads hands on the files of the walk in its order.

struct Handed {
  // Filled together with `stats`, so the same index in both belongs to the same file.
  std::vector<std::string> rels;
  std::vector<std::pair<std::int64_t, std::int64_t>> stats;  // size, mtime ns
  OrderedWalkEnd end;
};

Handed walk_in_order(const fs::path& r, unsigned threads, std::size_t stop_after = SIZE_MAX,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                      std::chrono::minutes(1),
                     std::size_t held = 256) {
  Handed out;
  // The callback appends to plain vectors without a lock and so relies on being called for one
  // file at a time, whatever the number of threads.
  auto end = walk_files_in_order_holding(r, threads, deadline, [&](const StatedFile& f) {
    EXPECT_EQ(f.stat_errno, 0) << f.rel;
    out.rels.push_back(f.rel);
    out.stats.emplace_back(f.st.st_size, std::int64_t{f.st.st_mtim.tv_sec} * 1'000'000'000 + f.st.st_mtim.tv_nsec);
    // Returning false ends the walk. The file is stored before the test, so with stop_after 25 the
    // 25th file is kept and the walk stops there.
    return out.rels.size() < stop_after;
  }, held);
  EXPECT_TRUE(end.ok()) << (end.ok() ? "" : end.error().one_line());
  if (end.ok()) out.end = *end;
  return out;
}

// The files of the walk on one thread, in its order.
std::vector<std::string> walk_order(const fs::path& r) {
  std::vector<std::string> out;
  auto w = Walker::over(r);
  EXPECT_TRUE(w.ok());
  if (!w.ok()) return out;
  while (auto e = w->next()) out.push_back(e->rel);
  return out;
}

TEST_F(FilesWalker, TheWalkOnSeveralThreadsHandsOnTheWalksFilesInItsOrder) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const fs::path r = base_ / ("tree" + std::to_string(seed));
    generated_tree(r, seed);
    const std::vector<std::string> expected = walk_order(r);
    // Four threads also with no directory held open between the walks of
    // it and of its parent (each opened again from the root).
    for (auto [threads, held] : {std::pair{1u, 256u}, std::pair{4u, 256u}, std::pair{4u, 0u}}) {
      const Handed h = walk_in_order(r, threads, SIZE_MAX, std::chrono::steady_clock::now() + std::chrono::minutes(1), held);
      EXPECT_EQ(h.rels, expected) << "seed " << seed << ", " << threads << " threads, " << held << " held";
      EXPECT_FALSE(h.end.stopped);
      EXPECT_FALSE(h.end.incomplete);
      // The tree is not changed after the walk, so a fresh stat of the path must give the size and
      // time that were handed on.
      for (std::size_t i = 0; i < h.rels.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::stat((r / h.rels[i]).c_str(), &st), 0);
        EXPECT_EQ(h.stats[i].first, st.st_size) << h.rels[i];
        EXPECT_EQ(h.stats[i].second, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec) << h.rels[i];
      }
    }
  }
}

TEST_F(FilesWalker, TheWalkOnSeveralThreadsStopsWhereAsked) {
  const fs::path r = root();
  // Wide and deep enough that the threads list far ahead of the caller.
  for (int a = 0; a < 30; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 3; ++c) write_file(r / ("d" + std::to_string(a)) / ("e" + std::to_string(b)) / ("f" + std::to_string(c) + ".rs"));
  write_file(r / "top.rs");
  const std::vector<std::string> expected = walk_order(r);
  // 30 * 4 * 3 files in the nested directories and top.rs make 361.
  ASSERT_EQ(expected.size(), 361u);
  EXPECT_EQ(walk_in_order(r, 8).rels, expected);

  const Handed first = walk_in_order(r, 8, 25);
  EXPECT_TRUE(first.end.stopped);
  // Exactly the first 25 files: whatever the threads have listed beyond the stopping point must
  // not be handed on.
  EXPECT_EQ(first.rels, std::vector<std::string>(expected.begin(), expected.begin() + 25));

  // The deadline has already passed, so the walk ends early. How many files come through before
  // that is left open; it must be fewer than 361.
  const Handed late = walk_in_order(r, 8, SIZE_MAX, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(late.end.stopped);
  EXPECT_LT(late.rels.size(), expected.size());

  // A directory hands on all its subdirectories at once; with one thread
  // listing, all 400 wait for their walk, and no more than the limit stay
  // open meanwhile (the others are opened again from the root).
  const fs::path wide = base_ / "wide";
  for (int a = 0; a < 400; ++a) write_file(wide / ("d" + std::to_string(a)) / "x.rs");
  // The iterator's own descriptor is counted as well, but it is in both the starting value and the
  // later samples and so cancels out.
  auto open_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const long before = open_fds();
  // After its start value this is written by the watching thread alone, so loading and storing it
  // in separate steps loses no update.
  std::atomic<long> most{before};
  std::atomic<bool> walking{true};
  std::thread watch([&] {
    while (walking.load()) most = std::max<long>(most.load(), open_fds());
  });
  std::size_t files = 0;
  auto walked = walk_files_in_order_holding(wide, 1, std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                            [&](const StatedFile&) { return ++files > 0; }, 16);
  // Clearing the flag lets the watching thread leave its loop, without which join() would wait
  // forever. Both come before the ASSERT, which returns from the test on failure, and destroying a
  // thread that has not been joined ends the program.
  walking = false;
  watch.join();
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(files, 400u);
  // 16 is the limit passed to the walk above; the 4 leave room for other descriptors open at the
  // same moment.
  EXPECT_LE(most - before, 16 + 4) << "peak " << most - before;

  // A root that does not exist is an error, not a walk without files.
  EXPECT_FALSE(walk_files_in_order(base_ / "missing", 2, std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                   [](const StatedFile&) { return true; })
                   .ok());
}

}  // namespace
}  // namespace vossik::indexer::files
