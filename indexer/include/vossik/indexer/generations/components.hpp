// Extraction components, file contributions and the capabilities a component
// holds in a generation. Built-in components (the reserved package keys)
// hold every resolver capability; a plug-in component holds what the
// operator granted its package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::generations {

inline constexpr std::string_view BUILTIN_PACKAGE_KEY = "builtin";
inline constexpr std::string_view UNCLASSIFIED_PACKAGE_KEY = "unclassified";

struct ComponentKey {
  std::string package_key;
  std::string component;
  std::string lang;  // the language the component stamps on its rows
};

// No language (a text-only file) goes to (`builtin`, `text`, ""); a built-in
// language to (`builtin`, lang, lang); "<package>/<component>" to (package,
// component, the whole id); anything else to (`unclassified`, lang, lang).
ComponentKey split_component_key(std::optional<std::string_view> lang);
bool is_reserved_package_key(std::string_view key);

// The id of the package row of `package_key`, inserted when missing.
db::IndexResult<std::int64_t> ensure_plugin_package(db::Connection& conn, std::string_view package_key);
// The id of the component row, inserted (with its package) when missing; a
// new component of a reserved package is granted every capability.
db::IndexResult<std::int64_t> ensure_extraction_component(db::Connection& conn, std::string_view package_key,
                                                          std::string_view component, std::string_view lang);
// The `diagnostics` text of a contribution row: the codes joined by single
// spaces.
std::string joined_diagnostic_codes(const std::vector<std::string>& codes);
// Inserts one `file_contributions` row and gives its id. The codes are joined
// by `joined_diagnostic_codes`; no list stores NULL.
db::IndexResult<std::int64_t> insert_file_contribution(
    db::Connection& conn, std::int64_t file_id, std::int64_t component_id, std::int64_t generation_id,
    std::int64_t region_start, std::int64_t region_end,
    const std::optional<std::vector<std::string>>& diagnostic_codes, std::optional<std::string_view> refusal);

// --- capability rows ---------------------------------------------------------

db::IndexResult<bool> component_capabilities_exists(db::Connection& conn);
// Whether capability grants carry the generation they belong to.
db::IndexResult<bool> capabilities_have_generation_column(db::Connection& conn);
// Replaces one component's capabilities in `generation` (in every generation
// when grants are not generation-scoped; the id is then ignored).
db::IndexStatus set_capabilities(db::Connection& conn, std::int64_t generation, std::int64_t component_id,
                                 const std::vector<std::string_view>& capabilities);
// Every capability in every generation.
db::IndexStatus grant_all(db::Connection& conn, std::int64_t component_id);
// Every reserved component gets every capability in `generation`; the number
// of components (0 when grants are not generation-scoped).
db::IndexResult<std::int64_t> grant_reserved_components(db::Connection& conn, std::int64_t generation);
// Rewrites the generation's capability rows from the grants pinned for it;
// the number of plug-in rows inserted (0 when not generation-scoped).
db::IndexResult<std::int64_t> rebuild_generation_capabilities(db::Connection& conn, std::int64_t generation);
// Whether a plug-in contribution of the active generation holds a granted
// capability; false without the capability table.
db::IndexResult<bool> granted_contribution_exists(db::Connection& conn);

}  // namespace vossik::indexer::generations
