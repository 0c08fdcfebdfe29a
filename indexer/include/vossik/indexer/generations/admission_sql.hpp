// SQL text builders and probes through which index readers admit only the
// contributions and capability grants of the right plug-in generation. Every
// text is assembled from fixed fragments, integers and column names the
// caller writes into its own code; no value read from data is spliced in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::generations {

// Which generation a query admits: the active one, one given generation, or
// a pending generation that falls back to the active one for files it does
// not extract again.
enum class AdmissionMode : std::uint8_t { Active = 0, Given = 1, Pending = 2 };

// Whether capability grants carry the generation they belong to.
db::IndexResult<bool> capabilities_have_generation_column(db::Connection& conn);

// SELECT (fc.id AS contribution_id, cc.capability AS capability) of the
// granted contribution/capability pairs of the admitted generations.
std::string capability_admission_clause(AdmissionMode mode, std::int64_t generation, bool grants_generation_scoped);

// The predicate over generation column `generation_column` (written with a
// unary plus so SQLite never drives the statement by a generation index)
// and file column `file_column`. Both columns are names fixed in the
// caller's code.
std::string generation_admission_predicate(std::string_view generation_column, std::string_view file_column,
                                           AdmissionMode mode, std::int64_t generation, bool has_active,
                                           std::int64_t active_generation);

// " AND <a>.generation_id = <b>.id" when grants are generation-scoped, else "".
std::string generation_join_clause(std::string_view alias_a, std::string_view alias_b, bool generation_scoped);

// Whether a granted language bridge of the active generation exists whose
// source component holds the capability 'bridge_source'; false without the
// `language_bridges` table or its `granted` column.
db::IndexResult<bool> granted_bridge_exists(db::Connection& conn);

}  // namespace vossik::indexer::generations
