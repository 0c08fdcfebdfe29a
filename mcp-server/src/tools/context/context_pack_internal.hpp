// `context_pack` in four steps: the seeds (what the agent named, resolved,
// ranked and capped), the evidence gathered for them, the rows and small
// items that evidence becomes, and the fitting of those into the token
// budget with the reply's assembly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "encoding/evidence_gaps/evidence_gaps_builder_internal.hpp"
#include "encoding/reply/tool_reply_internal.hpp"
#include "support/symbol_ancestry_internal.hpp"
#include "tools/git_review/changed_symbols_internal.hpp"
#include "vossik/daemon/index_backend.hpp"

namespace vossik::mcp_server {

struct IndexServer;

inline constexpr std::uint64_t kPackMinBudget = 256;
inline constexpr std::uint64_t kPackMaxBudget = 16000;
inline constexpr std::size_t kPathOutlineLimit = 512;
inline constexpr std::size_t kPathSeedsKept = 64;
inline constexpr std::size_t kTaskTermRows = 8;
inline constexpr std::size_t kLooseRowsKept = 3;
inline constexpr std::size_t kRowFetchLimit = 8192;
inline constexpr std::size_t kSeedCap = 128;
inline constexpr std::size_t kCalleeSeeds = 32;
inline constexpr std::uint64_t kCalleeRows = 16;
inline constexpr std::size_t kDependencyCap = 64;
inline constexpr std::size_t kImpactBatch = 64;
inline constexpr std::uint32_t kImpactDepth = 20;
inline constexpr std::uint64_t kPackImpactLimit = 2000;

// Where a seed came from; a smaller rank comes first and survives collapse.
enum class SeedOrigin : std::uint8_t { explicit_id = 0, task_exact = 1, path_outline = 2, diff_changed = 3, task_loose = 4 };

// What one call is about, fixed before any seed is resolved.
struct PackContext {
  std::string project;  // the pack project's name
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_arg;  // as the caller passed it
  std::shared_ptr<daemon::IndexBackend> backend;
  std::filesystem::path root;
};

// The arguments that name seeds.
struct SeedInputs {
  std::vector<std::int64_t> symbol_ids;  // sorted, without repeats
  std::vector<std::string> handles;
  std::vector<std::string> paths;
  std::optional<std::string> diff_base;
  std::vector<std::string> task_terms;
};

// The changed-symbol set of a diff base, or its refusal.
using ChangedSymbolsSource = std::function<std::variant<ChangedSymbolsReport, ToolError>(const std::string& base)>;

struct PackSeeds {
  std::vector<std::int64_t> seeds;  // ranked and capped once resolution ends
  SeedOrigins origins;
  std::unordered_map<std::int64_t, std::uint64_t> weights;
  SymbolTable rows;
  std::vector<Json> issues;
  std::uint64_t omitted_seeds = 0;
  std::vector<std::int64_t> collapsed;
};

// Resolves every seed input in order, then de-duplicates, fetches rows (and
// their parents), collapses containers, ranks and caps. A failed index call
// is the refusal.
std::variant<PackSeeds, ToolError> resolve_pack_seeds(const IndexServer& server, const PackContext& context,
                                                      const SeedInputs& inputs, const ChangedSymbolsSource& diff);

// A symbol that reaches the seeds, as change impact reported it.
struct DependentCandidate {
  std::int64_t id = 0;
  std::string name;
  std::string kind;
  std::string path;
  std::uint32_t start_line = 0;
  bool exported = false;
  std::int64_t score = 0;
};

struct WitnessHop {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::uint32_t start_line = 0;
};

struct PackEvidence {
  std::vector<daemon::SymbolRow> targets;  // in seed order, handles attached
  std::set<std::string> seed_files;
  std::set<std::string> seed_dirs;
  std::vector<Json> dependency_rows;        // ascending id
  std::vector<DependentCandidate> dependents;  // in dependent order
  std::set<std::string> test_role_files;
  std::vector<WitnessHop> witness;
  // Figures.
  std::uint64_t seeds_total = 0;
  std::uint64_t seeds_consulted = 0;
  std::uint64_t unresolved_calls = 0;
  std::uint64_t impact_batches = 0;
  std::uint64_t consulted_files = 0;
  std::uint64_t unresolved_refs_in_scope = 0;
  std::optional<double> resolution_rate;
  bool impact_truncated = false;
  std::string graph_semantics;
  Json confidence;  // null without seeds
};

// The evidence of the kept seeds; appends "dependencies_capped" to the seed
// issues when a cap applied. A failed index call is the refusal.
std::variant<PackEvidence, ToolError> gather_pack_evidence(daemon::IndexBackend& backend, const PackContext& context,
                                                           PackSeeds& seeds);

// The directory of a project path: before its last "/"; none at the root.
std::optional<std::string> path_directory(const std::string& path);

// One small item of the pack.
struct PackItem {
  enum class Kind { seed_issue, confidence_entry, witness_hop, test_file };
  Kind kind = Kind::seed_issue;
  std::string key;  // confidence entries only
  Json value;
};

inline constexpr std::string_view kDependencySemantics =
    "unresolved_calls are call expressions in the consulted seeds with no in-project target; a short `dependencies` "
    "list is not proof of none. Counts expressions, not distinct targets.";
inline constexpr std::string_view kNoSeedsNote = "no seeds resolved \u2014 every input is reported in seed_issues";
inline constexpr std::string_view kIrreducibleSemantics =
    "every discretionary item was shed and counted in `omitted_*`, and the response still does not fit: what "
    "remains is the irreducible core (seeds_resolved, confidence, the budget block, answer_provenance, "
    "evidence_gaps) plus this disclosure. `irreducible_tokens` is what THIS reply measures, so a `token_budget` of "
    "at least that is served with room to spare \u2014 this disclosure is dropped once it fits. The exact minimum "
    "is lower and is not reported.";

Json dependency_row(const daemon::SymbolRow& row);
// Without "stable_handle"; the fitting adds it last.
Json dependent_row(const DependentCandidate& candidate, const PackEvidence& evidence);
Json witness_hop_json(const WitnessHop& hop);
// Seed issues, then (with seeds) the confidence entries, witness hops and
// test-role files.
std::vector<PackItem> build_pack_items(const PackSeeds& seeds, const PackEvidence& evidence);

// Everything the fitting may send, read-only there.
struct PackGathered {
  std::uint64_t token_budget = 4000;
  std::string project;
  std::optional<std::string> workspace_id;
  std::filesystem::path root;
  std::vector<std::int64_t> seeds;
  std::uint64_t omitted_seeds = 0;
  std::vector<daemon::SymbolRow> targets;
  std::vector<Json> dependency_rows;
  std::vector<Json> dependent_rows;  // without handles, in dependent order
  std::vector<std::int64_t> dependent_ids;
  std::vector<PackItem> items;
  std::uint64_t seed_issues = 0;
  std::uint64_t witness_hops = 0;
  std::uint64_t test_files = 0;
  Json confidence;
  Json provenance;
  Json snapshot;
  EvidenceCensusInput census;
  bool no_seeds = false;
};

// Token measures: bytes of an item's compact text ((B + 1) / 4 rounded
// up), characters of a whole reply (C / 4 rounded up), and a confidence
// entry ((K + V + 4) / 4 rounded up).
std::uint64_t estimate_item_tokens(const Json& value);
std::uint64_t estimate_reply_tokens(const Json& value);
std::uint64_t estimate_confidence_entry(const std::string& key, const Json& value);

// How a target row carries its source.
struct TargetEntry {
  enum class State { withheld, unavailable, compacted, source };
  std::size_t index = 0;
  State state = State::withheld;
  std::string text;
  bool cut = false;
};

struct SourceRowCounts {
  std::uint64_t withheld = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t compacted = 0;
  std::uint64_t cut = 0;
};
Json symbol_source_row(const daemon::SymbolRow& row, const TargetEntry& entry, SourceRowCounts* counts);

// What the classes admitted.
struct PackAdmitted {
  std::vector<TargetEntry> targets;
  std::size_t dependencies = 0;  // a prefix of the dependency rows
  std::vector<Json> dependents;  // a prefix, handles attached
  std::size_t small = 0;         // a prefix of the item pool
};

struct PackShares {
  std::uint64_t discretionary = 0;
  std::uint64_t unit = 0;
  std::uint64_t redistributed = 0;
};

// The reply from what was admitted (tokens_used still 0, no evidence_gaps).
Json context_pack_allocate(const PackGathered& gathered, const PackAdmitted& admitted, const PackShares& shares,
                           std::uint64_t drops, bool exceeded);
// Rebuilds `evidence_gaps` (last) from the census over the reply.
void attach_evidence_gaps(const EvidenceCensusInput& census, Json& reply);
// Writes the fixed point of the reply's own estimate into the budget block.
std::uint64_t settle_tokens_used(Json& reply);
// The reply with every discretionary item shed, every number at its widest.
Json reservation_reply(const PackGathered& gathered);

// The final check: drops admitted items one at a time (dependents,
// dependencies, small items but seed issues, targets, seed issues) until the
// settled reply fits; with nothing left, the irreducible core marked
// `budget_exceeded`.
Json settle_with_safety_net(const PackGathered& gathered, PackAdmitted admitted, const PackShares& shares);

// The fitting, with the span reads and handle lookups it makes.
std::variant<Json, ToolError> fit_context_pack(daemon::IndexBackend& backend, const PackGathered& gathered);

}  // namespace vossik::mcp_server
