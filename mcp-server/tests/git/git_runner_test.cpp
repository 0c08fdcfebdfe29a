/*
 * Drives the git helpers against real repositories in temporary directories and checks their
 * output, errors, environment, time limits and leftover processes. A test builds a repository with
 * GitRepo, commits, then plants the condition it is about (a variable, a config key, a FIFO, a
 * removed object) and only then calls the helper under test; planted earlier, the condition could
 * hit the set-up commands instead. Tests for programs a repository could start first show, with
 * plain git, that these do run, and then expect no marker from the guarded calls. The tests share
 * two things of the process, its environment and its table of children, so the leftover checks
 * need every other child and thread finished first.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "git/blob_batch_internal.hpp"
#include "git/child_input_internal.hpp"
#include "git/git_diff_internal.hpp"
#include "git/git_runner_internal.hpp"
#include "git/git_test_support.hpp"
#include "vossik/daemon/tree_state.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_git;

class GitRunner : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each TEST_F, so tests may reuse names such as "r" and
  // "markers" without meeting each other's files.
  TempTree tree_;
};

TEST_F(GitRunner, RunsInTheGivenDirectoryAndReportsFailuresAsOutput) {
  GitRepo repo(tree_.path() / "dir with spaces");
  repo.write("a.txt", "one\n");
  repo.commit_all();

  // The space in the directory name shows that the path reaches git as one argument. git prints
  // the resolved path, so the comparison below also needs a temporary path without symbolic links.
  auto top = run_git(repo.dir(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->success());
  EXPECT_EQ(top->stdout_bytes, repo.dir().string() + "\n");

  // A git that ran and exited with a failure is still a result: ok() is true and success() false.
  // Only a run that could not be completed becomes an error. 128 is git's exit code for a fatal
  // error.
  auto missing = run_git(repo.dir(), {"rev-parse", "--verify", "no-such-branch"});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(missing->status.code, 128);
  EXPECT_NE(missing->stderr_bytes.find("fatal"), std::string::npos);
}

TEST_F(GitRunner, ReadsLargeOutputOnBothStreams) {
  GitRepo repo(tree_.path() / "r");
  std::string big;
  // Comes to 428890 bytes, far above the 64 KiB a Linux pipe holds by default. A runner that
  // waited for git to exit before reading would block here, with git stuck in its write.
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\n";
  repo.write("big.txt", big);
  repo.commit_all();
  auto shown = run_git(repo.dir(), {"show", "HEAD:big.txt"});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->stdout_bytes, big);
}

TEST_F(GitRunner, MissingGitIsItsOwnError) {
  // The directory is never created, so the search along PATH finds no git at all.
  ScopedEnv path("PATH", (tree_.path() / "empty-bin").string());
  auto out = run_git(tree_.path(), {"status"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(std::holds_alternative<GitError::GitMissing>(out.error().value));
  // The blob helper returns an optional, so its caller cannot tell a missing git from a missing
  // blob.
  EXPECT_FALSE(git_cat_blob(tree_.path(), "HEAD:./x", 10).has_value());
}

TEST_F(GitRunner, EnvironmentNeverRedirectsTheRepository) {
  GitRepo repo(tree_.path() / "r");
  repo.write("a.txt", "one\n");
  repo.commit_all();
  GitRepo other(tree_.path() / "other");
  // If git obeyed these, ls-files below would look at the other repository or at an index that
  // does not exist, and would not print a.txt.
  ScopedEnv git_dir("GIT_DIR", (other.dir() / ".git").string());
  ScopedEnv index("GIT_INDEX_FILE", (tree_.path() / "nowhere").string());
  ScopedEnv locks("GIT_OPTIONAL_LOCKS", "1");

  auto env = git_environment();
  // rfind(text, 0) can match at position 0 only, so it serves as a starts-with test: 0 means the
  // entry begins with that name.
  for (const auto& entry : env) {
    EXPECT_NE(entry.rfind("GIT_DIR=", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("GIT_INDEX_FILE=", 0), 0u) << entry;
    EXPECT_NE(entry, "GIT_OPTIONAL_LOCKS=1");
  }
  // The inherited value 1 has to be replaced, not joined by a second entry: with two entries of
  // one name it would be unclear which of them git reads.
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_OPTIONAL_LOCKS=0"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GIT_TERMINAL_PROMPT=0"), env.end());

  auto files = run_git(repo.dir(), {"ls-files"});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->stdout_bytes, "a.txt\n");
}

TEST_F(GitRunner, CatBlobHonoursTheByteLimit) {
  GitRepo repo(tree_.path() / "r");
  repo.write("ten.txt", "0123456789");
  repo.write("empty.txt", "");
  repo.write("big.bin", std::string(1 << 20, 'x'));
  repo.commit_all();
  // The limit is inclusive: ten bytes pass at 10, and at 9 the caller gets nothing, not the first
  // nine bytes.
  EXPECT_EQ(git_cat_blob(repo.dir(), "HEAD:./ten.txt", 10), "0123456789");
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./ten.txt", 9).has_value());
  // An empty blob is a present, empty string; an absent path is no value. Callers can tell the two
  // apart.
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
  // The size is tested before each append, so the blob ends at or a little above 300000 bytes; the
  // limits below therefore use blob.size(). The lines all differ, so a lost or repeated chunk
  // would show in the comparison.
  for (int i = 0; blob.size() < 300000; ++i) blob += std::to_string(i) + "\n";
  repo.write("blob.txt", blob);
  repo.commit_all();
  EXPECT_EQ(git_cat_blob(repo.dir(), "HEAD:./blob.txt", blob.size()), blob);
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./blob.txt", blob.size() - 1).has_value());
  // No child of ours is left behind, running or unreaped.
  int status = 0;
  // Cleared so that ECHILD can only come from the waitpid below. With WNOHANG that call returns 0
  // while a child runs and a pid for one that ended unreaped; -1 with ECHILD means there is no
  // child at all.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(GitRunner, CatBlobReadsRelativeToASubdirectory) {
  GitRepo repo(tree_.path() / "r");
  repo.write("sub/x.py", "x = 1\n");
  repo.commit_all();
  // git resolves the "./" after the colon against its working directory, so the same form names
  // sub/x.py when run from sub.
  EXPECT_EQ(git_cat_blob(repo.dir() / "sub", "HEAD:./x.py", 100), "x = 1\n");
}

// The listing alternates scope and key, each ended by a NUL. Keys of scope local and worktree
// count; global, system and command do not. The name is what stands between "filter." and the last
// dot, so filter.a.b.clean gives "a.b" and filter..clean gives an empty name. A driver with
// several keys is listed once, at its first place: lfs has clean and smudge but one entry. Keys of
// another shape, and a scope at the end without a key, are passed over.
TEST(GitFilterListing, TakesTheRepositoryScopesOnly) {
  using namespace std::string_literals;
  // The s suffix on the last literal makes the joined whole a std::string of full length; built
  // from a plain char pointer it would end at the first NUL. A key that began with a digit from 0
  // to 7 would need its own literal, since "\0" would take that digit into the escape.
  const std::string listing =
      "local\0filter.lfs.clean\0"
      "global\0filter.user.clean\0"
      "system\0filter.admin.smudge\0"
      "local\0filter.lfs.smudge\0"
      "worktree\0filter.wt.process\0"
      "local\0filter.a.b.clean\0"
      "local\0filter.my driver.clean\0"
      "local\0filter.x=y.clean\0"
      "local\0filter.line\nend.clean\0"
      "command\0filter.cli.clean\0"
      "local\0filter..clean\0"
      "local\0filterx.y.clean\0"
      "local\0no-dot-here\0"
      "local\0"s;
  EXPECT_EQ(parse_repository_filter_drivers(listing),
            (std::vector<std::string>{"lfs", "wt", "a.b", "my driver", "x=y", "line\nend", ""}));
  EXPECT_TRUE(parse_repository_filter_drivers("").empty());
}

TEST(GitFilterListing, EveryNameIsSwitchedOffThroughTheEnvironmentOrNothingRuns) {
  // Each driver yields four entries, in the order given. "required" has to become false along with
  // the three commands, because git treats a required filter that does not succeed as an error.
  auto overrides = filter_driver_overrides({"x=y", ""});
  ASSERT_TRUE(overrides.ok());
  EXPECT_EQ(*overrides, (GitConfigOverrides{{"filter.x=y.clean", ""},
                                            {"filter.x=y.smudge", ""},
                                            {"filter.x=y.process", ""},
                                            {"filter.x=y.required", "false"},
                                            {"filter..clean", ""},
                                            {"filter..smudge", ""},
                                            {"filter..process", ""},
                                            {"filter..required", "false"}}));
  // git takes no key with a line end: such a driver cannot be switched off.
  auto refused = filter_driver_overrides({"fine", "bad\nname"});
  // One name that cannot be expressed refuses the whole list: "fine" gets no overrides either, so
  // a caller cannot go on with a partial set. The line end is written as \x0a, which keeps the
  // message on one line.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(git_error_text(refused.error()),
            "git failed: the repository's filter driver \"bad\\x0aname\" cannot be switched off (its name holds a "
            "line end); no git command that reads the work tree was run");
}

TEST(GitEnvironment, OverridesAreNumberedAfterTheUsersOwnAndNoTransportIsAllowed) {
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "safe.directory");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "*");
  ScopedEnv stale("GIT_CONFIG_KEY_1", "stale.key");
  ScopedEnv allow("GIT_ALLOW_PROTOCOL", "ssh:file");
  // Returns how often the exact entry occurs, so an expected 1 rules out duplicates as well as
  // absence.
  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  // The user's count of 1 takes index 0, so the two overrides get 1 and 2 and the count becomes 3.
  // The stale KEY_1 lay beyond the old count and was ignored by git; it must go now that index 1
  // is in use.
  const std::vector<std::string> env = git_environment({{"filter.x=y.clean", ""}, {"filter.x=y.required", "false"}});
  EXPECT_EQ(has(env, "GIT_CONFIG_COUNT=3"), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_KEY_0=safe.directory"), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_VALUE_0=*"), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_KEY_1=filter.x=y.clean"), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_VALUE_1="), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_KEY_2=filter.x=y.required"), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_VALUE_2=false"), 1);
  EXPECT_EQ(has(env, "GIT_CONFIG_KEY_1=stale.key"), 0);
  EXPECT_EQ(has(env, "GIT_ALLOW_PROTOCOL="), 1);
  EXPECT_EQ(has(env, "GIT_ALLOW_PROTOCOL=ssh:file"), 0);
  EXPECT_EQ(has(env, "GIT_NO_LAZY_FETCH=1"), 1);
  // Without overrides the user's own entries stand as they are.
  const std::vector<std::string> plain = git_environment();
  // With the count still 1, git reads index 0 only, so the stale KEY_1 can stay without effect.
  EXPECT_EQ(has(plain, "GIT_CONFIG_COUNT=1"), 1);
  EXPECT_EQ(has(plain, "GIT_CONFIG_KEY_1=stale.key"), 1);
  {
    // A count git would refuse gives way to ours.
    ScopedEnv bogus("GIT_CONFIG_COUNT", "two");
    // "two" is no number, so numbering starts again at 0: the single override takes KEY_0, in
    // place of safe.directory, and the count is 1.
    const std::vector<std::string> replaced = git_environment({{"a.b", "c"}});
    EXPECT_EQ(has(replaced, "GIT_CONFIG_COUNT=1"), 1);
    EXPECT_EQ(has(replaced, "GIT_CONFIG_KEY_0=a.b"), 1);
    EXPECT_EQ(has(replaced, "GIT_CONFIG_KEY_0=safe.directory"), 0);
  }
}

// Runs the hostile repository's own programs with plain git, as a user's
// shell would, to show the fixture is live; then clears the markers.
void expect_live_then_clear(const GitRepo& repo, const fs::path& markers, const std::vector<std::string>& expected) {
  const std::string git = "git -C " + shell_quote(repo.dir().string());
  // Three commands, as each reaches other programs: status compares work tree content, a plain
  // diff may hand files to an external diff program, and --no-ext-diff keeps git's own diff, where
  // textconv applies. Their exit codes are ignored; the markers are what counts.
  run_shell(git + " status >/dev/null 2>&1");
  run_shell(git + " diff HEAD >/dev/null 2>&1");
  run_shell(git + " diff --no-ext-diff HEAD >/dev/null 2>&1");
  auto ran = markers_in(markers);
  for (const auto& name : expected) EXPECT_NE(std::find(ran.begin(), ran.end(), name), ran.end()) << name;
  // The directory is made again at once: a program that could not write its marker for want of it
  // would later look as if it had never run.
  fs::remove_all(markers);
  fs::create_directories(markers);
}

TEST_F(GitRunner, HostileRepositoryRunsNothingOfItsOwn) {
  GitRepo repo(tree_.path() / "r");
  const fs::path markers = tree_.path() / "markers";
  make_hostile_repo(repo, markers);
  add_hostile_submodule(repo, tree_.path() / "sub-source", markers);
  std::vector<std::string> live = hostile_clean_markers();
  live.insert(live.end(), {"fsmonitor", "external", "textconv", "sub-clean", "sub-fsmonitor"});
  expect_live_then_clear(repo, markers, live);
  // Fresh content changes the files' size or times, so git has to read them again, which is when a
  // clean filter would run. It also leaves the uncommitted change that the tree observation must
  // report.
  repo.write("a.py", "def f():\n    return 4\n");
  repo.write("e.py", "def e():\n    return 4\n");
  repo.write("sub/s.txt", "u\n");

  auto overrides = repository_filter_overrides(repo.dir());
  ASSERT_TRUE(overrides.ok());
  // Every name must turn up byte for byte, including those with "=", a quote, a backslash or UTF-8
  // bytes and the empty one; a name altered on the way would leave its driver switched on.
  for (const char* name : {"evil", "inc", "cond", "wt", "proc", "x=y", "q\"b\\\xc3\xb1", ""}) {
    EXPECT_NE(std::find(overrides->begin(), overrides->end(), GitConfigEntry{std::string("filter.") + name + ".clean", ""}),
              overrides->end())
        << name;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--porcelain", "-uall", "--ignore-submodules=all", "--", "."},
           {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "HEAD"},
           {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all", "--cached", "HEAD"},
       }) {
    auto out = run_git_without_filters(repo.dir(), args);
    ASSERT_TRUE(out.ok());
    // Success matters as much as the missing markers: a command that failed early would leave none
    // either.
    EXPECT_TRUE(out->success()) << args[0] << ": " << out->stderr_bytes;
  }
  EXPECT_EQ(markers_in(markers), std::vector<std::string>{});

  // The tree observation of answer provenance, which runs on most calls.
  const daemon::TreeObservation seen = daemon::observe_tree_afresh(repo.dir());
  const auto* measured = std::get_if<daemon::TreeObservation::Measured>(&seen.head);
  ASSERT_NE(measured, nullptr);
  EXPECT_TRUE(measured->uncommitted_changes);
  EXPECT_EQ(markers_in(markers), std::vector<std::string>{});
}

// A repository whose core.worktree names another directory: its status
// would walk that one, so the observation does not ask it.
TEST_F(GitRunner, TheTreeObservationAsksNoStatusOfAWorkTreeElsewhere) {
  GitRepo repo(tree_.path() / "r");
  repo.write("a.py", "a = 1\n");
  repo.commit_all();
  auto plain = daemon::observe_tree_afresh(repo.dir());
  ASSERT_NE(std::get_if<daemon::TreeObservation::Measured>(&plain.head), nullptr);
  // A root below the top is inside the work tree too.
  fs::create_directories(repo.dir() / "sub");
  const auto below = daemon::observe_tree_afresh(repo.dir() / "sub");
  ASSERT_NE(std::get_if<daemon::TreeObservation::Measured>(&below.head), nullptr);

  fs::create_directories(tree_.path() / "elsewhere");
  ASSERT_TRUE(repo.git("config core.worktree " + shell_quote((tree_.path() / "elsewhere").string())));
  const auto seen = daemon::observe_tree_afresh(repo.dir());
  const auto* partial = std::get_if<daemon::TreeObservation::ComparisonUnmeasured>(&seen.head);
  ASSERT_NE(partial, nullptr);
  // Only the comparison with the work tree is given up. The commit is still read, and equals the
  // one seen before core.worktree was set.
  EXPECT_EQ(partial->head, std::get<daemon::TreeObservation::Measured>(plain.head).head);
  EXPECT_EQ(partial->reason,
            "the project root is not inside the work tree git uses for this repository (core.worktree)");
  ASSERT_NE(std::get_if<daemon::TreeObservation::Counted>(&seen.worktrees), nullptr);
}

// A partial clone asked for an object it lacks fetches it from its promisor
// remote with the repository's transport settings: the fetch must fail
// before any of them runs, whichever command asked.
TEST_F(GitRunner, APartialClonesLazyFetchStartsNoTransport) {
  GitRepo repo(tree_.path() / "r");
  const fs::path markers = tree_.path() / "markers";
  fs::create_directories(markers);
  repo.write("lazy.py", "def lazy():\n    return 1\n");
  repo.commit_all();
  // The work tree now differs from HEAD, so a diff against HEAD needs the old blob, the one about
  // to be removed.
  repo.write("lazy.py", "def lazy():\n    return 2\n");
  auto oid = run_git(repo.dir(), {"rev-parse", "HEAD:lazy.py"});
  ASSERT_TRUE(oid.ok() && oid->success());
  // A SHA-1 object name has 40 hex digits; this drops the line end after it.
  const std::string hex = oid->stdout_bytes.substr(0, 40);
  // The blob goes: only the promisor remote has it now.
  ASSERT_TRUE(fs::remove(repo.dir() / ".git" / "objects" / hex.substr(0, 2) / hex.substr(2)));
  ASSERT_TRUE(repo.git("config core.repositoryformatversion 1"));
  // Naming origin as promisor makes git treat the missing blob as one to fetch, not as damage.
  ASSERT_TRUE(repo.git("config extensions.partialClone origin"));
  ASSERT_TRUE(repo.git("config remote.origin.promisor true"));

  // Writes a script that leaves a marker under its own name and then fails. As it delivers no
  // object, the blob is still missing when the next remote has its turn.
  auto program = [&](const std::string& name) {
    const fs::path path = tree_.path() / (name + ".sh");
    write_file(path, "#!/bin/sh\ntouch " + shell_quote((markers / name).string()) + "\nexit 1\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  struct Remote {
    std::string marker;
    std::vector<std::pair<std::string, std::string>> config;
    // The transport as git quotes it in its refusal. A plain path as URL counts as 'file', hence
    // that value for uploadpack.
    std::string refusal;
  };
  const std::vector<Remote> remotes{
      {"ssh", {{"remote.origin.url", "ssh://vossik.invalid/r"}, {"core.sshCommand", program("ssh")}}, "'ssh'"},
      {"uploadpack",
       {{"remote.origin.url", repo.dir().string()}, {"remote.origin.uploadpack", program("uploadpack")}},
       "'file'"},
      {"ext", {{"remote.origin.url", "ext::" + program("ext")}, {"protocol.ext.allow", "always"}}, "'ext'"},
  };
  for (const auto& remote : remotes) {
    // Each round replaces the URL, while other keys of earlier rounds stay set. The exact
    // comparison below therefore also shows that no earlier remote's program ran.
    for (const auto& [key, value] : remote.config) ASSERT_TRUE(repo.git("config " + key + " " + shell_quote(value)));
    // Live: plain git runs the remote's program.
    run_shell("git -C " + shell_quote(repo.dir().string()) + " cat-file blob " + hex + " >/dev/null 2>&1");
    EXPECT_EQ(markers_in(markers), std::vector<std::string>{remote.marker});
    fs::remove_all(markers);
    fs::create_directories(markers);

    // The same missing object is asked for in three ways: a single read, the batch reader and a
    // diff. The reads give no value; the diff runs but exits with a failure.
    EXPECT_FALSE(git_cat_blob(repo.dir(), hex, 1000).has_value());
    GitBlobReader reader(repo.dir(), 1000);
    EXPECT_FALSE(reader.read(hex).has_value());
    const std::vector<std::string> diff_args{"diff", "-U0", "--no-ext-diff", "--no-textconv", "HEAD"};
    auto diff = run_git_without_filters(repo.dir(), diff_args);
    ASSERT_TRUE(diff.ok());
    EXPECT_FALSE(diff->success());
    EXPECT_EQ(markers_in(markers), std::vector<std::string>{}) << remote.marker;
    // A git without the lazy-fetch switch still starts the fetch: the
    // transport allow-list alone stops it.
    std::vector<std::string> older = git_environment();
    std::erase(older, std::string("GIT_NO_LAZY_FETCH=1"));
    auto fetched = run_git_in_environment(repo.dir(), diff_args, older);
    ASSERT_TRUE(fetched.ok());
    EXPECT_FALSE(fetched->success());
    // The message shows which guard stopped the fetch: exit status alone would look the same for
    // any other failure.
    EXPECT_NE(fetched->stderr_bytes.find("transport " + remote.refusal + " not allowed"), std::string::npos)
        << fetched->stderr_bytes;
    EXPECT_EQ(markers_in(markers), std::vector<std::string>{}) << remote.marker;
  }
}

// The processes whose command line names `text` (a temporary tree: git is
// given its directory with -C). A zombie has no command line.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes. This process is left out, as its own
    // command line could hold the text.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    // A process may end between the listing and this open; the read then yields an empty line,
    // which does not match.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(pid + ": " + line);
  }
  return found;
}

// No child of ours is left, running or unreaped.
void expect_no_child_left() {
  // Call this only when no other child of the process is meant to be alive: waitpid(-1) covers
  // them all, whoever started them.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(GitTimeLimit, IsNinetySecondsUnlessTheTestsSetItShorter) {
  {
    ScopedEnv unset("VOSSIK_GIT_TIME_LIMIT_MS", std::nullopt);
    EXPECT_EQ(git_time_limit(), std::chrono::seconds(90));
  }
  // Blanks around the number are accepted, zero and text fall back to the default, and a large
  // value is cut to a day: 999999999999 ms would be over 31 years.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"1500", std::chrono::milliseconds(1500)},
      {" 20 ", std::chrono::milliseconds(20)},
      {"0", std::chrono::seconds(90)},
      {"soon", std::chrono::seconds(90)},
      {"999999999999", std::chrono::hours(24)},
  };
  for (const auto& [set, limit] : cases) {
    ScopedEnv value("VOSSIK_GIT_TIME_LIMIT_MS", set);
    EXPECT_EQ(git_time_limit(), limit) << set;
  }
  ScopedEnv value("VOSSIK_GIT_TIME_LIMIT_MS", "1500");
  // The text names the subcommand alone: "-c" with its value is skipped and later arguments are
  // dropped. 1500 ms stays in milliseconds, while the whole seconds in the tests below read "3 s"
  // and "2 s".
  EXPECT_EQ(git_time_limit_text({"-c", "core.untrackedCache=true", "status", "--porcelain"}),
            "`git status` did not end within its time limit of 1500 ms and was stopped (a repository can make git "
            "wait for ever: a FIFO that its configuration or its .git names, for one)");
}

// A git that starts a shell, which starts a sleeper: at the limit all of
// them are stopped, not git alone, and the call fails naming the command.
TEST_F(GitRunner, ACommandPastItsTimeLimitIsStoppedWithAllItStarted) {
  // Has to leave the shell enough time to write both pids; with a much shorter limit the count of
  // two below would fail.
  ScopedEnv limit("VOSSIK_GIT_TIME_LIMIT_MS", "3000");
  GitRepo repo(tree_.path() / "r");
  repo.write("a.txt", "one\n");
  repo.commit_all();
  const fs::path pids = tree_.path() / "pids";
  const fs::path script = tree_.path() / "hang.sh";
  // $$ is the shell's pid and $! the sleeper's. "wait" keeps the shell alive, so git, shell and
  // sleeper all exist at the limit. The sleeper inherits git's output, and if left running would
  // hold it open for up to 600 seconds.
  write_file(script, "#!/bin/sh\necho $$ > " + shell_quote(pids.string()) + "\nsleep 600 &\necho $! >> " +
                         shell_quote(pids.string()) + "\nwait\n");
  fs::permissions(script, fs::perms::owner_all);

  // The "!" makes git run the alias as a shell command.
  auto out = run_git(repo.dir(), {"-c", "alias.hang=!" + script.string(), "hang"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(git_error_text(out.error()),
            "git failed: `git hang` did not end within its time limit of 3 s and was stopped (a repository can make "
            "git wait for ever: a FIFO that its configuration or its .git names, for one)");
  expect_no_child_left();
  std::ifstream in(pids);
  std::vector<std::int64_t> started;
  for (std::int64_t pid = 0; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u) << "the shell did not get to start its sleeper";
  // Killed, they are reaped by whoever adopted them: wait for that.
  for (const auto pid : started) {
    // These are git's descendants, not children of this process, so waitpid cannot wait for them
    // and they are polled by pid. The 60 seconds are well below the sleeper's 600: one that was
    // not killed is still alive then and fails the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (platform::probe_process(pid) == platform::ProcessState::kAlive && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(platform::probe_process(pid), platform::ProcessState::kAlive) << pid;
  }
}

// The ways a repository can put a FIFO where git 2.39 opens a file, each
// blocking git's open() for ever (nothing writes to them): a shell step run
// in a fresh repository, with $F a FIFO outside it. Each stops the tree
// observation and `git_diff` at the time limit, with no git left behind.
TEST_F(GitRunner, AFifoWhereGitOpensAFileStopsTheObservationAndTheDiffAtTheTimeLimit) {
  ScopedEnv limit("VOSSIK_GIT_TIME_LIMIT_MS", "2000");
  // Several steps must first make git look at the file. config.worktree is read only with its
  // extension on, and pack-refs --all moves the branch out of its loose file, so that looking up
  // main has to open packed-refs. In the includeIf key the last dot splits off the variable
  // "path"; what stands before it is the condition on the .git directory.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"include.path", "git config include.path \"$F\""},
      {"includeIf", "git config \"includeIf.gitdir:$PWD/.git.path\" \"$F\""},
      {"core.excludesFile", "git config core.excludesFile \"$F\""},
      {"core.attributesFile", "git config core.attributesFile \"$F\""},
      {"diff.orderFile", "git config diff.orderFile \"$F\""},
      {"config.worktree", "git config extensions.worktreeConfig true && mkfifo .git/config.worktree"},
      {".git/config", "rm .git/config && mkfifo .git/config"},
      {".git/commondir", "mkfifo .git/commondir"},
      {".git/HEAD", "rm .git/HEAD && mkfifo .git/HEAD"},
      {"a loose ref", "rm .git/refs/heads/main && mkfifo .git/refs/heads/main"},
      {"packed-refs", "git pack-refs --all && rm .git/packed-refs && mkfifo .git/packed-refs"},
      {".git/index", "rm .git/index && mkfifo .git/index"},
      {"the shared index", "git config core.splitIndex true && git update-index --split-index && "
                           "s=$(ls .git/sharedindex.*) && rm \"$s\" && mkfifo \"$s\""},
      {"info/exclude", "rm -f .git/info/exclude && mkfifo .git/info/exclude"},
      {"info/attributes", "mkfifo .git/info/attributes"},
      {"info/grafts", "mkfifo .git/info/grafts"},
      {"info/sparse-checkout", "git config core.sparseCheckout true && mkfifo .git/info/sparse-checkout"},
      {".git/shallow", "mkfifo .git/shallow"},
      {"objects/info/alternates", "mkfifo .git/objects/info/alternates"},
      {"the commit graph", "git commit-graph write --reachable && rm .git/objects/info/commit-graph && "
                           "mkfifo .git/objects/info/commit-graph"},
      {".gitattributes", "mkfifo .gitattributes"},
      {"a .gitignore", "mkfifo d/.gitignore"},
  };
  std::vector<fs::path> roots;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    GitRepo repo(tree_.path() / ("r" + std::to_string(i)));
    repo.write("a.py", "a = 1\n");
    repo.write("d/b.py", "b = 1\n");
    repo.commit_all();
    // An uncommitted change gives status and diff something to compare; d/b.py above exists so
    // that the .gitignore case has a directory.
    repo.write("a.py", "a = 2\n");
    const fs::path fifo = tree_.path() / ("fifo" + std::to_string(i));
    // HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git configuration out of the set-up. The
    // parentheses make the redirection cover the whole step, not just its last command.
    ASSERT_TRUE(run_shell("cd " + shell_quote(repo.dir().string()) + " && F=" + shell_quote(fifo.string()) +
                          " && mkfifo \"$F\" && export HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 && (" +
                          cases[i].second + ") >/dev/null 2>&1"))
        << cases[i].first;
    roots.push_back(repo.dir());
  }

  // Side by side: each waits the whole limit.
  std::vector<daemon::TreeObservation> seen(cases.size());
  std::vector<std::optional<Result<GitDiff, GitError>>> diffs(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the vectors are taken
    // by reference and outlive the join.
    threads.emplace_back([&, i] { seen[i] = daemon::observe_tree_afresh(roots[i]); });
    threads.emplace_back([&, i] { diffs[i] = git_diff(roots[i], "HEAD", false); });
  }
  for (auto& thread : threads) thread.join();

  const std::string stopped = "did not end within its time limit of 2 s and was stopped";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_TRUE(seen[i].stopped_at_time_limit);
    // Where the reason sits depends on how far git got: Unavailable if the head could not be read,
    // ComparisonUnmeasured if only the comparison was stopped. Any other outcome leaves the text
    // empty and fails the search below.
    std::string reason;
    if (const auto* none = std::get_if<daemon::TreeObservation::Unavailable>(&seen[i].head)) reason = none->reason;
    if (const auto* part = std::get_if<daemon::TreeObservation::ComparisonUnmeasured>(&seen[i].head))
      reason = part->reason;
    EXPECT_NE(reason.find(stopped), std::string::npos) << reason;
    ASSERT_FALSE(diffs[i]->ok());
    const auto* failed = std::get_if<GitError::Failed>(&diffs[i]->error().value);
    ASSERT_NE(failed, nullptr) << git_error_text(diffs[i]->error());
    EXPECT_NE(failed->message.find(stopped), std::string::npos) << failed->message;
  }
  // The two checks complement each other: waitpid sees direct children only, while the /proc scan
  // also finds deeper descendants that name the tree.
  EXPECT_EQ(processes_naming(tree_.path().string()), std::vector<std::string>{});
  expect_no_child_left();
}

// cat-file waits on the alternates FIFO: the read is stopped at the limit,
// and the reader starts no other child for the reads after it.
TEST_F(GitRunner, ABlobReadThatWaitsIsStoppedAndTheReaderStartsNoOther) {
  ScopedEnv limit("VOSSIK_GIT_TIME_LIMIT_MS", "1000");
  GitRepo repo(tree_.path() / "r");
  repo.write("a.py", "a = 1\n");
  repo.write("b.py", "b = 1\n");
  repo.commit_all();
  // Made after the commit, since a git that looks for objects would from then on block on it.
  ASSERT_TRUE(run_shell("mkfifo " + shell_quote((repo.dir() / ".git" / "objects" / "info" / "alternates").string())));
  EXPECT_FALSE(git_cat_blob(repo.dir(), "HEAD:./a.py", 1000).has_value());
  GitBlobReader reader(repo.dir(), 1000);
  EXPECT_FALSE(reader.read("HEAD:./a.py").has_value());
  // Another path than the first, so it is the stopped child and not a remembered answer for the
  // same blob that ends this read. The count of 1 shows that it did not wait a second limit on a
  // new git.
  EXPECT_FALSE(reader.read("HEAD:./b.py").has_value());
  EXPECT_EQ(reader.children_started(), 1u);
  expect_no_child_left();
  EXPECT_EQ(processes_naming(tree_.path().string()), std::vector<std::string>{});
}

// A child that reads none of its input: the write gives up at the
// deadline once the pipe is full.
TEST(ChildInput, AWriteToAChildThatDoesNotReadEndsAtTheDeadline) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The read end stays open during the first write: with no reader left, the write would fail with
  // a broken pipe instead of filling it.
  platform::UniqueFd reader(ends[0]);
  platform::UniqueFd writer(ends[1]);
  // 4194304 bytes, many times the default capacity of a Linux pipe.
  const std::string input(4 << 20, 'x');
  // What was written before the deadline stays in the pipe. The drain below reads it too, which is
  // why the second write is judged by its result and not by a byte count.
  EXPECT_FALSE(write_to_child(writer.get(), input, daemon::git_deadline_within(std::chrono::milliseconds(200))));
  // Read as it is written, the same input goes through whole.
  std::thread drain([&] {
    char buffer[65536];
    while (::read(reader.get(), buffer, sizeof buffer) > 0) {
    }
  });
  EXPECT_TRUE(write_to_child(writer.get(), input, daemon::git_deadline()));
  // Closing the last write end is what makes read return 0 and ends the drain loop; joining first
  // would wait for ever.
  writer.reset();
  drain.join();
}

}  // namespace
}  // namespace vossik::mcp_server
