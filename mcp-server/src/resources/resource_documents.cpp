/*
 * Builds the JSON documents of the resources, and the texts used when one is over the cap, from
 * records the caller has already gathered. `registry_document` hands the join to `registry_join`,
 * whose store input `installed_state_for_join` can supply. `resource_json_text` is the common
 * writer, also used for the preview object. A missing catalogue or store becomes a field of the
 * document; only `file_document` can return an error.
 */
#include "resources/resource_documents_internal.hpp"

#include <fmt/format.h>

#include "encoding/rows/symbol_rows_internal.hpp"
#include "encoding/status_blocks/stats_blocks_internal.hpp"
#include "support/json_edit_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "vossik/core/catalog.hpp"
#include "vossik/daemon/records/wire_json.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

// None when the reply has no `plugin_activation` record; otherwise whatever generation that record
// holds.
std::optional<std::int64_t> active_generation(const daemon::Stats& stats) {
  if (!stats.plugin_activation) return std::nullopt;
  return stats.plugin_activation->active_generation;
}

}  // namespace

// The `false` leaves non-ASCII characters as UTF-8 instead of escaping them. The library's default
// error handler would throw on invalid UTF-8.
std::string resource_json_text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// With 25 entry points the document lists the first 20, gives a total of 25 and sets `truncated`;
// with exactly 20 it lists them all and `truncated` is false.
Json overview_document(const daemon::Stats& stats, const std::vector<daemon::FileRow>& entry_points,
                       Json plugin_activation) {
  Json out = Json::object();
  out["files"] = stats.files;
  out["symbols"] = stats.symbols;
  Json languages = Json::array();
  // Each language becomes a two-element array of name and file count, in the order of `by_lang`.
  for (const auto& [lang, files] : stats.by_lang) languages.push_back(Json::array({lang, files}));
  out["languages"] = std::move(languages);
  Json paths = Json::array();
  for (std::size_t i = 0; i < entry_points.size() && i < kResourceEntryPointLimit; ++i)
    paths.push_back(entry_points[i].path);
  out["entry_points"] = std::move(paths);
  out["total_entry_points"] = entry_points.size();
  out["truncated"] = entry_points.size() > kResourceEntryPointLimit;
  out["plugin_activation"] = std::move(plugin_activation);
  return out;
}

Json stats_document(const daemon::Stats& stats, StatusBlocks blocks) {
  Json out = daemon::wire_json(stats);
  // Each block replaces a raw field of its name in place, or is appended.
  out["plugin_activation"] = std::move(blocks.plugin_activation);
  // The blocks are computed from `stats`, not from `out`, so dropping raw keys from `out` below
  // cannot affect them.
  out["symbol_blind_extensions"] = extension_coverage_block(stats.extension_coverage, active_generation(stats));
  out["activation_available"] = std::move(blocks.activation_available);
  out["count_basis"] = symbol_kinds_measured_block(stats.count_basis);
  out["extraction_diagnostics"] = extraction_diagnostics_block(stats.extraction_diagnostic_files);
  out["extraction_grant_refusals"] = derived_name_refusal_block(stats.withheld_grant_refusals);
  // The raw fields show only through their blocks.
  for (const char* key : {"package_set_consulted", "package_duplicate_ids", "extension_coverage",
                          "activation_auto_enabled", "activation_auto_enable_state", "extraction_diagnostic_files",
                          "withheld_grant_refusals"})
    erase_moving_last(out, key);
  return out;
}

// The first row that cannot be encoded fails the whole document; no partial outline is returned.
Result<Json> file_document(std::string_view path, const daemon::SymbolPage& page) {
  Json outline = Json::array();
  for (const auto& row : page.rows) {
    auto text = symbol_row_to_json(row);
    if (!text.ok()) return std::move(text).error();
    // The row encoder yields text, so it is parsed back; pushing the text itself would put quoted
    // strings in the outline instead of objects. `Json::parse` throws on malformed text, so the
    // encoder must return valid JSON.
    outline.push_back(Json::parse(text.value()));
  }
  const std::uint64_t returned = page.rows.size();
  const bool truncated = returned < page.total;
  Json out = Json::object();
  out["path"] = path;
  out["total_symbols"] = page.total;
  out["returned_symbols"] = returned;
  out["truncated"] = truncated;
  // The cursor is the number of rows returned, as a string: 20 rows of 45 give "20", 7 of 7 give
  // null. It marks the right place only if the page began at the first symbol.
  out["next_cursor"] = truncated ? Json(std::to_string(returned)) : Json(nullptr);
  out["outline"] = std::move(outline);
  return out;
}

std::string catalog_source_text(const CatalogSourceNote& source) {
  switch (source.kind) {
    case CatalogSourceNote::Kind::url:
      return source.text +
             " (NOT FETCHED \u2014 this surface never reaches the network; run `vossik plugin catalog` to fetch and "
             "verify it)";
    case CatalogSourceNote::Kind::file: return source.text;
    // The built-in source leaves the switch for the return at the end, and its `text` is not used.
    case CatalogSourceNote::Kind::builtin: break;
  }
  return "embedded \u2014 the catalog compiled into this binary; no signature, because forging it means forging the "
         "binary";
}

Json registry_document(const CatalogOutcome& catalog, const CatalogSourceNote& source,
                       const std::optional<std::vector<CoverageRow>>& coverage, const InstalledState& installed) {
  Json out = Json::object();
  // A loaded catalogue replaces `out` as a whole, so its fields sit at the top level and this step
  // has to come before the source and the join are added. With an error, both are still added
  // after `catalog_unreadable`.
  if (const auto* loaded = std::get_if<std::reference_wrapper<const core::RegistryCatalog>>(&catalog)) {
    out = core::catalog_to_json(loaded->get());
  } else {
    out["catalog_unreadable"] = std::get<std::string>(catalog);
  }
  out["catalog_source"] = catalog_source_text(source);
  out["matches_this_workspace"] = registry_join(catalog, coverage, installed);
  return out;
}

InstalledState installed_state_for_join(const InstalledOutcome& outcome) {
  if (const auto* refusal = std::get_if<std::string>(&outcome)) return *refusal;
  const auto& listing = std::get<InstalledPackages>(outcome);
  InstalledListing out;
  // The total comes from the listing's own count, not from the number of rows, because the listing
  // may hold fewer rows than the store has packages.
  out.total = listing.installed_total;
  for (const auto& row : listing.rows) out.listed_ids.push_back(row.id);
  return out;
}

std::string capped_resource_text(std::string_view text, const std::optional<Json>& evidence_gaps,
                                 const std::optional<Json>& answer_provenance) {
  Json out = Json::object();
  out["truncated"] = true;
  // The preview is a JSON string, so a cut in the middle of the original document still leaves a
  // well-formed reply. The reply blocks are added whole, outside the cut text.
  out["preview"] = truncate_marker(text, kResourcePreviewTokens).text;
  out["hint"] = "Use file_outline/get_symbol/read_code tools for paginated or targeted access.";
  if (evidence_gaps) out["evidence_gaps"] = *evidence_gaps;
  if (answer_provenance) out["answer_provenance"] = *answer_provenance;
  return resource_json_text(out);
}

std::optional<std::string> skill_over_cap_message(std::string_view namespace_name, std::string_view file_name,
                                                  std::string_view content) {
  const std::size_t tokens = token_estimate(content);
  // The cap is inclusive: an estimate of 4000 tokens passes and 4001 is refused.
  if (tokens <= kResourceTokenCap) return std::nullopt;
  return fmt::format(
      "skill://{}/{} is {} bytes (~{} tokens), over the {}-token resource cap. It is refused rather than truncated: "
      "a host verifies this file's sha256 and byte size against the published manifest, so a clipped body would be "
      "discarded as corrupt with no way to say why. Trim the document.",
      namespace_name, file_name, content.size(), tokens, kResourceTokenCap);
}

}  // namespace vossik::mcp_server
