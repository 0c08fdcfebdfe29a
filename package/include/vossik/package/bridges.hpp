// Bridges: rules by which the resolver links references of one language to
// symbols of another. A declared bridge is validated into the same eight
// fields with both languages resolved to language ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/abi/refusal.hpp"
#include "vossik/package/manifest_records.hpp"

namespace vossik::package {

// The validated bridge: `source_language` holds the source language id,
// `destination_language` a language id or a built-in id, the other six
// fields the declared texts.
abi::RefusalOr<BridgeDecl> parse_bridge_decl(const BridgeDecl& decl, std::string_view package_id,
                                             const std::vector<std::string>& local_names);

// The manifest's validated bridges in order; empty without `[capabilities]`.
abi::RefusalOr<std::vector<BridgeDecl>> manifest_bridges(const Manifest& manifest);

// "identity", "lower" (ASCII letters lower-cased) or "last_segment" (the
// part after the last ".", ":" or "/", unless `keep_whole`); none for any
// other map.
std::optional<std::string> apply_bridge_name_map(std::string_view name_map, std::string_view name,
                                                 bool keep_whole);

}  // namespace vossik::package
