#include "vossik/platform/removed_on_signal.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform_test_support.hpp"
#include "vossik/platform/process.hpp"

namespace vossik::platform {
namespace {

namespace fs = std::filesystem;

std::string read_line(UniqueFd& fd) {
  std::string line;
  char c = 0;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A spawned program with registered paths, signalled once it is ready: the
// registered paths are gone, a released one stays, and the process ends as
// the signal (or its handler) says.
TEST(RemovedOnSignal, ASignalRemovesTheRegisteredPathsOfASpawnedProgram) {
  struct Case {
    const char* mode;
    int signo;
    std::optional<int> code;
    std::optional<int> signal;
  };
  for (const Case& c : {Case{"default", SIGINT, std::nullopt, SIGINT}, Case{"default", SIGTERM, std::nullopt, SIGTERM},
                        Case{"handler", SIGINT, 130, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signo));
    testing::TempDir tmp;
    const fs::path kept = tmp / "kept", removed = tmp / "removed", file = tmp / "file.tmp";
    SpawnOptions o;
    o.argv = {VOSSIK_TEST_PROGRAM_SIGNAL_REMOVAL_PROGRAM, c.mode, kept.string(), removed.string(), file.string()};
    o.stdout_mode = StdioMode::kPipe;
    auto child = spawn_process(o);
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    ASSERT_EQ(read_line(child->stdout_pipe()), "ready");
    ASSERT_TRUE(fs::exists(removed / "nested" / "payload"));
    ASSERT_TRUE(child->signal(c.signo).ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(kept / "nested" / "payload"));
  }
}

// A path already gone does not stop the removal of the ones after it.
TEST(RemovedOnSignal, AMissingPathDoesNotStopTheOthers) {
  testing::TempDir tmp;
  const fs::path live = tmp / "live";
  fs::create_directories(live / "inner");
  std::ofstream(live / "inner" / "f") << "x";
  RemovedOnSignal missing(tmp / "never-created");
  RemovedOnSignal held(live);
  remove_registered_paths();
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace vossik::platform
