/*
 * Reduces census rows to language and file-count gaps, one per row in any other state, without
 * merging repeated languages.
 */
#include "queries/activation_offers_internal.hpp"

namespace vossik::daemon {

std::vector<CoverageGap> coverage_gaps_of(const std::vector<FileKindRow>& rows) {
  std::vector<CoverageGap> gaps;
  for (const auto& row : rows) {
    if (row.state != "claimed_and_structurally_indexed") gaps.emplace_back(row.lang, row.files);
  }
  return gaps;
}

std::optional<std::vector<ActivationOffer>> activation_offers_for(const std::string&, const std::vector<CoverageGap>&) {
  // An engaged optional with no offers, which callers can tell from nullopt.
  return std::vector<ActivationOffer>{};
}

}  // namespace vossik::daemon
