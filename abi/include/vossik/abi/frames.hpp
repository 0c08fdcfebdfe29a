// The two frames between the supervisor and a worker over the worker's
// standard input and output (integers little-endian):
//
//   request  "QARQ" | u16 version (1) | u16 kind | u32 body length (8 + P + T)
//            | u32 P | path (P bytes) | u32 T | file text (T bytes)
//   envelope u8 kind (1-9) | u32 body length L | body (a fact frame for kind
//            1, empty for every other kind)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vossik::abi {

inline constexpr std::string_view REQUEST_MAGIC = "QARQ";
inline constexpr std::uint16_t REQUEST_MAJOR = 1;
inline constexpr std::uint16_t REQUEST_KIND_EXTRACT = 0;
inline constexpr std::size_t REQUEST_HEAD_BYTES = 12;
inline constexpr std::size_t ENVELOPE_HEAD_BYTES = 5;

enum class EnvelopeKind : std::uint8_t {
  kFacts = 1,
  kTrapped = 2,
  kFuelExhausted = 3,
  kMemoryDenied = 4,
  kAbiViolation = 5,
  kOutputTooLarge = 6,
  kUnavailable = 7,
  kEpochInterrupted = 8,
  kNonCanonical = 9,
};

// The whole frame, 20 + P + T bytes. Both lengths must be below 4 GiB (the
// caller refuses a larger request before framing it).
std::string encode_request_frame(std::uint16_t kind, std::string_view path, std::string_view text);

struct RequestHead {
  std::uint16_t version = 0;
  std::uint16_t kind = 0;
  std::uint32_t body_length = 0;
};

// The first 12 bytes of a frame; none when the magic is wrong.
std::optional<RequestHead> decode_request_head(std::string_view head);

struct RequestBody {
  std::string_view path;
  std::string_view text;
};

// The body (views into it); none unless both lengths fit it exactly.
std::optional<RequestBody> decode_request_body(std::string_view body);

// Kind, L and the body.
std::string encode_envelope(EnvelopeKind kind, std::string_view body = {});

}  // namespace vossik::abi
