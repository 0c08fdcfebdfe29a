// `vossik plugin inspect`: what a package file says about itself, as report
// lines or as one JSON document. Reads only.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "plugin/plugin_internal.hpp"
#include "plugin/report_internal.hpp"
#include "vossik/package/bridges.hpp"
#include "vossik/package/digest.hpp"
#include "vossik/package/identity.hpp"
#include "vossik/package/ids.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::cli::plugin {

namespace {

using Json = nlohmann::ordered_json;

// Joins the four fields that name a bridge. Source `python` and `call` with destination `cpp` and
// `function` give `python:call->cpp:function`. Scope, name map, ambiguity and evidence are not
// part of it, so bridges differing only in those share a key.
std::string bridge_key(const package::BridgeDecl& b) {
  return fmt::format("{}:{}->{}:{}", b.source_language, b.source_ref_kind, b.destination_language,
                     b.destination_symbol_kind);
}

// Any tier other than `kExecutable` comes out as declarative, so a new tier needs its own case
// here.
std::string tier_text(package::ClaimTier tier) {
  return tier == package::ClaimTier::kExecutable ? "executable" : "declarative";
}

// Turns a refusal into this program's error type and attaches the caller's context, which tells
// whether the JSON or the text form was being built. The list is moved out of the result instead
// of copied.
Result<std::vector<package::BridgeDecl>> declared_bridges(const package::Manifest& manifest,
                                                          const char* context) {
  auto bridges = package::manifest_bridges(manifest);
  if (!bridges.ok()) return Error(shown_refusal(bridges.error())).context(context);
  return std::move(bridges).value();
}

// Indented by two spaces per level, members in insertion order.
std::string to_json_pretty_string(const Json& value) { return value.dump(2); }

}  // namespace

// Parsing, digest, identity and languages are all settled before the two output forms part, so a
// failure in any of them leaves `out` untouched. The JSON form is built whole and written in one
// go. The text form writes line by line, so an error from its bridges comes after some lines are
// already out.
Status plugin_inspect(const std::filesystem::path& package_path, bool json, std::ostream& out) {
  VOSSIK_TRY_ASSIGN(std::string bytes, read_package_file(package_path));
  VOSSIK_TRY_ASSIGN(ParsedPackage parsed, parse_package_bytes(bytes));
  const package::Manifest& m = parsed.manifest;
  const std::string digest = package::package_digest(parsed.container);
  auto identity = package::compute_extraction_identity(m, parsed.container);
  if (!identity.ok()) return Error(shown_refusal(identity.error()));
  auto languages = package::qualified_language_ids(m);
  if (!languages.ok()) return Error(shown_refusal(languages.error()));
  // Both ends must be declared. A package giving only `guest_min` is shown as having no bracket,
  // and the dereferences of both values below depend on this flag.
  const bool bracket = m.abi.guest_min.has_value() && m.abi.guest_max.has_value();

  if (json) {
    // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
    // output, and moving one changes the document.
    Json doc = Json::object();
    doc["package_format"] = m.package_format;
    doc["id"] = m.package.id;
    doc["version"] = m.package.version;
    doc["license"] = m.package.license;
    doc["languages"] = languages.value();
    Json claims = Json::array();
    // The strings go in as they are, without `shown`, because the JSON writer escapes quotes and
    // control characters itself.
    for (const auto& c : m.claims)
      claims.push_back(Json{{"language", c.language}, {"tier", tier_text(c.tier)}, {"component", c.component}});
    doc["claims"] = std::move(claims);
    if (!m.capabilities) {
      // Null means the package has no capabilities section. A section that declares no bridges
      // gives an object with an empty `bridges` list, so a reader can tell the two apart.
      doc["capabilities"] = nullptr;
    } else {
      VOSSIK_TRY_ASSIGN(auto bridges,
                        declared_bridges(m, "resolving declared bridges for the inspect document"));
      Json list = Json::array();
      for (const auto& b : bridges)
        list.push_back(Json{{"key", bridge_key(b)},
                            {"source_language", b.source_language},
                            {"source_ref_kind", b.source_ref_kind},
                            {"destination_language", b.destination_language},
                            {"destination_symbol_kind", b.destination_symbol_kind},
                            {"scope", b.scope},
                            {"name_map", b.name_map},
                            {"ambiguity", b.ambiguity},
                            {"evidence", b.evidence}});
      doc["capabilities"] = Json{{"resolver", m.capabilities->resolver}, {"bridges", std::move(list)}};
    }
    Json entries = Json::array();
    // `bytes` is the payload size of the entry, and the entries keep the order they have in the
    // container.
    for (const auto& e : parsed.container.entries)
      entries.push_back(Json{{"path", e.path}, {"bytes", e.payload.size()}});
    doc["entries"] = std::move(entries);
    doc["package_digest"] = digest;
    doc["extraction_identity"] = identity.value();
    doc["abi_stability"] = ABI_STABILITY_STATEMENT;
    if (bracket) {
      doc["guest_abi_bracket"] = Json{{"min", *m.abi.guest_min}, {"max", *m.abi.guest_max}};
    } else {
      // The key is written even without a bracket, so readers of the document find it in either
      // case.
      doc["guest_abi_bracket"] = nullptr;
    }
    doc["guest_abi_major"] = package::GUEST_ABI_MAJOR;
    out << to_json_pretty_string(doc) << '\n';
    return {};
  }

  // Every text below is the package's own.
  print_labelled(out, "id", shown(m.package.id));
  print_labelled(out, "version", shown(m.package.version));
  print_labelled(out, "license", shown(m.package.license));
  print_labelled(out, "package_format", std::to_string(m.package_format));
  print_labelled(out, "languages", shown(join(languages.value(), ", ")));
  for (const auto& c : m.claims)
    print_labelled(out, "claim", shown(c.language + " " + tier_text(c.tier) + " " + c.component));
  if (!m.capabilities) {
    print_labelled(out, "capabilities", "(none requested)");
  } else {
    // Has to come before the bridge lines, which are printed as continuations under this label.
    print_labelled(out, "capabilities", "resolver=" + shown(join_or_none(m.capabilities->resolver, ",")));
    VOSSIK_TRY_ASSIGN(auto bridges, declared_bridges(m, "resolving declared bridges"));
    // States the empty case outright, as the loop below would print nothing for it.
    if (bridges.empty()) print_continued(out, "bridges=(none)");
    for (const auto& b : bridges)
      print_continued(out, shown(fmt::format("bridge={}  scope={} name_map={} ambiguity={} evidence={}", bridge_key(b),
                                             b.scope, b.name_map, b.ambiguity, b.evidence)));
  }
  // The size is right-aligned in ten columns so the paths line up: 2048 is printed after six
  // spaces. A longer number widens its own line and is not cut.
  for (const auto& e : parsed.container.entries)
    print_labelled(out, "entry", fmt::format("{:>10}  {}", e.payload.size(), shown(e.path)));
  if (bracket) {
    // The range includes both ends, so 1 and 3 print as `1..=3`. No comparison is made here: the
    // word SATISFIED relies on a bracket that excludes this host having been refused when the
    // package was parsed, the validation time that the other branch speaks of.
    print_labelled(out, "guest_abi_bracket",
                   fmt::format("{}..={}  SATISFIED (this host speaks {})", *m.abi.guest_min, *m.abi.guest_max,
                               package::GUEST_ABI_MAJOR));
  } else {
    print_labelled(out, "guest_abi_bracket",
                   fmt::format("(not declared) \xE2\x80\x94 this package does not say which guest ABI its "
                               "extractor was built against. A host speaking a different GUEST_ABI_MAJOR (this "
                               "one speaks {}) will refuse it at the first extraction with `{}`, not here. "
                               "`[abi] guest_min`/`guest_max` is what moves that refusal to validation time.",
                               package::GUEST_ABI_MAJOR, "extractor.abi_violation"));
  }
  print_labelled(out, "package_digest", digest);
  print_labelled(out, "extraction_identity", identity.value());
  return {};
}

}  // namespace vossik::cli::plugin
