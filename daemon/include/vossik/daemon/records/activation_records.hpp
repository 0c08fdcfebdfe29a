// Records of plug-in activation, package state and resolver degradation
// carried by `stats` (and `resolution_gaps`). Member order is the wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vossik::daemon {

struct SkippedStage {
  std::string stage;
  std::uint64_t work_estimate = 0;
  std::uint64_t budget = 0;
  std::string env;
};

struct ResolverDegradation {
  bool tier3_import_boost_skipped = false;
  std::optional<std::uint64_t> work_budget;
  std::optional<std::vector<SkippedStage>> stages_skipped;
  std::string semantics;
};

struct WorkerContainment {
  std::string filesystem;
  std::string network;
  std::string target;
  std::string semantics;
};

struct ActivationDisclosure {
  std::optional<std::int64_t> active_generation;
  std::optional<std::string> active_activation_digest;
  std::optional<std::int64_t> pending_generation;
  std::optional<std::string> pending_activation_digest;
  std::optional<std::string> pending_state;
  std::uint64_t active_coverage_files = 0;
  std::uint64_t pending_activation_coverage_files = 0;
  std::uint64_t permanently_unclaimed_files = 0;
  std::uint64_t packages_rejected_by_failed_generations = 0;
  std::optional<std::uint64_t> runtime_quarantined_packages;
  std::uint64_t rollback_generations_retained = 0;
  std::uint64_t rollback_retention_limit = 0;
  std::uint64_t generations_awaiting_collection = 0;
  std::optional<WorkerContainment> worker_containment;
  std::string semantics;
};

struct DuplicatePackageId {
  std::string package_id;
  std::string active;
  std::vector<std::string> shadowed;
};

struct ClaimPresence {
  std::string extension;
  std::uint64_t files = 0;
};

struct ActivationOffer {
  std::string package_id;
  std::string digest;
  std::vector<ClaimPresence> claims_present;
  bool new_grant = false;
  std::optional<std::string> parity_basis_project;
  std::optional<std::string> parity_basis_digest;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<std::string>> bridges;
  std::optional<std::string> no_parity_reason;
  std::string enable_command;
};

struct SilentEnable {
  std::string package_id;
  std::string digest;
  std::string basis_project_root;
  std::string basis_digest;
  std::vector<std::string> capabilities;
  std::vector<std::string> bridges;
  std::string undo_command;
};

struct ExtensionCoverage {
  std::string extension;
  std::uint64_t files = 0;
  std::string state;
};

struct BlindSymbolKind {
  std::string lang;
  std::string kind;
  std::uint64_t symbols = 0;
};

struct CountBasis {
  std::uint64_t symbol_kinds_measured = 0;
  std::vector<BlindSymbolKind> kinds_without_use_channel;
  std::optional<std::uint64_t> alias_qualified_refs;
};

}  // namespace vossik::daemon
