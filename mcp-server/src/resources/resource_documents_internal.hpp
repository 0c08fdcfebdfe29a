// The JSON documents of the resources, built from what the index answered.
// Pure: the reader gathers the inputs and attaches the reply blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/status_blocks/installed_packages_internal.hpp"
#include "resources/registry_join_internal.hpp"
#include "vossik/daemon/records/status_records.hpp"
#include "vossik/daemon/records/symbol_records.hpp"
#include "vossik/platform/error.hpp"

namespace vossik::mcp_server {

inline constexpr std::size_t kResourceTokenCap = 4000;
inline constexpr std::size_t kResourcePreviewTokens = 2000;
inline constexpr std::uint64_t kResourceOutlineLimit = 20;
inline constexpr std::size_t kResourceEntryPointLimit = 20;

// Blocks the overview and the stats resource share, computed once by the
// reader from the `stats` reply and the store listing.
struct StatusBlocks {
  nlohmann::ordered_json plugin_activation;
  nlohmann::ordered_json activation_available;
};

nlohmann::ordered_json overview_document(const daemon::Stats& stats, const std::vector<daemon::FileRow>& entry_points,
                                         nlohmann::ordered_json plugin_activation);

// The `stats` reply in its wire form, the raw plug-in fields replaced by
// their disclosure blocks.
nlohmann::ordered_json stats_document(const daemon::Stats& stats, StatusBlocks blocks);

// The first outline rows of one file; fails only when a row cannot be
// written.
Result<nlohmann::ordered_json> file_document(std::string_view path, const daemon::SymbolPage& page);

// Where the catalogue came from, as the registry resource names it.
struct CatalogSourceNote {
  enum class Kind { builtin, file, url };
  Kind kind = Kind::builtin;
  std::string text;  // the path or URL
};
std::string catalog_source_text(const CatalogSourceNote& source);

// The registry document: the catalogue (or `catalog_unreadable`), its
// source, and the join.
nlohmann::ordered_json registry_document(const CatalogOutcome& catalog, const CatalogSourceNote& source,
                                         const std::optional<std::vector<CoverageRow>>& coverage,
                                         const InstalledState& installed);

// The store listing as the join takes it.
InstalledState installed_state_for_join(const InstalledOutcome& outcome);

// The text over the cap: the preview object, with the reply blocks the
// reader attached (each only when it was attached).
std::string capped_resource_text(std::string_view text, const std::optional<nlohmann::ordered_json>& evidence_gaps,
                                 const std::optional<nlohmann::ordered_json>& answer_provenance);

// The refusal of a skill document over the cap, or none within it.
std::optional<std::string> skill_over_cap_message(std::string_view namespace_name, std::string_view file_name,
                                                  std::string_view content);

// Indented JSON text, two spaces per level; invalid UTF-8 in strings (paths
// from the file system) is replaced rather than failing the read.
std::string resource_json_text(const nlohmann::ordered_json& value);

}  // namespace vossik::mcp_server
