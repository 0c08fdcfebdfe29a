// The records of a package manifest (`plugin.toml`) as written, and the
// reader that turns the document's top-level table into a `Manifest`. The
// readers check shape, type and integer range only; what the values mean is
// checked afterwards by `parse_manifest` (manifest.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/package/toml_record.hpp"

namespace vossik::package {

struct Package {
  std::string id;
  std::string version;
  std::string license;
  std::optional<std::string> description;
  std::vector<std::string> authors;
  std::optional<std::string> homepage;
};

struct Abi {
  std::uint16_t fact_major = 0;
  std::uint16_t fact_minor_min = 0;
  std::uint16_t host_min = 0;
  std::uint16_t host_max = 0;
  std::optional<std::uint16_t> guest_min;
  std::optional<std::uint16_t> guest_max;
  std::vector<std::string> features;
};

struct Grammar {
  std::string artifact;
  std::string exported_name;
  std::uint16_t ts_abi_min = 0;
  std::uint16_t ts_abi_max = 0;
};

struct Language {
  std::string id;
  std::optional<std::string> display_name;
};

// Claim keys in five lists.
struct KeyList {
  std::vector<std::string> extensions;
  std::vector<std::string> names;
  std::vector<std::string> names_ignore_case;
  std::vector<std::string> suffixes;
  std::vector<std::string> suffixes_ignore_case;
};

// Written "declarative" or "executable"; hashed as 0 and 1.
enum class ClaimTier : std::uint8_t { kDeclarative = 0, kExecutable = 1 };

struct ClaimDecl {
  std::string language;
  ClaimTier tier = ClaimTier::kDeclarative;
  std::string component;
  KeyList include;
  KeyList exclude;
};

struct DisplaceDecl {
  std::string builtin;
  KeyList keys;
};

struct BridgeDecl {
  std::string source_language;
  std::string source_ref_kind;
  std::string destination_language;
  std::string destination_symbol_kind;
  std::string scope;
  std::string name_map;
  std::string ambiguity;
  std::string evidence;
  bool operator==(const BridgeDecl&) const = default;
};

struct Capabilities {
  std::vector<std::string> resolver;
  std::vector<BridgeDecl> bridges;
  bool derived_names = false;
};

// Absent limits stay absent; their values and maxima are the validation's.
struct ManifestLimits {
  std::optional<std::uint32_t> max_symbols;
  std::optional<std::uint32_t> max_refs;
  std::optional<std::uint32_t> max_imports;
  std::optional<std::uint32_t> max_diagnostics;
  std::optional<std::uint32_t> max_string_bytes;
  std::optional<std::uint64_t> max_decoded_bytes;
};

struct Fixture {
  std::string input;
  std::optional<std::string> expected;
};

struct Dependency {
  std::string id;
  std::string digest;
};

struct Manifest {
  std::uint16_t package_format = 0;
  Package package;
  Abi abi;
  Grammar grammar;
  std::vector<Language> languages;
  std::vector<ClaimDecl> claims;
  // Absent when the manifest has no `capabilities` key; an empty table gives
  // a present, empty record.
  std::optional<Capabilities> capabilities;
  ManifestLimits limits;
  std::vector<Fixture> fixtures;
  std::vector<Dependency> dependencies;
  std::vector<DisplaceDecl> displaces;
};

// The map reader of `Manifest` over a document's top-level table.
ReadResult<Manifest> read_manifest_table(const toml::table& root);

}  // namespace vossik::package
