#include "resolve/imports/definition_shapes_internal.hpp"

#include <optional>

namespace vossik::indexer::resolve {

db::IndexResult<DefinitionShapes> DefinitionShapes::open(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(db::Statement symbol_of, conn.prepare("SELECT kind, name, parent_id FROM symbols WHERE id = ?1"));
  return DefinitionShapes(std::move(symbol_of));
}

db::IndexResult<const std::string*> DefinitionShapes::shape(std::int64_t sid) {
  auto [it, fresh] = shapes_.try_emplace(sid);
  if (!fresh) return &it->second;
  std::optional<std::int64_t> at = sid;
  // A container chain longer than this is cut (no grammar nests so deep in
  // practice); both twins are cut alike.
  for (int depth = 0; at && depth < 64; ++depth) {
    VOSSIK_TRY(symbol_of_.bind_all(*at));
    VOSSIK_TRY_ASSIGN(bool row, symbol_of_.step());
    if (!row) {
      symbol_of_.reset();
      break;
    }
    it->second += depth == 0 ? symbol_of_.column_text(0) : symbol_of_.column_text(1);
    it->second.push_back('\0');
    at = symbol_of_.column_optional_int64(2);
    symbol_of_.reset();
  }
  return &it->second;
}

db::IndexResult<bool> DefinitionShapes::alike(std::int64_t a, std::int64_t b) {
  VOSSIK_TRY_ASSIGN(const std::string* first, shape(a));
  VOSSIK_TRY_ASSIGN(const std::string* second, shape(b));
  return !first->empty() && *first == *second;
}

}  // namespace vossik::indexer::resolve
