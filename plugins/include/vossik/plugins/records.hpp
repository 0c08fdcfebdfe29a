// The records an extractor produces for one file (symbols, references,
// imports) and their closed vocabularies. The same records come out of the
// plug-in fact decoder and go into the index writer, so they are plain values
// with fixed field widths; the numbers of the vocabularies are the ones fact
// records carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::plugins {

// 1-based lines, 1-based character columns; the end is just past the last
// character.
struct Span {
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

// Stored as one byte; written to the index as its word.
enum class Visibility : std::uint8_t {
  Exported = 0,
  Module = 1,
  File = 2,
  Local = 3,
  Unknown = 4,
};

// "exported", "module", "file", "local", "unknown".
std::string_view visibility_word(Visibility v);
std::optional<Visibility> visibility_from_word(std::string_view word);
// None for a number outside 0..4.
std::optional<Visibility> visibility_from_number(std::uint8_t number);

// Symbol kinds, numbered from 0 in this order.
inline constexpr std::array<std::string_view, 15> kSymbolKinds = {
    "function", "method", "struct", "enum",  "trait",      "impl",  "module", "const",
    "static",   "type_alias", "macro", "interface", "class", "variant", "field",
};

enum class SymbolCategory : std::uint8_t { Callable, Type, Container, Other };

std::optional<std::string_view> symbol_kind_word(std::uint32_t number);
std::optional<std::uint32_t> symbol_kind_number(std::string_view word);
// The category consumers give a kind word; none for a word outside the list.
std::optional<SymbolCategory> symbol_kind_category(std::string_view word);

// Reference kinds, numbered from 0 in this order.
inline constexpr std::array<std::string_view, 10> kRefKinds = {
    "call",    "method_call", "binding",   "read", "write",
    "import",  "inherit",     "implement", "type", "member_access",
};

std::optional<std::string_view> ref_kind_word(std::uint32_t number);
std::optional<std::uint32_t> ref_kind_number(std::string_view word);

// Role bits of `ExtractedRef::roles`. Records keep whatever bits they are
// given; nothing here masks unknown bits.
namespace roles {
inline constexpr std::uint32_t WRITE = 0x4;
inline constexpr std::uint32_t READ = 0x8;
inline constexpr std::uint32_t IN_TEST = 0x20;
inline constexpr std::uint32_t TYPE_POSITION = 0x10000;
inline constexpr std::uint32_t DATA_MEMBER_ONLY = 0x20000;
inline constexpr std::uint32_t EMITTED_MEMBER_ACCESS = 0x40000;
inline constexpr std::uint32_t SUPERTYPE = 0x100000;
inline constexpr std::uint32_t LOCALLY_BOUND = 0x200000;
inline constexpr std::uint32_t PYTEST_FIXTURE = 0x400000;
}  // namespace roles

// The role word of a single grantable bit ("write", "read", "type_position",
// "data_member_only", "supertype"); none for any other value.
std::optional<std::string_view> role_word(std::uint32_t bit);
std::optional<std::uint32_t> role_bit_from_word(std::string_view word);

// Extraction diagnostic codes of packaged extractors, numbered from 0.
inline constexpr std::array<std::string_view, 6> kDiagnosticCodes = {
    "extract.parse_error",      "extract.truncated_tree", "extract.unsupported_syntax",
    "extract.depth_exceeded",   "extract.encoding_error", "extract.node_limit_reached",
};

// The code's text; an index outside the list is spelled "extract.#<index>".
std::string diagnostic_code_text(std::uint32_t index);
std::optional<std::uint32_t> diagnostic_code_index(std::string_view code);

// One declaration.
struct RawSymbol {
  // Index in the same symbol list of the directly enclosing declaration; it
  // must name an EARLIER entry (the writer refuses the file otherwise).
  std::optional<std::size_t> parent;
  std::string name;
  std::string kind;  // a word of kSymbolKinds
  std::optional<std::string> signature;
  std::optional<std::string> doc;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  Visibility visibility = Visibility::Unknown;
  bool is_extension = false;
  // First line of the attribute/decorator block written directly before it.
  std::optional<std::uint32_t> attr_start_line;
  // First line of the documentation comment block before it.
  std::optional<std::uint32_t> doc_start_line;

  Span span() const { return {start_line, start_col, end_line, end_col}; }
  void set_span(const Span& s) {
    start_line = s.start_line;
    start_col = s.start_col;
    end_line = s.end_line;
    end_col = s.end_col;
  }

  friend bool operator==(const RawSymbol&, const RawSymbol&) = default;
};

// One reference.
struct ExtractedRef {
  std::string name;  // as written: the last segment of a path or member access
  std::string kind;  // a word of kRefKinds
  std::optional<std::string> qualifier;
  // Written with an explicit receiver or path (true also without a qualifier).
  bool qualified = false;
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
  std::uint32_t roles = 0;

  Span span() const { return {start_line, start_col, end_line, end_col}; }
  void set_span(const Span& s) {
    start_line = s.start_line;
    start_col = s.start_col;
    end_line = s.end_line;
    end_col = s.end_col;
  }

  friend bool operator==(const ExtractedRef&, const ExtractedRef&) = default;
};

// One import statement (or one name of it).
struct ExtractedImport {
  std::string module;
  std::optional<std::string> alias;
  std::uint32_t line = 0;  // 1-based

  friend bool operator==(const ExtractedImport&, const ExtractedImport&) = default;
};

// The result of one extract call.
struct ExtractOutput {
  std::vector<RawSymbol> symbols;
  std::vector<ExtractedRef> refs;
  std::vector<ExtractedImport> imports;
};

}  // namespace vossik::plugins
