/*
 * Checks a worker's fact frame and decodes its payload into owned records. The frame check yields
 * the payload view; the decoding loop then walks the record heads and hands each body to one
 * Decoder, which holds the lists, the running cost and the last index of each extension. A record
 * is added only after its checks pass, and the first failure ends the decoding with its reason.
 * Record order matters, because parents and extensions refer to records already decoded.
 */
#include "vossik/abi/record.hpp"

#include <algorithm>
#include <limits>

#include "vossik/platform/le_bytes.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::abi {
namespace {

using RC = ReasonCode;

// Fixed costs charged against the decoded-bytes limit.
constexpr std::uint64_t kSymbolCost = 144;
constexpr std::uint64_t kRefCost = 96;
constexpr std::uint64_t kImportCost = 56;
// Charged per segment, so even empty segments use up the budget.
constexpr std::uint64_t kSegmentCost = 24;
constexpr std::uint64_t kDiagnosticCost = 32;

bool is_continuation(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

// Sticks at the maximum instead of wrapping, so a huge cost cannot bring the total back under the
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A failure of one check: the reason, or nothing.
using Check = std::optional<RC>;

// Empty spans and an end equal to the text length are allowed; that end has no byte to test. In
// the two-byte text "é", span 0 to 1 is refused because offset 1 falls inside the character.
Check span_rules(std::uint32_t start, std::uint32_t end, std::string_view text) {
  if (end < start || end > text.size()) return RC::kFactSpanOutOfRange;
  for (std::uint32_t offset : {start, end})
    if (offset < text.size() && is_continuation(text[offset])) return RC::kFactSpanNotCharBoundary;
  return std::nullopt;
}

Check span_rules(const ByteSpan& span, std::string_view text) { return span_rules(span.start, span.end, text); }

// The subtraction is unsigned, so the span must have passed span_rules first.
std::uint64_t length_of(const std::optional<ByteSpan>& span) { return span ? span->end - span->start : 0; }

// Reads fields of one record body; a field that is not all there is
// "abi.decode_failed".
class Body {
 public:
  explicit Body(std::string_view bytes) : cursor_{bytes, 0} {}

  template <class T>
  RefusalOr<T, RC> read() {
    // The size test comes before the load, and a failed read leaves the position where it was.
    if (cursor_.remaining() < sizeof(T)) return RC::kAbiDecodeFailed;
    const T value = platform::load_le<T>(cursor_.bytes.data() + cursor_.position);
    cursor_.position += sizeof(T);
    return value;
  }
  RefusalOr<ByteSpan, RC> read_span() {
    auto start = read<std::uint32_t>();
    if (!start.ok()) return start.error();
    auto end = read<std::uint32_t>();
    if (!end.ok()) return end.error();
    return ByteSpan{*start, *end};
  }
  RefusalOr<std::string, RC> read_string(std::uint32_t string_bytes) {
    return read_fact_string(cursor_, string_bytes);
  }
  std::size_t size() const { return cursor_.bytes.size(); }
  // Every byte read; leftovers make the record non-canonical.
  Check finish() const {
    if (cursor_.remaining() != 0) return RC::kAbiNonCanonical;
    return std::nullopt;
  }

 private:
  RecordCursor cursor_;
};

// Declares `var` in the enclosing scope or returns the error from the enclosing function. It
// expands to several statements, so it needs a braced block when used under an `if`.
#define TRY_READ(var, expr)              \
  auto var##_read = (expr);              \
  if (!var##_read.ok()) return var##_read.error(); \
  auto var = std::move(var##_read).value()

// The do-while makes this a single statement, so it can follow an `if` without braces.
#define TRY_CHECK(expr)                  \
  do {                                   \
    if (auto failed_ = (expr)) return *failed_; \
  } while (0)

// Collects one file's facts. The text and the limits are borrowed and must outlive it, and after a
// failed record the whole object is to be dropped.
class Decoder {
 public:
  Decoder(std::string_view text, const FactLimits& limits, std::uint32_t granted_roles, bool derived_names)
      : text_(text), limits_(limits), granted_(granted_roles), derived_grant_(derived_names) {}

  Check record(std::uint16_t tag, std::string_view body) {
    switch (tag) {
      case TAG_SYMBOL: return symbol(Body(body));
      case TAG_REF: return ref(Body(body));
      case TAG_IMPORT: return import(Body(body));
      case TAG_DIAGNOSTIC: return diagnostic(Body(body));
      case TAG_ANNOTATION_REGION:
      case TAG_SYMBOL_MARK:
      case TAG_RELATIVE_QUALIFIER:
      case TAG_FILE_NAMED: return extension(tag, Body(body));
      // The decoding loop has already refused unknown tags without the high bit, so only skippable
      // ones arrive here.
      default: return std::nullopt;  // an optional record nobody here understands
    }
  }

  // Room for the records a payload holds, found by a walk over the record
  // heads alone (bounded by the payload's size, never by a declared count),
  // so the lists never move while they fill.
  void reserve_for(std::string_view payload) {
    std::size_t counts[5] = {0, 0, 0, 0, 0};
    std::size_t offset = 0;
    while (payload.size() - offset >= 6) {
      const auto tag = platform::load_le<std::uint16_t>(payload.data() + offset);
      const auto length = platform::load_le<std::uint32_t>(payload.data() + offset + 2);
      if (tag >= 1 && tag <= 4) ++counts[tag];
      // A length running past the payload ends the count without an error; the real decoding
      // reports it. The test also keeps `offset` within the payload, so the unsigned subtraction
      // in the loop condition cannot wrap.
      if (length > payload.size() - offset - 6) break;
      offset += 6 + static_cast<std::size_t>(length);
    }
    // Capping at the limit avoids reserving room for records that would be refused anyway.
    facts_.symbols.reserve(std::min<std::size_t>(counts[TAG_SYMBOL], limits_.symbols));
    facts_.refs.reserve(std::min<std::size_t>(counts[TAG_REF], limits_.refs));
    facts_.imports.reserve(std::min<std::size_t>(counts[TAG_IMPORT], limits_.imports));
    facts_.diagnostics.reserve(std::min<std::size_t>(counts[TAG_DIAGNOSTIC], limits_.diagnostics));
  }

  // Callable only on an rvalue, since it moves the lists out and leaves the decoder spent.
  DecodedFacts take() && {
    facts_.granted_roles = granted_;
    facts_.derived_names = derived_grant_;
    facts_.source_hash = fnv1a_32(text_);
    return std::move(facts_);
  }

 private:
  // The total runs over all records of the file. With a limit of 200, a symbol named "main" costs
  // 148 and passes; a second one makes 296 and refuses the file.
  Check charge(std::uint64_t cost) {
    decoded_ = saturating_add(decoded_, cost);
    if (decoded_ > limits_.decoded_bytes) return RC::kFactDecodedBytesExceeded;
    return std::nullopt;
  }

  // Reads the fields in wire order first and judges spans, name and parent afterwards, so a body
  // cut short is reported before a bad span.
  Check symbol(Body body) {
    if (facts_.symbols.size() >= limits_.symbols) return RC::kFactCountExceeded;
    FactSymbol s;
    TRY_READ(kind, body.read<std::uint16_t>());
    if (kind >= SYMBOL_KINDS.size()) return RC::kFactKindUnknown;
    s.kind = SYMBOL_KINDS[kind];
    TRY_READ(name, body.read_string(limits_.string_bytes));
    s.name = std::move(name);
    TRY_READ(span, body.read_span());
    TRY_READ(name_span, body.read_span());
    s.span_start = span.start;
    s.span_end = span.end;
    s.name_start = name_span.start;
    s.name_end = name_span.end;
    TRY_READ(visibility, body.read<std::uint16_t>());
    if (visibility >= VISIBILITIES.size()) return RC::kFactVisibilityUnknown;
    s.visibility = VISIBILITIES[visibility];
    TRY_READ(flags, body.read<std::uint32_t>());
    // Bits 0 to 2 announce parent, signature and doc; any higher bit is refused.
    if (flags > 7) return RC::kAbiNonCanonical;
    if (flags & 1) {
      TRY_READ(parent, body.read<std::uint32_t>());
      s.parent = parent;
    }
    if (flags & 2) {
      TRY_READ(signature, body.read_string(limits_.string_bytes));
      s.signature = std::move(signature);
    }
    if (flags & 4) {
      TRY_READ(doc, body.read_string(limits_.string_bytes));
      s.doc = std::move(doc);
    }
    TRY_CHECK(span_rules(span, text_));
    TRY_CHECK(span_rules(name_span, text_));
    if (s.name.empty()) return RC::kFactEmptyName;
    if (s.name_start < s.span_start || s.name_end > s.span_end) return RC::kFactSpanNotNested;
    // The position this symbol will take. With three symbols decoded it is 3: parent 2 is
    // accepted, 3 is a forward reference and 4 is unknown. Parent links therefore cannot form a
    // cycle.
    const auto own_index = static_cast<std::uint32_t>(facts_.symbols.size());
    if (s.parent && *s.parent == own_index) return RC::kFactParentForwardReference;
    if (s.parent && *s.parent > own_index) return RC::kFactParentUnknown;
    TRY_CHECK(charge(kSymbolCost + s.name.size()));
    TRY_CHECK(charge(s.signature ? s.signature->size() : 0));
    TRY_CHECK(charge(s.doc ? s.doc->size() : 0));
    // Leftover bytes are tested before the push, so a refused record never enters the list.
    TRY_CHECK(body.finish());
    facts_.symbols.push_back(std::move(s));
    return std::nullopt;
  }

  // Follows the same pattern as symbols, with roles judged as soon as they are read.
  Check ref(Body body) {
    if (facts_.refs.size() >= limits_.refs) return RC::kFactCountExceeded;
    FactRef r;
    TRY_READ(kind, body.read<std::uint16_t>());
    if (kind >= REF_KINDS.size()) return RC::kFactRefKindUnknown;
    r.kind = REF_KINDS[kind].name;
    TRY_READ(name, body.read_string(limits_.string_bytes));
    r.name = std::move(name);
    TRY_READ(span, body.read_span());
    r.span_start = span.start;
    r.span_end = span.end;
    TRY_READ(roles, body.read<std::uint32_t>());
    // The grant is tested before the kind. A granted write role on a "read" reference passes here
    // and fails the next test as a mismatch.
    if (roles & ~granted_) return RC::kFactRoleNotGranted;
    if (roles & ~REF_KINDS[kind].permitted_roles) return RC::kFactRoleKindMismatch;
    r.roles = roles;
    TRY_READ(qualified, body.read<std::uint8_t>());
    if (qualified > 1) return RC::kAbiNonCanonical;
    r.qualified = qualified == 1;
    TRY_READ(flags, body.read<std::uint32_t>());
    if (flags > 7) return RC::kAbiNonCanonical;
    if (flags & 1) {
      TRY_READ(q, body.read_span());
      r.qualifier_span = q;
    }
    if (flags & 2) {
      TRY_READ(c, body.read_span());
      r.context_span = c;
    }
    TRY_CHECK(span_rules(span, text_));
    if (r.qualifier_span) TRY_CHECK(span_rules(*r.qualifier_span, text_));
    if (r.context_span) TRY_CHECK(span_rules(*r.context_span, text_));
    if (r.name.empty()) return RC::kFactEmptyName;
    // A qualifier span needs a qualified reference, a context span an unqualified one, so no
    // accepted reference has both.
    if ((r.qualifier_span && !r.qualified) || (r.context_span && r.qualified))
      return RC::kFactQualifierContradiction;
    // Without the grant the flag is ignored rather than refused, and the name must then equal the
    // source text at its span.
    r.derived_name = (flags & 4) != 0 && derived_grant_;
    if (!r.derived_name && text_.substr(span.start, span.end - span.start) != r.name)
      return RC::kFactSpanNameMismatch;
    std::uint64_t cost = kRefCost + r.name.size() + length_of(r.qualifier_span) + length_of(r.context_span);
    // A copied name already paid for the span's bytes; a derived name may differ from them, so the
    // span is charged as well.
    if (r.derived_name) cost += span.end - span.start;
    TRY_CHECK(charge(cost));
    TRY_CHECK(body.finish());
    facts_.refs.push_back(std::move(r));
    return std::nullopt;
  }

  Check import(Body body) {
    if (facts_.imports.size() >= limits_.imports) return RC::kFactCountExceeded;
    FactImport i;
    TRY_READ(count, body.read<std::uint32_t>());
    // Every segment needs at least its length field.
    if (static_cast<std::uint64_t>(count) * 4 > body.size() - 4) return RC::kAbiDecodeFailed;
    TRY_CHECK(charge(kImportCost));
    // The count was bounded by the body size just above, so this reservation stays in proportion
    // to the bytes received. A 20-byte body allows a count of 4 (16 bytes after the count) but not
    // 5.
    i.segments.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      TRY_READ(segment, body.read_string(limits_.string_bytes));
      // Charging inside the loop stops a long list as soon as the budget is spent.
      TRY_CHECK(charge(kSegmentCost + segment.size()));
      i.segments.push_back(std::move(segment));
    }
    TRY_READ(span, body.read_span());
    i.span_start = span.start;
    i.span_end = span.end;
    TRY_READ(has_alias, body.read<std::uint32_t>());
    if (has_alias > 1) return RC::kAbiNonCanonical;
    if (has_alias == 1) {
      TRY_READ(alias, body.read_string(limits_.string_bytes));
      i.alias = std::move(alias);
    }
    TRY_CHECK(span_rules(span, text_));
    TRY_CHECK(charge(i.alias ? i.alias->size() : 0));
    TRY_CHECK(body.finish());
    facts_.imports.push_back(std::move(i));
    return std::nullopt;
  }

  Check diagnostic(Body body) {
    if (facts_.diagnostics.size() >= limits_.diagnostics) return RC::kFactCountExceeded;
    if (body.size() < 6) return RC::kAbiDecodeFailed;
    FactDiagnostic d;
    TRY_READ(code, body.read<std::uint16_t>());
    TRY_READ(has_span, body.read<std::uint32_t>());
    if (has_span > 1) return RC::kAbiNonCanonical;
    if (has_span == 1) {
      // Two bytes of code, four of span flag and eight of span make 14.
      if (body.size() < 14) return RC::kAbiDecodeFailed;
      TRY_READ(span, body.read_span());
      TRY_CHECK(span_rules(span, text_));
      d.span = span;
    }
    TRY_CHECK(charge(kDiagnosticCost));
    d.code = code;
    // A code outside the table is kept as a bare number, not refused.
    if (code < EXTRACT_DIAGNOSTICS.size()) d.name = EXTRACT_DIAGNOSTICS[code];
    TRY_CHECK(body.finish());
    facts_.diagnostics.push_back(std::move(d));
    return std::nullopt;
  }

  // Each extension body begins with the index of the record it adds to.
  Check extension(std::uint16_t tag, Body body) {
    TRY_READ(index, body.read<std::uint32_t>());
    const std::size_t decoded = tag == TAG_RELATIVE_QUALIFIER ? facts_.refs.size() : facts_.symbols.size();
    // Only records decoded so far count, so an extension must come after its target.
    if (index >= decoded) return RC::kAbiNonCanonical;
    // The low three bits map tags 0x8001 to 0x8004 to slots 1 to 4.
    auto& last = last_index_[tag & 0x7];
    // Indexes must rise strictly within a tag, which also rules out duplicates: 1, 4 is accepted,
    // 1, 4, 4 is refused.
    if (last && *last >= index) return RC::kAbiNonCanonical;
    last = index;
    switch (tag) {
      case TAG_ANNOTATION_REGION: {
        TRY_READ(region, body.read_span());
        TRY_CHECK(span_rules(region, text_));
        FactSymbol& s = facts_.symbols[index];
        // A region may start at or before its declaration; its end is not compared with the
        // declaration.
        if (region.start > s.span_start) return RC::kFactSpanNotNested;
        s.region = region;
        break;
      }
      case TAG_SYMBOL_MARK: facts_.symbols[index].marked = true; break;
      case TAG_RELATIVE_QUALIFIER: {
        TRY_READ(qualifier, body.read<std::uint16_t>());
        if (qualifier >= REL_QUALIFIERS.size()) return RC::kFactRelQualifierUnknown;
        FactRef& r = facts_.refs[index];
        // Applies only to a reference marked qualified that has no qualifier span in the source.
        if (!r.qualified || r.qualifier_span) return RC::kFactQualifierContradiction;
        r.rel_qualifier = REL_QUALIFIERS[qualifier];
        break;
      }
      case TAG_FILE_NAMED: facts_.symbols[index].file_named = true; break;
    }
    return body.finish();
  }

  std::string_view text_;
  const FactLimits& limits_;
  std::uint32_t granted_;
  bool derived_grant_;
  std::uint64_t decoded_ = 0;
  DecodedFacts facts_;
  // The index named by the last record of each extension tag (by its low bits).
  std::array<std::optional<std::uint32_t>, 8> last_index_{};
};

#undef TRY_READ
#undef TRY_CHECK

}  // namespace

std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (char c : bytes) {
    // The cast avoids sign extension, which would alter the upper bits for bytes of 0x80 and
    // above.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

RefusalOr<FactFrameHeader, ReasonCode> check_fact_frame(std::string_view frame, std::uint32_t max_payload,
                                                        std::uint64_t negotiated_features) {
  // Must come first, because the loads below read fixed offsets within these 24 bytes.
  if (frame.size() < FACT_FRAME_HEADER_BYTES) return RC::kAbiFrameTruncated;
  if (frame.substr(0, 4) != FACT_FRAME_MAGIC) return RC::kAbiDecodeFailed;
  FactFrameHeader header;
  header.major = platform::load_le<std::uint16_t>(frame.data() + 4);
  header.minor = platform::load_le<std::uint16_t>(frame.data() + 6);
  header.feature_bits = platform::load_le<std::uint64_t>(frame.data() + 8);
  header.payload_length = platform::load_le<std::uint32_t>(frame.data() + 16);
  header.checksum = platform::load_le<std::uint32_t>(frame.data() + 20);
  if (header.major != ABI_MAJOR) return RC::kAbiVersionUnsupported;
  if (header.feature_bits & ~negotiated_features) return RC::kAbiFeatureNotNegotiated;
  if (header.payload_length > max_payload) return RC::kAbiResponseTooLarge;
  // Computed in 64 bits so a length near 4 GiB cannot wrap. A payload length of 10 expects 34
  // bytes.
  const std::uint64_t expected = FACT_FRAME_HEADER_BYTES + static_cast<std::uint64_t>(header.payload_length);
  if (frame.size() > expected) return RC::kAbiNonCanonical;
  if (frame.size() < expected) return RC::kAbiFrameTruncated;
  // The view borrows from `frame`, so the frame must outlive the header.
  header.payload = frame.substr(FACT_FRAME_HEADER_BYTES);
  if (fnv1a_32(header.payload) != header.checksum) return RC::kAbiDecodeFailed;
  return header;
}

RefusalOr<std::string, ReasonCode> read_fact_string(RecordCursor& cursor, std::uint32_t string_bytes) {
  if (cursor.remaining() < 4) return RC::kAbiDecodeFailed;
  const auto n = platform::load_le<std::uint32_t>(cursor.bytes.data() + cursor.position);
  cursor.position += 4;
  if (n > string_bytes) return RC::kFactStringTooLong;
  if (cursor.remaining() < n) return RC::kAbiDecodeFailed;
  const std::string_view bytes = cursor.bytes.substr(cursor.position, n);
  cursor.position += n;
  if (!platform::is_valid_utf8(bytes)) return RC::kFactInvalidUtf8;
  // Copies the bytes, so decoded strings do not depend on the payload buffer.
  return std::string(bytes);
}

// Expects the bare payload, with the frame header already checked and removed. An empty payload is
// valid and gives empty lists.
RefusalOr<DecodedFacts, ReasonCode> decode_facts(std::string_view payload, std::string_view text,
                                                 const FactLimits& limits, std::uint32_t granted_roles,
                                                 bool derived_names) {
  Decoder decoder(text, limits, granted_roles, derived_names);
  decoder.reserve_for(payload);
  std::size_t offset = 0;
  while (offset < payload.size()) {
    const std::size_t left = payload.size() - offset;
    if (left < 2) return RC::kAbiDecodeFailed;
    const auto tag = platform::load_le<std::uint16_t>(payload.data() + offset);
    // The tag is judged before the length is read, so an unknown required tag is named as such
    // even when the payload ends right after it.
    if (tag == 0 || (tag >= 5 && tag <= 0x7FFF)) return RC::kAbiUnknownRequiredField;
    if (left - 2 < 4) return RC::kAbiDecodeFailed;
    const auto length = platform::load_le<std::uint32_t>(payload.data() + offset + 2);
    // At least 6 bytes are left here, so the subtraction cannot wrap.
    if (length > left - 6) return RC::kAbiDecodeFailed;
    if (auto failed = decoder.record(tag, payload.substr(offset + 6, length))) return *failed;
    offset += 6 + static_cast<std::size_t>(length);
  }
  return std::move(decoder).take();
}

}  // namespace vossik::abi
