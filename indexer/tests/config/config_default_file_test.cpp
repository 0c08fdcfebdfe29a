/*
 * Pins the built-in default configuration text from two sides: its exact bytes, and the settings
 * the parser reads out of it. Both tests start from kDefaultConfigText, so an intended edit means
 * a new digest here, a new size and line count when those move, and new parsed values when a
 * setting changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sodium.h>

#include "vossik/indexer/config/config.hpp"

namespace vossik::indexer::config {
namespace {

TEST(ConfigDefaultFile, BytesAreExact) {
  const std::string_view text = kDefaultConfigText;
  // Bytes are counted, not characters: each `─` in the heading below takes three in UTF-8.
  EXPECT_EQ(text.size(), 1751u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 44);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 31), "# vossik project configuration.");
  EXPECT_NE(text.find("# ── Workspace links (optional) ─────────────────────────────────\n"),
            std::string_view::npos);
  EXPECT_NE(text.find("reconcile_interval_min = 30   # safety-net full re-walk cadence; 0 disables\n"),
            std::string_view::npos);

  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two hex digits a byte and the ending NUL that sodium_bin2hex writes: 2 * 32 + 1 = 65.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  EXPECT_STREQ(hex, "64e696cff23a6ab65f74de5cac7e4e174fc70009e713130a8e364d6240ac13c3");
}

TEST(ConfigDefaultFile, ReadsBackAsTheDocumentedDefaults) {
  auto result = parse_project_config(kDefaultConfigText);
  ASSERT_TRUE(result.ok()) << result.error().one_line();
  const Config& c = result.value();
  EXPECT_EQ(c.index.max_file_size_mb, 2u);
  EXPECT_TRUE(c.index.extra_ignores.empty());
  EXPECT_EQ(c.languages.enabled,
            (std::vector<std::string>{"rust", "csharp", "python", "typescript", "php", "ruby"}));
  EXPECT_EQ(c.watcher.debounce_ms, 200u);
  EXPECT_FALSE(c.watcher.mode.has_value());
  EXPECT_EQ(c.daemon.idle_timeout_min, 30u);
  EXPECT_EQ(c.daemon.reconcile_interval_min, 30u);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "text");
  EXPECT_FALSE(c.workspace.name.has_value());
  EXPECT_TRUE(c.links.empty());
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_TRUE(c.update.empty());
}

}  // namespace
}  // namespace vossik::indexer::config
