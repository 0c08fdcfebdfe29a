// Small SQL helpers over the index schema that the migrations need and later
// subsystems reuse: probes, generation vocabulary and checks, extraction
// components and their capability rows, and the built-ins-only activation
// identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/db/test_path.hpp"

namespace vossik::indexer::db {

// --- probes ---------------------------------------------------------------
IndexResult<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);
IndexResult<bool> table_exists(Connection& conn, std::string_view table);
IndexResult<bool> trigger_exists(Connection& conn, std::string_view name);
IndexResult<bool> index_exists(Connection& conn, std::string_view name);
// Runs `query_template` with "{}" replaced by `table` (a schema name, never
// user text) and returns column 0 of its single row.
IndexResult<std::int64_t> count_table_rows(Connection& conn, std::string_view query_template,
                                           std::string_view table);

// --- generation vocabulary ------------------------------------------------
inline constexpr std::array<std::string_view, 8> GENERATION_STATES = {
    "requested", "building", "validating", "ready", "active", "failed", "superseded", "deleting"};
inline constexpr std::array<std::string_view, 4> IN_FLIGHT_STATES = {"requested", "building",
                                                                    "validating", "ready"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> LEGAL_TRANSITIONS = {{
    {"requested", "building"}, {"requested", "failed"}, {"requested", "deleting"},
    {"building", "validating"}, {"building", "failed"}, {"building", "deleting"},
    {"validating", "ready"}, {"validating", "failed"}, {"validating", "deleting"},
    {"ready", "active"}, {"ready", "failed"}, {"ready", "deleting"},
    {"active", "superseded"},
    {"superseded", "active"}, {"superseded", "deleting"},
    {"failed", "deleting"},
}};
inline constexpr std::array<std::string_view, 15> GENERATION_FAILURE_REASONS = {
    "package_missing", "digest_mismatch", "abi_rejected", "capability_refused",
    "worker_timeout", "worker_crash", "worker_quarantined", "invalid_fact",
    "budget_exceeded", "gate_failed", "source_churn_deadline", "disk_admission_refused",
    "storage_exhausted", "daemon_crash", "unclassified"};
inline constexpr std::array<std::string_view, 8> RESOLVER_CAPABILITIES = {
    "same_file_candidate", "exported_candidate", "reachability_anchor", "qualified_candidate",
    "type_position_candidate", "member_candidate", "bridge_source", "bridge_destination"};
inline constexpr std::string_view BUILTIN_PACKAGE_KEY = "builtin";
inline constexpr std::string_view UNCLASSIFIED_PACKAGE_KEY = "unclassified";
// The built-in languages, each extracted by a `builtin` component of its name.
inline constexpr std::array<std::string_view, 7> BUILTIN_LANGUAGES = {
    "csharp", "javascript", "php", "python", "ruby", "rust", "typescript"};

// "state IN ('requested', 'building', 'validating', 'ready')".
std::string in_flight_state_predicate();

// --- components -------------------------------------------------------------
struct ComponentKey {
  std::string package_key;
  std::string component;
  std::string lang;  // the language the component stamps on its rows
};
// Text files go to (`builtin`, `text`, ""); a built-in language to
// (`builtin`, lang, lang); "<package>/<component>" to (package, component,
// the whole id); anything else to (`unclassified`, lang, lang).
ComponentKey split_component_key(bool is_code, std::string_view lang);

// The id of the package row of `package_key`, inserted when missing.
IndexResult<std::int64_t> ensure_plugin_package(Connection& tx, std::string_view package_key);
// The id of the component row, inserted (with its package) when missing; a
// new `builtin`/`unclassified` component is granted every resolver capability.
IndexResult<std::int64_t> ensure_extraction_component(Connection& tx, std::string_view package_key,
                                                      std::string_view component,
                                                      std::string_view lang);
// The newest active generation; the no-rows error when none is active.
IndexResult<std::int64_t> active_generation_id(Connection& tx);
// Grants exactly `capabilities` to the component, in every generation when the
// grants carry a generation.
IndexStatus set_component_capabilities_all_generations(Connection& tx, std::int64_t component_id,
                                                       const std::vector<std::string_view>& capabilities);
// Whether any contribution of the active generation produced by a plug-in
// component has a capability grant.
IndexResult<bool> contribution_capability_rows(Connection& tx);

// --- identities and names -----------------------------------------------------
inline constexpr std::string_view PROGRAM_VERSION_TEXT = "0.32.2";
// Names the engine that runs plug-in extractors ("<name> <version>"); shared by
// every activation identity and conformance record.
inline constexpr std::string_view ENGINE_IDENTITY_TEXT = "vossik-wasm 1.0";
// "sha256:" and 64 lower-case hex digits: the activation identity of the set
// with no package and no index setting.
std::string builtin_activation_identity();

// The name an import binds: the trimmed alias when given and not blank, else
// the module text after its last "::", "\", "/" and "." (in that order), trimmed.
std::string import_bound_name(std::string_view module, std::optional<std::string_view> alias);

}  // namespace vossik::indexer::db
