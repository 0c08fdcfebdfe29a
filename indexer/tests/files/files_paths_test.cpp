/*
 * Pins down the path, time, capped-read and hash helpers with fixed inputs and exact results. The
 * path and time cases pass plain values, and the time cases also watch the log, since an unusable
 * time must leave a line there. Only the capped-read cases need files on disk, which they create
 * below the fixture's scratch directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "files/files_test_support.hpp"
#include "files/content_hash_internal.hpp"
#include "files/paths_internal.hpp"

namespace vossik::indexer::files {
namespace {

using testing::FilesTest;
using testing::write_file;
namespace fs = std::filesystem;

TEST(FilesPaths, StoredPaths) {
  struct Case {
    const char* path;
    const char* root;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/p/src/a.rs", "/p", "src/a.rs"},
      {"/p/./src/a.rs", "/p", "src/a.rs"},
      {"/p/src/a.rs", "/p/", "src/a.rs"},
      {"/q/a.rs", "/p", std::nullopt},
      {"/pp/a.rs", "/p", std::nullopt},  // a prefix of the text is not a prefix of the components
      {"/p", "/p", "p"},
      {"/p/src/\xFF.rs", "/p", std::nullopt},
      {"/p/../etc/passwd", "/p", std::nullopt},  // '..' never reaches the index
      {"/p/a/../b.rs", "/p", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_index_path(c.path, c.root), c.want) << c.path;
}

TEST(FilesPaths, FileTimes) {
  testing::LogCapture logs;
  // Splits a 64-bit tick count into its low and high 32-bit halves, in the order the function
  // under test takes them. One tick is 100 ns, so 5 * 10'000'000 + 3 ticks past the zero point
  // give 5 s and 300 ns, or 5'000'000'300.
  auto ft = [](std::uint64_t t) {
    return file_time_to_unix_ns(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32));
  };
  EXPECT_EQ(ft(116444736000000000ull), 0);
  EXPECT_EQ(ft(116444736000000001ull), 100);
  EXPECT_EQ(ft(116444736000000000ull + 10'000'000ull * 5 + 3), 5'000'000'300);
  EXPECT_EQ(logs.count("mtime unavailable, file will always be reparsed"), 0u);
  // One tick before the zero point gives the sentinel, not -100, and logs once. The zero count
  // just above shows that usable times log nothing.
  EXPECT_EQ(ft(116444735999999999ull), kMtimeUnavailable);
  EXPECT_EQ(logs.count("mtime unavailable, file will always be reparsed"), 1u);
  // A file time with the top bit set is negative as a signed value: before 1970.
  EXPECT_EQ(ft(0x8000000000000000ull), kMtimeUnavailable);
  // Far-future times saturate instead of overflowing.
  EXPECT_EQ(ft(0x7FFFFFFFFFFFFFFFull), LLONG_MAX);

  EXPECT_EQ(timespec_to_unix_ns(timespec{0, 0}), 0);
  EXPECT_EQ(timespec_to_unix_ns(timespec{1, 5}), 1'000'000'005);
  EXPECT_EQ(timespec_to_unix_ns(timespec{-1, 0}), kMtimeUnavailable);
  // Turning this many seconds into nanoseconds would overflow 64 bits, so the result is held at
  // the maximum.
  EXPECT_EQ(timespec_to_unix_ns(timespec{LLONG_MAX / 2, 0}), LLONG_MAX);
}

class FilesCappedRead : public FilesTest {};

TEST_F(FilesCappedRead, NeverReadsFarPastTheLimit) {
  write_file(base_ / "at", std::string(100, 'a'));
  write_file(base_ / "over", std::string(110, 'a'));
  auto at = read_file_capped(base_ / "at", 100);
  ASSERT_TRUE(at.ok() && at->has_value());
  EXPECT_EQ((*at)->size(), 100u);
  auto over = read_file_capped(base_ / "over", 100);
  ASSERT_TRUE(over.ok() && over->has_value());
  // The 110-byte file yields 101 bytes, one more than the limit: enough for a caller to tell
  // "over" from "exactly at" without reading the rest.
  EXPECT_EQ((*over)->size(), 101u);

  auto missing = read_file_capped(base_ / "missing", 100);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A path below a regular file counts as absent, just like a missing name: the result is ok but
  // holds no value.
  auto under_file = read_file_capped(base_ / "at" / "x", 100);
  ASSERT_TRUE(under_file.ok());
  EXPECT_FALSE(under_file->has_value());

  EXPECT_FALSE(read_file_capped(base_, 100).ok());  // a directory is an error, not "vanished"
  // No writer ever opens this FIFO, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_file_capped(base_ / "fifo", 100).ok());  // refused without blocking
}

TEST(FilesContentHash, LowHalfFirstLittleEndian) {
  auto hex = [](const ContentHash& h) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto b : h) {
      // High nibble first, so the text shows the bytes in stored order and a swap of the two
      // 8-byte halves would change it.
      s.push_back(d[b >> 4]);
      s.push_back(d[b & 15]);
    }
    return s;
  };
  EXPECT_EQ(hex(xxh3_128("")), "7F498D4624C30160D8984701D306AA99");
  EXPECT_EQ(hex(xxh3_128("hello\n")), "9CE4C8F135B4105A6DF569E0C786BA6B");
}

}  // namespace
}  // namespace vossik::indexer::files
