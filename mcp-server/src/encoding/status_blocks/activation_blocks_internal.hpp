// The plug-in disclosure blocks of project status: `plugin_activation`
// (activation state, coverage reasons, package set, duplicate ids and the
// package store) and `activation_available` (offers and silent enables).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/status_blocks/installed_packages_internal.hpp"
#include "vossik/daemon/records/activation_records.hpp"
#include "vossik/daemon/records/status_records.hpp"

namespace vossik::mcp_server {

struct ActivationInputs {
  const std::optional<daemon::ActivationDisclosure>* activation = nullptr;
  std::optional<std::uint64_t> requested_not_installed;
  // `package_refusals` when present, else `package_signature_refusals`.
  const std::optional<std::vector<std::string>>* refusal_codes = nullptr;
  std::optional<bool> package_set_consulted;
  const std::optional<std::vector<daemon::DuplicatePackageId>>* duplicate_ids = nullptr;
  bool index_steady = true;  // `state` absent or "ready"
};

// The inputs as the `stats` reply carries them.
ActivationInputs activation_inputs(const daemon::Stats& stats);

// The activation disclosure object (every key, absent ones as null).
nlohmann::ordered_json activation_disclosure_json(const daemon::ActivationDisclosure& activation);

// `inventory_detail`: the full store inventory (the overview resource) or a
// pointer to it (the overview tool).
nlohmann::ordered_json plugin_activation_block(const ActivationInputs& inputs, bool inventory_detail,
                                               const InstalledOutcome& installed);

nlohmann::ordered_json auto_enable_block(const std::optional<std::vector<daemon::ActivationOffer>>& offers,
                                         const std::optional<std::vector<daemon::SilentEnable>>& auto_enabled,
                                         const std::optional<std::string>& auto_enable_state);

}  // namespace vossik::mcp_server
