// Reading and validating a package's manifest (`plugin.toml`): the text is
// bounded in size and estimated depth before any TOML parsing, read into a
// `Manifest`, then checked in a fixed order (format, identifiers, versions,
// ABI ranges, counts, string lengths, claims, capabilities and bridges,
// limits, fixtures, dependencies). The first failure is the answer; a
// returned manifest is exactly as written (absent limits stay absent).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "vossik/abi/build_identity.hpp"
#include "vossik/abi/refusal.hpp"
#include "vossik/package/container.hpp"
#include "vossik/package/manifest_records.hpp"

namespace vossik::package {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 262144;
inline constexpr std::uint64_t MAX_MANIFEST_DEPTH = 16;
inline constexpr std::uint64_t MAX_MANIFEST_STRING_BYTES = 2048;
// The versions this build speaks (abi/build_identity.hpp), under the names
// the manifest's refusals show.
inline constexpr std::uint16_t ABI_MAJOR = abi::ABI_MAJOR;
inline constexpr std::uint16_t ABI_MINOR = abi::FACT_MINOR;
inline constexpr std::uint16_t GUEST_ABI_MAJOR = abi::GUEST_ABI_MAJOR;
inline constexpr std::uint64_t MAX_LANGUAGES = 16;
inline constexpr std::uint64_t MAX_CLAIMS = 64;
inline constexpr std::uint64_t MAX_BRIDGES = 16;
inline constexpr std::uint64_t MAX_FIXTURES = 256;
inline constexpr std::uint64_t MAX_DEPENDENCIES = 32;

// The six limits in checking order, with their maxima (which also stand for
// an absent limit).
inline constexpr std::uint64_t DEFAULT_MAX_SYMBOLS = 200000;
inline constexpr std::uint64_t DEFAULT_MAX_REFS = 500000;
inline constexpr std::uint64_t DEFAULT_MAX_IMPORTS = 100000;
inline constexpr std::uint64_t DEFAULT_MAX_DIAGNOSTICS = 10000;
inline constexpr std::uint64_t DEFAULT_MAX_STRING_BYTES = 65536;
inline constexpr std::uint64_t DEFAULT_MAX_DECODED_BYTES = 134217728;  // 128 MiB

// The resolver capabilities a manifest may ask for.
inline constexpr std::string_view RESOLVER_CAPABILITIES[] = {
    "same_file_candidate",     "exported_candidate", "reachability_anchor", "qualified_candidate",
    "type_position_candidate", "member_candidate",   "bridge_source",       "bridge_destination"};

// The entry "plugin.toml" as UTF-8, parsed and validated, then cross-checked
// against the container's entries.
abi::RefusalOr<Manifest> read_package_manifest(const PackageContainer& container);

abi::RefusalOr<Manifest> parse_manifest(std::string_view text);

// Every path the manifest references must be an entry; every entry must be
// referenced, be "LICENSE" or be a query file.
std::optional<abi::Refusal> check_manifest_entries(const Manifest& manifest,
                                                   const PackageContainer& container);

// "plugin.toml", the grammar artifact, every claim component, every fixture
// input and expectation; ascending, without repeats.
std::set<std::string> referenced_entries(const Manifest& manifest);

// One pass over the bytes that over-estimates the nesting depth of a TOML
// text without parsing it (brackets of table headers and values, dotted key
// segments), skipping strings and comments.
std::uint64_t estimate_toml_depth(std::string_view text);

// A refusal by the words of a reading error's bare message: "unknown field"
// or "unknown variant", "missing field", "invalid type" or "invalid value",
// else malformed; the witness is the text between the first two backquotes.
abi::Refusal reader_error_refusal(std::string_view message);

}  // namespace vossik::package
