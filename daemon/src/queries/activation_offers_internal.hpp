// Activation offers for `stats`: plug-in packages that could cover the
// project's unclaimed files. The offers are computed from the user store,
// which is not built yet; until it is, `activation_offers_for` answers an
// empty list (the store's issue replaces this stand-in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vossik/daemon/records/activation_records.hpp"
#include "queries/status_parts_internal.hpp"

namespace vossik::daemon {

using CoverageGap = std::pair<std::string, std::uint64_t>;  // (language, files)

// The census rows not claimed and structurally indexed, in census order.
std::vector<CoverageGap> coverage_gaps_of(const std::vector<FileKindRow>& rows);
std::optional<std::vector<ActivationOffer>> activation_offers_for(const std::string& project_root,
                                                                  const std::vector<CoverageGap>& gaps);

}  // namespace vossik::daemon
