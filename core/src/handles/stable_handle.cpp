/*
 * Packs the identity of a symbol into one opaque text handle and unpacks it again. Encoding joins
 * the fields with a separator byte, adds two signature fingerprints, applies unpadded base64url
 * and puts a version prefix in front. Decoding goes through the same steps backwards and rejects
 * the text at the first one that does not fit. The prefix fixes the number of fields, so both
 * directions must agree on it.
 */
#include "vossik/core/stable_handle.hpp"

#include <vector>

#include "vossik/core/symbol_fingerprint.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Fields are joined without escaping, so none may contain this byte; it would change the field
// count seen by the decoder.
constexpr char kSeparator = '\x1F';

// The inverse of kAlphabet, so the two must change together. Padding "=" is not in the alphabet
// and gives -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Keeps empty fields: n separators always give n + 1 fields, and an empty payload gives one empty
// field.
std::vector<std::string> split_fields(std::string_view payload) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t cut = payload.find(kSeparator, start);
    if (cut == std::string_view::npos) {
      fields.emplace_back(payload.substr(start));
      return fields;
    }
    fields.emplace_back(payload.substr(start, cut - start));
    start = cut + 1;
  }
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Leftover bytes are written without padding: one byte becomes two characters and two bytes
  // become three.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover character carries only 6 bits, too few for a byte, so no encoder output has
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits simply shift out at the top of the unsigned value; only the lowest bits are read.
    // Bits left over at the end are ignored, so "QQ" and "QR" both decode to "A".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string encode_stable_handle(const std::optional<std::string>& workspace_id, std::string_view project,
                                 std::string_view path, std::string_view identity, std::string_view kind,
                                 const std::optional<std::string>& signature) {
  std::optional<std::string_view> sig;
  if (signature) sig = *signature;
  std::string payload;
  payload.reserve(project.size() + path.size() + identity.size() + kind.size() + 72);
  payload.append(project) += kSeparator;
  payload.append(path) += kSeparator;
  payload.append(identity) += kSeparator;
  payload.append(kind) += kSeparator;
  // The two fingerprints share one field, joined by a dot, and a missing signature hashes like an
  // empty one.
  payload += fingerprint_text(sig);
  payload += '.';
  payload += shape_fingerprint(sig, identity);
  // The workspace id goes last, so the first five fields keep their positions in both versions.
  if (workspace_id) {
    payload += kSeparator;
    payload += *workspace_id;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return (workspace_id ? "vsh3_" : "vsh2_") + base64url_encode(bytes);
}

std::variant<StableHandle, HandleDecodeError> decode_stable_handle(std::string_view text) {
  if (text.size() > kStableHandleMaxBytes) return HandleDecodeError::Malformed;
  if (text.size() <= 4) return HandleDecodeError::UnsupportedVersion;
  // Versions 1 and 2 are read with the same five fields, although the encoder writes only 2 and 3.
  int version = 0;
  if (text.starts_with("vsh1_")) version = 1;
  else if (text.starts_with("vsh2_")) version = 2;
  else if (text.starts_with("vsh3_")) version = 3;
  else return HandleDecodeError::UnsupportedVersion;
  auto payload = base64url_decode(text.substr(5));
  if (!payload || !platform::is_valid_utf8(*payload)) return HandleDecodeError::Malformed;
  std::vector<std::string> fields = split_fields(*payload);
  // A bare "vsh2_" ends here: its empty payload splits into one field, not five.
  if (fields.size() != (version == 3 ? 6u : 5u)) return HandleDecodeError::Malformed;
  StableHandle handle;
  handle.version = version;
  handle.project = std::move(fields[0]);
  handle.path = std::move(fields[1]);
  handle.identity = std::move(fields[2]);
  handle.kind = std::move(fields[3]);
  handle.fingerprints = std::move(fields[4]);
  if (version == 3) handle.workspace_id = std::move(fields[5]);
  return handle;
}

}  // namespace vossik::core
