#include "analyses/graph/graph_services_internal.hpp"

#include <algorithm>
#include <atomic>

#include "analyses/graph/edge_shares_internal.hpp"
#include "vossik/indexer/db/test_path.hpp"

namespace vossik::daemon {

std::string id_marks(std::size_t count) {
  std::string out;
  out.reserve(count * 2);
  for (std::size_t k = 0; k < count; ++k) out += k ? ",?" : "?";
  return out;
}

std::vector<sql::Value> bound_ids(const std::vector<std::int64_t>& ids) {
  return std::vector<sql::Value>(ids.begin(), ids.end());
}

Status check_live_edge_count(std::uint64_t live_edges) {
  if (live_edges <= kMaxLiveEdges) return {};
  return Error("this project's dependency graph has " + std::to_string(live_edges) + " live edges, beyond the " +
               std::to_string(kMaxLiveEdges) +
               "-edge size the graph tools support \u2014 explain_dependency and change_impact are unavailable for an "
               "index this large (use find_callers/find_callees for local navigation)");
}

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
  // An index over the generation gives them ascending already.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// The load; `after_ids` runs on `conn` once the ids are in, while further
// connections read the edges.
Result<EdgeGraph> load_graph(Connection& conn, const GenerationScope& scope, std::uint64_t* refused,
                             const ScanShares& shares, const std::optional<SnapshotKey>& snapshot,
                             const std::function<void()>& after_ids) {
  EdgeGraph graph;
  std::size_t n = 0;
  // The ids first, on this connection; the further ones read edges meanwhile.
  std::atomic<bool> ids_read{false};
  auto read_ids = [&]() -> Status {
    VOSSIK_TRY_ASSIGN(graph.ids, live_symbol_ids(conn, scope));
    n = graph.ids.size();
    if (n >= EdgeGraph::kNoSlot) return Error("too many symbols for the dependency graph");
    // Symbol ids are row ids, dense in practice: a table indexed by id is the
    // cheapest lookup, a search in the sorted ids the fallback.
    if (n > 0 && graph.ids.front() >= 0 && static_cast<std::uint64_t>(graph.ids.back()) < 4 * n + 65536) {
      graph.dense.assign(static_cast<std::size_t>(graph.ids.back()) + 1, EdgeGraph::kNoSlot);
      for (std::size_t k = 0; k < n; ++k) graph.dense[static_cast<std::size_t>(graph.ids[k])] = static_cast<std::uint32_t>(k);
    }
    graph.forward_offsets.assign(n + 1, 0);
    ids_read = true;
    if (after_ids) after_ids();
    return {};
  };
  auto slot = [&](sql::ColumnClass kind, std::int64_t id) -> std::optional<std::size_t> {
    if (kind != sql::ColumnClass::Integer) return std::nullopt;
    return graph.slot_of(id);
  };

  // The rows come in key order, so each share's live rows, taken share by
  // share, are the forward lists one after another: a share keeps the far
  // end of each and counts it under its user (shares cover disjoint users).
  // A share begun before the ids were in keeps its rows as read and is
  // sorted out afterwards. The live count (with such rows) over all shares
  // stops every share past the guard.
  struct RawEdge {
    std::int64_t from, to;
    std::uint32_t weight;
  };
  struct ShareRows {
    bool begun = false, raw = false;
    std::vector<EdgeGraph::Link> links;
    std::vector<RawEdge> rows;
    std::uint64_t stale = 0;
  };
  VOSSIK_TRY_ASSIGN(std::vector<IdRange> plan, edge_shares(conn, shares));
  std::vector<ShareRows> parts(plan.size());
  std::atomic<std::uint64_t> live{0};
  const bool alongside = plan.size() > 1;
  if (!alongside) VOSSIK_TRY(read_ids());
  VOSSIK_TRY_ASSIGN(
      bool complete,
      read_edge_shares(
          conn, shares, snapshot, plan,
          [&](std::size_t share, const sql::Stmt& st) -> Result<bool> {
            ShareRows& part = parts[share];
            if (!part.begun) {
              part.begun = true;
              part.raw = !ids_read.load();
              if (part.raw) {
                part.rows.reserve(expected_edge_rows(plan[share]));
              } else {
                part.links.reserve(expected_edge_rows(plan[share]));
              }
            }
            const sql::ColumnClass from_kind = st.column_class(0), to_kind = st.column_class(1);
            if (part.raw) {
              if (from_kind != sql::ColumnClass::Integer || to_kind != sql::ColumnClass::Integer) {
                ++part.stale;
                return true;
              }
              // A weight that is no integer stops the reading too: whether it
              // fails the load depends on the ends being live.
              if (++live > kMaxLiveEdges || st.column_class(2) != sql::ColumnClass::Integer) return false;
              part.rows.push_back(RawEdge{st.raw_i64(0), st.raw_i64(1), static_cast<std::uint32_t>(st.raw_i64(2))});
              return true;
            }
            const auto from = slot(from_kind, st.raw_i64(0));
            const auto to = from ? slot(to_kind, st.raw_i64(1)) : std::nullopt;
            if (!from || !to) {
              ++part.stale;
              return true;
            }
            if (++live > kMaxLiveEdges) return false;
            VOSSIK_TRY_ASSIGN(std::int64_t weight, st.i64(2));
            part.links.push_back(EdgeGraph::Link{static_cast<std::uint32_t>(*to), static_cast<std::uint32_t>(weight)});
            ++graph.forward_offsets[*from + 1];
            return true;
          },
          alongside ? std::function<Status()>(read_ids) : std::function<Status()>()));
  bool any_raw = false;
  for (const ShareRows& part : parts) any_raw = any_raw || part.raw;
  // Kept rows counted as live (or one with a weight that is no integer) may
  // have stopped the reading: the plain read on this connection alone tells.
  if (!complete && any_raw) return load_graph(conn, scope, refused, {}, std::nullopt, {});
  // The kept rows, now that the ids are in.
  std::uint64_t live_edges = 0;
  for (ShareRows& part : parts) {
    if (part.raw) {
      part.links.reserve(part.rows.size());
      for (std::size_t k = 0; k < part.rows.size(); ++k) {
        const RawEdge& r = part.rows[k];
        const auto from = graph.slot_of(r.from);
        const auto to = from ? graph.slot_of(r.to) : std::nullopt;
        if (!from || !to) {
          ++part.stale;
          continue;
        }
        part.links.push_back(EdgeGraph::Link{static_cast<std::uint32_t>(*to), r.weight});
        ++graph.forward_offsets[*from + 1];
      }
      std::vector<RawEdge>().swap(part.rows);
    }
    live_edges += part.links.size();
  }
  if (!complete || live_edges > kMaxLiveEdges) {
    // The refusal names the whole count, which one statement gives.
    VOSSIK_TRY_ASSIGN(std::uint64_t total, count_live_edges(conn, scope));
    total = std::max(total, std::max(live.load(), live_edges));
    if (refused) *refused = total;
    return check_live_edge_count(total).error();
  }
  for (const ShareRows& part : parts) graph.stale_edges += part.stale;
  if (parts.size() == 1) {
    graph.forward_links = std::move(parts.front().links);
  } else {
    graph.forward_links.reserve(live_edges);
    for (ShareRows& part : parts) {
      graph.forward_links.insert(graph.forward_links.end(), part.links.begin(), part.links.end());
      std::vector<EdgeGraph::Link>().swap(part.links);
    }
  }
  for (std::size_t k = 0; k < n; ++k) graph.forward_offsets[k + 1] += graph.forward_offsets[k];

  // The reverse lists: a counting sort by the used symbol. Walking the
  // edges backwards and filling each list from its end keeps edge-row order
  // and leaves each offset at the start of its list.
  graph.reverse_offsets.assign(n + 1, 0);
  for (const EdgeGraph::Link& l : graph.forward_links) ++graph.reverse_offsets[l.slot];
  for (std::size_t k = 1; k < n; ++k) graph.reverse_offsets[k] += graph.reverse_offsets[k - 1];
  if (n > 0) graph.reverse_offsets[n] = graph.reverse_offsets[n - 1];
  graph.reverse_links.resize(graph.forward_links.size());
  for (std::size_t user = n; user-- > 0;) {
    for (std::uint32_t k = graph.forward_offsets[user + 1]; k-- > graph.forward_offsets[user];) {
      const EdgeGraph::Link& l = graph.forward_links[k];
      graph.reverse_links[--graph.reverse_offsets[l.slot]] = EdgeGraph::Link{static_cast<std::uint32_t>(user), l.weight};
    }
  }
  return graph;
}

}  // namespace

Result<EdgeGraph> load_live_edge_graph(Connection& conn, const GenerationScope& scope, std::uint64_t* refused,
                                       const ScanShares& shares, const std::optional<SnapshotKey>& snapshot,
                                       const std::function<Status()>& alongside) {
  std::optional<Status> beside;
  auto run_beside = [&] {
    if (alongside && !beside) beside = alongside();
  };
  VOSSIK_TRY_ASSIGN(EdgeGraph graph, load_graph(conn, scope, refused, shares, snapshot, run_beside));
  run_beside();
  if (beside && !beside->ok()) return std::move(*beside).error();
  return graph;
}

namespace {

// Runs `body(chunk)` over consecutive chunks of at most 500 ids, so no
// statement binds more values than SQLite allows.
template <class F>
Status in_id_chunks(const std::vector<std::int64_t>& ids, F&& body) {
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    std::vector<std::int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerStatement)));
    VOSSIK_TRY(body(chunk));
  }
  return {};
}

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

Status roles_of_chunk(Connection& conn, const GenerationScope& scope, const std::vector<std::int64_t>& ids,
                      std::unordered_map<std::int64_t, bool>& roles) {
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

Result<std::unordered_map<std::int64_t, bool>> classify_test_role(Connection& conn, const GenerationScope& scope,
                                                                   const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, bool> roles;
  VOSSIK_TRY(in_id_chunks(ids, [&](const std::vector<std::int64_t>& chunk) {
    return roles_of_chunk(conn, scope, chunk, roles);
  }));
  return roles;
}

PathHop path_hop(const SymbolFacts& facts, std::optional<std::uint32_t> weight) {
  return PathHop{facts.id, facts.name, facts.kind, facts.path, facts.start_line, weight};
}

}  // namespace vossik::daemon
