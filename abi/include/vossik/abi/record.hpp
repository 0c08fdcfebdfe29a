// The facts a worker's fact frame decodes to for one file: symbols,
// references, imports and extraction diagnostics, in emitted order. Every
// span lies within the file's text and no span ends before it starts; the
// decoder refuses facts that break this, so readers (fixture grading, the
// conversion into index rows) can rely on it.
#pragma once

#include <array>
#include <cstddef>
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

// ---- closed tables: a record's index selects the row, the decoded record
// carries the text -------------------------------------------------------------

inline constexpr std::array<std::string_view, 15> SYMBOL_KINDS = {
    "function", "method", "struct", "enum",  "trait",     "impl",  "module",  "const",
    "static",   "type_alias", "macro", "interface", "class", "variant", "field"};

inline constexpr std::array<std::string_view, 5> VISIBILITIES = {"exported", "module", "file",
                                                                 "local", "unknown"};

// Reference role bits.
inline constexpr std::uint32_t ROLE_WRITE = 4;
inline constexpr std::uint32_t ROLE_READ = 8;
inline constexpr std::uint32_t ROLE_TYPE_POSITION = 65536;
inline constexpr std::uint32_t ROLE_DATA_MEMBER_ONLY = 131072;
inline constexpr std::uint32_t ROLE_SUPERTYPE = 1048576;

struct RoleName {
  std::string_view name;
  std::uint32_t bit;
};
// The named roles, in the order they are shown.
inline constexpr std::array<RoleName, 5> ROLE_NAMES = {{{"write", ROLE_WRITE},
                                                       {"read", ROLE_READ},
                                                       {"type_position", ROLE_TYPE_POSITION},
                                                       {"data_member_only", ROLE_DATA_MEMBER_ONLY},
                                                       {"supertype", ROLE_SUPERTYPE}}};

struct RefKind {
  std::string_view name;
  std::uint32_t permitted_roles;
};
inline constexpr std::uint32_t SUPERTYPE_ROLES = ROLE_TYPE_POSITION | ROLE_SUPERTYPE;
inline constexpr std::array<RefKind, 10> REF_KINDS = {{{"call", 0},
                                                      {"method_call", 0},
                                                      {"binding", 0},
                                                      {"read", ROLE_READ | ROLE_DATA_MEMBER_ONLY},
                                                      {"write", ROLE_WRITE | ROLE_DATA_MEMBER_ONLY},
                                                      {"import", 0},
                                                      {"inherit", SUPERTYPE_ROLES},
                                                      {"implement", SUPERTYPE_ROLES},
                                                      {"type", SUPERTYPE_ROLES},
                                                      {"member_access", 0}}};

inline constexpr std::array<std::string_view, 6> REL_QUALIFIERS = {"self", "this", "$this",
                                                                   "Self", "static", "parent"};

// What a worker may report about a file; not reason codes.
inline constexpr std::array<std::string_view, 6> EXTRACT_DIAGNOSTICS = {
    "extract.parse_error",        "extract.truncated_tree", "extract.unsupported_syntax",
    "extract.depth_exceeded",     "extract.encoding_error", "extract.node_limit_reached"};

// Whether `text` is one of `table`'s rows.
template <std::size_t N>
constexpr bool in_table(const std::array<std::string_view, N>& table, std::string_view text) {
  for (auto row : table)
    if (row == text) return true;
  return false;
}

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
