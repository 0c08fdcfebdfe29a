#include "queries/snapshot/generation_scope_internal.hpp"

#include "queries/pool/read_transaction_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon {

namespace {

std::string admission_predicate(const GenerationScope& scope, std::string_view column) {
  return "+" + std::string(column) + " = " + std::to_string(*scope.active);
}

// The scope, and whether every read it took answered (an unread count
// scopes, but a later read could tell otherwise).
GenerationScope scope_read(indexer::db::Connection& conn, bool& sure) {
  sure = false;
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
  auto id = st->opt_i64(0);
  if (id.ok()) scope.active = *id;
  if (!scope.active) {
    sure = id.ok();
    return scope;
  }
  // An unreadable count scopes.
  auto count = st->i64(1);
  scope.scoped = !count.ok() || *count >= 2;
  sure = count.ok();
  return scope;
}

}  // namespace

GenerationScope read_generation_scope(indexer::db::Connection& conn) {
  if (auto kept = transaction_generation_scope(conn)) return *kept;
  bool sure = false;
  GenerationScope scope = scope_read(conn, sure);
  if (sure) keep_transaction_generation_scope(conn, scope);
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

std::string active_file_clause(const GenerationScope& scope, std::string_view file_id_column) {
  if (!scope.scoped) return {};
  return "AND EXISTS (SELECT 1 FROM file_contributions fc WHERE fc.file_id = " + std::string(file_id_column) + " " +
         active_generation_clause(scope, "fc.generation_id") + ")";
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
