// The demo package the plug-in tests install, pack and break: its manifest,
// which passes every check, the package bytes, and raw containers with any
// header and table, so that each reader rule can be broken on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/platform/le_bytes.hpp"

namespace vossik::testing {

// The manifest of package `id` claiming files of `extension` for its one
// language `demo`, with `extra` appended (a capabilities section, say).
inline std::string demo_manifest(std::string_view id = "demo.lang", std::string_view extension = "demo",
                                 std::string_view extra = "") {
  return R"(package_format = 1

[package]
id = ")" + std::string(id) +
         R"("
version = "1.0.0"
license = "MIT"

[abi]
fact_major = 1
fact_minor_min = 0
host_min = 1
host_max = 1

[grammar]
artifact = "grammar.wasm"
exported_name = "tree_sitter_demo"
ts_abi_min = 14
ts_abi_max = 15

[[languages]]
id = "demo"

[[claims]]
language = "demo"
tier = "executable"
component = "extractor.wasm"
include = { extensions = [")" +
         std::string(extension) + R"("] }
)" + std::string(extra);
}

// The demo manifest as it is, for tests to break one rule at a time (by
// replacing one of its lines or appending a section).
inline const std::string kDemoManifest = demo_manifest();

// `text` with its first occurrence of `from` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return "<" + std::string(from) + " not found>";
  text.replace(at, from.size(), to);
  return text;
}

// The package bytes of `manifest` with its grammar and extractor modules
// (the scripted worker's script, where it runs the package).
inline std::string demo_package(std::string_view manifest = kDemoManifest, std::string_view grammar = "grammar-bytes",
                                std::string_view extractor = "extractor-bytes") {
  std::vector<package::PackageEntry> entries = {
      {"plugin.toml", std::string(manifest)},
      {"grammar.wasm", std::string(grammar)},
      {"extractor.wasm", std::string(extractor)},
  };
  return package::write_container(entries).value();
}

inline std::string digest_of(std::string_view package_bytes) {
  return package::package_digest(package::read_container(package_bytes).value());
}

struct RawHeader {
  std::string magic = "QARK";
  std::uint16_t major = 1;
  std::uint16_t minor = 1;
  std::uint16_t reserved_a = 0;
  std::uint16_t reserved_b = 0;
  std::optional<std::uint32_t> count;  // the number of entries when unset
};

// Header, table and payloads exactly as given (no sorting, no checks).
inline std::string raw_container(const std::vector<std::pair<std::string, std::string>>& entries,
                                 const RawHeader& header = {}) {
  using platform::append_le;
  std::string out = header.magic;
  append_le<std::uint16_t>(out, header.major);
  append_le<std::uint16_t>(out, header.minor);
  append_le<std::uint16_t>(out, header.reserved_a);
  append_le<std::uint16_t>(out, header.reserved_b);
  append_le<std::uint32_t>(out, header.count.value_or(static_cast<std::uint32_t>(entries.size())));
  for (const auto& [path, payload] : entries) {
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(path.size()));
    out += path;
    append_le<std::uint64_t>(out, payload.size());
  }
  for (const auto& entry : entries) out += entry.second;
  return out;
}

// A refusal's one-line text, or "ok".
template <class Result>
std::string outcome(const Result& result) {
  if (result.ok()) return "ok";
  return refusal_text(result.error());
}

}  // namespace vossik::testing
