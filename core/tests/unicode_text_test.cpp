// The character classes and the full lower-case mapping.
#include <gtest/gtest.h>

#include "vossik/core/unicode_text.hpp"

namespace vossik::core::unicode {
namespace {

TEST(UnicodeText, ClassesOfTheCharactersTheQueriesMeet) {
  for (char32_t c : {U' ', U'\t', U'\u00A0', U'\u3000', U'\u2028', U'\u0085'}) EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_FALSE(is_white_space(U'\uFEFF'));
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  for (char32_t c : {U'7', U'\u0663', U'\u2167', U'\u00BD'}) EXPECT_TRUE(is_numeric(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(is_uppercase(U'\u00C9'));
  EXPECT_TRUE(is_lowercase(U'\u00E9'));
  EXPECT_FALSE(is_uppercase(U'1'));
}

TEST(UnicodeText, FullLowerCaseMapping) {
  EXPECT_EQ(to_lowercase("ParseConfig"), "parseconfig");
  EXPECT_EQ(to_lowercase("\u00C9T\u00C9"), "\u00E9t\u00E9");
  // One character can become two.
  EXPECT_EQ(to_lowercase("\u0130"), "i\u0307");
  // A lone sigma has no word context: the ordinary small sigma.
  EXPECT_EQ(to_lowercase("\u03A3"), "\u03C3");
  // Invalid bytes read as the replacement character.
  EXPECT_EQ(to_lowercase("A\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace vossik::core::unicode
