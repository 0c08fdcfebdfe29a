/*
 * Reads and writes custom sections at the byte level and translates the kind table and the
 * identity record to and from their little-endian layouts. Section framing uses LEB128 lengths,
 * while the two records use fixed-width integers read through one cursor. The parsers return
 * nothing on truncated input, and the two record parsers also refuse leftover bytes.
 */
#include "module_sections_internal.hpp"

#include <cstring>

#include "vossik/platform/le_bytes.hpp"

namespace vossik::plugin_host {
namespace {

// Decodes 7 bits per byte, lowest first: the bytes 0xAC 0x02 give 44 + (2 << 7) = 300. The view is
// advanced past what was read, even when decoding fails.
std::optional<std::uint32_t> read_leb_u32(std::string_view& in) {
  std::uint32_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (in.empty()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    // The fifth byte has room for only 4 more bits of the 32; higher value bits would be lost in
    // the shift.
    if (shift == 28 && (byte & 0x70) != 0) return std::nullopt;
    value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

void write_leb_u32(std::string& out, std::uint32_t value) {
  // The test comes last so that 0 still produces one byte.
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
}

// Reads through a cursor that remembers the first failure.
struct Reader {
  platform::ByteCursor cursor;
  bool ok = true;
  template <typename T>
  T get() {
    const auto v = cursor.read_le<T>();
    // Once false, it stays false. Failed reads yield zeros or an empty view, so a caller may read
    // several fields and check once, before relying on them.
    ok = ok && v.has_value();
    return v.value_or(T{});
  }
  std::string_view bytes(std::size_t n) {
    const auto v = cursor.read_bytes(n);
    ok = ok && v.has_value();
    return v.value_or(std::string_view{});
  }
};

}  // namespace

std::optional<std::vector<CustomSection>> custom_sections(std::string_view wasm) {
  // The length is given explicitly because the magic starts with a NUL, which would end a plain C
  // string. The next 4 bytes, the version, are skipped unchecked.
  if (wasm.size() < 8 || wasm.substr(0, 4) != std::string_view("\0asm", 4)) return std::nullopt;
  wasm.remove_prefix(8);
  std::vector<CustomSection> out;
  while (!wasm.empty()) {
    const auto id = static_cast<std::uint8_t>(wasm.front());
    wasm.remove_prefix(1);
    const auto size = read_leb_u32(wasm);
    if (!size || *size > wasm.size()) return std::nullopt;
    std::string_view payload = wasm.substr(0, *size);
    wasm.remove_prefix(*size);
    if (id != 0) continue;
    const auto name_len = read_leb_u32(payload);
    if (!name_len || *name_len > payload.size()) return std::nullopt;
    // Both views point into `wasm`, whose bytes must outlive the result.
    out.push_back({payload.substr(0, *name_len), payload.substr(*name_len)});
  }
  return out;
}

void append_custom_section(std::string& wasm, std::string_view name, std::string_view content) {
  std::string payload;
  write_leb_u32(payload, static_cast<std::uint32_t>(name.size()));
  payload.append(name);
  payload.append(content);
  wasm.push_back('\0');
  // The size covers the name length, the name and the content. For the 12-byte name `vossik.kinds`
  // and 10 bytes of content it is 1 + 12 + 10 = 23.
  write_leb_u32(wasm, static_cast<std::uint32_t>(payload.size()));
  wasm.append(payload);
}

std::optional<std::vector<KindEntry>> parse_kind_table(std::string_view content) {
  Reader r{platform::ByteCursor(content)};
  const auto count = r.get<std::uint32_t>();
  // Each entry takes at least five bytes: a count beyond that is a lie.
  if (!r.ok || count > r.cursor.remaining() / 5) return std::nullopt;
  std::vector<KindEntry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    KindEntry e;
    e.id = r.get<std::uint16_t>();
    const auto named = r.get<std::uint8_t>();
    const auto len = r.get<std::uint16_t>();
    e.name = std::string(r.bytes(len));
    // Checked in each round, so a truncated entry ends the parse at once.
    if (!r.ok || named > 1 || e.name.empty()) return std::nullopt;
    e.named = named == 1;
    out.push_back(std::move(e));
  }
  if (!r.cursor.at_end()) return std::nullopt;
  return out;
}

std::string encode_cwasm_identity(const CwasmIdentity& identity) {
  std::string out;
  platform::append_le<std::uint16_t>(out, identity.format);
  // The length field has 16 bits, which limits the engine text to 65535 bytes.
  platform::append_le<std::uint16_t>(out, static_cast<std::uint16_t>(identity.engine.size()));
  out.append(identity.engine);
  out.append(reinterpret_cast<const char*>(identity.source_sha256.data()), identity.source_sha256.size());
  platform::append_le<std::uint32_t>(out, identity.fuel_global);
  platform::append_le<std::uint32_t>(out, identity.grow_denied_global);
  return out;
}

std::optional<CwasmIdentity> parse_cwasm_identity(std::string_view content) {
  Reader r{platform::ByteCursor(content)};
  CwasmIdentity id;
  id.format = r.get<std::uint16_t>();
  const auto len = r.get<std::uint16_t>();
  id.engine = std::string(r.bytes(len));
  const std::string_view digest = r.bytes(32);
  // After a failed read the digest view may be empty, so copying 32 bytes from it would read out
  // of bounds.
  if (r.ok) std::memcpy(id.source_sha256.data(), digest.data(), 32);
  id.fuel_global = r.get<std::uint32_t>();
  id.grow_denied_global = r.get<std::uint32_t>();
  if (!r.ok || !r.cursor.at_end()) return std::nullopt;
  return id;
}

}  // namespace vossik::plugin_host
