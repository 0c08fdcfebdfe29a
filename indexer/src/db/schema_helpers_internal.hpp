// Small SQL helpers over the index schema that the migrations need and later
// subsystems reuse: probes, generation vocabulary and checks, extraction
// components and their capability rows, and the built-ins-only activation
// identity.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"
#include "vossik/indexer/db/test_path.hpp"
#include "vossik/indexer/generations/components.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/indexer/generations/state_machine.hpp"

namespace vossik::indexer::db {

// --- probes ---------------------------------------------------------------
IndexResult<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);
IndexResult<bool> table_exists(Connection& conn, std::string_view table);
IndexResult<bool> trigger_exists(Connection& conn, std::string_view name);
IndexResult<bool> index_exists(Connection& conn, std::string_view name);
// Whether the connection's TEMP schema holds every one of `tables`: a pass's
// stages find so what the writer's notes and the stages before them left.
IndexResult<bool> temp_tables_exist(Connection& conn, std::initializer_list<std::string_view> tables);
// Runs `query_template` with "{}" replaced by `table` (a schema name, never
// user text) and returns column 0 of its single row.
IndexResult<std::int64_t> count_table_rows(Connection& conn, std::string_view query_template,
                                           std::string_view table);

// --- generation vocabulary and components: owned by the generations ---------
using generations::ComponentKey;
using generations::current_generation;
using generations::ensure_extraction_component;
using generations::ensure_plugin_package;
using generations::GENERATION_FAILURE_REASONS;
using generations::GENERATION_STATES;
using generations::in_flight_state_predicate;
using generations::LEGAL_TRANSITIONS;
using generations::BUILTIN_PACKAGE_KEY;
using generations::UNCLASSIFIED_PACKAGE_KEY;
using generations::granted_contribution_exists;

// The newest active generation; the no-rows error when none is active.
inline IndexResult<std::int64_t> active_generation_id(Connection& conn) { return current_generation(conn); }

// --- identities and names -----------------------------------------------------
using generations::builtin_activation_identity;

// The name an import binds: the trimmed alias when given and not blank, else
// the module text after its last "::", "\", "/" and "." (in that order), trimmed.
std::string import_bound_name(std::string_view module, std::optional<std::string_view> alias);

}  // namespace vossik::indexer::db
