// The approved packages of a project, planned for activation.
#include <algorithm>

#include "vossik/package/approved_packages.hpp"
#include "vossik/package/digest.hpp"

namespace vossik::package {

std::optional<PlannedPackage> plan_package(const OpenedPackage& package, const GrantInForce& grant) {
  // Claims must be non-empty because the package key is read from the first claim alone; the other
  // claims are copied into the plan without their keys being checked.
  if (package.claims.empty()) return std::nullopt;
  // "<package id>/<component>": exactly one slash with text on both sides.
  const std::string& key = package.claims.front().language;
  // For "acme/ruby" the slash is at 4, so the package key becomes "acme". "acme", "/ruby", "acme/"
  // and "a/b/c" each yield nullopt.
  const auto slash = key.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == key.size() ||
      key.find('/', slash + 1) != std::string::npos)
    return std::nullopt;
  PlannedPackage planned;
  planned.package_key = key.substr(0, slash);
  planned.digest = package.digest;
  planned.extraction_identity = package.extraction_identity;
  planned.claims = package.claims;
  planned.displacements = package.claim_table;
  planned.capabilities = grant.grant.capabilities;
  // A bridge enters the plan only if the package declares it and the grant lists the same rendered
  // text, so a granted bridge that the package does not declare is dropped.
  for (const BridgeDecl& bridge : package.bridges)
    if (std::find(grant.grant.bridges.begin(), grant.grant.bridges.end(), render_bridge(bridge)) !=
        grant.grant.bridges.end())
      planned.bridges.push_back(bridge);
  planned.derived_names = grant.derived_names;
  return planned;
}

ApprovedCollection collect_approved_packages(const Store& store, const ApprovalRecord& record,
                                             const OpenedPackage* pending) {
  ApprovedCollection out;
  // Holds pointers into record.approvals, so the record must stay unmodified while this list is in
  // use.
  std::vector<std::pair<const Approval*, OpenedPackage>> kept;
  for (const Approval& approval : record.approvals) {
    if (!parse_package_digest(approval.digest)) {
      out.unusable.push_back(approval.digest);
      continue;
    }
    auto loaded = store.get(approval.digest);
    // The pending package stands in only when its digest matches and the store says it is not
    // installed. With another load error the approval still ends up in unusable.
    if (!loaded.ok() && pending && pending->digest == approval.digest &&
        loaded.error().reason == "package_requested_not_installed") {
      kept.emplace_back(&approval, *pending);
      continue;
    }
    if (!loaded.ok()) {
      out.unusable.push_back(approval.digest);
      continue;
    }
    kept.emplace_back(&approval, std::move(loaded).value());
  }
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> by_id;
  for (const auto& [approval, package] : kept) {
    by_id[package.package_id].emplace_back(approval->approved_seq, package.digest);
    out.package_of_digest[package.digest] = package.package_id;
  }
  for (auto& [id, list] : by_id) {
    // Newest approval first; equal sequence numbers fall back to digest order, which keeps the
    // result independent of record order.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string>& digests = out.digests_by_package[id];
    for (const auto& [seq, digest] : list)
      if (digests.empty() || digests.back() != digest) digests.push_back(digest);
  }
  for (const auto& [approval, package] : kept) {
    // Only the front digest of a package id is planned. If planning it fails, the digest becomes
    // unusable and no older approval takes its place.
    if (out.digests_by_package[package.package_id].front() != package.digest) continue;  // superseded
    auto planned = plan_package(package, replan_approval_grant(package, *approval));
    if (!planned) {
      out.unusable.push_back(approval->digest);
      continue;
    }
    out.planned.push_back(std::move(*planned));
  }
  return out;
}

}  // namespace vossik::package
