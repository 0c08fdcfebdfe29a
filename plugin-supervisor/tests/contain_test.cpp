/*
 * Checks how private worker directories are created and how leftovers are swept. The owner's
 * process id is part of a directory's name, and the sweep goes by that id, so the tests build
 * names around one reaped process, this process and several numbers that are no valid id. Creation
 * is tested once with a fixed name source, to force collisions, and once as spawn_worker uses it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "supervisor_test_support.hpp"
#include "contain/contain_internal.hpp"

namespace vossik::plugin_supervisor {
namespace {

namespace fs = std::filesystem;

// A process id that surely names nobody: a child we started and reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WorkerDirs, SweepRemovesOnlyEmptyDirectoriesOfDeadOwners) {
  testing::TempDir tmp;
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getpid());
  const fs::path empty_dead = tmp.path() / ("vossik-plugin-worker." + dead + ".0.1");
  const fs::path plus_dead = tmp.path() / ("vossik-plugin-worker.+" + dead + ".3.1");
  const fs::path full_dead = tmp.path() / ("vossik-plugin-worker." + dead + ".1.1");
  const fs::path ours = tmp.path() / ("vossik-plugin-worker." + alive + ".2.1");
  const fs::path zero = tmp.path() / "vossik-plugin-worker.0.0.0";
  // As a 32-bit signed id this number would wrap to -1, and the next one, 2147483648, is one more
  // than such an id can hold. Both must be rejected as numbers, not converted. Zero names no
  // single process either.
  const fs::path all_ones = tmp.path() / "vossik-plugin-worker.4294967295.0.0";
  const fs::path too_big = tmp.path() / "vossik-plugin-worker.2147483648.0.0";
  const fs::path sign_only = tmp.path() / "vossik-plugin-worker.+.0.0";
  const fs::path other = tmp.path() / ("something-else." + dead);
  for (const auto& d : {empty_dead, plus_dead, full_dead, ours, zero, all_ones, too_big, sign_only, other})
    fs::create_directory(d);
  // One file inside is enough to keep a directory, even though its owner is dead.
  std::ofstream(full_dead / "left") << "x";

  sweep_stale_worker_dirs_in(tmp.path());
  EXPECT_FALSE(fs::exists(empty_dead));
  EXPECT_FALSE(fs::exists(plus_dead));
  for (const auto& kept : {full_dead, ours, zero, all_ones, too_big, sign_only, other})
    EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST(WorkerDirs, SixteenCollisionsReturnTheLastError) {
  testing::TempDir tmp;
  fs::create_directory(tmp.path() / "taken");
  int calls = 0;
  // The name source returns the same taken name each time, so its call count shows how many
  // attempts are made before giving up.
  auto result = create_worker_dir_in(tmp.path(), [&] {
    ++calls;
    return std::string("taken");
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().sys_errno(), EEXIST);
  EXPECT_EQ(calls, 16);

  calls = 0;
  // Only the first name collides here; the second attempt must succeed and end the loop.
  auto second_try = create_worker_dir_in(tmp.path(), [&] { return ++calls == 1 ? "taken" : "fresh"; });
  ASSERT_TRUE(second_try.ok());
  EXPECT_EQ(second_try.value(), tmp.path() / "fresh");
}

TEST(WorkerDirs, PrivateDirectoryIsFreshAndOwnerOnly) {
  auto dir = create_private_worker_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().one_line();
  const std::string name = dir->filename().string();
  const std::string prefix = "vossik-plugin-worker." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  const std::string rest = name.substr(prefix.size());
  // Two numbers follow the process id, separated by a dot, and the second stays below 1000000000.
  const auto dot = rest.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_LT(std::stoull(rest.substr(dot + 1)), 1000000000ull);
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second directory from the same process must get another name, since the process id alone
  // would not tell them apart.
  auto next = create_private_worker_dir();
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, *dir);
  ::rmdir(dir->c_str());
  ::rmdir(next->c_str());
}

}  // namespace
}  // namespace vossik::plugin_supervisor
