/*
 * Checks which byte strings is_valid_utf8 accepts and what lossy_utf8 writes in place of bytes it
 * cannot keep. The first test runs a table of cases, each one alone and then with ASCII padding
 * around it. The second compares whole output strings.
 */
#include "vossik/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vossik::platform {
namespace {

struct Utf8Case {
  const char* label;
  // A std::string rather than a C string, so that a case can hold a NUL byte; "a\0b" is built with
  // its length of 3 for that reason.
  std::string bytes;
  bool valid;
};

TEST(Utf8Test, StrictValidation) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"nul byte", std::string("a\0b", 3), true},
      {"two-byte e acute", "\xC3\xA9", true},
      {"three-byte euro", "\xE2\x82\xAC", true},
      {"four-byte clef", "\xF0\x9D\x84\x9E", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"smallest two-byte", "\xC2\x80", true},
      {"smallest three-byte", "\xE0\xA0\x80", true},
      {"smallest four-byte", "\xF0\x90\x80\x80", true},
      {"overlong nul", "\xC0\x80", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"truncated two-byte", "\xC3", false},
      {"truncated three-byte at end", "a\xE2\x82", false},
      {"bad continuation", "\xC3\x28", false},
      {"ascii after bad lead", "\xE2(\xA1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.label;
    // Within ASCII text, which is passed eight bytes at a time: the same
    // verdict at every place against those eight-byte steps and with ASCII
    // after it.
    for (std::size_t before = 0; before <= 17; ++before) {
      // With 0 the case ends the text, so a cut sequence meets the end of input; otherwise a 'z'
      // follows, which is not a continuation byte and cannot complete it.
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << c.label << " after " << before << ", before " << after;
      }
    }
  }
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literals are split because a hex escape takes in every hex digit after it, and 'b' is one.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Both bytes of the cut sequence get their own U+FFFD (EF BF BD), so two bytes become six.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xC3(\xE2\x82\xAC"), "\xEF\xBF\xBD(\xE2\x82\xAC");
}

}  // namespace
}  // namespace vossik::platform
