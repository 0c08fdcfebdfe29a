/*
 * Checks how a max_file_size_mb value becomes the size limit of the process and what is logged on
 * the way. The limit tests call apply_and_report or the setter in a child, which prints the
 * resulting limit and the captured log to stderr, where the parent matches both against one
 * pattern. The last test runs in the process itself and checks the log line for the effective
 * ignore set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "files/files_test_support.hpp"
#include "vossik/indexer/files/settings.hpp"

namespace vossik::indexer::files {
namespace {

// The limit is fixed once per process, so every case runs in a fresh child
// process (death tests re-run the binary with "threadsafe").
class FilesSettings : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sets the limit from `mb` in a child and reports what it saw.
[[noreturn]] void apply_and_report(std::optional<std::uint64_t> mb, bool read_first = false) {
  // Capture starts before the setter runs and at trace level, so that the DEBUG line for an absent
  // value is caught too.
  testing::LogCapture logs("trace");
  if (read_first) (void)effective_file_size_limit();
  set_effective_file_size_limit(mb);
  std::cerr << "limit=" << effective_file_size_limit() << "\n" << logs.text();
  std::exit(0);
}

TEST_F(FilesSettings, AcceptedValues) {
  EXPECT_EXIT(apply_and_report(2), ::testing::ExitedWithCode(0),
              "limit=2097152\n.*max_file_size_mb applied from .vossik.toml.*effective_file_size_bytes=2097152");
  // 1024 MB is 1073741824 bytes, exactly the ceiling, which is still accepted.
  EXPECT_EXIT(apply_and_report(1024), ::testing::ExitedWithCode(0), "limit=1073741824\n.*applied");
  EXPECT_EXIT(apply_and_report(1), ::testing::ExitedWithCode(0), "limit=1048576\n");
}

TEST_F(FilesSettings, OutOfRangeFallsBackWithAWarning) {
  // Zero lies below the floor of 1024 bytes. The result is the default of 2097152 bytes, not the
  // floor.
  EXPECT_EXIT(apply_and_report(0), ::testing::ExitedWithCode(0),
              "limit=2097152\n.*WARN.*max_file_size_mb out of bounds; using built-in default.*requested_bytes=0 "
              "stored_bytes=2097152 floor=1024 ceiling=1073741824");
  // 1025 * 1048576 = 1074790400, one megabyte above the ceiling; again the default is used rather
  // than the nearest bound.
  EXPECT_EXIT(apply_and_report(1025), ::testing::ExitedWithCode(0),
              "limit=2097152\n.*out of bounds.*requested_bytes=1074790400");
  // 17592186044416 is 2^44, and times 2^20 that makes 2^64, which would wrap to 0 in 64 bits. The
  // log must show the largest 64-bit value instead.
  EXPECT_EXIT(apply_and_report(17592186044416ull), ::testing::ExitedWithCode(0),
              "limit=2097152\n.*out of bounds.*requested_bytes=18446744073709551615");
}

TEST_F(FilesSettings, AbsentValueLeavesTheLimitToTheFirstRead) {
  EXPECT_EXIT(apply_and_report(std::nullopt), ::testing::ExitedWithCode(0),
              "limit=2097152\n.*DEBUG.*max_file_size_mb absent from .vossik.toml; using built-in default.*"
              "default_bytes=2097152");
  // A read before the setter fixes the default; the setter is then refused.
  EXPECT_EXIT(apply_and_report(8, true), ::testing::ExitedWithCode(0),
              "limit=2097152\n.*WARN.*set_effective_file_size_limit called more than once; second call ignored "
              "\\(first call wins\\)");
}

TEST_F(FilesSettings, FirstValueWins) {
  // The log capture begins after the first call, so the message about a refused call can only stem
  // from the second. The limit stays at 4 * 1048576 = 4194304.
  EXPECT_EXIT(
      {
        set_effective_file_size_limit(4);
        testing::LogCapture logs;
        set_effective_file_size_limit(8);
        std::cerr << "limit=" << effective_file_size_limit() << "\n" << logs.text();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "limit=4194304\n.*second call ignored");
}

TEST_F(FilesSettings, IgnoreSetIsLogged) {
  testing::LogCapture logs;
  auto base = testing::make_temp_dir("settings");
  // An empty Cargo.toml is enough to bring `target` into the set, where it is expected last, right
  // after `vendor`.
  std::ofstream(base / "Cargo.toml") << "";
  effective_ignore_set(base, std::vector<std::string>{"gen/", "*.snap"});
  std::filesystem::remove_all(base);
  const std::string t = logs.text();
  EXPECT_NE(t.find("effective walker ignore set"), std::string::npos) << t;
  EXPECT_NE(t.find("\"vendor\", \"target\"]"), std::string::npos) << t;
  EXPECT_NE(t.find("extra_ignores=[\"gen/\", \"*.snap\"]"), std::string::npos) << t;
}

}  // namespace
}  // namespace vossik::indexer::files
