// The facts derived from resolved references: each symbol's incoming count,
// the weighted graph of which symbol refers to which, and the resolver's
// health keys. Both recomputations give the whole-index result; they write
// only the rows whose value changed, so a pass that changed little writes little.
#include <algorithm>

#include "db/chunked_insert_internal.hpp"
#include "resolve/counts/edge_sweep_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// The join that keeps the rows of `row` whose generation is active (as
// `alias`); nothing on an index without generations. The unary plus keeps
// SQLite from driving a statement through the generation index.
std::string active_generation_join(bool generations, std::string_view alias, std::string_view row) {
  if (!generations) return std::string();
  const std::string a(alias);
  return " JOIN plugin_generations " + a + " ON " + a + ".id = +" + std::string(row) + ".generation_id AND " + a +
         ".state = 'active'";
}

// The join that keeps a count to the references of active generations, or
// nothing when it cannot drop a row: every reference carries one and the
// same generation (the generation index's smallest and largest, no NULL)
// and it is active. The counts then come from the target index alone,
// without reading each counted reference.
db::IndexResult<std::string> counted_generation_join(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool generations, db::column_exists(conn, "refs", "generation_id"));
  if (!generations) return std::string();
  VOSSIK_TRY_ASSIGN(bool one_active,
                    conn.exists("SELECT 1 FROM plugin_generations g\n"
                                " WHERE g.id = (SELECT MIN(generation_id) FROM refs) AND g.state = 'active'\n"
                                "   AND g.id = (SELECT MAX(generation_id) FROM refs)\n"
                                "   AND NOT EXISTS (SELECT 1 FROM refs WHERE generation_id IS NULL)"));
  if (one_active) return std::string();
  return active_generation_join(true, "g", "refs");
}

}  // namespace

db::IndexStatus recount_symbol_refs(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(const std::string gen_join, counted_generation_join(conn));
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.ref_counts;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE ref_counts (sid INTEGER PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.ref_counts (sid, n)\n"
      "SELECT refs.target_id, COUNT(*) FROM refs" + gen_join +
      " WHERE refs.target_id IS NOT NULL GROUP BY refs.target_id;\n"
      "UPDATE symbols SET ref_count = 0\n"
      " WHERE ref_count != 0 AND NOT EXISTS (SELECT 1 FROM temp.ref_counts c WHERE c.sid = symbols.id);\n"
      "UPDATE symbols SET ref_count = c.n FROM temp.ref_counts c\n"
      " WHERE symbols.id = c.sid AND symbols.ref_count != c.n;\n"
      "DROP TABLE temp.ref_counts;"));
  return {};
}

db::IndexStatus begin_counting_changes(db::Connection& conn) {
  return conn.execute_batch(
      "DROP TRIGGER IF EXISTS temp.refs_count_stale;\n"
      "CREATE TEMP TRIGGER refs_count_stale AFTER UPDATE OF target_id ON main.refs\n"
      " WHEN old.target_id IS NOT new.target_id BEGIN\n"
      "  INSERT OR IGNORE INTO count_stale (sid) SELECT old.target_id WHERE old.target_id IS NOT NULL;\n"
      "  INSERT OR IGNORE INTO count_stale (sid) SELECT new.target_id WHERE new.target_id IS NOT NULL;\n"
      " END;");
}

db::IndexStatus end_counting_changes(db::Connection& conn) {
  return conn.execute_batch("DROP TRIGGER IF EXISTS temp.refs_count_stale;");
}

db::IndexStatus recount_changed_symbols(db::Connection& conn) {
  VOSSIK_TRY(end_counting_changes(conn));
  VOSSIK_TRY_ASSIGN(const std::string gen_join, counted_generation_join(conn));
  // Each noted symbol's references are found through the target index: the
  // counts of the symbols nobody touched are not read at all.
  return conn.execute_batch(
      "DROP TABLE IF EXISTS temp.ref_counts;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE ref_counts (sid INTEGER PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.ref_counts (sid, n)\n"
      "SELECT c.sid, (SELECT COUNT(*) FROM refs" + gen_join + " WHERE refs.target_id = c.sid) FROM temp.count_stale c;\n"
      "UPDATE symbols SET ref_count = c.n FROM temp.ref_counts c\n"
      " WHERE symbols.id = c.sid AND symbols.ref_count != c.n;\n"
      "DROP TABLE temp.ref_counts;");
}

namespace {

db::IndexResult<bool> has_generations(db::Connection& conn) { return db::column_exists(conn, "symbols", "generation_id"); }

// Rebuilds the edges out of a set of source symbols: the innermost symbol of
// every line that holds a resolved reference (shortest span, then the later
// start, then the smaller id), the weighted edges from it, and only the rows
// of `symbol_edges` that differ. `ref_lines` selects (file_id, line) of the
// lines to place (every line whose innermost symbol is a source must be
// among them), `symbols_source` (as `s`) the symbols that may enclose them,
// `sources` limits the new edges to the sources (empty: every symbol placed)
// and `stale_edges` selects the old rows that may go.
struct EdgeRebuild {
  std::string ref_lines;
  std::string symbols_source;
  std::string sources;
  std::string stale_edges;
};

db::IndexResult<std::vector<SymbolSpan>> read_spans(db::Connection& conn, std::string_view symbols_source,
                                                    std::string_view sym_join) {
  std::vector<SymbolSpan> symbols;
  VOSSIK_TRY(conn.for_each_row(
      "SELECT s.file_id, s.start_line, s.end_line, s.id FROM " + std::string(symbols_source) + std::string(sym_join),
      [&](const db::Statement& row) {
        symbols.push_back(SymbolSpan{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3)});
      }));
  return symbols;
}

// The innermost symbol of each line `lines_sql` lists (file_id, line, sorted
// and without repeats) among the symbols of `symbols_source` (as `s`,
// `sym_join` keeping the active generation): one sweep over each file's
// symbols and lines, so a line costs the symbols open at it, not a sort of
// every (symbol, line) pair.
db::IndexResult<std::vector<LineSymbol>> innermost_of_lines(db::Connection& conn, std::string_view lines_sql,
                                                            std::string_view symbols_source, std::string_view sym_join) {
  std::vector<FileLine> lines;
  VOSSIK_TRY(conn.for_each_row(lines_sql, [&](const db::Statement& row) {
    lines.push_back(FileLine{row.column_int64(0), row.column_int64(1)});
  }));
  VOSSIK_TRY_ASSIGN(std::vector<SymbolSpan> symbols, read_spans(conn, symbols_source, sym_join));
  return innermost_symbols(symbols, lines);
}

// Places the lines of temp.ref_lines on their innermost symbols into
// temp.enclosing_sym.
db::IndexStatus place_lines(db::Connection& conn, std::string_view symbols_source, std::string_view sym_join) {
  VOSSIK_TRY_ASSIGN(const std::vector<LineSymbol> placed,
                    innermost_of_lines(conn, "SELECT file_id, line FROM temp.ref_lines ORDER BY file_id, line",
                                       symbols_source, sym_join));
  static const db::ChunkedInsert insert("INSERT INTO temp.enclosing_sym (file_id, line, sid) VALUES ", 3, {64, 1});
  return insert.run(conn, placed.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
    VOSSIK_TRY(st.bind(p, placed[i].at.file_id));
    VOSSIK_TRY(st.bind(p + 1, placed[i].at.line));
    return st.bind(p + 2, placed[i].sid);
  });
}

constexpr std::string_view kCreateNewEdges =
    "DROP TABLE IF EXISTS temp.new_edges;\n"
    // scratch: private to this stage
    "CREATE TEMP TABLE new_edges (from_id INTEGER NOT NULL, to_id INTEGER NOT NULL, weight INTEGER NOT NULL,\n"
    "  PRIMARY KEY (from_id, to_id)) WITHOUT ROWID;\n";

// Writes temp.new_edges into `symbol_edges`: of the old rows `stale_edges`
// selects, those that differ go; the new rows that differ come.
db::IndexStatus write_new_edges(db::Connection& conn, std::string_view stale_edges) {
  return conn.execute_batch(
      "DELETE FROM symbol_edges WHERE (" + std::string(stale_edges) + ")\n"
      "  AND NOT EXISTS (SELECT 1 FROM temp.new_edges n WHERE n.from_id = symbol_edges.from_id\n"
      "                   AND n.to_id = symbol_edges.to_id AND n.weight = symbol_edges.weight);\n"
      "INSERT INTO symbol_edges (from_id, to_id, weight)\n"
      "SELECT n.from_id, n.to_id, n.weight FROM temp.new_edges n\n"
      " WHERE NOT EXISTS (SELECT 1 FROM symbol_edges o WHERE o.from_id = n.from_id AND o.to_id = n.to_id);\n"
      "DROP TABLE IF EXISTS temp.new_edges;");
}

db::IndexStatus rebuild_edges(db::Connection& conn, const EdgeRebuild& e) {
  VOSSIK_TRY_ASSIGN(bool generations, has_generations(conn));
  const std::string sym_join = active_generation_join(generations, "g", "s");
  const std::string ref_join = active_generation_join(generations, "rg", "r");
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.ref_lines;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE ref_lines (file_id INTEGER NOT NULL, line INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, line)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.ref_lines (file_id, line)\n" + e.ref_lines + ";\n"
      "DROP TABLE IF EXISTS temp.enclosing_sym;\n"
      "CREATE TEMP TABLE enclosing_sym (file_id INTEGER NOT NULL, line INTEGER NOT NULL, sid INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, line)) WITHOUT ROWID;"));
  VOSSIK_TRY(place_lines(conn, e.symbols_source, sym_join));
  // The unary plus keeps SQLite from driving these statements through the
  // generation index, which would visit every reference of the generation.
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE temp.ref_lines;\n" + std::string(kCreateNewEdges) +
      "INSERT INTO temp.new_edges (from_id, to_id, weight)\n"
      "SELECT e.sid, r.target_id, COUNT(*)\n"
      "  FROM temp.enclosing_sym e CROSS JOIN refs r ON r.file_id = e.file_id AND r.start_line = e.line" + ref_join + "\n"
      " WHERE r.target_id IS NOT NULL AND e.sid != r.target_id AND r.kind != 'import'" +
      (e.sources.empty() ? "" : " AND e.sid IN (" + e.sources + ")") + "\n"
      " GROUP BY e.sid, r.target_id;\n"
      "DROP TABLE IF EXISTS temp.enclosing_sym;"));
  return write_new_edges(conn, e.stale_edges);
}

// The lines of the resolved references that `refs_source` lists (as `refs`).
std::string resolved_lines(bool generations, std::string_view refs_source) {
  return "SELECT refs.file_id, refs.start_line FROM " + std::string(refs_source) +
         active_generation_join(generations, "rg", "refs") +
         " WHERE refs.target_id IS NOT NULL";
}

}  // namespace

// The whole index in one read of its resolved references, file by file: a
// scan in rowid order meets a file's references together (one batch wrote
// them), so each file's lines are placed on that file's own symbols when the
// next file starts, and each reference on a placed line (an import excepted)
// counts towards the edge from the line's symbol to its target. Only one
// file's references and one batch of edges are held, whatever the size of
// the project: holding every resolved reference, symbol span and edge at
// once takes 152 MB on the mixed corpus (the peak of its first index) and
// grows with the tree. A file met again later adds its weights to the edges
// it gave before: every edge starts at a symbol of the file that refers.
db::IndexStatus rebuild_symbol_edges(db::Connection& conn) {
  VOSSIK_TRY_ASSIGN(bool generations, has_generations(conn));
  struct Resolved {
    std::int64_t line = 0;
    std::int64_t target = 0;
    bool counted = false;
  };
  struct Edge {
    std::int64_t from, to, weight;
  };
  constexpr std::size_t kFlushEdges = 16384;
  static const db::ChunkedInsert insert("INSERT INTO temp.new_edges (from_id, to_id, weight) VALUES ", 3, {64, 1},
                                        "\nON CONFLICT (from_id, to_id) DO UPDATE SET weight = weight + excluded.weight");
  const std::string spans_sql = "SELECT s.file_id, s.start_line, s.end_line, s.id FROM symbols s" +
                                active_generation_join(generations, "g", "s") + " WHERE s.file_id = ?1";
  VOSSIK_TRY(conn.execute_batch(kCreateNewEdges));

  std::int64_t file = 0;
  std::vector<Resolved> run;
  std::vector<FileLine> lines;
  std::vector<SymbolSpan> symbols;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // (from, to), once per reference
  std::vector<Edge> ready;
  const auto flush = [&]() -> db::IndexStatus {
    VOSSIK_TRY(insert.run(conn, ready.size(), [&](db::Statement& st, int p, std::size_t i) -> db::IndexStatus {
      VOSSIK_TRY(st.bind(p, ready[i].from));
      VOSSIK_TRY(st.bind(p + 1, ready[i].to));
      return st.bind(p + 2, ready[i].weight);
    }));
    ready.clear();
    return {};
  };
  const auto end_file = [&]() -> db::IndexStatus {
    if (run.empty()) return {};
    std::sort(run.begin(), run.end(), [](const Resolved& a, const Resolved& b) { return a.line < b.line; });
    lines.clear();
    for (const Resolved& r : run)
      if (lines.empty() || lines.back().line < r.line) lines.push_back(FileLine{file, r.line});
    symbols.clear();
    VOSSIK_TRY(conn.for_each_row(
        spans_sql,
        [&](const db::Statement& row) {
          symbols.push_back(
              SymbolSpan{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3)});
        },
        file));
    const std::vector<LineSymbol> placed = innermost_symbols(symbols, lines);
    pairs.clear();
    std::size_t p = 0;
    for (const Resolved& r : run) {
      while (p < placed.size() && placed[p].at.line < r.line) ++p;
      if (p == placed.size() || r.line < placed[p].at.line) continue;
      if (r.counted && placed[p].sid != r.target) pairs.emplace_back(placed[p].sid, r.target);
    }
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size();) {
      std::size_t j = i;
      while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
      ready.push_back(Edge{pairs[i].first, pairs[i].second, static_cast<std::int64_t>(j - i)});
      i = j;
    }
    run.clear();
    if (ready.size() >= kFlushEdges) VOSSIK_TRY(flush());
    return {};
  };
  VOSSIK_TRY(conn.for_each_row(
      "SELECT refs.file_id, refs.start_line, refs.target_id, refs.kind != 'import' FROM refs" +
          active_generation_join(generations, "rg", "refs") + " WHERE refs.target_id IS NOT NULL",
      [&](const db::Statement& row) -> db::IndexStatus {
        const std::int64_t at_file = row.column_int64(0);
        if (!run.empty() && at_file != file) VOSSIK_TRY(end_file());
        file = at_file;
        run.push_back(Resolved{row.column_int64(1), row.column_int64(2), row.column_int64(3) != 0});
        return {};
      }));
  VOSSIK_TRY(end_file());
  VOSSIK_TRY(flush());
  return write_new_edges(conn, "1");
}

db::IndexStatus rebuild_symbol_edges_of_scope(db::Connection& conn, bool deletions_noted) {
  VOSSIK_TRY_ASSIGN(bool generations, has_generations(conn));
  // The references the scope kept bound into a rewritten file's new symbols
  // (refill/scope_refs.cpp) lost their edges with the old symbols, though
  // the pass left their targets as they were.
  // Bound into a row rewritten in place, they point at the very symbols they
  // did, whose edges stayed: renaming `sympify` in the Python corpus rewrites
  // `core/singleton.py` so, and rebuilding the edges of the 305,000
  // references bound into its `S` took 0.73 s of each pass after such a save.
  VOSSIK_TRY_ASSIGN(const bool kept, db::temp_tables_exist(conn, {"kept_incoming_refs"}));
  VOSSIK_TRY_ASSIGN(const bool in_place, db::temp_tables_exist(conn, {"noted_in_place_files"}));
  const std::string kept_refs =
      "temp.kept_incoming_refs k CROSS JOIN refs ON refs.id = k.ref_id" +
      std::string(in_place ? "\n   WHERE NOT EXISTS (SELECT 1 FROM symbols t CROSS JOIN temp.noted_in_place_files p\n"
                             "                      ON p.file_id = t.file_id WHERE t.id = k.target)"
                           : "");
  const std::string kept_files =
      kept ? "INSERT OR IGNORE INTO temp.edge_files (file_id)\n  SELECT refs.file_id FROM " + kept_refs + ";\n" : "";
  const std::string kept_lines =
      kept ? "INSERT OR IGNORE INTO temp.changed_lines (file_id, line)\n  SELECT refs.file_id, refs.start_line FROM " +
                 kept_refs + ";\n"
           : "";
  if (!deletions_noted) {
    // After a scoped pass only the files it wrote and the files in which it
    // changed a reference's target can hold changed edges: every other file
    // kept its symbols and its references' targets. A reference left
    // pointing nowhere by a deleted symbol loses its edge through the
    // existence test, which reads every edge of the index.
    VOSSIK_TRY(conn.execute_batch(
        "DROP TABLE IF EXISTS temp.edge_files;\n"
        // scratch: private to this stage
        "CREATE TEMP TABLE edge_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
        "INSERT OR IGNORE INTO temp.edge_files (file_id) SELECT file_id FROM resolve_scope_files;\n"
        "INSERT OR IGNORE INTO temp.edge_files (file_id)\n"
        "  SELECT refs.file_id FROM temp.scope_refs sr CROSS JOIN refs ON refs.id = sr.ref_id\n"
        "   WHERE refs.target_id IS NOT sr.old_target;\n" + kept_files));
    VOSSIK_TRY(rebuild_edges(
        conn, EdgeRebuild{resolved_lines(generations, "temp.edge_files ef CROSS JOIN refs ON refs.file_id = ef.file_id"),
                          "temp.edge_files sf CROSS JOIN symbols s ON s.file_id = sf.file_id", "",
                          "symbol_edges.from_id IN (SELECT s.id FROM temp.edge_files ef JOIN symbols s ON s.file_id = ef.file_id)\n"
                          "  OR NOT EXISTS (SELECT 1 FROM symbols s WHERE s.id = symbol_edges.from_id)\n"
                          "  OR NOT EXISTS (SELECT 1 FROM symbols s WHERE s.id = symbol_edges.to_id)"}));
    return conn.execute_batch("DROP TABLE IF EXISTS temp.edge_files; DROP TABLE IF EXISTS temp.scope_refs;"
                              " DROP TABLE IF EXISTS temp.kept_incoming_refs;");
  }
  const std::string sym_join = active_generation_join(generations, "g", "s");
  // The writer noted every deleted symbol and every file that referred to
  // one: an edge out of a deleted symbol goes by its source id, an edge into
  // one by the symbols of those files (a key prefix scan each; the plus keeps
  // SQLite from probing every pair of source and target).
  //
  // The files the batches wrote get all their edges rebuilt. In any other
  // file only the lines where the pass changed a reference's target changed:
  // the innermost symbols of those lines are rebuilt, each from the lines of
  // its own span, and none of the other symbols placed on the way.
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.changed_lines;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE changed_lines (file_id INTEGER NOT NULL, line INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, line)) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.changed_lines (file_id, line)\n"
      "  SELECT refs.file_id, refs.start_line FROM temp.scope_refs sr CROSS JOIN refs ON refs.id = sr.ref_id\n"
      "   WHERE refs.target_id IS NOT sr.old_target\n"
      "     AND refs.file_id NOT IN (SELECT file_id FROM resolve_scope_files);\n" + kept_lines +
      "DROP TABLE IF EXISTS temp.edge_sources;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE edge_sources (sid INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "DROP TABLE IF EXISTS temp.changed_sources;\n"
      "CREATE TEMP TABLE changed_sources (sid INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  VOSSIK_TRY_ASSIGN(const std::vector<LineSymbol> changed,
                    innermost_of_lines(conn, "SELECT file_id, line FROM temp.changed_lines ORDER BY file_id, line",
                                       "(SELECT DISTINCT file_id FROM temp.changed_lines) cf\n"
                                       "  CROSS JOIN symbols s ON s.file_id = cf.file_id",
                                       sym_join));
  static const db::ChunkedInsert insert_changed("INSERT OR IGNORE INTO temp.changed_sources (sid) VALUES ", 1, {64, 1});
  VOSSIK_TRY(insert_changed.run(conn, changed.size(), [&](db::Statement& st, int p, std::size_t i) {
    return st.bind(p, changed[i].sid);
  }));
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE temp.changed_lines;\n"
      "INSERT OR IGNORE INTO temp.edge_sources (sid)\n"
      "  SELECT s.id FROM resolve_scope_files ef CROSS JOIN symbols s ON s.file_id = ef.file_id;\n"
      "INSERT OR IGNORE INTO temp.edge_sources (sid) SELECT sid FROM temp.changed_sources;\n"
      "INSERT OR IGNORE INTO temp.edge_sources (sid) SELECT sid FROM temp.deleted_symbols;\n"
      "DROP TABLE IF EXISTS temp.edge_files;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE edge_files (file_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO temp.edge_files (file_id) SELECT file_id FROM resolve_scope_files;\n"
      "INSERT OR IGNORE INTO temp.edge_files (file_id)\n"
      "  SELECT s.file_id FROM temp.changed_sources c CROSS JOIN symbols s ON s.id = c.sid;\n"
      "DELETE FROM symbol_edges\n"
      " WHERE from_id IN (SELECT s.id FROM temp.deleted_symbol_referrers rf CROSS JOIN symbols s\n"
      "                    ON s.file_id = rf.file_id)\n"
      "   AND +to_id IN (SELECT sid FROM temp.deleted_symbols);"));
  const std::string written =
      resolved_lines(generations, "resolve_scope_files ef CROSS JOIN refs ON refs.file_id = ef.file_id");
  const std::string spans =
      resolved_lines(generations, "temp.changed_sources c CROSS JOIN symbols cs ON cs.id = c.sid\n"
                                  "  CROSS JOIN refs ON refs.file_id = cs.file_id\n"
                                  "   AND refs.start_line BETWEEN cs.start_line AND cs.end_line");
  VOSSIK_TRY(rebuild_edges(conn, EdgeRebuild{written + "\nUNION ALL " + spans,
                                             "temp.edge_files sf CROSS JOIN symbols s ON s.file_id = sf.file_id",
                                             "SELECT sid FROM temp.edge_sources",
                                             "symbol_edges.from_id IN (SELECT sid FROM temp.edge_sources)"}));
  return conn.execute_batch(
      "DROP TABLE IF EXISTS temp.edge_files; DROP TABLE IF EXISTS temp.edge_sources;"
      " DROP TABLE IF EXISTS temp.changed_sources; DROP TABLE IF EXISTS temp.scope_refs;"
      " DROP TABLE IF EXISTS temp.kept_incoming_refs;");
}

db::IndexStatus upsert_resolver_health(db::Connection& conn, std::string_view key, std::string_view value) {
  VOSSIK_TRY_ASSIGN(bool table, db::table_exists(conn, "resolver_health"));
  if (!table) return {};
  VOSSIK_TRY(conn.execute(
      "INSERT INTO resolver_health (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return {};
}

}  // namespace vossik::indexer::resolve
