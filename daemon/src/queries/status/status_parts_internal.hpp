// The parts of the status report that can each be measured on their own:
// the resolver's stage-budget report, the censuses (symbol kinds, partial
// sources, file kinds, withheld grants), the reference resolution census and
// the plug-in activation disclosure. Each runs on the caller's connection and
// degrades to absent instead of failing, except the reference census
// fallback, whose failure fails `stats`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "vossik/daemon/records/impact_records.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/indexer/db/connection.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::daemon {

using indexer::db::Connection;

// The skipped resolver stages; none without a "tier3_degraded" record.
std::optional<ResolverDegradation> stage_budget_report(Connection& conn);
std::string gap_budget_semantics(bool tier3_skipped, const std::vector<std::string>& skipped_stages);

// The symbols per language and kind under the scope, from the rollup the
// writer keeps (`symbols_rollup`), largest first, then by language and kind;
// none when the rollup cannot be read.
struct SymbolKindCount {
  std::string lang;
  std::string kind;
  std::uint64_t symbols = 0;
};
std::optional<std::vector<SymbolKindCount>> symbols_rollup_rows(Connection& conn, const GenerationScope& scope);
// Their sum, and the imports under the scope (`imports_rollup`); none when
// the rollup cannot be read.
std::optional<std::uint64_t> symbols_rollup_total(Connection& conn, const GenerationScope& scope);
std::optional<std::uint64_t> imports_rollup_total(Connection& conn, const GenerationScope& scope);

// `complete`, when given, says whether every statement of the census ran.
std::optional<CountBasis> symbol_kind_census(Connection& conn, const GenerationScope& scope, bool* complete = nullptr);
std::optional<PartialSources> load_partial_sources(Connection& conn, const GenerationScope& scope);
struct FileKindRow {
  std::string lang;
  std::string state;
  std::uint64_t files = 0;
};
std::optional<std::vector<FileKindRow>> load_file_kind_census(Connection& conn);
// The file kind census with the counts of files the active generation claims
// and does not claim, and of those an in-flight generation holds
// contributions for, read together.
struct FileClaimCensus {
  std::vector<FileKindRow> kinds;
  std::uint64_t claimed_files = 0;
  std::uint64_t unclaimed_files = 0;
  std::uint64_t pending_files = 0;
};
std::optional<FileClaimCensus> load_file_claim_census(Connection& conn);
std::optional<WithheldGrantCensus> parse_error_census(Connection& conn);

struct ResolutionCensus {
  std::vector<LangResolution> lang_resolution;
  std::vector<KindResolution> kind_resolution;
  std::uint64_t refs = 0;
  std::uint64_t refs_resolved = 0;
};
// part / whole as a percentage with one decimal (halves away from zero); 0
// for an empty whole.
double pct_one_decimal(std::uint64_t part, std::uint64_t whole);

// From `refs_rollup`; none when the rollup cannot be read.
std::optional<ResolutionCensus> refs_rollup_census(Connection& conn, const GenerationScope& scope);
// From `refs` itself; fails only when no reference total can be counted.
Result<ResolutionCensus> ref_resolution_counts(Connection& conn, const GenerationScope& scope);

// The `plugin_activation` block; none when any part cannot be read. Its file
// counts come from `claims` when given (read on the same snapshot).
std::optional<ActivationDisclosure> build_activation_disclosure(Connection& conn, const GenerationScope& scope,
                                                                const FileClaimCensus* claims = nullptr);

// Upper-case mapping for the stage's budget variable name.
std::string stage_budget_env(const std::string& stage);

}  // namespace vossik::daemon
