// What a project's approved packages would contribute, without loading
// their code: each live approval's package loaded from the store (verified
// there) and its recorded grant planned again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vossik/package/approvals.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store.hpp"

namespace vossik::package {

struct PlannedPackage {
  std::string package_key;
  std::string digest;
  std::string extraction_identity;
  std::vector<Claim> claims;
  std::vector<Displacement> displacements;
  std::vector<std::string> capabilities;
  std::vector<BridgeDecl> bridges;
  bool derived_names = false;
};

struct ApprovedCollection {
  std::vector<PlannedPackage> planned;  // in approval record order
  std::vector<std::string> unusable;    // digests, in the order met
  // Per package id: its approved digests, highest sequence first, then by digest.
  std::map<std::string, std::vector<std::string>> digests_by_package;
  std::map<std::string, std::string> package_of_digest;
};

// `pending`: a package the caller verified whose bytes are not in the store
// yet (an add measured before its install); taken where the store has no
// bytes for its digest.
ApprovedCollection collect_approved_packages(const Store& store, const ApprovalRecord& record,
                                             const OpenedPackage* pending = nullptr);
std::optional<PlannedPackage> plan_package(const OpenedPackage& package, const GrantInForce& grant);

}  // namespace vossik::package
