/*
 * Turns requests and envelopes into bytes and splits a request back into its parts. Encoders
 * append fields in wire order with no checks, while decoding takes two steps: the fixed head gives
 * the body length, then the body is cut into views of the caller's buffer.
 */
#include "vossik/abi/frames.hpp"

#include "vossik/platform/le_bytes.hpp"

namespace vossik::abi {

using platform::append_le;

std::string encode_request_frame(std::uint16_t kind, std::string_view path, std::string_view text) {
  std::string out;
  out.reserve(20 + path.size() + text.size());
  out += REQUEST_MAGIC;
  append_le<std::uint16_t>(out, REQUEST_MAJOR);
  append_le<std::uint16_t>(out, kind);
  // The 8 covers the two length fields: a 3-byte path and a 10-byte text give 21, in a frame of 33
  // bytes.
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(8 + path.size() + text.size()));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(path.size()));
  out += path;
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out += text;
  return out;
}

std::optional<RequestHead> decode_request_head(std::string_view head) {
  // Only size and magic are tested; version and kind are handed back for the caller to judge.
  if (head.size() != REQUEST_HEAD_BYTES || head.substr(0, 4) != REQUEST_MAGIC) return std::nullopt;
  return RequestHead{platform::load_le<std::uint16_t>(head.data() + 4),
                     platform::load_le<std::uint16_t>(head.data() + 6),
                     platform::load_le<std::uint32_t>(head.data() + 8)};
}

std::optional<RequestBody> decode_request_body(std::string_view body) {
  platform::ByteCursor cursor(body);
  const auto path_length = cursor.read_le<std::uint32_t>();
  if (!path_length) return std::nullopt;
  const auto path = cursor.read_bytes(*path_length);
  if (!path) return std::nullopt;
  const auto text_length = cursor.read_le<std::uint32_t>();
  if (!text_length) return std::nullopt;
  const auto text = cursor.read_bytes(*text_length);
  // Bytes left after the text refuse the body just as missing ones do.
  if (!text || !cursor.at_end()) return std::nullopt;
  return RequestBody{*path, *text};
}

std::string encode_envelope(EnvelopeKind kind, std::string_view body) {
  std::string out;
  out.reserve(ENVELOPE_HEAD_BYTES + body.size());
  out.push_back(static_cast<char>(kind));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

}  // namespace vossik::abi
