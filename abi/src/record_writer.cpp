/*
 * Writes facts as a little-endian byte payload and wraps the finished payload in a checksummed
 * frame. The typed record methods build their body in a local string and hand it to raw_record,
 * which appends it to payload_ and returns the writer so that calls can be chained. Nothing is
 * validated here: values go out as given, and records keep the order of the calls.
 * encode_fact_frame is a separate last step that takes the complete payload.
 */
#include "vossik/abi/record_writer.hpp"

#include "vossik/platform/le_bytes.hpp"

namespace vossik::abi {
namespace {

using platform::append_le;

void append_span(std::string& out, ByteSpan span) {
  append_le<std::uint32_t>(out, span.start);
  append_le<std::uint32_t>(out, span.end);
}

}  // namespace

// Strings carry a four-byte count of bytes and no terminator, so "f" takes five bytes and an empty
// string four.
void append_fact_string(std::string& out, std::string_view text) {
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// The length counts only the body, not the six bytes of tag and length before it, so a reader can
// step over a tag it does not know.
FactPayloadWriter& FactPayloadWriter::raw_record(std::uint16_t tag, std::string_view body) {
  append_le<std::uint16_t>(payload_, tag);
  append_le<std::uint32_t>(payload_, static_cast<std::uint32_t>(body.size()));
  payload_ += body;
  return *this;
}

FactPayloadWriter& FactPayloadWriter::symbol(std::uint16_t kind, std::string_view name, ByteSpan span,
                                             ByteSpan name_span, std::uint16_t visibility,
                                             std::optional<std::uint32_t> parent,
                                             std::optional<std::string_view> signature,
                                             std::optional<std::string_view> doc) {
  // The body is built apart because its length has to be written before it.
  std::string body;
  append_le<std::uint16_t>(body, kind);
  append_fact_string(body, name);
  append_span(body, span);
  append_span(body, name_span);
  append_le<std::uint16_t>(body, visibility);
  // The flags tell a reader which optional fields follow, in the fixed order parent, signature,
  // doc: parent and doc without signature give 1 | 4 = 5. Presence is tested, not value, so a
  // parent of 0 still sets its bit.
  append_le<std::uint32_t>(body, (parent ? 1u : 0u) | (signature ? 2u : 0u) | (doc ? 4u : 0u));
  if (parent) append_le<std::uint32_t>(body, *parent);
  if (signature) append_fact_string(body, *signature);
  if (doc) append_fact_string(body, *doc);
  return raw_record(TAG_SYMBOL, body);
}

FactPayloadWriter& FactPayloadWriter::ref(std::uint16_t kind, std::string_view name, ByteSpan span,
                                          std::uint32_t roles, bool qualified, std::optional<ByteSpan> qualifier,
                                          std::optional<ByteSpan> context, bool derived) {
  std::string body;
  append_le<std::uint16_t>(body, kind);
  append_fact_string(body, name);
  append_span(body, span);
  append_le<std::uint32_t>(body, roles);
  append_le<std::uint8_t>(body, qualified ? 1 : 0);
  // Bits 1 and 2 announce a span that follows, while bit 4 carries derived by itself and adds no
  // bytes. qualified has its own byte above, so it can be set without a qualifier span.
  append_le<std::uint32_t>(body, (qualifier ? 1u : 0u) | (context ? 2u : 0u) | (derived ? 4u : 0u));
  if (qualifier) append_span(body, *qualifier);
  if (context) append_span(body, *context);
  return raw_record(TAG_REF, body);
}

FactPayloadWriter& FactPayloadWriter::import(const std::vector<std::string_view>& segments, ByteSpan span,
                                             std::optional<std::string_view> alias) {
  std::string body;
  append_le<std::uint32_t>(body, static_cast<std::uint32_t>(segments.size()));
  for (auto segment : segments) append_fact_string(body, segment);
  append_span(body, span);
  append_le<std::uint32_t>(body, alias ? 1 : 0);
  if (alias) append_fact_string(body, *alias);
  return raw_record(TAG_IMPORT, body);
}

FactPayloadWriter& FactPayloadWriter::diagnostic(std::uint16_t code, std::optional<ByteSpan> span) {
  std::string body;
  append_le<std::uint16_t>(body, code);
  append_le<std::uint32_t>(body, span ? 1 : 0);
  if (span) append_span(body, *span);
  return raw_record(TAG_DIAGNOSTIC, body);
}

FactPayloadWriter& FactPayloadWriter::annotation_region(std::uint32_t symbol, ByteSpan region) {
  std::string body;
  append_le<std::uint32_t>(body, symbol);
  append_span(body, region);
  return raw_record(TAG_ANNOTATION_REGION, body);
}

FactPayloadWriter& FactPayloadWriter::symbol_mark(std::uint32_t symbol) {
  std::string body;
  append_le<std::uint32_t>(body, symbol);
  return raw_record(TAG_SYMBOL_MARK, body);
}

FactPayloadWriter& FactPayloadWriter::relative_qualifier(std::uint32_t ref, std::uint16_t qualifier) {
  std::string body;
  append_le<std::uint32_t>(body, ref);
  append_le<std::uint16_t>(body, qualifier);
  return raw_record(TAG_RELATIVE_QUALIFIER, body);
}

FactPayloadWriter& FactPayloadWriter::file_named(std::uint32_t symbol) {
  std::string body;
  append_le<std::uint32_t>(body, symbol);
  return raw_record(TAG_FILE_NAMED, body);
}

std::string encode_fact_frame(std::string_view payload, std::uint16_t minor, std::uint64_t feature_bits) {
  std::string out(FACT_FRAME_MAGIC);
  append_le<std::uint16_t>(out, ABI_MAJOR);
  append_le<std::uint16_t>(out, minor);
  append_le<std::uint64_t>(out, feature_bits);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
  // The checksum covers the payload alone, not the header fields before it.
  append_le<std::uint32_t>(out, fnv1a_32(payload));
  out += payload;
  return out;
}

}  // namespace vossik::abi
