/*
 * Reads the plugin.toml of a package into a Manifest and refuses it at the first broken rule. The
 * text passes size and depth limits, then the TOML parser and the table reader, and then a fixed
 * series of checks for the separate sections. check_languages fills the list of local language
 * names that the claim and capability checks need, so it must run before them.
 * read_package_manifest adds a comparison with the container, in which referenced files must exist
 * and unreferenced ones are refused with few exceptions. Several checks run a resolver just for
 * its refusal and drop the result, so the returned manifest keeps its values as written.
 */
#include "vossik/package/manifest.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vossik/package/bridges.hpp"
#include "vossik/package/claim_table.hpp"
#include "vossik/package/claims.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/ids.hpp"
#include "vossik/platform/utf8.hpp"

namespace vossik::package {
namespace {

using abi::ReasonCode;
using abi::Refusal;
using abi::RefusalOr;

Refusal with_witness(ReasonCode reason, std::string witness) {
  return Refusal{reason, {}, {}, {}, std::move(witness)};
}

Refusal too_large(std::string_view limit, std::uint64_t value, std::uint64_t observed) {
  return Refusal{ReasonCode::kPackageTooLarge, std::string(limit), value, observed, {}};
}

// Counts bytes, not characters, and accepts a text exactly at the limit. The reason is an invalid
// value, although the limit and the observed size are reported as well.
std::optional<Refusal> check_free_text(std::string_view text) {
  if (text.size() <= MAX_MANIFEST_STRING_BYTES) return std::nullopt;
  return Refusal{ReasonCode::kManifestInvalidValue, "MAX_MANIFEST_STRING_BYTES",
                 MAX_MANIFEST_STRING_BYTES, text.size(), {}};
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<Refusal> check_package(const Manifest& m) {
  // The format number comes first, so a manifest in another format is refused for that and not for
  // some field that format may treat differently.
  if (m.package_format != PACKAGE_FORMAT_MAJOR)
    return Refusal{ReasonCode::kPackageFormatUnsupported, "PACKAGE_FORMAT_MAJOR",
                   PACKAGE_FORMAT_MAJOR, m.package_format, {}};
  // Later checks pass the package id on without parsing it again, as check_languages does when it
  // qualifies names, so it has to be validated here.
  if (auto id = parse_package_id(m.package.id); !id.ok()) return std::move(id).error();
  // The length test runs first, because the refusal after it copies the whole version text into
  // its witness.
  if (auto refusal = check_free_text(m.package.version)) return refusal;
  if (!parse_version(m.package.version))
    return with_witness(ReasonCode::kManifestInvalidValue, m.package.version);
  if (auto refusal = check_free_text(m.package.license)) return refusal;
  if (m.package.homepage)
    if (auto refusal = check_free_text(*m.package.homepage)) return refusal;
  if (m.package.description)
    if (auto refusal = check_free_text(*m.package.description)) return refusal;
  for (const auto& author : m.package.authors)
    if (auto refusal = check_free_text(author)) return refusal;
  return std::nullopt;
}

std::optional<Refusal> check_abi(const Abi& abi) {
  if (abi.fact_major != ABI_MAJOR)
    return Refusal{ReasonCode::kManifestAbiUnsupported, "ABI_MAJOR", ABI_MAJOR, abi.fact_major, {}};
  // The manifest states the lowest minor version it can work with, so a value up to and including
  // ABI_MINOR is accepted.
  if (abi.fact_minor_min > ABI_MINOR)
    return Refusal{ReasonCode::kManifestAbiUnsupported, "ABI_MINOR", ABI_MINOR, abi.fact_minor_min, {}};
  if (abi.host_max == 0 || abi.host_min > ABI_MAJOR || abi.host_min > abi.host_max)
    return Refusal{ReasonCode::kManifestAbiUnsupported, "ABI_MAJOR", ABI_MAJOR, abi.host_min, {}};
  // Both or neither must be present. The next test relies on this: it checks guest_min and then
  // also dereferences guest_max.
  if (abi.guest_min.has_value() != abi.guest_max.has_value())
    return with_witness(ReasonCode::kManifestInvalidValue,
                        "[abi] guest_min and guest_max are declared together or not at all");
  // The declared range must include GUEST_ABI_MAJOR. A manifest without the pair skips this test
  // and is accepted.
  if (abi.guest_min &&
      (*abi.guest_max < GUEST_ABI_MAJOR || *abi.guest_min > GUEST_ABI_MAJOR || *abi.guest_min > *abi.guest_max))
    return Refusal{ReasonCode::kManifestGuestAbiUnsupported, "GUEST_ABI_MAJOR", GUEST_ABI_MAJOR,
                   *abi.guest_min, {}};
  return std::nullopt;
}

std::optional<Refusal> check_grammar(const Grammar& grammar) {
  if (auto path = validate_entry_path(grammar.artifact); !path.ok()) return std::move(path).error();
  if (auto name = parse_lower_identifier(grammar.exported_name); !name.ok())
    return std::move(name).error();
  if (grammar.ts_abi_min > grammar.ts_abi_max)
    return with_witness(ReasonCode::kGrammarMalformed, grammar.artifact);
  return std::nullopt;
}

// Expects local_names to be empty and adds ids as they pass. The list doubles as the duplicate
// test and, on success, holds all the declared names in manifest order.
std::optional<Refusal> check_languages(const Manifest& m, std::vector<std::string>& local_names) {
  if (m.languages.empty()) return with_witness(ReasonCode::kManifestMissingField, "languages");
  if (m.languages.size() > MAX_LANGUAGES) return too_large("MAX_LANGUAGES", MAX_LANGUAGES, m.languages.size());
  for (const auto& language : m.languages) {
    if (auto name = parse_lower_identifier(language.id); !name.ok()) return std::move(name).error();
    // Run for its length limit alone; the qualified id is discarded.
    if (auto id = qualify_language_id(m.package.id, language.id); !id.ok()) return std::move(id).error();
    if (language.display_name)
      if (auto refusal = check_free_text(*language.display_name)) return refusal;
    if (contains(local_names, language.id))
      return with_witness(ReasonCode::kManifestInvalidValue, language.id);
    local_names.push_back(language.id);
  }
  return std::nullopt;
}

std::optional<Refusal> check_claims(const Manifest& m, const std::vector<std::string>& local_names) {
  if (m.claims.empty()) return with_witness(ReasonCode::kManifestMissingField, "claims");
  if (m.claims.size() > MAX_CLAIMS) return too_large("MAX_CLAIMS", MAX_CLAIMS, m.claims.size());
  for (const auto& decl : m.claims) {
    // A claim can speak only for a language that this package declares, and the comparison is
    // exact.
    if (!contains(local_names, decl.language))
      return with_witness(ReasonCode::kManifestInvalidValue, decl.language);
    if (auto path = validate_entry_path(decl.component); !path.ok()) return std::move(path).error();
  }
  auto claims = manifest_claims(m);
  if (!claims.ok()) return std::move(claims).error();
  std::uint64_t total = 0;
  // The per-claim checks run before the overlap tests, so the probe names there are built from
  // non-empty, printable keys. The sum catches many claims that are each within their own limit
  // but too large together.
  for (const auto& claim : *claims) {
    if (auto refusal = check_claim_keys(claim)) return refusal;
    total += claim.include.size() + claim.exclude.size();
  }
  if (total > MAX_CLAIM_KEYS_TOTAL) return too_large("MAX_CLAIM_KEYS_TOTAL", MAX_CLAIM_KEYS_TOTAL, total);
  if (auto refusal = check_claim_overlap(*claims)) return refusal;
  // Only the refusal matters here. It covers overlaps with builtin claims that are not declared as
  // displaced, and displacements that have no effect.
  if (auto table = manifest_claim_table(m); !table.ok()) return std::move(table).error();
  return std::nullopt;
}

std::optional<Refusal> check_capabilities(const Manifest& m, const std::vector<std::string>& local_names) {
  if (!m.capabilities) return std::nullopt;
  const Capabilities& caps = *m.capabilities;
  for (const auto& name : caps.resolver) {
    if (std::find(std::begin(RESOLVER_CAPABILITIES), std::end(RESOLVER_CAPABILITIES), name) ==
        std::end(RESOLVER_CAPABILITIES))
      return with_witness(ReasonCode::kManifestCapabilityUnknown, name);
  }
  // The order of names in the list does not matter, since both are looked up in the whole list.
  if (contains(caps.resolver, "exported_candidate") && !contains(caps.resolver, "same_file_candidate"))
    return with_witness(ReasonCode::kManifestInvalidValue,
                        fmt::format("{} requires {}", "exported_candidate", "same_file_candidate"));
  if (caps.bridges.size() > MAX_BRIDGES) return too_large("MAX_BRIDGES", MAX_BRIDGES, caps.bridges.size());
  auto package_id = parse_package_id(m.package.id);
  if (!package_id.ok()) return std::move(package_id).error();
  // Parsed for refusals only; the manifest keeps the declarations as written, and manifest_bridges
  // resolves them again when the full ids are needed.
  for (const auto& decl : caps.bridges)
    if (auto bridge = parse_bridge_decl(decl, *package_id, local_names); !bridge.ok())
      return std::move(bridge).error();
  // The bridge capabilities need at least one declared bridge. The opposite case, bridges without
  // either capability, passes here.
  if (caps.bridges.empty()) {
    for (std::string_view name : {"bridge_source", "bridge_destination"})
      if (contains(caps.resolver, name))
        return with_witness(ReasonCode::kManifestInvalidValue,
                            fmt::format("{} requested with no [[capabilities.bridges]]", name));
  }
  return std::nullopt;
}

// The defaults are also the ceilings, so a manifest can lower a limit but not raise it. An absent
// limit takes the ceiling and passes the comparison; an explicit zero is refused.
std::optional<Refusal> check_limits(const ManifestLimits& limits) {
  const std::array<std::tuple<std::string_view, std::optional<std::uint64_t>, std::uint64_t>, 6> rows = {{
      {"max_symbols", limits.max_symbols, DEFAULT_MAX_SYMBOLS},
      {"max_refs", limits.max_refs, DEFAULT_MAX_REFS},
      {"max_imports", limits.max_imports, DEFAULT_MAX_IMPORTS},
      {"max_diagnostics", limits.max_diagnostics, DEFAULT_MAX_DIAGNOSTICS},
      {"max_string_bytes", limits.max_string_bytes, DEFAULT_MAX_STRING_BYTES},
      {"max_decoded_bytes", limits.max_decoded_bytes, DEFAULT_MAX_DECODED_BYTES},
  }};
  for (const auto& [key, declared, maximum] : rows) {
    const std::uint64_t value = declared.value_or(maximum);
    if (value > maximum)
      return Refusal{ReasonCode::kManifestInvalidValue, std::string(key), maximum, value, std::string(key)};
    if (value == 0) return with_witness(ReasonCode::kManifestInvalidValue, std::string(key));
  }
  return std::nullopt;
}

std::optional<Refusal> check_fixtures_and_dependencies(const Manifest& m) {
  // The count is tested before the loop, which bounds the number of paths that get validated.
  if (m.fixtures.size() > MAX_FIXTURES) return too_large("MAX_FIXTURES", MAX_FIXTURES, m.fixtures.size());
  for (const auto& fixture : m.fixtures) {
    if (auto path = validate_entry_path(fixture.input); !path.ok()) return std::move(path).error();
    if (fixture.expected)
      if (auto path = validate_entry_path(*fixture.expected); !path.ok()) return std::move(path).error();
  }
  if (m.dependencies.size() > MAX_DEPENDENCIES)
    return too_large("MAX_DEPENDENCIES", MAX_DEPENDENCIES, m.dependencies.size());
  for (const auto& dependency : m.dependencies) {
    if (auto id = parse_package_id(dependency.id); !id.ok()) return std::move(id).error();
    if (!parse_package_digest(dependency.digest))
      return with_witness(ReasonCode::kManifestInvalidValue, dependency.digest);
  }
  return std::nullopt;
}

}  // namespace

// Derives the reason from the wording of the error message, so it depends on the phrases tested
// below; an unrecognised message stays malformed. The first text between backticks becomes the
// witness: a message with unknown field `foo` gives kManifestUnknownField and foo.
Refusal reader_error_refusal(std::string_view message) {
  Refusal refusal{ReasonCode::kManifestMalformed, {}, {}, {}, {}};
  const std::size_t open = message.find('`');
  if (open != std::string_view::npos) {
    const std::size_t close = message.find('`', open + 1);
    if (close != std::string_view::npos) refusal.witness = std::string(message.substr(open + 1, close - open - 1));
  }
  auto has = [&](std::string_view words) { return message.find(words) != std::string_view::npos; };
  // The first matching group wins when a message contains phrases from more than one.
  if (has("unknown field") || has("unknown variant")) {
    refusal.reason = ReasonCode::kManifestUnknownField;
  } else if (has("missing field")) {
    refusal.reason = ReasonCode::kManifestMissingField;
  } else if (has("invalid type") || has("invalid value")) {
    refusal.reason = ReasonCode::kManifestInvalidValue;
  }
  return refusal;
}

// Estimates nesting from the raw text, so that deep input can be refused before the parser sees
// it. Dotted keys and open brackets both add depth, and a table header counts its own bracket:
// [a.b] gives 1 segment + 1 bracket + 1 = 3, while x = [[1]] gives 2. Brackets and dots inside
// strings and comments are skipped.
std::uint64_t estimate_toml_depth(std::string_view text) {
  const std::size_t n = text.size();
  std::uint64_t deepest = 0, brackets = 0, segment = 1;
  bool in_key = true;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      segment = 1;
      in_key = true;
      ++i;
    } else if ((c == '"' || c == '\'') && i + 2 < n && text[i + 1] == c && text[i + 2] == c) {
      // Multi-line string: up to the next run of three such quotes.
      std::size_t j = i + 3;
      bool closed = false;
      while (j + 3 <= n) {
        // Backslash escapes exist in double-quoted strings but not in single-quoted ones. Skipping
        // two bytes keeps an escaped quote from ending the string.
        if (c == '"' && text[j] == '\\') {
          j += 2;
        } else if (text[j] == c && text[j + 1] == c && text[j + 2] == c) {
          j += 3;
          closed = true;
          break;
        } else {
          ++j;
        }
      }
      // An unclosed string swallows the rest of the text, so nothing after it can add depth.
      // parse_manifest still hands the text to the TOML parser.
      if (!closed) return deepest;
      i = j;
    } else if (c == '"' || c == '\'') {
      if (i + 1 == n) return deepest;
      std::size_t j = i + 1;
      bool ended = false;
      while (j < n) {
        if (c == '"' && text[j] == '\\') {
          j += 2;
        } else if (text[j] == c) {
          ++j;
          ended = true;
          break;
        } else if (text[j] == '\n') {
          ended = true;  // the newline is handled by the main loop
          break;
        } else {
          ++j;
        }
      }
      if (!ended) return deepest;
      i = j;
    } else if (c == '#') {
      const std::size_t newline = text.find('\n', i);
      if (newline == std::string_view::npos) return deepest;
      // Stops on the newline instead of after it, so the main loop still resets the key state for
      // the next line.
      i = newline;
    } else {
      if (c == '.') {
        if (in_key) {
          // segment counts the key parts before this dot and the added 1 is the part after it, so
          // a.b.c reaches 2 and then 3 outside brackets.
          deepest = std::max(deepest, segment + brackets + 1);
          ++segment;
        }
      } else if (c == '=') {
        // After this, dots belong to the value, so 1.5 adds no depth. Inside open brackets the
        // state is left alone, and dots on a continued line of a multi-line array still count.
        if (brackets == 0) in_key = false;
      } else if (c == '[' || c == '{') {
        ++brackets;
        deepest = std::max(deepest, brackets);
      } else if (c == ']' || c == '}') {
        // A stray closing bracket must not take the unsigned counter below zero, where it would
        // wrap to a huge depth.
        if (brackets > 0) --brackets;
      }
      ++i;
    }
  }
  return deepest;
}

RefusalOr<Manifest> parse_manifest(std::string_view text) {
  if (text.size() > MAX_MANIFEST_BYTES)
    return too_large("MAX_MANIFEST_BYTES", MAX_MANIFEST_BYTES, text.size());
  // Size and depth are limited before parsing, so the parser receives text that is bounded in
  // both.
  const std::uint64_t depth = estimate_toml_depth(text);
  if (depth > MAX_MANIFEST_DEPTH)
    return Refusal{ReasonCode::kManifestMalformed, "MAX_MANIFEST_DEPTH", MAX_MANIFEST_DEPTH, depth, {}};
  auto document = TomlDocument::parse(text);
  if (!document.ok()) return reader_error_refusal(document.error().message);
  // Errors of the parser and of the table reader go through the same translation, so both end up
  // as refusals with a manifest reason code.
  auto read = read_manifest_table(document.value().root());
  if (!read.ok()) return reader_error_refusal(read.error().message);
  Manifest manifest = std::move(read).value();

  std::vector<std::string> local_names;
  // The package id is validated first and the language names are collected before the claims and
  // capabilities that refer to them. With several faults, this order decides which refusal is
  // returned.
  if (auto refusal = check_package(manifest)) return std::move(*refusal);
  if (auto refusal = check_abi(manifest.abi)) return std::move(*refusal);
  if (auto refusal = check_grammar(manifest.grammar)) return std::move(*refusal);
  if (auto refusal = check_languages(manifest, local_names)) return std::move(*refusal);
  if (auto refusal = check_claims(manifest, local_names)) return std::move(*refusal);
  if (auto refusal = check_capabilities(manifest, local_names)) return std::move(*refusal);
  if (auto refusal = check_limits(manifest.limits)) return std::move(*refusal);
  if (auto refusal = check_fixtures_and_dependencies(manifest)) return std::move(*refusal);
  for (const auto& feature : manifest.abi.features)
    if (auto refusal = check_free_text(feature)) return std::move(*refusal);
  return manifest;
}

// Paths are gathered in a set, so a component shared by several claims appears once. The manifest
// names itself here; otherwise it would count as an unreferenced entry later.
std::set<std::string> referenced_entries(const Manifest& manifest) {
  std::set<std::string> paths = {"plugin.toml", manifest.grammar.artifact};
  for (const auto& claim : manifest.claims) paths.insert(claim.component);
  for (const auto& fixture : manifest.fixtures) {
    paths.insert(fixture.input);
    if (fixture.expected) paths.insert(*fixture.expected);
  }
  return paths;
}

std::optional<Refusal> check_manifest_entries(const Manifest& manifest, const PackageContainer& container) {
  const std::set<std::string> referenced = referenced_entries(manifest);
  const auto& entries = container.entries;
  for (const auto& path : referenced) {
    // The binary search needs the container entries sorted by path in ascending byte order. On an
    // unsorted container, files that are present could be reported as missing.
    const auto at = std::lower_bound(entries.begin(), entries.end(), path,
                                     [](const ContainerEntry& e, const std::string& p) { return e.path < p; });
    if (at == entries.end() || at->path != path)
      return with_witness(ReasonCode::kPackageEntryMissing, path);
  }
  for (const auto& entry : entries) {
    // LICENSE and query files may be present without being referenced. Missing entries are looked
    // for first, so they are reported ahead of unreferenced ones.
    if (referenced.count(entry.path) == 0 && entry.path != "LICENSE" && !is_query_file(entry.path))
      return with_witness(ReasonCode::kPackageEntryUnreferenced, entry.path);
  }
  return std::nullopt;
}

RefusalOr<Manifest> read_package_manifest(const PackageContainer& container) {
  const ContainerEntry* entry = container_entry(container, "plugin.toml");
  if (entry == nullptr) return with_witness(ReasonCode::kPackageEntryMissing, "plugin.toml");
  // Encoding is checked on the whole payload before parsing, so parse_manifest gets valid UTF-8
  // from this path; its other callers have to see to that themselves.
  if (!platform::is_valid_utf8(entry->payload))
    return with_witness(ReasonCode::kManifestMalformed, "plugin.toml");
  auto manifest = parse_manifest(entry->payload);
  if (!manifest.ok()) return manifest;
  // Runs last because it needs the paths from a manifest that has already passed its own checks.
  if (auto refusal = check_manifest_entries(*manifest, container)) return std::move(*refusal);
  return manifest;
}

}  // namespace vossik::package
