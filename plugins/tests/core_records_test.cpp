/*
 * Pins the words, numbers and bit values of the record vocabulary. Each mapping is checked in both
 * directions where it has two, and then with input just outside the vocabulary. Such input gives
 * nullopt, apart from the text of an unknown diagnostic number, which gets a placeholder.
 */
#include "vossik/plugins/records.hpp"

#include <gtest/gtest.h>

namespace vossik::plugins {
namespace {

TEST(Vocabulary, SymbolKindsNumberedInOrder) {
  const char* words[] = {"function", "method", "struct", "enum",    "trait",   "impl",    "module", "const",
                         "static",   "type_alias", "macro", "interface", "class", "variant", "field"};
  // The array position is the expected number, so inserting or moving a kind shifts the later ones
  // and fails here. The 15 words take 0 to 14, which makes 15 the first number without a word.
  for (uint32_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(symbol_kind_word(i), words[i]);
    EXPECT_EQ(symbol_kind_number(words[i]), i);
  }
  EXPECT_EQ(symbol_kind_word(15), std::nullopt);
  EXPECT_EQ(symbol_kind_number("Function"), std::nullopt);
  EXPECT_EQ(symbol_kind_number(""), std::nullopt);
}

// Covers all 15 kinds. `Other` is the answer for a known kind outside the three groups, nullopt
// for a word that is no kind at all, such as "namespace".
TEST(Vocabulary, SymbolKindCategories) {
  struct Case {
    const char* word;
    std::optional<SymbolCategory> category;
  };
  const Case cases[] = {
      {"function", SymbolCategory::Callable}, {"method", SymbolCategory::Callable},
      {"struct", SymbolCategory::Type},       {"enum", SymbolCategory::Type},
      {"trait", SymbolCategory::Type},        {"type_alias", SymbolCategory::Type},
      {"interface", SymbolCategory::Type},    {"class", SymbolCategory::Type},
      {"impl", SymbolCategory::Container},    {"module", SymbolCategory::Container},
      {"const", SymbolCategory::Other},       {"static", SymbolCategory::Other},
      {"macro", SymbolCategory::Other},       {"variant", SymbolCategory::Other},
      {"field", SymbolCategory::Other},       {"namespace", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(symbol_kind_category(c.word), c.category) << c.word;
}

TEST(Vocabulary, ReferenceKindsNumberedInOrder) {
  const char* words[] = {"call",   "method_call", "binding",   "read", "write",
                         "import", "inherit",     "implement", "type", "member_access"};
  for (uint32_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(ref_kind_word(i), words[i]);
    EXPECT_EQ(ref_kind_number(words[i]), i);
  }
  EXPECT_EQ(ref_kind_word(10), std::nullopt);
  // Near misses are refused: the whole word has to match, so "calls" is not read as "call".
  EXPECT_EQ(ref_kind_number("calls"), std::nullopt);
}

TEST(Vocabulary, Visibilities) {
  const char* words[] = {"exported", "module", "file", "local", "unknown"};
  for (uint8_t i = 0; i < 5; ++i) {
    const auto v = visibility_from_number(i);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(static_cast<uint8_t>(*v), i);
    EXPECT_EQ(visibility_word(*v), words[i]);
    EXPECT_EQ(visibility_from_word(words[i]), v);
  }
  EXPECT_EQ(visibility_from_number(5), std::nullopt);
  EXPECT_EQ(visibility_from_word("public"), std::nullopt);
  // Holds the enum to one byte, matching the `uint8_t` casts above.
  EXPECT_EQ(sizeof(Visibility), 1u);
}

TEST(Vocabulary, RoleBitsAndWords) {
  EXPECT_EQ(roles::WRITE, 0x4u);
  EXPECT_EQ(roles::READ, 0x8u);
  EXPECT_EQ(roles::IN_TEST, 0x20u);
  EXPECT_EQ(roles::TYPE_POSITION, 0x10000u);
  EXPECT_EQ(roles::DATA_MEMBER_ONLY, 0x20000u);
  EXPECT_EQ(roles::EMITTED_MEMBER_ACCESS, 0x40000u);
  EXPECT_EQ(roles::SUPERTYPE, 0x100000u);
  EXPECT_EQ(roles::LOCALLY_BOUND, 0x200000u);
  EXPECT_EQ(roles::PYTEST_FIXTURE, 0x400000u);

  // A word exists for a single bit at most, and not for every bit: `IN_TEST` has none, and neither
  // has the combination `WRITE | READ` (0xC).
  struct Case {
    uint32_t bit;
    std::optional<std::string_view> word;
  };
  const Case cases[] = {
      {roles::WRITE, "write"},
      {roles::READ, "read"},
      {roles::TYPE_POSITION, "type_position"},
      {roles::DATA_MEMBER_ONLY, "data_member_only"},
      {roles::SUPERTYPE, "supertype"},
      {roles::IN_TEST, std::nullopt},
      {roles::LOCALLY_BOUND, std::nullopt},
      {roles::WRITE | roles::READ, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(role_word(c.bit), c.word) << c.bit;
    // The way back from word to bit can be checked just for rows that have a word.
    if (c.word) {
      EXPECT_EQ(role_bit_from_word(*c.word), c.bit);
    }
  }
  EXPECT_EQ(role_bit_from_word("in_test"), std::nullopt);
}

TEST(Vocabulary, DiagnosticCodes) {
  const char* codes[] = {"extract.parse_error",    "extract.truncated_tree", "extract.unsupported_syntax",
                         "extract.depth_exceeded", "extract.encoding_error", "extract.node_limit_reached"};
  for (uint32_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(diagnostic_code_text(i), codes[i]);
    EXPECT_EQ(diagnostic_code_index(codes[i]), i);
  }
  // Numbers past the six codes still get a text that keeps the number, but that placeholder is not
  // accepted back as a code.
  EXPECT_EQ(diagnostic_code_text(6), "extract.#6");
  EXPECT_EQ(diagnostic_code_text(7), "extract.#7");
  EXPECT_EQ(diagnostic_code_index("extract.#7"), std::nullopt);
}

}  // namespace
}  // namespace vossik::plugins
