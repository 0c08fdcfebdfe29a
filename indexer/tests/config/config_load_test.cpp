/*
 * Exercises Config::load on real files in a temporary directory and checks the loaded values or
 * the chain of messages an error carries. The tests hand load a directory, and it looks for
 * .vossik.toml inside. The first link of a failure separates a file that could not be read from
 * one whose contents were refused, and later links narrow the cause.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "vossik/indexer/config/config.hpp"

namespace vossik::indexer::config {
namespace {

using testing::TempDir;

TEST(ConfigLoad, MissingFileOrDirectoryGivesTheDefaults) {
  TempDir dir;
  for (const auto& root : {dir.path(), dir.path() / "does-not-exist",
                           dir.write("a-file", "x") /* a file on the path: ENOTDIR */}) {
    SCOPED_TRACE(root.string());
    auto result = Config::load(root);
    ASSERT_TRUE(result.ok()) << result.error().one_line();
    EXPECT_TRUE(result.value().links.empty());
    EXPECT_FALSE(result.value().index.max_file_size_mb.has_value());
  }
}

TEST(ConfigLoad, ReadsTheFileInTheGivenDirectory) {
  TempDir dir;
  // The leading bytes EF BB BF are a UTF-8 byte order mark, which must be skipped before the
  // section header can be recognised.
  dir.write(".vossik.toml", "\xEF\xBB\xBF[watcher]\ndebounce_ms = 500\n");
  auto result = Config::load(dir.path());
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  EXPECT_EQ(result.value().watcher.debounce_ms, 500u);
}

// What cannot be read is a "reading" error, never a "parsing" one, and never
// a hang: a FIFO with no writer would block an ordinary open.
TEST(ConfigLoad, UnreadableFilesAreReadingErrors) {
  TempDir dir;
  const auto expect_reading = [](const std::filesystem::path& root) {
    auto result = Config::load(root);
    ASSERT_FALSE(result.ok());
    const auto& chain = result.error().chain();
    // The size is asserted first because chain[1] is read below. A fatal failure leaves only the
    // lambda, so the next case still runs.
    ASSERT_EQ(chain.size(), 2u) << result.error().one_line();
    EXPECT_EQ(chain[0], "reading " + (root / ".vossik.toml").string());
    EXPECT_FALSE(chain[1].empty());
  };

  const auto as_dir = dir.mkdir("as-dir");
  std::filesystem::create_directory(as_dir / ".vossik.toml");
  expect_reading(as_dir);

  const auto fifo = dir.mkdir("fifo");
  ASSERT_EQ(::mkfifo((fifo / ".vossik.toml").c_str(), 0600), 0);
  expect_reading(fifo);

  const auto big = dir.mkdir("big");
  // A run of # is one long TOML comment, so being one byte over the cap is the sole reason for
  // refusal.
  dir.write("big/.vossik.toml", std::string(kMaxConfigFileBytes + 1, '#'));
  expect_reading(big);

  const auto not_utf8 = dir.mkdir("latin1");
  // E9 opens a three-byte UTF-8 sequence but a quote follows it, so the text is not valid UTF-8,
  // which counts as a reading failure.
  dir.write("latin1/.vossik.toml", "[workspace]\nname = \"caf\xE9\"\n");
  expect_reading(not_utf8);

  if (::geteuid() != 0) {  // root reads anything
    const auto locked = dir.mkdir("locked");
    const auto file = dir.write("locked/.vossik.toml", "");
    std::filesystem::permissions(file, std::filesystem::perms::none);
    expect_reading(locked);
  }

  // A symlink to a device is refused the same way.
  const auto dev = dir.mkdir("dev");
  std::filesystem::create_symlink("/dev/zero", dev / ".vossik.toml");
  expect_reading(dev);

  // Exactly at the cap is still read.
  const auto edge = dir.mkdir("edge");
  dir.write("edge/.vossik.toml", std::string(kMaxConfigFileBytes, '#'));
  EXPECT_TRUE(Config::load(edge).ok());
}

TEST(ConfigLoad, ParseFailuresChainPathManifestAndReader) {
  TempDir dir;
  const auto path = dir.write(".vossik.toml", "[index]\nmax_file_size_mb = -1\n");
  auto result = Config::load(dir.path());
  ASSERT_FALSE(result.ok());
  const auto& chain = result.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "parsing " + path.string());
  EXPECT_EQ(chain[1], "parsing manifest");
  // The key, the equals sign and the spaces take 19 characters, so the value starts at column 20,
  // and two carets span -1.
  EXPECT_EQ(chain[2],
            "TOML parse error at line 2, column 20\n"
            "  |\n"
            "2 | max_file_size_mb = -1\n"
            "  |                    ^^\n"
            "invalid value: integer `-1`, expected u64");
}

TEST(ConfigLoad, UpdateEntryFailureHasNoManifestLink) {
  TempDir dir;
  const auto path = dir.write(".vossik.toml", "[update.\"p\"]\n");
  auto result = Config::load(dir.path());
  ASSERT_FALSE(result.ok());
  const auto& chain = result.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "parsing " + path.string());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(chain[1].rfind("[update.\"p\"] names no `source`", 0), 0u);
}

// Nothing hostile in the file may crash the loader.
TEST(ConfigLoad, HostileFilesAreRefusedNotCrashes) {
  TempDir dir;
  std::string deep = "[a";
  for (int i = 0; i < 300000; ++i) deep += ".a";
  deep += "]\n";
  // The NUL text needs its explicit length, since a plain literal would end at the first NUL. F4
  // 90 80 80 would encode U+110000, one past the last Unicode code point.
  for (const std::string& text :
       {deep, std::string("x = ") + std::string(400000, '['), std::string("\0\0\0", 3),
        std::string("a = \"\xF4\x90\x80\x80\"\n"), std::string("[[links]]\n") + std::string(5000, '=')}) {
    dir.write(".vossik.toml", text);
    auto result = Config::load(dir.path());
    EXPECT_FALSE(result.ok());
  }
}

}  // namespace
}  // namespace vossik::indexer::config
