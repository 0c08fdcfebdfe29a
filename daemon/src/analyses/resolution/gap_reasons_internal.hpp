// Why an unresolved reference stayed unresolved, as one closed vocabulary
// shared by the resolution gaps report and the index health engine: the
// candidate pool (admitted, exported-candidate symbols per name and
// language) and the reason expression over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "queries/snapshot/generation_scope_internal.hpp"

namespace vossik::daemon {

// "pool_admit AS (...)": (contribution_id, capability), one row per grant
// that admits a contribution of the active generation.
std::string candidate_admission_cte(const GenerationScope& scope);
// "WITH pool_admit AS (...), p AS (...)": `p` holds (name, lang, n, n_method).
std::string candidate_pool_cte(const GenerationScope& scope);
// The same two tables without the leading "WITH", for a statement that
// defines tables before them. With `names` (a query selecting one name per
// row) `p` holds only those names; each of them keeps all its symbols, so
// its counts are those of the whole pool.
std::string candidate_pool_ctes(const GenerationScope& scope, std::string_view names = {});
// One row, 1 when the pool has no candidate for the name ?1 in the
// language ?2 (?3 = 1: no method of that name), 0 otherwise: the
// "no_candidate" verdict of `kGapReasonCase` for one name, without counting
// the name's symbols.
std::string no_candidate_probe(const GenerationScope& scope);

// The reason of an unresolved reference `r`, reading `p` through
// "LEFT JOIN p ON p.name = r.name AND p.lang = r.lang".
inline constexpr std::string_view kGapReasonCase =
    "CASE WHEN r.kind = 'import' THEN 'unresolved_import' "
    "WHEN r.qualified = 1 AND r.qualifier IS NOT NULL THEN 'unresolved_qualified' "
    "WHEN r.kind = 'method_call' AND r.qualifier IS NOT NULL THEN 'receiver_unbound' "
    "WHEN r.kind = 'method_call' AND COALESCE(p.n_method, 0) = 1 THEN 'missing_receiver_single_candidate' "
    "WHEN r.kind = 'method_call' AND COALESCE(p.n_method, 0) = 0 THEN 'no_candidate' "
    "WHEN r.kind = 'method_call' THEN 'missing_receiver_ambiguous' "
    "WHEN COALESCE(p.n, 0) = 0 THEN 'no_candidate' "
    "WHEN p.n = 1 THEN 'unreachable_unique' "
    "ELSE 'ambiguous' END";

// `kGapReasonCase` for one unresolved reference, given what it reads: the
// reference's kind, whether it is qualified (`qualified = 1`) with a
// captured qualifier, whether a qualifier was captured, and the pool's
// counts for its name and language (0 and 0 when the pool has no row).
std::string_view gap_reason(std::string_view kind, bool qualified_with_qualifier, bool qualifier_captured,
                            std::int64_t n, std::int64_t n_method);

}  // namespace vossik::daemon
