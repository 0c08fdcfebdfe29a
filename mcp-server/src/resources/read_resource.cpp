/*
 * Answers a read of one resource URI, always against the primary project. `read_resource_uri`
 * routes to that project, recognises the URI and calls the reader for its kind; it then adds the
 * reply blocks to JSON documents and applies the token cap. A reader returns either a `Produced`
 * text or a finished error `Answer`, which goes back unchanged. Failed index reads pass through
 * `internal_failure`, so they are reported alike for every kind.
 */
#include "resources/read_resource_internal.hpp"

#include <functional>

#include "encoding/status_blocks/activation_blocks_internal.hpp"
#include "encoding/status_blocks/installed_packages_internal.hpp"
#include "encoding/rows/symbol_rows_internal.hpp"
#include "resources/resource_documents_internal.hpp"
#include "resources/resource_uri_internal.hpp"
#include "resources/telemetry_internal.hpp"
#include "server/project_routing_internal.hpp"
#include "vossik/daemon/index_backend.hpp"
#include "server/tool_registry_internal.hpp"
#include "support/text_trim_internal.hpp"
#include "support/tool_errors_internal.hpp"
#include "vossik/core/docs_topics.hpp"
#include "vossik/daemon/call_records.hpp"
#include "vossik/core/skills.hpp"
#include "vossik/package/catalog_load.hpp"
#include "vossik/package/store.hpp"
#include "vossik/package/store_paths.hpp"

namespace vossik::mcp_server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kResourceNotFound = -32002;
constexpr std::int64_t kInternalError = -32603;

// Declared ahead because `internal_failure` needs it before its definition below.
std::string routing_error_text(const ToolError& refusal);

// A failed read of the index; while its first index is being built, the
// `warming_up` refusal a routing wait ends with.
Answer internal_failure(const Error& error) {
  // Tested first, so that an index still being built for the first time is answered as a refusal
  // and not logged as an internal error.
  if (daemon::first_index_progress_of(error))
    return Answer::error(kInternalError, "primary: " + routing_error_text(map_daemon_call_error(error)));
  McpError mcp = log_internal_tool_error(error);
  return Answer::error(mcp.code, mcp.message);
}

// What a resource produced: its text, and whether it is a JSON document that
// takes the reply blocks and the preview (the Markdown ones do not).
struct Produced {
  std::string text;
  bool is_json = false;
  // Set for skill files only. It decides what happens above the token cap: a skill file is
  // refused, other texts are cut.
  bool is_skill = false;
};
using Outcome = std::variant<Produced, Answer>;

Produced json_produced(const Json& document) { return Produced{resource_json_text(document), true, false}; }

StatusBlocks status_blocks(const daemon::Stats& stats, const InstalledOutcome& installed) {
  StatusBlocks blocks;
  blocks.plugin_activation = plugin_activation_block(activation_inputs(stats), true, installed);
  blocks.activation_available =
      auto_enable_block(stats.activation_available, stats.activation_auto_enabled, stats.activation_auto_enable_state);
  return blocks;
}

Outcome read_overview(const RoutedProject& project) {
  auto stats = project.backend->stats();
  if (!stats.ok()) return internal_failure(stats.error());
  auto entry_points = project.backend->entry_points();
  if (!entry_points.ok()) return internal_failure(entry_points.error());
  InstalledOutcome installed = list_installed_packages(project.root);
  StatusBlocks blocks = status_blocks(stats.value(), installed);
  // Only the activation block is handed on; `activation_available` goes unused here, while
  // `read_stats` passes both.
  return json_produced(overview_document(stats.value(), entry_points.value(), std::move(blocks.plugin_activation)));
}

Outcome read_stats(const RoutedProject& project) {
  auto stats = project.backend->stats();
  if (!stats.ok()) return internal_failure(stats.error());
  InstalledOutcome installed = list_installed_packages(project.root);
  return json_produced(stats_document(stats.value(), status_blocks(stats.value(), installed)));
}

Outcome read_file(const RoutedProject& project, const FileResource& file) {
  auto page = project.backend->file_outline(file.path, false, kResourceOutlineLimit, 0);
  if (!page.ok()) return internal_failure(page.error());
  auto document = file_document(file.path, page.value());
  if (!document.ok()) return internal_failure(document.error());
  return json_produced(document.value());
}

Outcome read_symbol(const RoutedProject& project, const SymbolResource& symbol) {
  auto row = project.backend->get_symbol(symbol.id);
  if (!row.ok()) return internal_failure(row.error());
  // A read that succeeds without a row means the id is unknown, which is told apart from a failed
  // read by its own code.
  if (!row.value()) return Answer::error(kResourceNotFound, "symbol id " + std::to_string(symbol.id) + " not found");
  auto text = symbol_row_to_json(*row.value());
  if (!text.ok()) return internal_failure(text.error());
  // The row is already serialised, so it does not go through `resource_json_text` unless reply
  // blocks are added later.
  return Produced{std::move(text).value(), true, false};
}

// Reads the server's own counters and never the index, yet it still needs the primary to be
// routable, because routing comes before the choice of reader.
Outcome read_telemetry(const IndexServer& server) {
  std::vector<std::string> names;
  for (const auto& entry : list_tools_sorted(server.tools)) names.push_back(entry.name);
  return json_produced(telemetry_resource(server, names));
}

// The catalogue as this surface may know it: never from the network, and a
// file source only when its signature can be checked against the store's
// trust anchors.
struct CatalogRead {
  std::optional<core::RegistryCatalog> catalog;
  std::string error;
  CatalogSourceNote source;
};

CatalogSourceNote source_note(const package::RegistrySource& source) {
  switch (source.kind) {
    case package::RegistrySource::Kind::kUrl: return {CatalogSourceNote::Kind::url, source.text};
    case package::RegistrySource::Kind::kPath: return {CatalogSourceNote::Kind::file, source.text};
    // Leaves the switch for the builtin note below, which carries no text.
    case package::RegistrySource::Kind::kBuiltin: break;
  }
  return {CatalogSourceNote::Kind::builtin, ""};
}

// Loads the catalogue in one of three ways: through the store when it can be used, from the
// embedded copy when the store is refused and the source is the builtin one, and otherwise not at
// all, with the reason in `error`.
CatalogRead read_catalog_for(const std::filesystem::path& project_root) {
  package::RegistrySource source = package::registry_source_of(package::registry_catalog_source(std::nullopt));
  CatalogRead out;
  // Taken before `source` is moved into the load below, and set even when the load fails, so the
  // document can name the source.
  out.source = source_note(source);
  // Fills either `catalog` or `error`, never both; `read_registry` chooses by whether `catalog` is
  // set.
  auto take = [&](package::CatalogResult<core::RegistryCatalog> result) {
    if (result.ok()) {
      out.catalog = std::move(result).value();
    } else {
      out.error = result.error().message;
    }
  };
  // Set by the first of two checks that fails: the store root must resolve, and it must be
  // disjoint from the project. While it is empty, `store_root` holds a value.
  std::optional<package::StoreRefusal> refused;
  auto store_root = package::resolve_user_store_root();
  if (!store_root.ok()) {
    refused = store_root.error();
  } else if (auto disjoint = package::check_store_disjoint(store_root.value(), project_root); !disjoint.ok()) {
    refused = disjoint.error();
  }
  if (!refused) {
    take(package::registry_url_not_fetched_note(package::Store(store_root.value()), std::move(source)).first);
  } else if (source.kind != package::RegistrySource::Kind::kBuiltin) {
    // No fallback to the embedded catalogue here, as that would answer from a source other than
    // the one configured.
    out.error =
        "the catalog source is not the embedded one and its detached signature is verified against the operator's "
        "trust anchors, which live in the package store \u2014 and the store could not be opened (" +
        refused->reason + ": " + refused->witness + ")";
  } else {
    // The embedded catalogue needs no store, so a refused store does not matter for it.
    take(package::embedded_registry_catalog());
  }
  return out;
}

Outcome read_registry(const RoutedProject& project) {
  auto stats = project.backend->stats();
  if (!stats.ok()) return internal_failure(stats.error());
  InstalledOutcome installed = list_installed_packages(project.root);
  CatalogRead catalog = read_catalog_for(project.root);
  // Stays empty when the statistics carry no coverage, which differs from coverage with no rows.
  std::optional<std::vector<CoverageRow>> coverage;
  if (stats.value().extension_coverage) {
    coverage.emplace();
    for (const auto& row : *stats.value().extension_coverage) coverage->push_back(CoverageRow{row.extension, row.state, row.files});
  }
  // Holds a reference into `catalog`, which therefore has to outlive `outcome`.
  CatalogOutcome outcome = catalog.catalog ? CatalogOutcome(std::cref(*catalog.catalog)) : CatalogOutcome(catalog.error);
  return json_produced(registry_document(outcome, catalog.source, coverage, installed_state_for_join(installed)));
}

Outcome read_skill(const SkillResource& skill) {
  for (const auto& entry : core::skill_catalog()) {
    // The search goes on after a matching namespace that lacks the file, so several entries may
    // share one namespace.
    if (entry.namespace_name != skill.namespace_name) continue;
    for (const auto& file : entry.files)
      if (file.name == skill.file_name) return Produced{std::string(file.content), false, true};
  }
  return Answer::error(kResourceNotFound, "unknown skill file: skill://" + skill.namespace_name + "/" + skill.file_name);
}

std::string routing_error_text(const ToolError& refusal) {
  auto json = tool_error_to_json(refusal);
  // Puts the whole refusal into the message as compact JSON. `replace` swaps invalid UTF-8 for the
  // replacement character, where the default handler would throw.
  if (json.ok()) return json.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  return refusal.error;
}

Json read_result(std::string_view uri, std::string text) {
  Json item = Json::object();
  item["uri"] = uri;
  item["mimeType"] = "text/plain";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["contents"] = Json::array({std::move(item)});
  // Dropped again for the protocol versions before 2026-07-28.
  result["resultType"] = "complete";
  return result;
}

}  // namespace

Answer read_resource_uri(const IndexServer& server, std::string_view uri) {
  // Comes before the URI is looked at, so with the primary unavailable even an unknown URI gets
  // the routing error.
  auto routed = route_project(server, std::nullopt);
  if (!routed.ok()) return Answer::error(kInternalError, "primary: " + routing_error_text(routed.error()));
  const RoutedProject& project = routed.value();

  auto recognised = recognise_resource_uri(uri);
  if (!recognised) return Answer::error(kResourceNotFound, "unknown resource uri: " + std::string(uri));

  Outcome outcome = std::visit(
      [&](const auto& resource) -> Outcome {
        using T = std::decay_t<decltype(resource)>;
        // The final `else` takes the skill resource. A further kind without its own branch would
        // end up there and fail to compile, unless it converts to `SkillResource`.
        if constexpr (std::is_same_v<T, OverviewResource>) return read_overview(project);
        else if constexpr (std::is_same_v<T, StatsResource>) return read_stats(project);
        else if constexpr (std::is_same_v<T, TelemetryResource>) return read_telemetry(server);
        else if constexpr (std::is_same_v<T, RegistryResource>) return read_registry(project);
        else if constexpr (std::is_same_v<T, SymbolResource>) return read_symbol(project, resource);
        else if constexpr (std::is_same_v<T, FileResource>) return read_file(project, resource);
        else if constexpr (std::is_same_v<T, DocsResource>) {
          return Produced{std::string(core::find_doc_topic(resource.topic)->content), false, false};
        } else {
          return read_skill(resource);
        }
      },
      *recognised);
  if (auto* failed = std::get_if<Answer>(&outcome)) return std::move(*failed);
  Produced produced = std::get<Produced>(std::move(outcome));

  ResourceReplyBlocks blocks;
  if (produced.is_json) {
    // Parses without exceptions: bad text gives a discarded value, which is not an object, and the
    // text is then returned as produced. The same goes for arrays and plain values.
    Json document = Json::parse(produced.text, nullptr, false);
    if (document.is_object()) {
      blocks = resource_reply_blocks(server, uri, document);
      bool changed = false;
      // A block the document already has wins over the one made here. The `else` then clears the
      // spare copy, so `blocks` ends up holding only what was added, and that is what the capping
      // step receives.
      if (blocks.evidence_gaps && !document.contains("evidence_gaps")) {
        document["evidence_gaps"] = *blocks.evidence_gaps;
        changed = true;
      } else {
        blocks.evidence_gaps.reset();
      }
      if (blocks.answer_provenance && !document.contains("answer_provenance")) {
        document["answer_provenance"] = *blocks.answer_provenance;
        changed = true;
      } else {
        blocks.answer_provenance.reset();
      }
      // Without an added block the text stays byte for byte as the reader wrote it.
      if (changed) produced.text = resource_json_text(document);
    }
  }

  if (produced.is_skill) {
    const auto& skill = std::get<SkillResource>(*recognised);
    if (auto refused = skill_over_cap_message(skill.namespace_name, skill.file_name, produced.text))
      return Answer::error(kInternalError, *refused);
  } else if (token_estimate(produced.text) > kResourceTokenCap) {
    // The estimate is made after the blocks are added, so they count towards the cap. For Markdown
    // texts both blocks are empty.
    produced.text = capped_resource_text(produced.text, blocks.evidence_gaps, blocks.answer_provenance);
  }
  return Answer::ok(read_result(uri, std::move(produced.text)));
}

}  // namespace vossik::mcp_server
