/*
 * Turns the bridge declarations of a manifest into checked copies whose source and destination
 * languages are written as full ids, and rewrites names by the rule that a bridge names.
 * manifest_bridges collects the package's own language names and hands the declarations one by one
 * to parse_bridge_decl, which gives back a resolved copy or the first refusal it meets. One
 * refused declaration ends the whole list, so callers get no partial result. apply_bridge_name_map
 * stands apart from that path and understands the same name_map words that the declaration check
 * accepts.
 */
#include "vossik/package/bridges.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vossik/package/ids.hpp"
#include "vossik/platform/ascii.hpp"

namespace vossik::package {
namespace {

using abi::ReasonCode;
using abi::Refusal;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& accepted, std::string_view value) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

constexpr std::array<std::string_view, 3> kRefKinds = {"call", "type", "method_call"};
constexpr std::array<std::string_view, 6> kSymbolKinds = {"class",    "field",    "method",
                                                          "struct",   "function", "interface"};
constexpr std::array<std::string_view, 3> kScopes = {"same_file", "paired_file", "same_directory"};
constexpr std::array<std::string_view, 3> kNameMaps = {"identity", "lower", "last_segment"};
constexpr std::array<std::string_view, 1> kAmbiguities = {"unique"};
constexpr std::array<std::string_view, 2> kEvidence = {"structural", "conventional"};

// Evidence follows from scope alone: same_file earns structural, while paired_file and
// same_directory earn conventional. The scope has to pass the kScopes check first, because an
// unknown word would also come out as conventional here.
std::string_view earned_evidence(std::string_view scope) {
  return scope == "same_file" ? "structural" : "conventional";
}

Refusal invalid(std::string witness) {
  return Refusal{ReasonCode::kManifestInvalidValue, {}, {}, {}, std::move(witness)};
}

bool is_local(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

abi::RefusalOr<std::string> local_language_id(std::string_view package_id, std::string_view name) {
  auto identifier = parse_lower_identifier(name);
  if (!identifier.ok()) return std::move(identifier).error();
  return qualify_language_id(package_id, *identifier);
}

}  // namespace

abi::RefusalOr<BridgeDecl> parse_bridge_decl(const BridgeDecl& decl, std::string_view package_id,
                                             const std::vector<std::string>& local_names) {
  const std::pair<const std::string*, bool> closed[] = {
      {&decl.source_ref_kind, one_of(kRefKinds, decl.source_ref_kind)},
      {&decl.destination_symbol_kind, one_of(kSymbolKinds, decl.destination_symbol_kind)},
      {&decl.scope, one_of(kScopes, decl.scope)},
      {&decl.name_map, one_of(kNameMaps, decl.name_map)},
      {&decl.ambiguity, one_of(kAmbiguities, decl.ambiguity)},
      {&decl.evidence, one_of(kEvidence, decl.evidence)},
  };
  // The first rejected word in table order becomes the witness. With a bad scope and a bad
  // name_map together, the refusal carries the scope.
  for (const auto& [value, accepted] : closed)
    if (!accepted) return Refusal{ReasonCode::kManifestCapabilityUnknown, {}, {}, {}, *value};

  const std::string_view earned = earned_evidence(decl.scope);
  if (decl.evidence != earned)
    return invalid(fmt::format("scope {} earns evidence {}, not {}", decl.scope, earned, decl.evidence));
  if (!is_local(local_names, decl.source_language))
    return invalid(fmt::format("source_language {} is not declared by this package",
                               decl.source_language));
  auto source = local_language_id(package_id, decl.source_language);
  if (!source.ok()) return std::move(source).error();

  // The destination may be a full id, a builtin name or a local name, tested in that order. In
  // package demo.tools, the local name foo and the full id demo.tools/foo both resolve to
  // demo.tools/foo.
  const std::string& d = decl.destination_language;
  abi::RefusalOr<std::string> destination = std::string();
  if (d.find('/') != std::string::npos) {
    destination = parse_language_ref(d);
  } else if (is_builtin_language(d)) {
    // A word that is both builtin and local has two meanings, so it is refused rather than
    // resolved to one of them. The local language can still be reached by its full id.
    if (is_local(local_names, d))
      return invalid(fmt::format("destination_language {} is both a builtin id and a local id this "
                                 "package declares \xE2\x80\x94 write the wire id",
                                 d));
    destination = parse_language_ref(d);
  } else if (is_local(local_names, d)) {
    destination = local_language_id(package_id, d);
  } else {
    return invalid(fmt::format("destination_language {} is neither a builtin id, a wire id, nor a "
                               "language this package declares",
                               d));
  }
  if (!destination.ok()) return std::move(destination).error();
  // The comparison uses resolved ids, so a bridge from foo to demo.tools/foo inside package
  // demo.tools is refused although the two spellings differ.
  if (*source == *destination)
    return invalid(fmt::format("source and destination language are both {}", *source));

  BridgeDecl out = decl;
  out.source_language = std::move(source).value();
  out.destination_language = std::move(destination).value();
  return out;
}

abi::RefusalOr<std::vector<BridgeDecl>> manifest_bridges(const Manifest& manifest) {
  // This return comes before the package id is parsed, so a malformed id goes unreported here when
  // the manifest has no capabilities.
  if (!manifest.capabilities) return std::vector<BridgeDecl>{};
  auto package_id = parse_package_id(manifest.package.id);
  if (!package_id.ok()) return std::move(package_id).error();
  std::vector<std::string> local_names;
  for (const auto& language : manifest.languages) local_names.push_back(language.id);
  std::vector<BridgeDecl> bridges;
  for (const auto& decl : manifest.capabilities->bridges) {
    auto bridge = parse_bridge_decl(decl, *package_id, local_names);
    if (!bridge.ok()) return std::move(bridge).error();
    bridges.push_back(std::move(bridge).value());
  }
  return bridges;
}

// keep_whole affects last_segment alone; identity and lower ignore it. An unknown rule gives
// nullopt, which differs from a rule that yields an empty string.
std::optional<std::string> apply_bridge_name_map(std::string_view name_map, std::string_view name,
                                                 bool keep_whole) {
  if (name_map == "identity") return std::string(name);
  if (name_map == "lower") return platform::ascii_lower(name);
  if (name_map == "last_segment") {
    if (keep_whole) return std::string(name);
    // Cuts after whichever separator comes last, so a::b.c becomes c. A trailing separator leaves
    // an empty string.
    const std::size_t cut = name.find_last_of(".:/");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
  }
  return std::nullopt;
}

}  // namespace vossik::package
