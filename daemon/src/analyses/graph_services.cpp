/*
 * Reads the dependency graph and per-symbol details out of the index on the caller's connection,
 * keeping nothing between calls. The edge load first collects and sorts the ids of the scope's
 * symbols, then walks the edge table once, keeping an edge when both its ends are among them and
 * counting the others as stale. It gives up with an error as soon as the kept edges pass the cap.
 * The reads by id split their list into chunks, run one statement per chunk and merge the rows
 * into a single map.
 */
#include "analyses/graph_services_internal.hpp"

#include <algorithm>

#include "vossik/indexer/db/test_path.hpp"

namespace vossik::daemon {

// Three ids give "?,?,?"; zero gives an empty string.
std::string id_marks(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t k = 0; k < count; ++k) out += k ? ",?" : "?";
  return out;
}

// Binds by position, so `ids` must be the same list whose size went to `id_marks`.
std::vector<sql::Value> bound_ids(const std::vector<std::int64_t>& ids) {
  return std::vector<sql::Value>(ids.begin(), ids.end());
}

// The cap itself is still accepted: only a count above kMaxLiveEdges is an error.
Status check_live_edge_count(std::uint64_t live_edges) {
  if (live_edges <= kMaxLiveEdges) return {};
  return Error("this project's dependency graph has " + std::to_string(live_edges) + " live edges, beyond the " +
               std::to_string(kMaxLiveEdges) +
               "-edge size the graph tools support \u2014 explain_dependency and change_impact are unavailable for an "
               "index this large (use find_callers/find_callees for local navigation)");
}

// The inner joins drop an edge when either end is missing or outside the scope, the same rule
// `load_live_edge_graph` applies row by row.
Result<std::uint64_t> count_live_edges(Connection& conn, const GenerationScope& scope) {
  return sql::query_row(conn,
                        "SELECT COUNT(*) FROM symbol_edges e JOIN symbols sf ON sf.id = e.from_id AND " +
                            active_generation_predicate(scope, "sf.generation_id") +
                            " JOIN symbols st ON st.id = e.to_id AND " +
                            active_generation_predicate(scope, "st.generation_id"),
                        {}, [](const sql::Stmt& st) { return st.u64(0); });
}

namespace {

// The ids of the scope's symbols, sorted: one pass over an index instead of
// two primary-key searches per edge.
Result<std::vector<std::int64_t>> live_symbol_ids(Connection& conn, const GenerationScope& scope) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT s.id FROM symbols s WHERE " +
                                                            active_generation_predicate(scope, "s.generation_id")));
  std::vector<std::int64_t> ids;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
    ids.push_back(id);
  }
  // The statement has no ORDER BY, and the binary search over these ids needs them ascending.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// An edge 7 to 9 of weight 3 is stored as adjacency[7] = (9, 3) for Forward and as adjacency[9] =
// (7, 3) otherwise. A symbol with no edge in the chosen direction has no key. `refused` may be
// null; it is written only when the cap is passed, not on a failed statement.
Result<EdgeGraph> load_live_edge_graph(Connection& conn, const GenerationScope& scope, EdgeDirection direction,
                                       std::uint64_t* refused) {
  VOSSIK_TRY_ASSIGN(const std::vector<std::int64_t> live_ids, live_symbol_ids(conn, scope));
  auto is_symbol = [&](const sql::Stmt& st, int column) {
    // An end that is NULL or not an integer makes the edge stale instead of failing the whole
    // load.
    if (st.column_class(column) != sql::ColumnClass::Integer) return false;
    auto id = st.i64(column);
    return id.ok() && std::binary_search(live_ids.begin(), live_ids.end(), *id);
  };
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, "SELECT e.from_id, e.to_id, e.weight FROM symbol_edges e"));
  EdgeGraph graph;
  std::uint64_t live = 0;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    if (!is_symbol(st, 0) || !is_symbol(st, 1)) {
      ++graph.stale_edges;
      continue;
    }
    // Stale edges were skipped above and do not use up the cap. The first live edge past it ends
    // the load, so the adjacency never grows beyond kMaxLiveEdges entries.
    if (++live > kMaxLiveEdges) {
      // The refusal names the whole count, which one statement gives.
      VOSSIK_TRY_ASSIGN(std::uint64_t total, count_live_edges(conn, scope));
      // `live` is already above the cap here, so the larger of the two is as well. Without this, a
      // lower count from the second statement would make the check succeed and leave no error to
      // return.
      total = std::max(total, live);
      if (refused) *refused = total;
      return check_live_edge_count(total).error();
    }
    VOSSIK_TRY_ASSIGN(std::int64_t from, st.i64(0));
    VOSSIK_TRY_ASSIGN(std::int64_t to, st.i64(1));
    VOSSIK_TRY_ASSIGN(std::int64_t weight, st.i64(2));
    auto w = static_cast<std::uint32_t>(weight);
    if (direction == EdgeDirection::Forward) {
      graph.adjacency[from].emplace_back(to, w);
    } else {
      graph.adjacency[to].emplace_back(from, w);
    }
  }
  return graph;
}

namespace {

// Runs `body(chunk)` over consecutive chunks of at most 500 ids, so no
// statement binds more values than SQLite allows.
template <class F>
Status in_id_chunks(const std::vector<std::int64_t>& ids, F&& body) {
  // With 500 ids per statement, 1,200 ids run as 500, 500 and 200; an empty list never calls
  // `body`, so no statement is prepared with an empty id list. The first failing chunk ends the
  // loop, and the callers then return its error rather than a partly filled map.
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerStatement)));
    VOSSIK_TRY(body(chunk));
  }
  return {};
}

// Adds to `facts` without clearing it, so the chunks build up one map. An id outside the scope, or
// whose file row is gone, yields no row and gets no entry.
Status facts_of_chunk(Connection& conn, const GenerationScope& scope, const std::vector<std::int64_t>& ids,
                      FactsMap& facts) {
  VOSSIK_TRY_ASSIGN(sql::Stmt st,
                    sql::Stmt::prepare(conn, "SELECT s.id, s.name, s.kind, f.path, s.start_line, s.visibility NOT IN "
                                             "('file','local'), f.lang FROM symbols s JOIN files f ON f.id = s.file_id "
                                             "WHERE s.id IN (" +
                                                 id_marks(ids.size()) + ") " +
                                                 active_generation_clause(scope, "s.generation_id")));
  VOSSIK_TRY(st.bind(bound_ids(ids)));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    SymbolFacts f;
    VOSSIK_TRY_ASSIGN(f.id, st.i64(0));
    VOSSIK_TRY_ASSIGN(f.name, st.text(1));
    VOSSIK_TRY_ASSIGN(f.kind, st.text(2));
    VOSSIK_TRY_ASSIGN(f.path, st.text(3));
    VOSSIK_TRY_ASSIGN(std::int64_t line, st.i64(4));
    f.start_line = static_cast<std::uint32_t>(line);
    // A symbol without a stored visibility is neither file- nor local-only.
    f.exported = true;
    // NOT IN over a NULL visibility gives NULL, so the column is tested before it is read as a
    // boolean.
    if (st.column_class(5) != sql::ColumnClass::Null) {
      VOSSIK_TRY_ASSIGN(f.exported, st.boolean(5));
    }
    VOSSIK_TRY_ASSIGN(auto lang, st.opt_text(6));
    f.lang = lang.value_or("");
    std::int64_t id = f.id;
    facts.insert_or_assign(id, std::move(f));
  }
  return {};
}

// Decides by the references that start within the symbol's lines, and by the file's path only when
// there are none.
Status roles_of_chunk(Connection& conn, const GenerationScope& scope, const std::vector<std::int64_t>& ids,
                      std::unordered_map<std::int64_t, bool>& roles) {
  // The generation test on `refs` belongs to the LEFT JOIN's condition. In the WHERE clause it
  // could drop symbols without a live reference, which must come back with -1.
  VOSSIK_TRY_ASSIGN(
      sql::Stmt st,
      sql::Stmt::prepare(conn, "SELECT s.id, COALESCE(MAX(CASE WHEN r.id IS NULL THEN NULL WHEN r.roles & 32 THEN 1 "
                               "ELSE 0 END), -1), f.path FROM symbols s JOIN files f ON f.id = s.file_id LEFT JOIN refs "
                               "r ON r.file_id = s.file_id AND r.start_line >= s.start_line AND r.start_line <= "
                               "s.end_line AND " +
                                   active_generation_predicate(scope, "r.generation_id") + " WHERE s.id IN (" +
                                   id_marks(ids.size()) + ") " + active_generation_clause(scope, "s.generation_id") +
                                   " GROUP BY s.id"));
  VOSSIK_TRY(st.bind(bound_ids(ids)));
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    VOSSIK_TRY_ASSIGN(std::int64_t id, st.i64(0));
    VOSSIK_TRY_ASSIGN(std::int64_t verdict, st.i64(1));
    VOSSIK_TRY_ASSIGN(std::string path, st.text(2));
    // Three references of which one has the tested bit give 0, 1, 0, so the maximum is 1 and the
    // answer true. If none has it the maximum is 0 and the answer false, even under a test path.
    // No references give -1, and the path decides.
    roles[id] = verdict == 1 || (verdict == -1 && indexer::db::is_test_path(path));
  }
  return {};
}

}  // namespace

Result<FactsMap> load_symbol_facts(Connection& conn, const GenerationScope& scope,
                                   const std::vector<std::int64_t>& ids) {
  FactsMap facts;
  VOSSIK_TRY(in_id_chunks(ids, [&](const std::vector<std::int64_t>& chunk) {
    return facts_of_chunk(conn, scope, chunk, facts);
  }));
  return facts;
}

// Ids without a symbol in the scope are absent from the map, so a caller must tell a missing entry
// from false.
Result<std::unordered_map<std::int64_t, bool>> classify_test_role(Connection& conn, const GenerationScope& scope,
                                                                   const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, bool> roles;
  VOSSIK_TRY(in_id_chunks(ids, [&](const std::vector<std::int64_t>& chunk) {
    return roles_of_chunk(conn, scope, chunk, roles);
  }));
  return roles;
}

// The weight comes from the caller because the facts describe a symbol, not the edge that led to
// it.
PathHop path_hop(const SymbolFacts& facts, std::optional<std::uint32_t> weight) {
  return PathHop{facts.id, facts.name, facts.kind, facts.path, facts.start_line, weight};
}

}  // namespace vossik::daemon
