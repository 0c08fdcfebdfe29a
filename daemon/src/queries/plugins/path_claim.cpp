/*
 * Asks the indexer's eligibility check about one path and translates its verdict into the claim's
 * kind, claimant and reason.
 */
#include "queries/plugins/path_claim_internal.hpp"

#include "vossik/indexer/files/eligibility.hpp"

namespace vossik::daemon {

PathClaim classify_path_claim(const std::filesystem::path& root, std::string path, const ExtractorSet& set) {
  const PluginActivation* activation = set.activation.get();
  // Without an activation the check gets a null claims pointer, so only the built-in extractors
  // are offered to it.
  auto verdict = indexer::files::eligibility_reason(root / path, set.extractors,
                                                    activation ? activation->claims.get() : nullptr);
  PathClaim claim;
  claim.path = std::move(path);
  switch (verdict.kind) {
    case indexer::files::FileEligibility::Kind::Builtin:
      claim.kind = "code";
      claim.claimed_by = "builtin";
      break;
    case indexer::files::FileEligibility::Kind::Plugin:
      claim.kind = "code";
      claim.claimed_by = "package";
      break;
    case indexer::files::FileEligibility::Kind::TextOnly:
      claim.kind = "text";
      break;
    case indexer::files::FileEligibility::Kind::Ineligible:
      claim.kind = "ineligible";
      claim.reason = verdict.reason.size() >= 14 && verdict.reason.compare(0, 14, "auto-generated") == 0
                         ? "auto_generated"
                         : "ineligible_extension";
      break;
  }
  return claim;
}

}  // namespace vossik::daemon
