// A project's approved links in the user store: `links/<project key>.toml`.
// A `[[links]]` entry of a project's `.vossik.toml` is the repository's
// word; what it may reach is the user's. An approval names the link and the
// canonical directory it reached when the user approved it, so the same
// name pointed elsewhere (an edited path, a moved symbolic link) is a new
// decision. Loading never fails: a file that cannot be used approves
// nothing and says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vossik/package/store_refusal.hpp"

namespace vossik::package {

struct LinkApproval {
  std::string name;    // as written in the manifest
  std::string target;  // canonical directory
  bool operator==(const LinkApproval&) const = default;
};

struct LinkApprovalRecord {
  std::uint32_t schema = 1;
  std::string project_root;  // canonical
  std::vector<LinkApproval> links;
  bool operator==(const LinkApprovalRecord&) const = default;
};

enum class LinkApprovalsStatus { kAbsent, kLoaded, kUnusable };

struct LinkApprovalsLoad {
  LinkApprovalRecord record;
  LinkApprovalsStatus status = LinkApprovalsStatus::kAbsent;
  std::string message;  // why it is unusable
};

std::filesystem::path link_approvals_file_path(const std::filesystem::path& store_root,
                                               const std::filesystem::path& project_root);

// The file as it is; a file of another project (a copied store, a key
// collision) is unusable.
LinkApprovalsLoad read_link_approvals(const std::filesystem::path& store_root,
                                      const std::filesystem::path& project_root);

// The store of this user checked disjoint from the project (a store the
// repository holds would let it approve its own links), then the file read.
// Refusals "store_unavailable", "store_not_user_scoped".
struct LoadedLinkApprovals {
  std::filesystem::path store_root;
  LinkApprovalsLoad file;
};
StoreResult<LoadedLinkApprovals> load_link_approvals(const std::filesystem::path& project_root);

// Under the file's lock: the record read again (a fresh one when there is
// none or it is unusable), `change` applied and the result written
// atomically (0600). Returns the file's path.
StoreResult<std::filesystem::path> change_link_approvals(
    const std::filesystem::path& store_root, const std::filesystem::path& project_root,
    const std::function<void(LinkApprovalRecord&)>& change);

// Whether `record` approves `name` reaching `target` (both exact).
bool link_approved(const LinkApprovalRecord& record, std::string_view name, std::string_view target);
// Replaces any approval of `name` with one for `target`.
void approve_link(LinkApprovalRecord& record, std::string name, std::string target);
// Drops the approval of `name`; false when there was none.
bool withdraw_link(LinkApprovalRecord& record, std::string_view name);

}  // namespace vossik::package
