/*
 * Reads the machine-wide package store and marks which packages this project approves. The store
 * root is resolved and checked to be disjoint from the project before anything is listed, and a
 * failure in either step is returned as text in place of the listing.
 */
#include "encoding/status_blocks/installed_packages_internal.hpp"

#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::mcp_server {

InstalledOutcome list_installed_packages(const std::filesystem::path& project_root) {
  auto store_root = package::resolve_user_store_root();
  if (!store_root.ok()) return store_root.error().text();
  auto disjoint = package::check_store_disjoint(store_root.value(), project_root);
  if (!disjoint.ok()) return disjoint.error().text();

  package::StoreListing listing = package::list_store_packages(store_root.value());
  package::ApprovalsFileLoad approvals = package::load_approvals_file(store_root.value(), project_root);

  InstalledPackages out;
  out.store = package::store_packages_dir(store_root.value()).string();
  out.installed_total = listing.packages.size();
  // The total is taken before the cap: 25 packages give a total of 25, 20 rows and the flag set,
  // while exactly 20 leave it unset.
  out.installed_truncated = listing.packages.size() > kInstalledRowsShown;
  for (const auto& opened : listing.packages) {
    if (out.rows.size() == kInstalledRowsShown) break;
    InstalledPackage row;
    row.digest = opened.digest;
    row.id = opened.package_id;
    row.version = opened.version;
    row.languages = opened.language_ids;
    row.requested_capabilities = opened.resolver_capabilities;
    row.requests_derived_names = opened.derived_names;
    row.approved_here = package::find_approval(approvals.record, opened.digest) != nullptr;
    out.rows.push_back(std::move(row));
  }
  // Unreadable entries have their own cap and are not part of `installed_total`.
  for (const auto& [path, refusal] : listing.failures) {
    if (out.unreadable.size() == kInstalledRowsShown) break;
    out.unreadable.push_back(path.string() + ": " + refusal.reason);
  }
  return out;
}

}  // namespace vossik::mcp_server
