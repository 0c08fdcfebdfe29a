// The facts a worker's fact frame decodes to for one file: symbols,
// references, imports and extraction diagnostics, in emitted order. Every
// span lies within the file's text and no span ends before it starts; the
// decoder refuses facts that break this, so readers (fixture grading, the
// conversion into index rows) can rely on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::abi {

// Byte offsets into the file text, end exclusive.
struct ByteSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// Kind, visibility and qualifier texts point into the decoder's constant
// tables, so they live as long as the program.
struct DecodedSymbol {
  std::string name;
  std::string_view kind;  // "function", "class", ...
  // The declaration.
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
  // The name inside it.
  std::uint32_t name_start = 0;
  std::uint32_t name_end = 0;
  std::string_view visibility;
  // Index of an earlier symbol of the same list.
  std::optional<std::uint32_t> parent;
  std::optional<std::string> signature;
  std::optional<std::string> doc;
};

// Reference role bits.
inline constexpr std::uint32_t ROLE_WRITE = 4;
inline constexpr std::uint32_t ROLE_READ = 8;
inline constexpr std::uint32_t ROLE_TYPE_POSITION = 65536;
inline constexpr std::uint32_t ROLE_DATA_MEMBER_ONLY = 131072;
inline constexpr std::uint32_t ROLE_SUPERTYPE = 1048576;

struct ExtractedRef {
  std::string name;
  std::string_view kind;  // "call", "read", ...
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
  // A qualifier named by the relative-qualifier table rather than by a span.
  std::optional<std::string_view> rel_qualifier;
  std::optional<ByteSpan> qualifier_span;
  // The receiver.
  std::optional<ByteSpan> context_span;
  std::uint32_t roles = 0;
  bool qualified = false;
};

struct ExtractedImport {
  std::vector<std::string> segments;
  std::optional<std::string> alias;
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
};

struct DecodedDiagnostic {
  // The diagnostic's text ("extract.parse_error"); absent for a code this
  // build does not know, which is kept as its number only.
  std::optional<std::string_view> name;
  std::optional<ByteSpan> span;
  std::uint16_t code = 0;
};

struct DecodedFacts {
  std::vector<DecodedSymbol> symbols;
  std::vector<ExtractedRef> refs;
  std::vector<ExtractedImport> imports;
  std::vector<DecodedDiagnostic> diagnostics;
};

}  // namespace vossik::abi
