/*
 * Checks the strict number parsers and the white space trimmer with tables of literal inputs, then
 * the environment readers through one real variable. The readers are expected to combine the same
 * rules: the text must be valid, trimming happens only on request, and whatever does not parse
 * gives nullopt. Since the environment belongs to the whole process, the fixture removes its
 * variable after each test.
 */
#include "vossik/platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace vossik::platform {
namespace {

// Accepted is one optional plus sign followed by ASCII digits to the end of the text. The largest
// 64-bit value passes and the next number is refused, not clamped. "-0" is refused here although
// the signed parser takes it.
TEST(EnvParseTest, UnsignedStrict) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // fullwidth digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64_strict(c.text), c.want) << '"' << c.text << '"';
  }
}

// The range is not symmetric: 9223372036854775808 is refused, but the same digits with a minus
// sign are the minimum and must parse. Reading the digits into a signed value before negating
// would lose that case.
TEST(EnvParseTest, SignedStrict) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-42", -42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" -1", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_i64_strict(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(EnvParseTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  42\t", "42"},
      {"\xC2\xA0" "42" "\xE3\x80\x80", "42"},          // NBSP, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},              // line/paragraph separator
      {"\xC2\x85x\xE2\x80\x8A", "x"},                  // NEL, hair space
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},              // zero-width space is not white space
      {"a b", "a b"},
      {"\xC2", "\xC2"},                                // broken sequence left alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.want) << '"' << c.text << '"';
  }
}

class EnvVarTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "VOSSIK_PLATFORM_TEST_VALUE";
  void TearDown() override { ::unsetenv(kName); }
  // The last argument allows overwriting, so one test can set several values in turn.
  void set(const char* value) { ::setenv(kName, value, 1); }
};

TEST_F(EnvVarTest, UnsetAndUnparsableAreNullopt) {
  ::unsetenv(kName);
  EXPECT_EQ(env_raw(kName), std::nullopt);
  EXPECT_EQ(env_text(kName), std::nullopt);
  EXPECT_EQ(env_u64(kName), std::nullopt);
  EXPECT_EQ(env_duration_ms(kName), std::nullopt);

  set("");
  // Set but empty counts as a value here, unlike unset; only env_nonempty_text treats both alike.
  EXPECT_EQ(env_text(kName), std::string());
  EXPECT_EQ(env_nonempty_text(kName), std::nullopt);
  EXPECT_EQ(env_u64(kName), std::nullopt);

  set("\xFF" "12");
  // The byte 0xFF cannot occur in UTF-8. The raw reader returns it untouched, while the text and
  // number readers give nullopt.
  EXPECT_EQ(env_raw(kName), std::string("\xFF" "12"));
  EXPECT_EQ(env_text(kName), std::nullopt);
  EXPECT_EQ(env_u64(kName, EnvTrim::kTrim), std::nullopt);

  set("12abc");
  EXPECT_EQ(env_i64(kName), std::nullopt);
}

TEST_F(EnvVarTest, TrimOnlyWhenAsked) {
  set(" +1500\t");
  EXPECT_EQ(env_u64(kName), std::nullopt);
  EXPECT_EQ(env_u64(kName, EnvTrim::kTrim), 1500u);
  // The unit comes from the function, not from the text: the same 1500 is read as milliseconds
  // here and as seconds below.
  EXPECT_EQ(env_duration_ms(kName, EnvTrim::kTrim), std::chrono::milliseconds(1500));
  EXPECT_EQ(env_duration_s(kName, EnvTrim::kTrim), std::chrono::seconds(1500));

  set("-20000000");
  EXPECT_EQ(env_i64(kName), -20000000);
  EXPECT_EQ(env_u64(kName), std::nullopt);
}

TEST_F(EnvVarTest, HugeDurationsClampInsteadOfWrapping) {
  set("18446744073709551615");
  // The number fits an unsigned 64-bit integer but not the signed count of a duration, where a
  // plain cast would turn it into -1.
  EXPECT_EQ(env_duration_ms(kName), std::chrono::milliseconds::max());
  EXPECT_EQ(env_duration_s(kName), std::chrono::seconds::max());
}

}  // namespace
}  // namespace vossik::platform
