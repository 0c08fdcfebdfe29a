// Which plug-in packages take part in this process's index runs of a
// project: the activation of the approved packages (staged and precompiled
// in a private directory), the facts from which a run decides whether it may
// run built-ins only, the claim lookups over the active packages, and the
// decision `vossik index` and `vossik watch` print before indexing. Shared by
// the command line, the daemon and the MCP server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/generations/packages.hpp"
#include "vossik/package/approvals.hpp"
#include "vossik/package/store.hpp"
#include "vossik/platform/error.hpp"
#include "vossik/platform/removed_on_signal.hpp"

namespace vossik::indexer::generations {

inline constexpr std::string_view PACKAGES_LOG_TARGET = "vossik_indexer::packages";

// The approved digests of a project that resolve to a verified store
// package, grouped by the package id its manifest names.
struct ReferencedDigests {
  // Per package id: the live digest first (largest `approved_seq`, then the
  // smaller digest), once each.
  std::map<std::string, std::vector<std::string>> digests_by_package;
  std::map<std::string, std::string> package_of_digest;
  // The verified packages, by digest, so a run reads each store file once.
  std::map<std::string, package::OpenedPackage> opened;
  // The store's refusal of each well-formed approved digest it would not give.
  std::map<std::string, package::StoreRefusal> unusable;
};

ReferencedDigests collect_referenced_digests(const std::filesystem::path& store_root,
                                             const package::ApprovalRecord& record);
// Refuses `package_id_already_active` when another digest of the same
// package id is the live one.
std::optional<package::StoreRefusal> package_id_not_active(const ReferencedDigests& referenced,
                                                           std::string_view digest);

struct RequestRefusal {
  std::filesystem::path request;
  std::string witness;
  std::string reason;
  std::optional<std::string> digest;
  bool approved = false;  // the refusal of a recorded approval, not of an in-tree request
};

struct PackageFailure {
  std::filesystem::path package_path;
  std::string digest;
  abi::Refusal refusal;
};

struct ShadowedApproval {
  std::string package_id;
  std::string live;
  std::vector<std::string> others;
};

// The run's private staging directory; removed when the last holder lets go,
// or by a signal that ends the process first.
class StagingDirectory {
 public:
  explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)), on_signal_(path_) {}
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  ~StagingDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::RemovedOnSignal on_signal_;
};

struct ActivationOutcome {
  std::vector<ActivePackagePtr> active;  // ascending digest
  std::vector<PackageFailure> failed;
  std::vector<RequestRefusal> refused;   // approvals by digest, then in-tree requests by path
  std::vector<ShadowedApproval> shadowed;
  std::shared_ptr<const StagingDirectory> staging;

  bool empty() const { return active.empty() && failed.empty() && refused.empty() && shadowed.empty() && !staging; }
  // Digests of approved packages that could not be activated for a reason
  // that may pass (store unreadable, bytes missing, precompile timed out):
  // everything but "shadowed", "not approved" and a signer this machine no
  // longer trusts, which withdraws the package as `plugin disable` does.
  // Their files keep their rows.
  std::vector<std::string> held_digests() const;
};

// Resolves the user store and activates `root`'s approved packages with
// `worker` as the precompiling program.
ActivationOutcome activate_for_project(const std::filesystem::path& root, const std::filesystem::path& worker,
                                       std::chrono::milliseconds precompile_budget = PRECOMPILE_WALL_CLOCK_BUDGET);
ActivationOutcome activate_requested_packages(const std::filesystem::path& root, const std::filesystem::path& worker,
                                              const std::filesystem::path& store_root,
                                              std::chrono::milliseconds precompile_budget = PRECOMPILE_WALL_CLOCK_BUDGET);

std::filesystem::path project_plugins_dir(const std::filesystem::path& root);

// The first claim (active packages in order, claims in declaration order)
// that takes the path: its qualified language id and the package.
std::optional<std::pair<std::string, ActivePackagePtr>> claim_for_path(const std::vector<ActivePackagePtr>& active,
                                                                       std::string_view path);
// The same over the packages one of whose displacement keys matches the path.
std::optional<std::pair<std::string, ActivePackagePtr>> displacing_claim_for_path(
    const std::vector<ActivePackagePtr>& active, std::string_view path);

struct ActivationContext {
  bool store_resolved = false;
  std::size_t approvals = 0;
  std::optional<std::filesystem::path> worker;
  std::optional<std::filesystem::path> executable_dir;
  std::optional<WorkerHostProbe> probe;
  std::size_t in_tree = 0;
};

ActivationContext activation_context(const std::filesystem::path& root);
// The same with the worker and executable directory given (tests place them).
ActivationContext activation_context(const std::filesystem::path& root, std::optional<std::filesystem::path> worker,
                                     std::optional<std::filesystem::path> executable_dir,
                                     const std::function<WorkerHostProbe()>& probe);

// Approved packages that cannot run: the run must not rewrite the
// generation's record to the built-ins-only one.
struct HostUnavailable {
  std::string reason = "host.worker_unavailable";
  std::string witness;
  std::string remedy;
  std::string text() const;
};

// Nothing (plug-ins may run), a built-ins-only text, or a refusal.
struct UnavailableReason {
  std::optional<std::string> builtins_only;
  std::optional<HostUnavailable> refusal;
};
UnavailableReason worker_unavailable_reason(const ActivationContext& context);

struct RefusedPackage {
  std::string package_id;  // the package's store path
  std::string reason;      // the dotted reason code
  std::optional<std::string> witness;
};

struct UnapprovedRequest {
  std::string request;
  std::optional<std::string> digest;  // absent when unreadable
  std::string reason;
  std::string witness;
};

// The run's plan: the summary printed after "activation" and, when a lane
// started, the plug-in host the run extracts through.
struct Activation {
  std::string text;  // "builtins only (no plugin package is active)"
  std::shared_ptr<const PluginHost> lane;
  std::size_t active = 0;
  std::vector<RefusedPackage> refused;
  std::vector<UnapprovedRequest> unapproved;
};
using PluginRunPlan = Activation;

// The built-ins-only decision; the error is the `HostUnavailable` text.
Result<Activation> builtins_only_reason(const std::filesystem::path& root);

}  // namespace vossik::indexer::generations
