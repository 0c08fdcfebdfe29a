/*
 * Exercises the code that starts git as a child process, using real repositories built in a
 * temporary tree. The tests go from running a command and collecting its output, through reading
 * one blob under a byte limit, to the environment and filter settings that keep a repository or
 * the caller from changing what git does. Two kinds of failure are kept apart: git that could not
 * be started is an error, while git that ran and exited non-zero is a normal result with a failed
 * status.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>

#include "git/git_runner_internal.hpp"
#include "git_test_support.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;

// GoogleTest constructs a new fixture for each test, so the tests can reuse directory names such
// as "r" without meeting one another's files.
class GitRunner : public ::testing::Test {
 protected:
  TempTree tree_;
};

TEST_F(GitRunner, RunsInTheGivenDirectoryAndReportsFailuresAsOutput) {
  GitRepo repo(tree_.path() / "dir with spaces");
  repo.write("a.txt", "one\n");
  repo.commit_all();

  auto top = run_git(repo.dir(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->success());
  EXPECT_EQ(top->stdout_bytes, repo.dir().string() + "\n");

  // The command fails inside git, so ok() still holds and the exit code and stderr text are
  // available to the caller.
  auto missing = run_git(repo.dir(), {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(missing->status.code, 128);
  EXPECT_NE(missing->stderr_bytes.find("fatal"), std::string::npos);
}

TEST_F(GitRunner, ReadsLargeOutputOnBothStreams) {
  GitRepo repo(tree_.path() / "r");
  std::string big;
  // Adds up to 428,890 bytes, far beyond a usual pipe buffer, so the output has to be drained
  // while git is still running.
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\n";
  repo.write("big.txt", big);
  repo.commit_all();
  auto shown = run_git(repo.dir(), {"show", "HEAD:big.txt"});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->stdout_bytes, big);
}

TEST_F(GitRunner, MissingGitIsItsOwnError) {
  // The directory is not created, so the PATH lookup finds no git. The blob reader reports the
  // same condition as an empty optional, without a reason.
  ScopedEnv path("PATH", (tree_.path() / "empty-bin").string());
  auto out = run_git(tree_.path(), {"status"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(std::holds_alternative<GitError::GitMissing>(out.error().value));
  EXPECT_FALSE(git_cat_blob(tree_.path(), "HEAD:./x", 10).has_value());
}

TEST_F(GitRunner, EnvironmentNeverRedirectsTheRepository) {
  GitRepo repo(tree_.path() / "r");
  repo.write("a.txt", "one\n");
  repo.commit_all();
  GitRepo other(tree_.path() / "other");
  // Set after both repositories are committed, so the variables apply just to the calls below.
  // GIT_DIR names a real second repository: if it got through, ls-files would not list a.txt.
  ScopedEnv git_dir("GIT_DIR", (other.dir() / ".git").string());
  ScopedEnv index("GIT_INDEX_FILE", (tree_.path() / "nowhere").string());
  ScopedEnv locks("GIT_OPTIONAL_LOCKS", "1");

  auto env = git_environment();
  for (const auto& entry : env) {
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_NE(entry.rfind("GIT_DIR=", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("GIT_INDEX_FILE=", 0), 0u) << entry;
    EXPECT_NE(entry, "GIT_OPTIONAL_LOCKS=1");
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_OPTIONAL_LOCKS=0"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=0"), env.end());

  auto files = run_git(repo.dir(), {"ls-files"});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->stdout_bytes, "a.txt\n");
}

// The limit is inclusive: ten bytes pass a limit of 10, and a limit of 9 gives no value instead of
// a shortened one. An empty blob is a present, empty string, which keeps it distinct from a
// missing path.
TEST_F(GitRunner, CatBlobHonoursTheByteLimit) {
  GitRepo repo(tree_.path() / "r");
  repo.write("ten.txt", "0123456789");
  repo.write("empty.txt", "");
  repo.write("big.bin", std::string(1 << 20, 'x'));
  repo.commit_all();
  EXPECT_EQ(git_cat_blob(repo.dir(), "HEAD:./ten.txt", 10), "0123456789");
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./ten.txt", 9).has_value());
  EXPECT_EQ(git_cat_blob(repo.dir(), "HEAD:./empty.txt", 10), std::string());
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./absent.txt", 10).has_value());
  // Far more than the pipe holds: the child is stopped, not left blocked.
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./big.bin", 1000).has_value());
  EXPECT_EQ(git_cat_blob(repo.dir(), "HEAD:./big.bin", 1 << 20)->size(), std::size_t{1} << 20);
}

TEST_F(GitRunner, CatBlobTakesExactlyTheLimitAndReapsAChildItStops) {
  GitRepo repo(tree_.path() / "r");
  // Larger than a pipe holds, so git is still writing when the reader stops.
  std::string blob;
  for (int i = 0; blob.size() < 300000; ++i) blob += std::to_string(i) + "\n";
  repo.write("blob.txt", blob);
  repo.commit_all();
  EXPECT_EQ(git_cat_blob(repo.dir(), "HEAD:./blob.txt", blob.size()), blob);
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./blob.txt", blob.size() - 1).has_value());
  // No child of ours is left behind, running or unreaped.
  int status = 0;
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and a positive value one that had not been
  // reaped. Only -1 with ECHILD says there are none.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(GitRunner, CatBlobReadsRelativeToASubdirectory) {
  GitRepo repo(tree_.path() / "r");
  repo.write("sub/x.py", "x = 1\n");
  repo.commit_all();
  // The "./" makes git resolve the path from the directory it runs in, so this reads sub/x.py.
  EXPECT_EQ(git_cat_blob(repo.dir() / "sub", "HEAD:./x.py", 100), "x = 1\n");
}

// Only the local and worktree scopes count. The driver name runs from "filter." to the last dot,
// so "filter.a.b.clean" gives "a.b"; lfs occurs twice but is listed once, in first-seen order. An
// empty name, another prefix or a line with no tab is skipped.
TEST(GitFilterListing, TakesTheRepositoryScopesOnly) {
  const std::string listing =
      "local\tfilter.lfs.clean\n"
      "global\tfilter.user.clean\n"
      "system\tfilter.admin.smudge\n"
      "local\tfilter.lfs.smudge\r\n"
      "worktree\tfilter.wt.process\n"
      "local\tfilter.a.b.clean\n"
      "local\tfilter.my driver.clean\n"
      "command\tfilter.cli.clean\n"
      "local\tfilter..clean\n"
      "local\tfilterx.y.clean\n"
      "local\tno-tab-here\n";
  EXPECT_EQ(parse_repository_filter_drivers(listing),
            (std::vector<std::string>{"lfs", "wt", "a.b", "my driver"}));
  EXPECT_TRUE(parse_repository_filter_drivers("").empty());
}

TEST_F(GitRunner, HostileRepositoryRunsNothingOfItsOwn) {
  GitRepo repo(tree_.path() / "r");
  const fs::path markers = tree_.path() / "markers";
  make_hostile_repo(repo, markers);

  // The fixture is live: git on its own runs the repository's programs.
  run_shell("git -C " + shell_quote(repo.dir().string()) + " diff HEAD >/dev/null 2>&1");
  auto ran = markers_in(markers);
  for (const char* name : {"evil-clean", "inc-clean", "wt-clean", "fsmonitor", "command"}) {
    ASSERT_NE(std::find(ran.begin(), ran.end(), name), ran.end()) << name;
  }
  // Clears what plain git left behind, so a marker found at the end can only come from the calls
  // below.
  fs::remove_all(markers);
  fs::create_directories(markers);
  repo.write("a.py", "def f():\n    return 4\n");

  auto overrides = repository_filter_overrides(repo.dir());
  for (const char* name : {"evil", "inc", "wt", "proc"}) {
    // Nothing follows the equals sign: the override replaces each driver's clean command with an
    // empty one.
    EXPECT_NE(std::find(overrides.begin(), overrides.end(), std::string("filter.") + name + ".clean="),
              overrides.end())
        << name;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--porcelain", "-uall", "--", "."},
           {"diff", "--no-ext-diff", "--no-textconv", "HEAD"},
           {"diff", "--no-ext-diff", "--no-textconv", "--cached", "HEAD"},
       }) {
    auto out = run_git_without_filters(repo.dir(), args);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->success()) << args[0] << ": " << out->stderr_bytes;
  }
  EXPECT_EQ(markers_in(markers), std::vector<std::string>{});
}

}  // namespace
}  // namespace vossik::mcp_server
