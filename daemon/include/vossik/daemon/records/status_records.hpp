// Records that describe the index itself: `stats`, `health`, resolver
// progress, freshness, per-file resolution, partial sources and path claims.
// Member order is the wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/content_revision.hpp"

namespace vossik::daemon {

struct ParseErrorFile {
  std::string path;
  std::string lang;
  std::string error;
};

struct WithheldGrantPackage {
  std::string package;
  std::string lang;
  std::uint64_t files = 0;
};

struct WithheldGrantCensus {
  std::uint64_t files = 0;
  std::vector<WithheldGrantPackage> packages;
};

struct LangResolution {
  std::string lang;
  std::uint64_t refs = 0;
  double resolved_pct = 0;
};

struct KindResolution {
  std::string ref_kind;
  bool qualifier_captured = false;
  std::uint64_t refs = 0;
  std::uint64_t resolved = 0;
  double resolved_pct = 0;
};

struct ResolveStageBudget {
  std::string stage;
  std::uint64_t work_estimate = 0;
  std::uint64_t budget = 0;
  bool degraded = false;
  std::string scope;
};

struct ResolveProgress {
  bool active = false;
  std::uint64_t pass_seq = 0;
  std::optional<std::string> scope;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> heartbeat_age_ms;
  std::uint64_t heartbeat_ticks = 0;
  std::optional<std::string> last_completed_step;
  std::optional<std::uint64_t> since_last_step_ms;
  bool cancel_requested = false;
  std::vector<ResolveStageBudget> stage_budgets;
  std::optional<std::uint64_t> last_pass_ms;
  std::optional<std::string> last_outcome;
  std::string semantics;
};

struct WriterBlocked {
  std::uint64_t since_unix_ms = 0;
  std::uint64_t blocked_for_ms = 0;
  std::uint32_t attempts = 0;
  std::string error;
  std::string holder_unmeasured;
};

struct Stats {
  std::uint64_t files = 0;
  std::uint64_t symbols = 0;
  std::uint64_t refs = 0;
  std::uint64_t refs_resolved = 0;
  std::uint64_t imports = 0;
  std::uint64_t parse_errors = 0;
  std::vector<std::pair<std::string, std::uint64_t>> by_lang;
  std::optional<std::int64_t> last_indexed_at;
  std::vector<ParseErrorFile> parse_error_files;
  std::optional<std::uint64_t> extraction_diagnostic_files;
  std::optional<WithheldGrantCensus> withheld_grant_refusals;
  std::optional<bool> tier3_degraded;
  std::optional<std::uint64_t> tier3_work_budget;
  std::optional<ResolverDegradation> resolver_degradation;
  std::optional<ActivationDisclosure> plugin_activation;
  std::optional<std::uint64_t> packages_requested_not_installed;
  std::optional<std::vector<std::string>> package_signature_refusals;
  std::optional<std::vector<std::string>> package_refusals;
  std::optional<bool> package_set_consulted;
  std::optional<std::vector<DuplicatePackageId>> package_duplicate_ids;
  std::optional<std::vector<ActivationOffer>> activation_available;
  std::optional<std::vector<SilentEnable>> activation_auto_enabled;
  std::optional<std::string> activation_auto_enable_state;
  std::optional<std::vector<ExtensionCoverage>> extension_coverage;
  std::optional<CountBasis> count_basis;
  std::optional<ResolveProgress> resolve_progress;
  std::optional<WriterBlocked> writer_blocked;
  std::vector<LangResolution> lang_resolution;
  std::vector<KindResolution> kind_resolution;
  std::optional<std::string> state;
  std::optional<std::string> state_detail;
  std::optional<std::string> root;
  std::uint32_t schema_version = 0;
};

struct ActivationIdentity {
  std::optional<std::int64_t> active_generation;
  std::optional<std::string> active_activation_digest;
  std::optional<std::int64_t> pending_generation;
  std::optional<std::string> pending_activation_digest;
  std::optional<std::string> pending_state;
};

struct Health {
  std::optional<std::string> root;
  std::uint32_t schema_version = 0;
  std::optional<ActivationIdentity> activation;
  std::optional<std::string> plugin_host_abi;
};

struct LaggingPath {
  std::string path;
  std::string change;
};

// Committed changes no resolve pass has covered yet, as a read sees them:
// the files written since the last pass (at most `kMaxWaitingFiles` named,
// by path), and the names and paths whose definitions came, went or moved
// (a deleted file counts there, its row being gone).
struct ResolutionPending {
  std::uint64_t files_waiting = 0;
  std::vector<std::string> files;
  bool files_truncated = false;
  std::uint64_t names_waiting = 0;
  std::uint64_t paths_waiting = 0;
};

struct Freshness {
  std::optional<ContentRevision> content;
  std::string state;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t compared = 0;
  std::uint64_t changed = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  bool incomplete = false;
  std::optional<std::vector<LaggingPath>> lagging_paths;
  bool lagging_paths_truncated = false;
  std::optional<WriterBlocked> writer_blocked;
  std::optional<ResolutionPending> resolution_pending;
};

struct FileResolution {
  std::string path;
  std::uint64_t refs = 0;
  std::uint64_t resolved = 0;
  std::uint64_t no_candidate = 0;
  std::uint64_t internal_missed = 0;
  std::uint64_t unresolved_qualified = 0;
  std::uint64_t unresolved_bare = 0;
};

struct PartialSource {
  std::string path;
  std::vector<std::string> diagnostics;
};

struct PartialSources {
  std::uint64_t total = 0;
  std::vector<PartialSource> sources;
};

struct PathClaim {
  std::string path;
  std::string kind;
  std::optional<std::string> reason;
  std::optional<std::string> claimed_by;
};

struct PathClaims {
  std::vector<PathClaim> claims;
  std::uint64_t packages_consulted = 0;
  std::optional<std::string> package_scope;
  std::optional<std::uint64_t> requested_not_installed;
  std::optional<std::vector<std::string>> signature_refusals;
  std::optional<std::vector<std::string>> package_refusals;
  std::optional<std::string> lifecycle_state;
};

}  // namespace vossik::daemon
