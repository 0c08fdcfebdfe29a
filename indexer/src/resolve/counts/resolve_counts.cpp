#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::pipeline {

std::string_view resolve_scope_debug_name(ResolveScope scope) {
  switch (scope) {
    case ResolveScope::Skipped: return "Skipped";
    case ResolveScope::Scoped: return "Scoped";
    case ResolveScope::Full: return "Full";
  }
  return "Skipped";
}

db::IndexResult<std::int64_t> count_refs(db::Connection& conn) {
  return conn.query_int64("SELECT COUNT(*) FROM refs");
}

db::IndexResult<std::int64_t> count_resolved_refs(db::Connection& conn) {
  return conn.query_int64("SELECT COUNT(*) FROM refs WHERE target_id IS NOT NULL");
}

}  // namespace vossik::indexer::pipeline
