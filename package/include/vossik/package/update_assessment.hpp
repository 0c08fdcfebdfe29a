// Whether an update candidate may be applied with no operator present: every
// condition on the authority granted is checked, and each that fails is a
// blocker; and the one-line status of an update record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/package/approvals.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/update_records.hpp"

namespace vossik::package {

// A changed extraction identity refuses an unattended update: applying it
// reindexes every file the package claims. The one place this is decided.
inline constexpr bool EXTRACTION_IDENTITY_BLOCKS_AUTO_APPLY = true;

// The listing order of a blocker's code; unknown codes sort last.
std::uint64_t update_refusal_rank(std::string_view code);

struct AutoApplyDecision {
  bool apply = false;
  RenderedGrant grant;  // Apply: the candidate's own request
  bool derived_names = false;
  std::vector<Blocker> blockers;  // Refuse: by rank, stable
};

AutoApplyDecision assess_auto_apply(const OpenedPackage& approved, std::string_view approved_fingerprint,
                                    const Approval& approval, const OpenedPackage& candidate,
                                    std::string_view candidate_fingerprint,
                                    const std::vector<std::string>& withdrawn);

// "{builtin}:{key} -> {language}".
std::string render_displacement(const Displacement& displacement);

std::string render_update_status(const PackageUpdate& update);
// Whole seconds since 1970 in decimal; "0" before it.
std::string epoch_seconds_text();

}  // namespace vossik::package
