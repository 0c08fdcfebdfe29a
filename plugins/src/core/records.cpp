/*
 * Translates between the numbers stored in records and the words used for them: visibilities,
 * symbol kinds, reference kinds, role bits and diagnostic codes. Apart from the roles, a number is
 * a position in a constant word table, so both directions share one table and its order is part of
 * the data. Roles are bits and have a table of pairs instead. Unknown input gives none, except
 * where a function must return text and supplies a fallback.
 */
#include "vossik/plugins/records.hpp"

#include <fmt/format.h>

namespace vossik::plugins {

namespace {

// The position is the enumerator's numeric value, since the functions below cast between the two;
// a new visibility needs its word at the matching place.
constexpr std::array<std::string_view, 5> kVisibilityWords = {"exported", "module", "file", "local",
                                                              "unknown"};

template <std::size_t N>
std::optional<std::uint32_t> index_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string_view> word_at(const std::array<std::string_view, N>& words, std::uint32_t i) {
  if (i >= N) return std::nullopt;
  return words[i];
}

struct RoleWord {
  std::uint32_t bit;
  std::string_view word;
};

// Lookups compare the whole value with one bit, so a mask such as WRITE | READ matches no row;
// split a mask into bits first.
constexpr std::array<RoleWord, 5> kRoleWords = {{
    {roles::WRITE, "write"},
    {roles::READ, "read"},
    {roles::TYPE_POSITION, "type_position"},
    {roles::DATA_MEMBER_ONLY, "data_member_only"},
    {roles::SUPERTYPE, "supertype"},
}};

}  // namespace

std::string_view visibility_word(Visibility v) {
  const auto i = static_cast<std::size_t>(v);
  return i < kVisibilityWords.size() ? kVisibilityWords[i] : std::string_view("unknown");
}

std::optional<Visibility> visibility_from_word(std::string_view word) {
  auto i = index_of(kVisibilityWords, word);
  if (!i) return std::nullopt;
  return static_cast<Visibility>(*i);
}

std::optional<Visibility> visibility_from_number(std::uint8_t number) {
  if (number >= kVisibilityWords.size()) return std::nullopt;
  return static_cast<Visibility>(number);
}

std::optional<std::string_view> symbol_kind_word(std::uint32_t number) { return word_at(kSymbolKinds, number); }
std::optional<std::uint32_t> symbol_kind_number(std::string_view word) { return index_of(kSymbolKinds, word); }

std::optional<SymbolCategory> symbol_kind_category(std::string_view word) {
  auto n = symbol_kind_number(word);
  if (!n) return std::nullopt;
  // The cases are positions in kSymbolKinds: a word at position 9 is a Type, one at 7 falls to
  // Other. Inserting or reordering kinds there shifts these meanings without a compile error.
  switch (*n) {
    case 0:
    case 1:
      return SymbolCategory::Callable;
    case 2:
    case 3:
    case 4:
    case 9:
    case 11:
    case 12:
      return SymbolCategory::Type;
    case 5:
    case 6:
      return SymbolCategory::Container;
    default:
      return SymbolCategory::Other;
  }
}

std::optional<std::string_view> ref_kind_word(std::uint32_t number) { return word_at(kRefKinds, number); }
std::optional<std::uint32_t> ref_kind_number(std::string_view word) { return index_of(kRefKinds, word); }

std::optional<std::string_view> role_word(std::uint32_t bit) {
  for (const RoleWord& r : kRoleWords) {
    if (r.bit == bit) return r.word;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> role_bit_from_word(std::string_view word) {
  for (const RoleWord& r : kRoleWords) {
    if (r.word == word) return r.bit;
  }
  return std::nullopt;
}

std::string diagnostic_code_text(std::uint32_t index) {
  if (index < kDiagnosticCodes.size()) return std::string(kDiagnosticCodes[index]);
  // An index past the table still gives readable text, "extract.#" and the number;
  // diagnostic_code_index does not turn that text back into a number.
  return fmt::format("extract.#{}", index);
}

std::optional<std::uint32_t> diagnostic_code_index(std::string_view code) {
  return index_of(kDiagnosticCodes, code);
}

}  // namespace vossik::plugins
