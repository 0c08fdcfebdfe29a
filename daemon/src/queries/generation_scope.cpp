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
    // A statement naming the column prepares only where it exists; kept by
    // the connection, it costs next to nothing on every further call (the
    // table-info pragma parsed a statement of its own each time).
    auto probe = sql::Stmt::prepare(conn, "SELECT generation_id FROM symbols LIMIT 0");
    if (!probe.ok() || !probe->step().ok()) return scope;
  }
  // The active generation and how many there are, in one statement.
  auto st = sql::Stmt::prepare(conn,
                               "SELECT (SELECT id FROM plugin_generations WHERE state = 'active' ORDER BY id DESC "
                               "LIMIT 1), (SELECT COUNT(*) FROM plugin_generations)");
  if (!st.ok()) return scope;
  auto row = st->step();
  if (!row.ok() || !*row) return scope;
  if (auto id = st->opt_i64(0); id.ok()) scope.active = *id;
  if (!scope.active) return scope;
  // An unreadable count scopes.
  auto count = st->i64(1);
  scope.scoped = !count.ok() || *count >= 2;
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
