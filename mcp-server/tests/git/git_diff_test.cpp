/*
 * Builds real repositories in a temporary tree, changes them with git commands and plain file
 * writes, and checks what git_diff, read_base_outline and the tree observation answer. The order
 * within a test carries meaning: files are committed first, then changed, then diffed, so the
 * expected hunks are the distance from that commit. A diff comes back either as a GitDiff,
 * searched by path with find_file, or as a GitError, whose alternative is checked with holds
 * before std::get reads it. Some tests swap PATH or a time limit through ScopedEnv, which acts on
 * the whole process, so the object must stay in scope for the calls it should affect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "git/base_outline_internal.hpp"
#include "git/git_diff_internal.hpp"
#include "git/git_test_support.hpp"
#include "vossik/daemon/tree_state.hpp"
#include "vossik/platform/fs.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;
using Kind = DiffChange::Kind;

// A successful result gives false without error() being touched. ASSERT_TRUE(holds<T>(r))
// therefore also guards a std::get<T> on the same error further down.
template <class T>
bool holds(const Result<GitDiff, GitError>& r) {
  return !r.ok() && std::holds_alternative<T>(r.error().value);
}

// The pointer leads into diff.files, so it is good only while that GitDiff lives and its list is
// unchanged. The match is on the exact current path: a renamed file is found under its new name,
// not its old one. Null means that no entry has the path.
const DiffFile* find_file(const GitDiff& diff, const std::string& path) {
  for (const auto& f : diff.files)
    if (f.path == path) return &f;
  return nullptr;
}

class GitDiffTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so tree_ is set up anew and the tests
  // can reuse directory names such as "repo".
  TempTree tree_;
};

// The root handed to git_diff lies one level below the top of the repository. Paths must come back
// relative to that root, and changes beside it must not show up.
TEST_F(GitDiffTest, WorkTreeAgainstHeadFromASubdirectoryRoot) {
  GitRepo repo(tree_.path() / "repo");
  repo.write("proj/keep.py", "def keep():\n    return 1\n");
  // Six lines are enough for git to pair the rename after one more is appended: 36 of the 42 new
  // bytes are unchanged, about 85%, well over git's default threshold of 50%.
  repo.write("proj/old_name.py", "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\n");
  repo.write("proj/gone.rs", "fn gone() {}\n");
  repo.write("proj/cached.py", "x = 1\n");
  repo.write("outside.py", "o = 1\n");
  repo.commit_all("base");
  const fs::path root = repo.dir() / "proj";

  repo.write("proj/keep.py", "def keep():\n    return 2\n\ndef extra():\n    return 3\n");
  ASSERT_TRUE(repo.git("mv proj/old_name.py proj/new_name.py"));
  repo.write("proj/new_name.py", "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n");
  fs::remove(root / "gone.rs");
  ASSERT_TRUE(repo.git("rm -q --cached proj/cached.py"));
  repo.write("proj/fresh.py", "n = 1\n");
  repo.write("outside.py", "o = 2\n");
  repo.write("untracked_outside.py", "u = 1\n");

  auto diff = git_diff(root, "HEAD", false);
  ASSERT_TRUE(diff.ok());
  // The base is reported as a full object id, which is 40 hex digits for SHA-1, and not as the
  // name "HEAD" that was passed in.
  EXPECT_EQ(diff->base_oid.size(), 40u);
  EXPECT_EQ(find_file(*diff, "outside.py"), nullptr);  // --relative keeps to the root

  const DiffFile* keep = find_file(*diff, "keep.py");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->change.kind, Kind::Modified);
  EXPECT_EQ(keep->hunks, (std::vector<DiffHunk>{{2, 5, false}}));

  // git mv stages the rename; the work tree diff against HEAD still pairs it.
  const DiffFile* renamed = find_file(*diff, "new_name.py");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->change, (DiffChange{Kind::Renamed, "old_name.py"}));
  // Only the seventh line is new and nothing was removed, hence true in the last field.
  EXPECT_EQ(renamed->hunks, (std::vector<DiffHunk>{{7, 7, true}}));

  const DiffFile* gone = find_file(*diff, "gone.rs");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->change.kind, Kind::Deleted);
  EXPECT_TRUE(gone->hunks.empty());

  // Removed from git's index only: the work tree still has it.
  const DiffFile* cached = find_file(*diff, "cached.py");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->change.kind, Kind::Deleted);

  // cached.py is listed here and also as Deleted in files, so a caller must expect one path in
  // both lists. untracked_outside.py is missing because it lies outside the root.
  EXPECT_EQ(diff->untracked, (std::vector<std::string>{"cached.py", "fresh.py"}));

  auto staged = git_diff(root, "HEAD", true);
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(find_file(*staged, "keep.py"), nullptr);  // not staged
  // git mv put the rename itself in the index, so staged mode sees it even though the appended
  // line was never added.
  EXPECT_NE(find_file(*staged, "new_name.py"), nullptr);
  EXPECT_EQ(staged->untracked, diff->untracked);  // reported in staged mode too
}

TEST_F(GitDiffTest, Refusals) {
  GitRepo empty(tree_.path() / "empty");
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.py", "a = 1\n");
  repo.commit_all();
  fs::create_directories(tree_.path() / "plain");

  // The last entry is refused for its dash although it starts with a space, so the check looks
  // past leading blanks. The error still carries the base exactly as it was given.
  for (const char* base : {"", "   ", "-x", " --output=/tmp/x"}) {
    auto refused = git_diff(repo.dir(), base, false);
    ASSERT_TRUE(holds<GitError::InvalidBase>(refused)) << base;
    const auto& e = std::get<GitError::InvalidBase>(refused.error().value);
    EXPECT_EQ(e.base, base);
    EXPECT_EQ(e.reason, "refs must not be empty or start with '-'");
  }
  auto unknown = git_diff(repo.dir(), "no-such-branch", false);
  // This name passes the check on its text, so the refusal comes from looking it up in the
  // repository and has a different reason.
  ASSERT_TRUE(holds<GitError::InvalidBase>(unknown));
  EXPECT_EQ(std::get<GitError::InvalidBase>(unknown.error().value).reason, "not a commit-ish");
  // Leading spaces pass the check and reach git unchanged.
  EXPECT_TRUE(holds<GitError::InvalidBase>(git_diff(repo.dir(), " main", false)));

  EXPECT_TRUE(holds<GitError::NoCommits>(git_diff(empty.dir(), "HEAD", false)));
  // Having no commits takes precedence over an unknown name: "main" does not resolve here either,
  // yet the answer is not InvalidBase.
  EXPECT_TRUE(holds<GitError::NoCommits>(git_diff(empty.dir(), "main", true)));

  auto plain = git_diff(tree_.path() / "plain", "HEAD", false);
  ASSERT_TRUE(holds<GitError::NotAWorkTree>(plain));
  EXPECT_EQ(std::get<GitError::NotAWorkTree>(plain.error().value).root, (tree_.path() / "plain").string());

  {
    // The directory is never created, so the search path leads to no git at all.
    ScopedEnv path("PATH", (tree_.path() / "no-bin").string());
    EXPECT_TRUE(holds<GitError::GitMissing>(git_diff(repo.dir(), "HEAD", false)));
  }
}

// A project whose `.git` names an unrelated repository elsewhere (with
// changes of its own) gets neither that repository's diff nor its tree
// state: git is not run for it, and the refusal says why. A worktree that
// git itself made is served as any checkout.
TEST_F(GitDiffTest, AGitdirNamingAnUnrelatedRepositoryIsNoRepositoryOfTheProject) {
  GitRepo other(tree_.path() / "other");
  other.write("secret.py", "def secret():\n    return 1\n");
  other.commit_all();
  // With an uncommitted change here, a diff that did reach this repository would have something to
  // show.
  other.write("secret.py", "def secret():\n    return 2\n");
  const fs::path project = tree_.path() / "project";
  write_file(project / "a.py", "a = 1\n");
  // A `.git` file with a gitdir line is also how git links its own worktrees and submodules, so
  // the form of the file alone cannot decide the refusal. The worktree at the end of the test
  // covers the accepted case.
  write_file(project / ".git", "gitdir: " + (other.dir() / ".git").string() + "\n");

  for (bool staged : {false, true}) {
    auto refused = git_diff(project, "HEAD", staged);
    ASSERT_TRUE(holds<GitError::NotAWorkTree>(refused)) << staged;
    const std::string text = git_error_text(refused.error());
    // The message names resolved paths, so the expected text is built with canonical too;
    // otherwise a symbolic link in the temporary path would break the comparison.
    EXPECT_EQ(text, fs::canonical(project).string() + " is treated as no git repository: its `.git` leads to " +
                        fs::canonical(other.dir() / ".git").string() +
                        ", outside it, which is no linked worktree, submodule or git directory of it");
  }
  const daemon::TreeObservation seen = daemon::observe_tree_afresh(project);
  const auto* unavailable = std::get_if<daemon::TreeObservation::Unavailable>(&seen.head);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_NE(unavailable->reason.find("is treated as no git repository"), std::string::npos) << unavailable->reason;
  // The limit of 1 MiB is far above the size of the file, so an empty answer cannot come from the
  // size check.
  EXPECT_FALSE(git_cat_blob(project, "HEAD:./secret.py", 1 << 20).has_value());

  ASSERT_TRUE(other.git("worktree add -q -b side " + shell_quote((tree_.path() / "wt").string())));
  write_file(tree_.path() / "wt" / "secret.py", "def secret():\n    return 3\n");
  auto served = git_diff(tree_.path() / "wt", "HEAD", false);
  ASSERT_TRUE(served.ok()) << git_error_text(served.error());
  EXPECT_NE(find_file(*served, "secret.py"), nullptr);
}

TEST_F(GitDiffTest, RepositoryOfAnotherUserIsGitsOwnRefusal) {
  GitRepo repo(tree_.path() / "theirs");
  repo.write("a.py", "a = 1\n");
  repo.commit_all();
  // Giving files to another user takes root. The test is skipped when it runs as anyone else or
  // when chown fails.
  if (::geteuid() != 0 || !run_shell("chown -R 65534:65534 " + shell_quote(repo.dir().string()) + " 2>/dev/null"))
    GTEST_SKIP() << "needs to hand the repository to another user";
  auto refused = git_diff(repo.dir(), "HEAD", false);
  ASSERT_TRUE(holds<GitError::Failed>(refused));
  const auto& message = std::get<GitError::Failed>(refused.error().value).message;
  // rfind with position 0 can match only at the very start, so this is a prefix test: git's own
  // words must open the message.
  EXPECT_EQ(message.rfind("fatal: detected dubious ownership in repository at", 0), 0u) << message;
  EXPECT_NE(message.find("safe.directory"), std::string::npos);
}

// A repository that made git wait until its time limit, in a diff or in the
// tree observation, is not asked again: the next diff answers the stop at
// once and runs no git (a `git` first on the search path counts its runs).
TEST_F(GitDiffTest, AStopAtTheTimeLimitIsRememberedAndTheNextDiffRunsNoGit) {
  ScopedEnv limit("VOSSIK_GIT_TIME_LIMIT_MS", "1000");
  const fs::path bin = tree_.path() / "bin";
  const fs::path runs = tree_.path() / "runs";
  // The path of the real git is looked up before the wrapper goes on PATH. Looked up later, it
  // would be the wrapper itself, which would then exec itself without end.
  std::string real;
  {
    FILE* found = ::popen("command -v git", "r");
    char line[512] = {};
    if (found && std::fgets(line, sizeof line, found)) real = line;
    if (found) ::pclose(found);
    while (!real.empty() && real.back() == '\n') real.pop_back();
  }
  ASSERT_FALSE(real.empty());
  // Each run appends one line to the log, then exec replaces the shell with the real git, so no
  // shell is left in between when the process is stopped.
  write_file(bin / "git", "#!/bin/sh\necho x >> " + shell_quote(runs.string()) + "\nexec " + shell_quote(real) +
                              " \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":" + ::getenv("PATH"));
  // One newline stands for one run of git. A log that does not exist yet counts as 0.
  auto counted = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };

  // The 1 s in this text is the 1000 ms set at the top of the test; the two must be changed
  // together.
  const std::string stopped = "did not end within its time limit of 1 s and was stopped";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> first;
  } cases[] = {
      {"the diff itself", [](const fs::path& root) { (void)git_diff(root, "HEAD", false); }},
      {"the tree observation", [](const fs::path& root) { (void)daemon::observe_tree_afresh(root); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case needs a repository of its own, or the stop remembered from the first case would
    // answer for the second.
    GitRepo repo(tree_.path() / ("r" + std::to_string(i)));
    repo.write("a.py", "a = 1\n");
    repo.commit_all();
    repo.write("a.py", "a = 2\n");
    const fs::path fifo = tree_.path() / ("fifo" + std::to_string(i));
    ASSERT_TRUE(run_shell("mkfifo " + shell_quote(fifo.string())));
    // Opening a FIFO for reading blocks until a writer opens it, and no one does. Git therefore
    // hangs as soon as it reads the user's ignore rules, which is what runs into the time limit.
    ASSERT_TRUE(repo.git("config core.excludesFile " + shell_quote(fifo.string())));

    cases[i].first(repo.dir());
    const auto before = counted();
    // If the first call had run no git, the equal counts at the end would prove nothing.
    ASSERT_GT(before, 0);
    for (bool staged : {false, true}) {
      auto again = git_diff(repo.dir(), "HEAD", staged);
      ASSERT_TRUE(holds<GitError::Failed>(again));
      const std::string& said = std::get<GitError::Failed>(again.error().value).message;
      EXPECT_NE(said.find(stopped), std::string::npos) << said;
      EXPECT_NE(said.find("the diff runs no git for it again"), std::string::npos) << said;
    }
    EXPECT_EQ(counted(), before);
  }
}

TEST_F(GitDiffTest, UserDiffSettingsDoNotChangeThePaths) {
  GitRepo repo(tree_.path() / "repo");
  const std::string ten = "a = 1\nb = 1\nc = 1\nd = 1\ne = 1\nf = 1\ng = 1\nh = 1\ni = 1\nj = 1\n";
  repo.write("src/a.py", ten);
  // With a file and a branch both called main, a bare "main" on git's command line is ambiguous.
  // The base must still be taken as the revision.
  repo.write("main", "a file named like the branch\n");
  repo.commit_all();
  ASSERT_TRUE(repo.git("config diff.mnemonicPrefix true"));
  // This setting drops the a/ and b/ prefixes from the headers, and the one before it replaces
  // them with other letters.
  ASSERT_TRUE(repo.git("config diff.noprefix true"));
  ASSERT_TRUE(repo.git("config diff.interHunkContext 10"));
  ASSERT_TRUE(repo.git("config color.ui always"));
  std::string edited = ten;
  edited.replace(edited.find("a = 1"), 5, "a = 2");
  edited.replace(edited.find("j = 1"), 5, "j = 2");
  repo.write("src/a.py", edited);
  repo.write("main", "changed\n");
  auto diff = git_diff(repo.dir(), "main", false);
  ASSERT_TRUE(diff.ok()) << std::get<GitError::Failed>(diff.error().value).message;
  ASSERT_EQ(diff->files.size(), 2u);
  EXPECT_EQ(diff->files[0].path, "main");
  EXPECT_EQ(diff->files[1].path, "src/a.py");
  EXPECT_EQ(diff->files[1].hunks, (std::vector<DiffHunk>{{1, 1, false}, {10, 10, false}}));
}

TEST_F(GitDiffTest, HostileRepositoryRunsNothingOfItsOwn) {
  GitRepo repo(tree_.path() / "repo");
  const fs::path markers = tree_.path() / "markers";
  make_hostile_repo(repo, markers);

  // A submodule whose own configuration names programs of its own.
  add_hostile_submodule(repo, tree_.path() / "sub-source", markers);
  repo.write("a.py", "def f():\n    return 5\n");
  repo.write("b.rs", "fn g() -> i32 { 5 }\n");
  repo.write("d.md", "# doc 5\n");
  ASSERT_TRUE(repo.git("rm -q --cached c.txt"));
  // The markers are cleared after the last setup command, since plain git commands in the setup
  // may have left some. Whatever is found at the end then comes from the calls under test.
  fs::remove_all(markers);
  fs::create_directories(markers);
  // With a state directory the untracked files are listed through a kept
  // copy of the index, which git writes: no hook may run on that either.
  fs::create_directories(repo.dir() / ".vossik");

  for (bool staged : {false, true}) {
    auto diff = git_diff(repo.dir(), "HEAD", staged);
    ASSERT_TRUE(diff.ok());
    if (!staged) {
      // mnemonicPrefix is in the repository's config: the paths stay plain.
      for (const char* path : {"a.py", "b.rs", "e.py", "f.py", "g.py", "h.rs"})
        EXPECT_NE(find_file(*diff, path), nullptr) << path;
    }
    // The removal of c.txt is staged, so it must appear in both modes.
    EXPECT_NE(find_file(*diff, "c.txt"), nullptr);
    EXPECT_EQ(find_file(*diff, "sub"), nullptr);
  }
  EXPECT_TRUE(read_base_outline(repo.dir(), "HEAD", "a.py", true).has_value());
  EXPECT_EQ(markers_in(markers), std::vector<std::string>{});
}

// The untracked files listed through the copy of the index kept in the
// state directory are the ones git lists with the repository's own index,
// after every kind of change between two calls; the repository's index is
// never written, and a copy held by another process is not waited for.
TEST_F(GitDiffTest, UntrackedFilesThroughTheKeptIndexCopyFollowEveryChange) {
  GitRepo repo(tree_.path() / "repo");
  repo.write("a.py", "a = 1\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit_all("base");
  fs::create_directories(repo.dir() / ".vossik");
  // Keeps the state directory itself out of the untracked files, which would otherwise include the
  // index copy and its lock.
  write_file(repo.dir() / ".git/info/exclude", "/.vossik/\n");
  // git reads an ignore file whatever marks it carries; the copy must too.
  ASSERT_TRUE(repo.git("update-index --assume-unchanged .gitignore"));

  // The reference answer, taken from git with the repository's own index. GIT_OPTIONAL_LOCKS=0
  // keeps status from writing back a refreshed index; without it this call could itself change the
  // bytes that are compared right after it.
  auto own_listing = [&] {
    std::string out;
    FILE* pipe = ::popen(("GIT_OPTIONAL_LOCKS=0 git -C " + shell_quote(repo.dir().string()) +
                          " status --porcelain -uall | sed -n 's/^?? //p' | sort")
                             .c_str(),
                         "r");
    char buffer[4096];
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    std::vector<std::string> paths;
    // Cuts the output at each line feed, so "a\nb\n" gives a and b and no empty entry for the end.
    for (std::size_t start = 0, lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
      paths.push_back(out.substr(start, lf - start));
    return paths;
  };
  auto index_bytes = [&] {
    std::ifstream in(repo.dir() / ".git/index", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The lock file git-status-index.flock has a dot where this prefix has its last dash, so it is
  // not counted as a copy.
  auto copies = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(repo.dir() / ".vossik"))
      n += entry.path().filename().string().rfind("git-status-index-", 0) == 0;
    return n;
  };

  // The steps build on each other, each starting from the state the one before left, so they
  // cannot be reordered or dropped alone. The expected paths are in sorted order, as the loop
  // sorts what it compares them with.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> untracked;
  };
  const std::vector<Step> steps{
      {"new files",
       [&] {
         repo.write("new.py", "n\n");
         repo.write("dir/deep/x.py", "x\n");
         repo.write("e.log", "l\n");
       },
       {"dir/deep/x.py", "new.py"}},
      {"staged", [&] { ASSERT_TRUE(repo.git("add new.py")); }, {"dir/deep/x.py"}},
      {"moved", [&] { fs::rename(repo.dir() / "dir/deep", repo.dir() / "other"); }, {"other/x.py"}},
      // Listed once more a second later, the directory is no longer racily
      // changed for git; the ignore file keeps its size and is dated back:
      // only its content tells it changed.
      {"no longer ignored",
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(1100));
         // Lets the kept copy take in the settled directory before the ignore file changes.
         // Without this call, the step would not test an answer that has gone stale in the copy.
         ASSERT_TRUE(git_diff(repo.dir(), "HEAD", false).ok());
         repo.write(".gitignore", "*.tmp\n");
         fs::last_write_time(repo.dir() / ".gitignore", fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       {"e.log", "other/x.py"}},
      {"removed from the index", [&] { ASSERT_TRUE(repo.git("rm -q --cached a.py")); },
       {"a.py", "e.log", "other/x.py"}},
      {"committed", [&] { repo.commit_all("next"); }, {}},
  };
  for (const Step& step : steps) {
    step.change();
    // Taken after the change, because steps such as "staged" write the index themselves. From here
    // on it must stay the same, byte for byte.
    const std::string before = index_bytes();
    auto diff = git_diff(repo.dir(), "HEAD", false);
    ASSERT_TRUE(diff.ok()) << step.what;
    std::vector<std::string> untracked = diff->untracked;
    std::sort(untracked.begin(), untracked.end());
    EXPECT_EQ(untracked, step.untracked) << step.what;
    EXPECT_EQ(untracked, own_listing()) << step.what;
    EXPECT_EQ(index_bytes(), before) << step.what;
    // A single copy is kept and used again; the count must not grow with the number of calls.
    EXPECT_EQ(copies(), 1u) << step.what;
  }

  // The step before ended with no untracked files, so an answer left over from the copy would miss
  // this one.
  repo.write("late.py", "l\n");
  auto held = platform::FileLock::try_acquire(repo.dir() / ".vossik/git-status-index.flock");
  // ok() says only that the attempt did not fail; the second test says that the lock was in fact
  // obtained. It is held until the end of the test, and so during the diff.
  ASSERT_TRUE(held.ok() && *held);
  auto diff = git_diff(repo.dir(), "HEAD", false);
  ASSERT_TRUE(diff.ok());
  EXPECT_EQ(diff->untracked, std::vector<std::string>{"late.py"});
}

TEST_F(GitDiffTest, BaseOutline) {
  GitRepo repo(tree_.path() / "repo");
  repo.write("pkg/m.py", "class K:\n    def m(self):\n        pass\n\ndef top(x):\n    return x\n");
  repo.write("pkg/notes.txt", "hello\n");
  repo.write("pkg/bad.py", std::string("\xff\xfe", 2));
  repo.commit_all();
  const fs::path root = repo.dir() / "pkg";

  auto outline = read_base_outline(root, "HEAD", "m.py", true);
  ASSERT_TRUE(outline.has_value());
  ASSERT_EQ(outline->size(), 3u);
  EXPECT_EQ((*outline)[0].name, "K");
  EXPECT_EQ((*outline)[0].kind, "class");
  EXPECT_EQ((*outline)[1].name, "m");
  EXPECT_EQ((*outline)[1].start_line, 2u);
  EXPECT_EQ((*outline)[2].name, "top");
  EXPECT_EQ((*outline)[2].start_line, 5u);
  EXPECT_TRUE((*outline)[2].visibility.has_value());

  EXPECT_FALSE(read_base_outline(root, "HEAD", "m.py", false).has_value());  // eligibility forbids symbols
  EXPECT_FALSE(read_base_outline(root, "-x", "m.py", true).has_value());
  EXPECT_FALSE(read_base_outline(root, "HEAD", "absent.py", true).has_value());
  EXPECT_FALSE(read_base_outline(root, "HEAD", "notes.txt", true).has_value());  // no built-in language
  EXPECT_FALSE(read_base_outline(root, "HEAD", "bad.py", true).has_value());     // not UTF-8
  // Empty source still parses, to an outline with no symbols, which is a different answer from
  // having no outline.
  EXPECT_EQ(outline_parse_task("empty.py", ""), std::vector<BaseSymbol>{});
  // A UTF-16 source (with its byte-order mark) is no UTF-8: no outline, even
  // for a known extension.
  std::string utf16("\xff\xfe", 2);
  // Puts a zero byte after each ASCII character, the little-endian order that the mark FF FE
  // announces. The braces matter: with parentheses, std::string(c, '\0') would make a run of c
  // zero bytes.
  for (char c : std::string("def f():\n    return 1\n")) utf16 += std::string{c, '\0'};
  EXPECT_FALSE(outline_parse_task("wide.py", utf16).has_value());
  // The same source in plain UTF-8 gives its one symbol, so it was the encoding that ruled out the
  // outline above.
  EXPECT_EQ(outline_parse_task("f.py", "def f():\n    return 1\n")->size(), 1u);
  EXPECT_FALSE(outline_parse_task("x.go", "package main\n").has_value());
}

}  // namespace
}  // namespace vossik::mcp_server
