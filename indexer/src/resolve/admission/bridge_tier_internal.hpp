// The language bridge tier's pieces that tests and the influence step reach:
// the granted bridges as the tier loads them, their usability test, the
// keys computed per path and the scope predicate of the decision join.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vossik/indexer/db/connection.hpp"
#include "vossik/indexer/db/index_error.hpp"

namespace vossik::indexer::resolve {

// One granted row of `language_bridges` (ambiguity and evidence are read for
// the usability test only).
struct GrantedBridge {
  std::int64_t id = 0;
  std::int64_t source_component_id = 0;
  std::string source_lang;
  std::string dest_lang;
  std::string source_ref_kind;
  std::string dest_symbol_kind;
  std::string scope;     // "same_file", "paired_file" or "same_directory"
  std::string name_map;  // "identity", "lower" or "last_segment"
};

// The usable granted bridges of the active generation whose source component
// holds 'bridge_source', ordered by id; empty on a schema without bridges,
// grants or the `granted` column.
db::IndexResult<std::vector<GrantedBridge>> load_granted_bridges(db::Connection& conn);
bool bridge_decl_usable(const GrantedBridge& b, std::string_view ambiguity, std::string_view evidence);

// The path up to its last '/' ("" without one).
std::string bridge_dir(std::string_view path);
// The file name cut before its first '.'; the whole name when that is empty.
std::string bridge_pair_key(std::string_view path);
// OR of one (ref.scope_code = code AND predicate) term per scope.
std::string bridge_scope_sql(std::string_view ref_alias, std::string_view cand_alias);

}  // namespace vossik::indexer::resolve
