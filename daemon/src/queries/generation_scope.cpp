#include "queries/generation_scope_internal.hpp"

#include "queries/sql_internal.hpp"

namespace vossik::daemon {

namespace {

std::string admission_predicate(const GenerationScope& scope, std::string_view column) {
  return "+" + std::string(column) + " = " + std::to_string(*scope.active);
}

}  // namespace

GenerationScope read_generation_scope(indexer::db::Connection& conn) {
  GenerationScope scope;
  {
    auto probe = sql::Stmt::prepare(conn, "SELECT 1 FROM pragma_table_info('symbols') WHERE name = 'generation_id'");
    if (!probe.ok()) return scope;
    auto row = probe->step();
    if (!row.ok() || !*row) return scope;
  }
  {
    auto active = sql::Stmt::prepare(
        conn, "SELECT id FROM plugin_generations WHERE state = 'active' ORDER BY id DESC LIMIT 1");
    if (active.ok()) {
      auto row = active->step();
      if (row.ok() && *row) {
        if (auto id = active->i64(0); id.ok()) scope.active = *id;
      }
    }
  }
  if (!scope.active) return scope;
  bool count_read = false;
  std::int64_t count = 0;
  if (auto st = sql::Stmt::prepare(conn, "SELECT COUNT(*) FROM plugin_generations"); st.ok()) {
    auto row = st->step();
    if (row.ok() && *row) {
      if (auto n = st->i64(0); n.ok()) {
        count_read = true;
        count = *n;
      }
    }
  }
  scope.scoped = !count_read || count >= 2;
  return scope;
}

std::string active_generation_clause(const GenerationScope& scope, std::string_view column) {
  if (!scope.scoped) return {};
  return "AND (" + admission_predicate(scope, column) + ")";
}

std::string active_generation_predicate(const GenerationScope& scope, std::string_view column) {
  if (!scope.scoped) return "1";
  return "(" + admission_predicate(scope, column) + ")";
}

std::string in_flight_state_predicate() {
  std::string out = "state IN (";
  bool first = true;
  for (const char* state : {"requested", "building", "validating", "ready"}) {
    out += first ? "'" : ", '";
    out += state;
    out += "'";
    first = false;
  }
  return out + ")";
}

}  // namespace vossik::daemon
