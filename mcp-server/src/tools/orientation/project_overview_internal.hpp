// `project_overview` in parts: the reply written from what the index
// answered, the rows of the linked projects, the package-update block and
// the build comparison. Each part is a function of its inputs; the handler
// (tools/orientation/project_overview.cpp) does the reading.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/status_blocks/installed_packages_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/package/store_refusal.hpp"
#include "vossik/package/update_records.hpp"

namespace vossik::mcp_server {

struct IndexServer;

inline constexpr std::size_t kOverviewEntryPoints = 20;
using daemon::kOverviewHealthAsked;
using daemon::kOverviewTopSymbols;
inline constexpr std::size_t kOverviewHealthKept = 50;

// What the index answered for one overview.
struct OverviewReads {
  daemon::Stats stats;
  std::vector<daemon::FileRow> entry_points;
  std::vector<daemon::ReferencedSymbol> top_referenced;
  // None: `index_health` failed, which leaves its fields out.
  std::optional<std::vector<daemon::FileResolution>> health;
};

// The linked-project rows with their reading note (present when some row's
// package set could not be read). Rows are listed only for the primary.
struct LinkedProjects {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::optional<std::string> package_set_semantics;
};

// One decimal, halves away from zero.
double round_to_one_decimal(double value);

nlohmann::ordered_json project_overview_reply(const OverviewReads& reads, const LinkedProjects* linked,
                                              const InstalledOutcome& installed,
                                              nlohmann::ordered_json package_updates,
                                              std::optional<nlohmann::ordered_json> daemon_build);

// One link as configured, with what this call could read of it.
struct LinkRowInput {
  std::string name;
  std::filesystem::path path;  // absolute
  std::string relationship;
  std::string description;
  bool available = false;  // the project had a backend when asked
  std::optional<daemon::Stats> stats;  // none: not asked, or the call failed
  // Set for a link this user has not approved: `path` is where it would
  // reach, and its description is not shown.
  struct NotApproved {
    std::string reason;
    std::string approve_command;
  };
  std::optional<NotApproved> not_approved;
};
// `canonical_primary_root` none: the primary root could not be made
// canonical, so every link counts as outside it.
nlohmann::ordered_json linked_project_row(const LinkRowInput& link,
                                          const std::optional<std::filesystem::path>& canonical_primary_root);
LinkedProjects linked_projects_of(const std::vector<LinkRowInput>& links,
                                  const std::optional<std::filesystem::path>& canonical_primary_root);
// Every configured link in configuration order, then the discovered links,
// each asked for its stats one after another.
LinkedProjects read_linked_projects(const IndexServer& server);

// The package-update block from the store root (or its refusal) and this
// project's update record as read from it.
nlohmann::ordered_json package_updates_block(const package::StoreRefusal* store_refusal,
                                             const package::UpdateRecordsLoad* record);
nlohmann::ordered_json read_package_updates(const std::filesystem::path& project_root);

// Written only when another build answered or the build cannot be told.
std::optional<nlohmann::ordered_json> daemon_build_block(const daemon::DaemonVersion& version);

}  // namespace vossik::mcp_server
