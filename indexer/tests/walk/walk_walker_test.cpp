#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "files/files_test_support.hpp"
#include "walk/ignore_rules_internal.hpp"
#include "walk/walker_internal.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;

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
  fs::path root() const { return base_ / "proj"; }
};

// Each directory is opened relative to its parent, so a tree whose paths are
// longer than the system's limit on a path is walked like any other.
TEST_F(FilesWalker, WalksBelowTheLimitOnAPathsLength) {
  const fs::path r = root();
  fs::create_directories(r);
  const std::string name(250, 'd');
  int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string rel;
  for (int i = 0; i < 20; ++i) {  // 20 * 251 bytes: beyond PATH_MAX
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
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
  write_file(r / ".vossik.toml", "[index]\nextra_ignores = [\"generated/\", \"*.snap\", \"bad[\"]\n");
  write_file(r / ".gitignore", "*.log\n");
  write_file(r / ".vossik-ignore", "!keep.log\n");
  write_file(r / "src/main.rs");
  write_file(r / "README");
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
  write_file(r / "jjrepo/.jj/repo");
  write_file(r / "jjrepo/a.txt");
  write_file(r / "generated/a.ts");
  write_file(r / "snaps/x.snap");
  write_file(r / "logs/x.log");
  write_file(r / "logs/keep.log");
  write_file(r / "ign/.ignore", "secret.txt\n");
  write_file(r / "ign/secret.txt");
  write_file(r / "ign/open.txt");
  fs::create_symlink(r / "src/main.rs", r / "link-to-file");
  fs::create_directory_symlink(r / "src", r / "linkdir");
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);

  testing::LogCapture logs;
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"src/main.rs", "README", ".github/workflows/ci.yml", "Cargo.toml", "App.sln",
                                                 "logs/keep.log", "ign/open.txt"}));
  EXPECT_EQ(logs.count("skipping nested git checkout"), 2u) << logs.text();
}

TEST_F(FilesWalker, ConditionalSkipDirectoriesNeedTheirCondition) {
  const fs::path r = root();
  fs::create_directories(r / ".git");
  write_file(r / "target/x.rs");
  write_file(r / "bin/tool");
  write_file(r / "src/App/App.csproj");
  write_file(r / "src/App/bin/App.dll");
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"target/x.rs", "bin/tool", "src/App/App.csproj",
                                                 "src/App/bin/App.dll"}));
  write_file(r / "Cargo.lock");
  EXPECT_EQ(effective_skip_dirs(r).back(), "target");
}

TEST_F(FilesWalker, DotnetFileInAnAncestorUpToTheRepositoryCounts) {
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / "All.sln");
  write_file(repo / "svc/bin/x.dll");
  write_file(repo / "svc/Program.cs");
  EXPECT_EQ(walk_all(repo / "svc"), (std::set<std::string>{"Program.cs"}));
  // Above the repository root nothing counts.
  write_file(base_ / "outer/Top.sln");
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
  fs::create_directories(r / ".jj");
  EXPECT_EQ(walk_all(r), (std::set<std::string>{"d.txt"}));
}

TEST_F(FilesWalker, ParentIgnoreFilesCountUpToTheRepositoryRootOnly) {
  write_file(base_ / ".ignore", "*.txt\n");  // above the repository: never read
  const fs::path repo = base_ / "repo";
  fs::create_directories(repo / ".git/info");
  write_file(repo / ".git/info/exclude", "*.tmp\n");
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
  auto w = Walker::over(ctx, r / "sub");
  ASSERT_TRUE(w.ok());
  std::set<std::string> seen;
  while (auto e = w->next()) {
    EXPECT_EQ(e->depth, e->path.parent_path() == r / "sub" ? 1u : 2u);
    seen.insert(fs::relative(e->path, r).generic_string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"sub/a.rs", "sub/deep/c.rs"}));
  EXPECT_FALSE(Walker::over(ctx, base_).ok());         // above the root
  EXPECT_FALSE(Walker::over(ctx, r / "../x").ok());
}

// Returns what went wrong ("" when nothing did).
std::string unlistable_directory_checks() {
  const fs::path r = testing::make_temp_dir("unlistable");
  std::string err;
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
      expect(w->incomplete_paths() == std::vector<std::string>{"locked"}, "the locked directory reported");
      expect(w->walk_incomplete_under("locked/b.txt"), "files below it kept");
      expect(!w->walk_incomplete_under("locked2/b.txt"), "a sibling with a longer name not kept");
      expect(!w->walk_incomplete_under("ok/a.txt"), "other files not kept");
    }
  }
  fs::permissions(r, fs::perms::none);
  expect(!Walker::over(r).ok(), "an unlistable root fails the walk");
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
  EXPECT_EXIT(
      {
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
const char* const kWalkerFiles[] = {"m.rs", "n.log", "keep.log", "o.snap", "p.txt", ".env", "build", "q.ts"};
const char* const kRules[] = {"*.log", "!keep.log", "gen/", "/a", "b/**", "!p.txt", "*.txt", "x/",
                              "!x/", "**/keep/*", "src/*.ts", "!*.rs", "*", "!*/", "o.*"};

TEST_F(FilesWalker, WalkAndSinglePathVerdictsAgree) {
  std::size_t walked_total = 0, dropped_total = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const fs::path r = base_ / ("tree" + std::to_string(seed));
    fs::create_directories(r);
    if (pick(2) == 0) fs::create_directories(r / ".git");
    if (pick(3) == 0) write_file(r / "Cargo.toml");
    if (pick(3) == 0) write_file(r / "x.csproj");
    std::vector<fs::path> dirs{r};
    for (int i = 0; i < 12; ++i) {
      fs::path d = dirs[pick(dirs.size())] / kNames[pick(std::size(kNames))];
      if (fs::exists(d) && !fs::is_directory(d)) continue;
      fs::create_directories(d);
      dirs.push_back(d);
    }
    for (const auto& d : dirs) {
      for (int i = 0; i < 3; ++i) {
        fs::path f = d / kWalkerFiles[pick(std::size(kWalkerFiles))];
        if (!fs::is_directory(f)) write_file(f);
      }
      for (const char* ig : {".gitignore", ".ignore", ".vossik-ignore"}) {
        if (pick(4) != 0) continue;
        std::string content;
        for (int i = 0; i < 3; ++i) content += std::string(kRules[pick(std::size(kRules))]) + "\n";
        write_file(d / ig, content);
      }
      if (d != r && pick(10) == 0) write_file(d / ".git", "gitdir: /nowhere\n");
    }
    if (pick(2) == 0) {
      write_file(r / ".vossik.toml", std::string("[index]\nextra_ignores = [\"") + kRules[pick(std::size(kRules))] +
                                         "\", \"" + kRules[pick(std::size(kRules))] + "\"]\n");
    }
    fs::create_symlink(r / "a", dirs[pick(dirs.size())] / "lnk");

    const std::set<std::string> walked = walk_all(r);
    auto ctx = build_ignore_context(r);
    for (auto it = fs::recursive_directory_iterator(r); it != fs::recursive_directory_iterator(); ++it) {
      const auto& e = *it;
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string rel = fs::relative(e.path(), r).generic_string();
      const IgnoreVerdict v = is_path_ignored(*ctx, e.path(), false);
      const bool included = v.kind == IgnoreVerdict::Kind::Included;
      (included ? walked_total : dropped_total)++;
      EXPECT_EQ(walked.count(rel) == 1, included) << "seed " << seed << ": " << rel << " verdict "
                                                  << static_cast<int>(v.kind);
    }
  }
  EXPECT_GT(walked_total, 50u);
  EXPECT_GT(dropped_total, 50u);
}

}  // namespace
}  // namespace vossik::indexer::files
