// Writing fact payloads and frames: records in, bytes out. The worker
// program answers with these; tests and the scripted fake worker build
// their answers with them too. Nothing is checked here: the decoder is the
// one judge, and tests write faulty records on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/record.hpp"

namespace vossik::abi {

class FactPayloadWriter {
 public:
  // Tag 1. `kind` and `visibility` index `SYMBOL_KINDS` and `VISIBILITIES`.
  FactPayloadWriter& symbol(std::uint16_t kind, std::string_view name, ByteSpan span, ByteSpan name_span,
                            std::uint16_t visibility, std::optional<std::uint32_t> parent = std::nullopt,
                            std::optional<std::string_view> signature = std::nullopt,
                            std::optional<std::string_view> doc = std::nullopt);
  // Tag 2. `kind` indexes `REF_KINDS`; `derived` sets flag bit 2.
  FactPayloadWriter& ref(std::uint16_t kind, std::string_view name, ByteSpan span, std::uint32_t roles = 0,
                         bool qualified = false, std::optional<ByteSpan> qualifier = std::nullopt,
                         std::optional<ByteSpan> context = std::nullopt, bool derived = false);
  // Tag 3.
  FactPayloadWriter& import(const std::vector<std::string_view>& segments, ByteSpan span,
                            std::optional<std::string_view> alias = std::nullopt);
  // Tag 4. `code` indexes `EXTRACT_DIAGNOSTICS` (any value is written).
  FactPayloadWriter& diagnostic(std::uint16_t code, std::optional<ByteSpan> span = std::nullopt);
  // Tags 0x8001 to 0x8004.
  FactPayloadWriter& annotation_region(std::uint32_t symbol, ByteSpan region);
  FactPayloadWriter& symbol_mark(std::uint32_t symbol);
  FactPayloadWriter& relative_qualifier(std::uint32_t ref, std::uint16_t qualifier);
  FactPayloadWriter& file_named(std::uint32_t symbol);
  // Any tag with any body, its length written as the body's size.
  FactPayloadWriter& raw_record(std::uint16_t tag, std::string_view body);

  const std::string& payload() const { return payload_; }

 private:
  std::string payload_;
};

// The body encoders the writer uses, for tests that need a record's bytes
// to alter them.
void append_fact_string(std::string& out, std::string_view text);

// "QAFP", major, minor, feature bits, payload length, FNV-1a, payload.
std::string encode_fact_frame(std::string_view payload, std::uint16_t minor = FACT_MINOR,
                              std::uint64_t feature_bits = 0);

}  // namespace vossik::abi
