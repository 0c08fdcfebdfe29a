// The fact frame a worker answers with for one file, and the decoder that
// checks it. The worker is untrusted: every index, span, string, count and
// flag is tested against the file text, the package's limits and its grants,
// and any failure refuses the whole file with one reason code. Nothing is
// dropped silently and no partial result survives.
//
// Frame (little-endian): "QAFP" | u16 major (1) | u16 minor | u64 feature
// bits | u32 payload length | u32 FNV-1a of the payload | payload.
// Payload: records of u16 tag | u32 body length | body. Tags 1-4 (symbol,
// reference, import, diagnostic) are required; 0x8001-0x8004 are understood
// extensions; other tags with the high bit set are skipped; any other tag
// refuses the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/reason_code.hpp"
#include "vossik/abi/refusal.hpp"

namespace vossik::abi {

// The fact format's major, and the highest minor this build decodes.
inline constexpr std::uint16_t ABI_MAJOR = 1;
inline constexpr std::uint16_t FACT_MINOR = 2;
inline constexpr std::string_view FACT_FRAME_MAGIC = "QAFP";
inline constexpr std::size_t FACT_FRAME_HEADER_BYTES = 24;

inline constexpr std::uint16_t TAG_SYMBOL = 1;
inline constexpr std::uint16_t TAG_REF = 2;
inline constexpr std::uint16_t TAG_IMPORT = 3;
inline constexpr std::uint16_t TAG_DIAGNOSTIC = 4;
inline constexpr std::uint16_t TAG_ANNOTATION_REGION = 0x8001;
inline constexpr std::uint16_t TAG_SYMBOL_MARK = 0x8002;
inline constexpr std::uint16_t TAG_RELATIVE_QUALIFIER = 0x8003;
inline constexpr std::uint16_t TAG_FILE_NAMED = 0x8004;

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
// Every role a reference kind permits; the mask every policy grants.
inline constexpr std::uint32_t ALL_PERMITTED_ROLES = 0x13000C;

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

// ---- decoded records ----------------------------------------------------------

// Byte offsets into the file text, end exclusive.
struct ByteSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// Kind, visibility, qualifier and diagnostic texts point into the constant
// tables above, so they live as long as the program.
struct FactSymbol {
  std::string name;
  std::optional<std::string> signature;
  std::optional<std::string> doc;
  // Index of an earlier symbol of the same list.
  std::optional<std::uint32_t> parent;
  std::string_view kind;
  std::string_view visibility;
  // The declaration.
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
  // The name inside it.
  std::uint32_t name_start = 0;
  std::uint32_t name_end = 0;
  // The leading annotation region (attributes, decorators, documentation).
  std::optional<ByteSpan> region;
  bool marked = false;
  // Named after its file by the consumer.
  bool file_named = false;
};

struct FactRef {
  std::string name;
  std::string_view kind;
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
  // A qualifier the source does not spell out, from `REL_QUALIFIERS`.
  std::optional<std::string_view> rel_qualifier;
  std::optional<ByteSpan> qualifier_span;
  // A text an unqualified reference carries as its receiver.
  std::optional<ByteSpan> context_span;
  std::uint32_t roles = 0;
  bool qualified = false;
  // The name was not copied from the source (under the derived-name grant).
  bool derived_name = false;
};

struct FactImport {
  std::vector<std::string> segments;
  std::optional<std::string> alias;
  std::uint32_t span_start = 0;
  std::uint32_t span_end = 0;
};

struct FactDiagnostic {
  // The `EXTRACT_DIAGNOSTICS` text; absent for a code of 6 or more.
  std::optional<std::string_view> name;
  std::optional<ByteSpan> span;
  std::uint16_t code = 0;
};

struct DecodedFacts {
  std::vector<FactSymbol> symbols;
  std::vector<FactRef> refs;
  std::vector<FactImport> imports;
  std::vector<FactDiagnostic> diagnostics;
  // What the facts were judged under.
  std::uint32_t granted_roles = 0;
  bool derived_names = false;
  // FNV-1a 32 of the whole file text.
  std::uint32_t source_hash = 0;
};

// ---- decoding -------------------------------------------------------------------

// The bounds of one answer, from the claiming package's manifest limits.
struct FactLimits {
  std::uint64_t decoded_bytes = 134217728;
  std::uint32_t symbols = 200000;
  std::uint32_t refs = 500000;
  std::uint32_t imports = 100000;
  std::uint32_t diagnostics = 10000;
  std::uint32_t string_bytes = 65536;
};

// The published FNV-1a, 32-bit offset basis and prime.
std::uint32_t fnv1a_32(std::string_view bytes);

struct FactFrameHeader {
  std::string_view payload;  // a view into the frame
  std::uint32_t payload_length = 0;
  std::uint64_t feature_bits = 0;
  std::uint32_t checksum = 0;
  std::uint16_t major = ABI_MAJOR;
  std::uint16_t minor = 0;
};

// The header rules in order: length, magic, major, feature bits, payload
// length against `max_payload`, exact frame length, checksum.
RefusalOr<FactFrameHeader, ReasonCode> check_fact_frame(std::string_view frame, std::uint32_t max_payload,
                                                        std::uint64_t negotiated_features);

// A record's remaining bytes; reads advance it.
struct RecordCursor {
  std::string_view bytes;
  std::size_t position = 0;
  std::size_t remaining() const { return bytes.size() - position; }
};

// u32 length, then that many bytes of UTF-8. The length is judged against
// `string_bytes` before the bytes are looked for.
RefusalOr<std::string, ReasonCode> read_fact_string(RecordCursor& cursor, std::uint32_t string_bytes);

// Every record checked against the file text, the limits and the grants.
RefusalOr<DecodedFacts, ReasonCode> decode_facts(std::string_view payload, std::string_view text,
                                                 const FactLimits& limits, std::uint32_t granted_roles,
                                                 bool derived_names);

}  // namespace vossik::abi
