// Grant spellings, grant planning and the grant's text forms.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vossik/core/unicode_text.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::package {
namespace {

// Moves by whole code points rather than bytes, so a multi-byte space is removed entire or not at
// all. Text made up of white space alone gives an empty string, which plan_grant then skips.
std::string trim_white(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading white space, one code point at a time.
  while (begin < end) {
    std::size_t next = begin;
    if (!core::unicode::is_white_space(core::unicode::next_code_point(text, next))) break;
    begin = next;
  }
  // Trailing: find the start of the last code point and test it.
  while (end > begin) {
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so the scan steps back over them to
    // the lead byte. For U+3000, stored as E3 80 80, it starts on the last 80 and moves back two
    // bytes to E3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!core::unicode::is_white_space(core::unicode::next_code_point(text, probe))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

StoreRefusal not_granted(std::string witness) { return StoreRefusal{"capability_not_granted", std::move(witness)}; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

}  // namespace

// The two reserved words count only as the whole text: `requested,x` is an explicit list whose
// first capability is named `requested`. Names are not checked here, as plan_grant does that.
// Empty pieces are kept, so `a,,b` gives three entries with an empty one in the middle. This form
// never names bridges.
GrantSpelling parse_grant_spec(std::string_view text) {
  const std::string trimmed = trim_white(text);
  if (trimmed == "requested") return GrantSpelling{GrantSpelling::Kind::kRequested, {}, {}, false};
  if (trimmed == "none") return GrantSpelling{GrantSpelling::Kind::kNone, {}, {}, false};
  GrantSpelling spelling{GrantSpelling::Kind::kExplicit, {}, {}, false};
  std::size_t start = 0;
  while (true) {
    const auto comma = trimmed.find(',', start);
    // For the last piece comma is npos, so the count is huge and substr cuts it down to the end of
    // the text.
    spelling.capabilities.push_back(trim_white(std::string_view(trimmed).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return spelling;
}

GrantSpelling grant_new(std::vector<std::string> capabilities, std::vector<std::string> bridges, bool derived_names) {
  return GrantSpelling{GrantSpelling::Kind::kExplicit, std::move(capabilities), std::move(bridges), derived_names};
}

bool bridge_decl_eq(const BridgeDecl& a, const BridgeDecl& b) { return a == b; }

BridgeDecl clone_bridge_decl(const BridgeDecl& bridge) { return bridge; }

// This text is the key by which plan_grant matches a requested bridge to a declared one. A change
// of format would make bridges in recorded approvals unknown when they are planned again.
std::string render_bridge(const BridgeDecl& bridge) {
  return fmt::format("{}:{}->{}:{}", bridge.source_language, bridge.source_ref_kind,
                     bridge.destination_language, bridge.destination_symbol_kind);
}

// Turns the grant's bridge pointers into text, so the result no longer depends on the package
// staying alive.
RenderedGrant render_grant(const CapabilityGrant& grant) {
  RenderedGrant out;
  out.capabilities = grant.capabilities;
  for (const BridgeDecl* bridge : grant.bridges) out.bridges.push_back(render_bridge(*bridge));
  return out;
}

// Takes the list by value because it reorders it. The sort must come before unique, which drops
// only adjacent repeats: b, a, b becomes a, b, one name to a line.
std::string render_grants(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return join(names, "\n");
}

// The match is exact, and the returned view is the entry from the host's table, not the caller's
// text.
std::optional<std::string_view> capability_name_from_text(std::string_view text) {
  for (std::string_view name : RESOLVER_CAPABILITIES)
    if (name == text) return name;
  return std::nullopt;
}

// Checks run in order and the first failure is returned, so a refusal names one problem even if
// there are more. The grant's bridges are pointers into package.bridges: the package must outlive
// the grant and its bridge list must not change meanwhile.
StoreResult<CapabilityGrant> plan_grant(const OpenedPackage& package, const std::vector<std::string>& capabilities,
                                        const std::vector<std::string>& bridges, bool derived_names) {
  // Only asking for more than the package requests is refused; leaving derived names out of a
  // grant is allowed.
  if (derived_names && !package.derived_names)
    return not_granted(fmt::format(
        "package {} ({}) does not request `derived_names`; a grant answers a request and cannot exceed "
        "it. `[capabilities] derived_names` is what a package sets to ask",
        package.package_id, package.digest));
  // A package that states no resolver capabilities counts as requesting none, so any capability
  // named below is refused.
  const std::vector<std::string> requested = package.resolver_capabilities.value_or(std::vector<std::string>{});
  std::set<std::string> granted;
  for (const std::string& text : capabilities) {
    const std::string name = trim_white(text);
    if (name.empty()) continue;
    if (!capability_name_from_text(name)) {
      std::vector<std::string> known(std::begin(RESOLVER_CAPABILITIES), std::end(RESOLVER_CAPABILITIES));
      return not_granted(fmt::format("`{}` is not a resolver capability this host defines; known: {}", name,
                                     join(known, ", ")));
    }
    // Comes after the check against the host's table, so a misspelt name is reported as unknown
    // rather than as not requested.
    if (std::find(requested.begin(), requested.end(), name) == requested.end()) {
      std::vector<std::string> sorted = requested;
      std::sort(sorted.begin(), sorted.end());
      return not_granted(fmt::format(
          "package {} ({}) does not request `{}`; a grant answers a request and cannot exceed it "
          "(requested: {})",
          package.package_id, package.digest, name, sorted.empty() ? std::string("nothing") : join(sorted, ", ")));
    }
    // The set drops repeats and orders the names, so the grant does not depend on the order in
    // which they were given.
    granted.insert(name);
  }
  // The rule runs one way: `same_file_candidate` may be granted alone.
  if (granted.contains("exported_candidate") && !granted.contains("same_file_candidate"))
    return not_granted(fmt::format(
        "`{}` requires `{}`; a grant of the first without the second admits nothing and reads as a "
        "package with no callers",
        "exported_candidate", "same_file_candidate"));
  std::map<std::string, const BridgeDecl*> declared;
  // Declared bridges that render alike share one key, and the last of them is the one a grant
  // points to.
  for (const BridgeDecl& bridge : package.bridges) declared[render_bridge(bridge)] = &bridge;
  std::map<std::string, const BridgeDecl*> granted_bridges;
  for (const std::string& text : bridges) {
    const std::string rendering = trim_white(text);
    if (rendering.empty()) continue;
    const auto found = declared.find(rendering);
    if (found == declared.end()) {
      std::vector<std::string> names;
      for (const auto& [name, decl] : declared) names.push_back(name);
      return not_granted(fmt::format("package {} declares no bridge `{}`; declared: {}", package.package_id,
                                     rendering, names.empty() ? std::string("none") : join(names, ", ")));
    }
    granted_bridges[rendering] = found->second;
  }
  const bool source = granted.contains("bridge_source");
  const bool destination = granted.contains("bridge_destination");
  // One bridge is enough, even when both capabilities are granted. Together with the next check
  // this means bridges and bridge capabilities are granted together or not at all.
  if ((source || destination) && granted_bridges.empty()) {
    std::vector<std::string> doors;
    if (source) doors.emplace_back("bridge_source");
    if (destination) doors.emplace_back("bridge_destination");
    return not_granted(fmt::format(
        "{} granted with no bridge; the grant opens a door and the bridge says which one", join(doors, " and ")));
  }
  if (!granted_bridges.empty() && !source && !destination)
    return not_granted(
        "a bridge was granted without `bridge_source` or `bridge_destination`; the declaration alone "
        "admits nothing");
  CapabilityGrant grant;
  grant.capabilities.assign(granted.begin(), granted.end());
  // The map yields bridges sorted by their rendering, whatever the order of the request.
  for (const auto& [rendering, decl] : granted_bridges) grant.bridges.push_back(decl);
  grant.derived_names = derived_names;
  return grant;
}

// All three spellings end in plan_grant, so even `requested` can be refused, for instance when a
// package asks for `exported_candidate` without `same_file_candidate`.
StoreResult<CapabilityGrant> grant_from_spelling(const OpenedPackage& package, const GrantSpelling& spelling) {
  switch (spelling.kind) {
    case GrantSpelling::Kind::kNone:
      // Empty lists pass every check in plan_grant and give a grant that admits nothing.
      return plan_grant(package, {}, {}, false);
    case GrantSpelling::Kind::kRequested: {
      const std::vector<std::string> requested = package.resolver_capabilities.value_or(std::vector<std::string>{});
      std::vector<std::string> bridges;
      const bool wants_bridges =
          std::find(requested.begin(), requested.end(), "bridge_source") != requested.end() ||
          std::find(requested.begin(), requested.end(), "bridge_destination") != requested.end();
      // Bridges are passed on only if a bridge capability was requested, because plan_grant
      // refuses bridges without one and would turn down the whole grant.
      if (wants_bridges)
        for (const BridgeDecl& bridge : package.bridges) bridges.push_back(render_bridge(bridge));
      return plan_grant(package, requested, bridges, package.derived_names);
    }
    case GrantSpelling::Kind::kExplicit:
      break;
  }
  return plan_grant(package, spelling.capabilities, spelling.bridges, spelling.derived_names);
}

// Plans a recorded approval afresh against the package as it is now opened. If the package no
// longer requests what was approved, the result is an empty grant with derived names off and the
// refusal attached, never the part that would still fit.
GrantInForce replan_approval_grant(const OpenedPackage& package, const Approval& approval) {
  auto planned = plan_grant(package, approval.capabilities, approval.bridges, approval.derived_names);
  if (!planned.ok()) return GrantInForce{{}, false, std::move(planned).error()};
  return GrantInForce{render_grant(planned.value()), planned.value().derived_names, std::nullopt};
}

}  // namespace vossik::package
