/*
 * Builds the SQL for the pool of candidate symbols and turns a reference's flags and pool counts
 * into a reason. The pool tables and the single-name probe share one join and one set of
 * conditions, so they agree on what a candidate is.
 */
#include "analyses/resolution/gap_reasons_internal.hpp"

#include "vossik/indexer/generations/generations.hpp"

namespace vossik::daemon {

std::string candidate_admission_cte(const GenerationScope& scope) {
  return "pool_admit AS (" +
         indexer::generations::capability_admission_clause(indexer::generations::AdmissionMode::Active, 0,
                                                           scope.scoped) +
         ")";
}

namespace {

// The join and conditions that make a symbol `s` a candidate, with `names`
// (conditions on `s` beginning with " AND ") between them.
std::string candidate_symbols(const GenerationScope& scope, std::string_view names) {
  // The join yields a symbol once per matching grant row, so two grants make it count as 2.
  // `symbol_pass` and `load_grants` in gap_grouping.cpp repeat these conditions and that
  // weighting; change them together.
  return "FROM symbols s JOIN pool_admit pa_p ON pa_p.contribution_id = s.contribution_id AND pa_p.capability = "
         "'exported_candidate' WHERE s.kind != 'impl' " +
         active_generation_clause(scope, "s.generation_id") + std::string(names) +
         " AND NOT (s.kind IN ('type_alias','const','constant') AND EXISTS (SELECT 1 FROM symbols par WHERE par.id = "
         "s.parent_id AND par.kind = 'impl' " +
         active_generation_clause(scope, "par.generation_id") + "))";
}

}  // namespace

std::string candidate_pool_ctes(const GenerationScope& scope, std::string_view names) {
  // `names` is pasted in as SQL, so it must be query text, not a bare symbol name.
  const std::string name_filter = names.empty() ? std::string() : " AND s.name IN (" + std::string(names) + ")";
  return candidate_admission_cte(scope) + ", p AS (SELECT s.name, s.lang, COUNT(*) AS n, SUM(s.kind = 'method') AS n_method " +
         candidate_symbols(scope, name_filter) + " GROUP BY s.name, s.lang)";
}

std::string no_candidate_probe(const GenerationScope& scope) {
  return "WITH " + candidate_admission_cte(scope) + " SELECT NOT EXISTS (SELECT 1 " +
         candidate_symbols(scope, " AND s.name = ?1 AND s.lang = ?2 AND (?3 = 0 OR s.kind = 'method')") + ")";
}

// The order of tests must match `kGapReasonCase`, or the two give different reasons for one
// reference.
std::string_view gap_reason(std::string_view kind, bool qualified_with_qualifier, bool qualifier_captured,
                            std::int64_t n, std::int64_t n_method) {
  if (kind == "import") return "unresolved_import";
  if (qualified_with_qualifier) return "unresolved_qualified";
  if (kind == "method_call") {
    if (qualifier_captured) return "receiver_unbound";
    // Only methods count here: n = 5 with n_method = 1 is still a single candidate.
    if (n_method == 1) return "missing_receiver_single_candidate";
    if (n_method == 0) return "no_candidate";
    return "missing_receiver_ambiguous";
  }
  if (n == 0) return "no_candidate";
  if (n == 1) return "unreachable_unique";
  return "ambiguous";
}

std::string candidate_pool_cte(const GenerationScope& scope) { return "WITH " + candidate_pool_ctes(scope); }

}  // namespace vossik::daemon
