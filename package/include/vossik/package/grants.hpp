// Capability grants: the spelling an operator types, the planning that holds
// a grant to what a package requests, and the grant's text forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/approvals.hpp"
#include "vossik/package/manifest_records.hpp"
#include "vossik/package/store.hpp"

namespace vossik::package {

struct GrantSpelling {
  enum class Kind { kNone, kRequested, kExplicit };
  Kind kind = Kind::kNone;
  std::vector<std::string> capabilities;  // explicit only, not yet validated
  std::vector<std::string> bridges;
  bool derived_names = false;
};

// "requested" and "none" (trimmed, case-sensitive), else the comma-separated
// capability texts, each trimmed; empty pieces stay.
GrantSpelling parse_grant_spec(std::string_view text);
GrantSpelling grant_new(std::vector<std::string> capabilities, std::vector<std::string> bridges,
                        bool derived_names);

// A planned grant. Its bridges point into the package they were planned
// against, which must outlive it.
struct CapabilityGrant {
  std::vector<std::string> capabilities;  // ascending, once each
  std::vector<const BridgeDecl*> bridges;  // ascending by rendering, once each
  bool derived_names = false;
};

struct RenderedGrant {
  std::vector<std::string> capabilities;
  std::vector<std::string> bridges;
  bool operator==(const RenderedGrant&) const = default;
};

// "{source_language}:{source_ref_kind}->{destination_language}:{destination_symbol_kind}".
std::string render_bridge(const BridgeDecl& bridge);
RenderedGrant render_grant(const CapabilityGrant& grant);
// All eight fields equal; two declarations that share a rendering may differ.
bool bridge_decl_eq(const BridgeDecl& a, const BridgeDecl& b);
BridgeDecl clone_bridge_decl(const BridgeDecl& bridge);
// The names sorted, repeats dropped, joined by line feeds.
std::string render_grants(std::vector<std::string> names);
std::optional<std::string_view> capability_name_from_text(std::string_view text);

// Refusals are "capability_not_granted".
StoreResult<CapabilityGrant> plan_grant(const OpenedPackage& package,
                                        const std::vector<std::string>& capabilities,
                                        const std::vector<std::string>& bridges, bool derived_names);
StoreResult<CapabilityGrant> grant_from_spelling(const OpenedPackage& package, const GrantSpelling& spelling);

// A recorded approval planned again: its grant, or the empty grant with the
// refusal when the package no longer answers it.
struct GrantInForce {
  RenderedGrant grant;
  bool derived_names = false;
  std::optional<StoreRefusal> refusal;
};
GrantInForce replan_approval_grant(const OpenedPackage& package, const Approval& approval);

}  // namespace vossik::package
