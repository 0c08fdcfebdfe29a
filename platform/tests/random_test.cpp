/*
 * Checks random tokens and buffers by properties that chance practically never breaks, and the hex
 * encoder against fixed bytes.
 */
#include "vossik/platform/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vossik::platform {
namespace {

// An empty string passes, so callers check the length separately.
bool is_lower_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(RandomTest, TokenIs32LowerHexDigitsAndFresh) {
  auto a = random_token();
  auto b = random_token();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(is_lower_hex(*a)) << *a;
  EXPECT_NE(*a, *b);
  auto empty = random_hex(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(RandomTest, FillsLargeBuffersCompletely) {
  // A request above 256 bytes may be served in several short reads.
  std::vector<std::uint8_t> buf(1 << 20, 0);
  ASSERT_TRUE(random_bytes(buf).ok());
  std::size_t zeros = 0;
  for (auto b : std::span(buf).last(4096)) zeros += b == 0;
  // Random data holds about 4096 / 256 = 16 zero bytes here, an unfilled tail 4096; 64 separates
  // the two clearly.
  EXPECT_LT(zeros, 64u) << "the tail of the buffer looks unfilled";
}

TEST(RandomTest, HexEncoding) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fabff");
}

}  // namespace
}  // namespace vossik::platform
