/*
 * Formats the overview reply from data already read, without calling the index itself. Scalar
 * fields come straight from the stats, while several nested records are copied from their wire
 * form so both outputs keep the same shape. Optional data is mostly left out when absent, and
 * capped lists carry a total or a truncation flag. The internal resolution share is summed up
 * while the health rows are written, so it depends on that cap.
 */
#include <cmath>

#include "encoding/status_blocks/activation_blocks_internal.hpp"
#include "encoding/status_blocks/stats_blocks_internal.hpp"
#include "tools/orientation/project_overview_internal.hpp"
#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kResolutionByKindSemantics =
    "`qualifier_captured` means a qualifier/receiver STRING was captured for the ref. It is NOT the `qualified` flag and NOT a claim that the ref was written unqualified: no plugin marks a `method_call` container-qualified, so for that kind BOTH buckets are receiver-capture buckets and `false` means the receiver text was not captured, never that the call had no receiver.";

// JSON has no NaN or infinity, so such a value is written as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

// For example 87.25 becomes 872.5, rounds to 873 and gives 87.3. A NaN or infinite input passes
// through, so the caller below wraps the result in finite_or_null.
double round_to_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

Json project_overview_reply(const OverviewReads& reads, const LinkedProjects* linked, const InstalledOutcome& installed,
                            Json package_updates, std::optional<Json> daemon_build) {
  const daemon::Stats& stats = reads.stats;
  // The nested records exactly as the stats wire form writes them.
  Json wire = daemon::wire_json(stats);
  // The object is an ordered_json, so the order of the assignments below is the order of the
  // fields in the reply.
  Json out = Json::object();
  out["files"] = stats.files;
  out["symbols"] = stats.symbols;
  out["refs"] = stats.refs;
  out["refs_resolved"] = stats.refs_resolved;
  if (!stats.lang_resolution.empty()) {
    Json rows = Json::array();
    // Each language is a compact array of name, reference count and percentage, so consumers
    // depend on the position of the values.
    for (const auto& row : stats.lang_resolution)
      rows.push_back(Json::array({row.lang, row.refs, finite_or_null(round_to_one_decimal(row.resolved_pct))}));
    out["resolution"] = std::move(rows);
  }
  // The explanation travels with the figures and is left out with them.
  if (!stats.kind_resolution.empty()) {
    out["resolution_by_kind"] = wire["kind_resolution"];
    out["resolution_by_kind_semantics"] = kResolutionByKindSemantics;
  }
  out["imports"] = stats.imports;
  out["parse_errors"] = stats.parse_errors;
  out["extraction_diagnostics"] = extraction_diagnostics_block(stats.extraction_diagnostic_files);
  out["extraction_grant_refusals"] = derived_name_refusal_block(stats.withheld_grant_refusals);
  Json languages = Json::array();
  for (const auto& [lang, files] : stats.by_lang) languages.push_back(Json::array({lang, files}));
  out["languages"] = std::move(languages);

  Json entry_points = Json::array();
  // With 27 entry points, 20 paths are listed, the total is 27 and truncated is true; with exactly
  // 20 it is false.
  for (std::size_t i = 0; i < reads.entry_points.size() && i < kOverviewEntryPoints; ++i)
    entry_points.push_back(reads.entry_points[i].path);
  out["entry_points"] = std::move(entry_points);
  out["entry_points_total"] = reads.entry_points.size();
  out["entry_points_truncated"] = reads.entry_points.size() > kOverviewEntryPoints;
  Json top = Json::array();
  for (const auto& row : reads.top_referenced) {
    Json entry = Json::object();
    entry["name"] = row.name;
    entry["kind"] = row.kind;
    entry["ref_count"] = row.ref_count;
    top.push_back(std::move(entry));
  }
  out["top_referenced_symbols"] = std::move(top);
  if (stats.last_indexed_at) out["last_indexed_at_ns"] = *stats.last_indexed_at;
  if (!stats.parse_error_files.empty()) out["parse_error_files"] = wire["parse_error_files"];
  if (stats.resolver_degradation) out["resolver_degradation"] = wire["resolver_degradation"];
  // Null for an overview that is not the primary's. A primary without links gives an empty list,
  // and the field is left out in both cases.
  if (linked && !linked->rows.empty()) {
    out["linked_projects"] = linked->rows;
    if (linked->package_set_semantics) out["linked_projects_package_set_semantics"] = *linked->package_set_semantics;
  }
  if (stats.state) out["state"] = *stats.state;
  if (stats.state_detail) out["state_detail"] = *stats.state_detail;
  if (stats.resolve_progress) out["resolve_progress"] = wire["resolve_progress"];

  // These sums cover only the health rows kept below, so the percentage describes the listed
  // files, not the whole project.
  std::uint64_t resolved = 0;
  std::uint64_t missed = 0;
  if (reads.health) {
    const auto& rows = *reads.health;
    const std::size_t kept = std::min(rows.size(), kOverviewHealthKept);
    // An empty answer writes no file_health list, but still a total of 0 and truncated false,
    // which tells it apart from a failed read, where all three are missing.
    if (kept > 0) {
      Json health = Json::array();
      for (std::size_t i = 0; i < kept; ++i) {
        const auto& row = rows[i];
        Json entry = Json::object();
        entry["path"] = row.path;
        entry["refs"] = row.refs;
        entry["resolved"] = row.resolved;
        entry["no_candidate"] = row.no_candidate;
        entry["internal_missed"] = row.internal_missed;
        entry["unresolved_qualified"] = row.unresolved_qualified;
        entry["unresolved_bare"] = row.unresolved_bare;
        health.push_back(std::move(entry));
        resolved += row.resolved;
        missed += row.internal_missed;
      }
      out["file_health"] = std::move(health);
    }
    // An answer as long as the number asked for may have been cut, so its length is no total. The
    // total is written only below that number, and otherwise the truncated flag is set.
    if (rows.size() < kOverviewHealthAsked) out["file_health_total"] = rows.size();
    out["file_health_truncated"] = rows.size() >= kOverviewHealthAsked;
  }
  // Avoids dividing by zero; without a resolved or missed reference the share is undefined and its
  // three fields are left out.
  if (resolved + missed != 0) {
    // Scaling by 1000 and dividing by 10 after rounding keeps one decimal: 7 resolved and 2 missed
    // give 777.8, rounded to 778, so 77.8 percent.
    const double share = static_cast<double>(resolved) * 1000.0 / static_cast<double>(resolved + missed);
    out["internal_resolution_pct"] = std::round(share) / 10.0;
    out["internal_resolution_resolved"] = resolved;
    out["internal_resolution_refs"] = resolved + missed;
  }

  out["plugin_activation"] = plugin_activation_block(activation_inputs(stats), false, installed);
  // Stays empty both when no activation was reported and when the report names no active
  // generation; the coverage block gets the same value for either.
  const std::optional<std::int64_t> active_generation =
      stats.plugin_activation ? stats.plugin_activation->active_generation : std::nullopt;
  out["symbol_blind_extensions"] = extension_coverage_block(stats.extension_coverage, active_generation);
  out["activation_available"] =
      auto_enable_block(stats.activation_available, stats.activation_auto_enabled, stats.activation_auto_enable_state);
  out["package_updates"] = std::move(package_updates);
  out["count_basis"] = symbol_kinds_measured_block(stats.count_basis);
  // Written only when the caller passes a block, so its absence means there was no build
  // difference to report.
  if (daemon_build) out["daemon_build"] = std::move(*daemon_build);
  return out;
}

}  // namespace vossik::mcp_server
