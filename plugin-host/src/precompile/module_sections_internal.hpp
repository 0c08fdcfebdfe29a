// Custom sections of a WebAssembly binary, read straight from its bytes
// (the IR reader drops them), and the two this program defines: the
// extractor's kind table and the precompiled module's identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik::plugin_host {

inline constexpr std::string_view KINDS_SECTION = "vossik.kinds";
inline constexpr std::string_view CWASM_SECTION = "vossik.cwasm";
inline constexpr std::uint16_t CWASM_FORMAT = 1;

struct CustomSection {
  std::string_view name;
  std::string_view content;
};

// Every custom section in order; none when the section framing is broken.
std::optional<std::vector<CustomSection>> custom_sections(std::string_view wasm);

// One custom section appended to a module.
void append_custom_section(std::string& wasm, std::string_view name, std::string_view content);

// One grammar node kind the extractor was compiled against:
//   u32 count | per kind: u16 id | u8 named (0 or 1) | u16 name length | name
struct KindEntry {
  std::uint16_t id = 0;
  bool named = false;
  std::string name;
};
std::optional<std::vector<KindEntry>> parse_kind_table(std::string_view content);

// What the precompilation adds:
//   u16 format (1) | u16 engine text length | engine text | 32-byte SHA-256
//   of the input | u32 fuel counter global | u32 denied-grow flag global
struct CwasmIdentity {
  std::uint16_t format = CWASM_FORMAT;
  std::string engine;
  std::array<std::uint8_t, 32> source_sha256{};
  std::uint32_t fuel_global = 0;
  std::uint32_t grow_denied_global = 0;
};
std::string encode_cwasm_identity(const CwasmIdentity& identity);
std::optional<CwasmIdentity> parse_cwasm_identity(std::string_view content);

}  // namespace vossik::plugin_host
