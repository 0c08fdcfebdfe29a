// Stage "setup_groups_buckets_stats": the groups of unresolved references,
// the candidate buckets per file, the project-wide exported pools and the
// per-group candidate statistics that tiers 1 to 3 decide from.
#include <sqlite3.h>

#include "resolve/pass_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::string_view kCreateTables =
    "DROP TABLE IF EXISTS temp.resolve_groups; DROP TABLE IF EXISTS temp.resolve_stats;\n"
    "DROP TABLE IF EXISTS temp.resolve_decisions; DROP TABLE IF EXISTS temp.symbol_buckets;\n"
    "DROP TABLE IF EXISTS temp.exported_pools; DROP TABLE IF EXISTS temp.own_import_refused;\n"
    "CREATE TEMP TABLE resolve_groups (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, lang TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE symbol_buckets (file_id INTEGER NOT NULL, name TEXT NOT NULL, lang TEXT NOT NULL,\n"
    "  pool_class INTEGER NOT NULL, contribution_id INTEGER NOT NULL, exported_n INTEGER NOT NULL,\n"
    "  exported_id INTEGER, private_n INTEGER NOT NULL, private_id INTEGER, all_n INTEGER NOT NULL, any_id INTEGER,\n"
    "  PRIMARY KEY (file_id, name, lang, pool_class, contribution_id)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE exported_pools (name TEXT NOT NULL, lang TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  candidate_n INTEGER NOT NULL, candidate_id INTEGER, PRIMARY KEY (name, lang, pool_class)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE resolve_stats (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, candidate_n INTEGER NOT NULL, candidate_id INTEGER,\n"
    "  same_file_n INTEGER NOT NULL, same_file_id INTEGER, lang TEXT NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE resolve_decisions (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, target_id INTEGER NOT NULL,\n"
    "  tier INTEGER NOT NULL, rule INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
    "CREATE TEMP TABLE own_import_refused (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;\n"
    // How many references each group holds, for the attribution check of
    // the tier write-back.
    "DROP TABLE IF EXISTS temp.group_sizes;\n"
    "CREATE TEMP TABLE group_sizes (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
    "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, lang TEXT NOT NULL, n INTEGER NOT NULL,\n"
    "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;";

// A file's rows come from exactly one producer, so its references speak one
// language and its symbols one language and one contribution. A file that
// breaks this would merge two producers' groups; the pass fails instead,
// naming the file.
db::IndexError split_file_error(db::Connection& conn, std::int64_t file_id) {
  auto path = conn.query_text("SELECT path FROM files WHERE id = ?1", file_id);
  const std::string name = path.ok() ? *path : "file id " + std::to_string(file_id);
  return db::IndexError::integrity("the rows of " + name +
                                   " come from more than one producer or language; a file is resolved only when "
                                   "one producer extracted all of it");
}

db::IndexStatus insert_groups(Pass& pass) {
  // A group key met with a second language fails the insert: one producer
  // per file means one language per file. NOT INDEXED: grouping a sequential
  // scan beats reading most of `refs` row by row through the file index (a
  // scoped pass still reaches its references by rowid).
  const std::string sql =
      "INSERT INTO group_sizes (file_id, name, pool_class, qualified, recv_unproven, lang, n)\n"
      "SELECT refs.file_id, refs.name, " + pass.pool_class_expr + ", refs.qualified, " +
      pass.recv_proof_expr + ", " + pass.lang_expr + ", COUNT(*)\n  FROM refs NOT INDEXED" +
      pass.admit("pa_rg", "refs.contribution_id", "same_file_candidate") +
      "\n WHERE " + pass.unresolved() + " " + pass.scope_filter +
      "\n   AND refs.kind != 'binding' AND (refs.qualified = 0 OR " + pass.qualifier_expr + " IS NULL)"
      "\n GROUP BY 1, 2, 3, 4, 5, 6;\n"
      "INSERT INTO resolve_groups (file_id, name, pool_class, qualified, recv_unproven, lang)\n"
      "SELECT file_id, name, pool_class, qualified, recv_unproven, lang FROM temp.group_sizes;";
  auto st = pass.conn.execute_batch(sql);
  if (st.ok() || (st.error().extended_code() & 0xff) != SQLITE_CONSTRAINT) return st;
  // Two languages for one group key: find the file to name it.
  auto file = pass.conn.query_int64(
      "SELECT refs.file_id FROM refs WHERE " + pass.unresolved() + " " + pass.scope_filter +
      " GROUP BY refs.file_id HAVING COUNT(DISTINCT " + pass.lang_expr + ") > 1 LIMIT 1");
  if (!file.ok()) return st;
  return split_file_error(pass.conn, *file);
}

// A scoped pass reads buckets only for the names of its groups, so it builds
// no others.
db::IndexStatus insert_buckets(Pass& pass) {
  const std::string contribution = pass.adm.gating ? "s.contribution_id" : "0";
  // One scan of the symbols counts all three classes at once: class 0 admits
  // every kind, class 1 only methods, class 2 everything but fields.
  std::string per_class;
  for (const auto& [cls, admits] : {std::pair<int, std::string_view>{0, "1"}, {1, "s.kind = 'method'"},
                                    {2, "s.kind <> 'field'"}}) {
    const std::string c = std::to_string(cls);
    const std::string in(admits);
    per_class += ",\n       SUM(" + in + " AND s.visibility NOT IN ('file','local')) AS e" + c +
                 ", MIN(CASE WHEN " + in + " AND s.visibility NOT IN ('file','local') THEN s.id END) AS ei" + c +
                 ", SUM(" + in + " AND s.visibility IN ('file','local')) AS p" + c +
                 ", MIN(CASE WHEN " + in + " AND s.visibility IN ('file','local') THEN s.id END) AS pi" + c +
                 ", SUM(" + in + ") AS a" + c + ", MIN(CASE WHEN " + in + " THEN s.id END) AS ai" + c;
  }
  std::string unpivot;
  for (int cls = 0; cls < 3; ++cls) {
    const std::string c = std::to_string(cls);
    if (!unpivot.empty()) unpivot += "\nUNION ALL ";
    unpivot += "SELECT file_id, name, lang, " + c + ", contribution_id, e" + c + ", ei" + c + ", p" + c + ", pi" + c +
               ", a" + c + ", ai" + c + " FROM temp.bucket_counts WHERE a" + c + " > 0";
  }
  const std::string sql =
      "DROP TABLE IF EXISTS temp.bucket_counts;\n"
      "CREATE TEMP TABLE bucket_counts AS\n"
      "SELECT s.file_id AS file_id, s.name AS name, s.lang AS lang, " + contribution + " AS contribution_id" + per_class +
      "\n  FROM symbols s" + pass.admit("pa_sb", "s.contribution_id", "same_file_candidate") +
      "\n WHERE s.kind <> 'impl'" + std::string(pass.full() ? "" : " AND s.name IN (SELECT name FROM temp.resolve_groups)") +
      "\n   AND NOT (s.kind IN ('type_alias','const','constant') AND s.parent_id IS NOT NULL\n"
      "            AND EXISTS (SELECT 1 FROM symbols p WHERE p.id = s.parent_id AND p.kind = 'impl'))\n"
      " GROUP BY s.file_id, s.name, s.lang" + contribution_column_suffix(pass.adm, "s.contribution_id") + ";\n"
      "INSERT INTO symbol_buckets (file_id, name, lang, pool_class, contribution_id, exported_n, exported_id,\n"
      "                            private_n, private_id, all_n, any_id)\n" + unpivot + ";\n"
      "DROP TABLE temp.bucket_counts;";
  VOSSIK_TRY(pass.conn.execute_batch(sql));
  // The one-producer check, on the buckets just built (keyed by file first).
  VOSSIK_TRY_ASSIGN(std::optional<std::int64_t> split,
                    pass.conn.query_optional_int64(
                        "SELECT file_id FROM temp.symbol_buckets GROUP BY file_id\n"
                        " HAVING MIN(contribution_id) <> MAX(contribution_id) OR MIN(lang) <> MAX(lang) LIMIT 1"));
  if (split) return split_file_error(pass.conn, *split);
  return {};
}

db::IndexStatus insert_pools_and_stats(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "INSERT INTO exported_pools (name, lang, pool_class, candidate_n, candidate_id)\n"
      "SELECT b.name, b.lang, b.pool_class, SUM(b.exported_n), MIN(CASE WHEN b.exported_n > 0 THEN b.exported_id END)\n"
      "  FROM symbol_buckets b" + pass.admit("pa_ep", "b.contribution_id", "exported_candidate") +
      "\n GROUP BY b.name, b.lang, b.pool_class HAVING SUM(b.exported_n) > 0"));
  // A name defined exported in the reference's own file counts once, through
  // the exported pool; the own file adds only its private definitions.
  return pass.conn.execute_batch(
      "INSERT INTO resolve_stats (file_id, name, pool_class, qualified, recv_unproven, candidate_n, candidate_id,\n"
      "                           same_file_n, same_file_id, lang)\n"
      "SELECT g.file_id, g.name, g.pool_class, g.qualified, g.recv_unproven,\n"
      "       COALESCE(ep.candidate_n, 0) + COALESCE(lb.private_n, 0),\n"
      "       CASE WHEN COALESCE(ep.candidate_n, 0) = 1 AND COALESCE(lb.private_n, 0) = 0 THEN ep.candidate_id\n"
      "            WHEN COALESCE(ep.candidate_n, 0) = 0 AND COALESCE(lb.private_n, 0) = 1 THEN lb.private_id END,\n"
      "       COALESCE(lb.all_n, 0), lb.any_id, g.lang\n"
      "  FROM resolve_groups g\n"
      "  LEFT JOIN exported_pools ep ON ep.name = g.name AND ep.lang = g.lang AND ep.pool_class = g.pool_class\n"
      "  LEFT JOIN symbol_buckets lb ON lb.file_id = g.file_id AND lb.name = g.name AND lb.lang = g.lang\n"
      "                             AND lb.pool_class = g.pool_class\n"
      " WHERE COALESCE(ep.candidate_n, 0) + COALESCE(lb.private_n, 0) > 0");
}

}  // namespace

db::IndexStatus setup_groups_buckets_stats(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(kCreateTables));
  VOSSIK_TRY(insert_groups(pass));
  VOSSIK_TRY(insert_buckets(pass));
  return insert_pools_and_stats(pass);
}

db::IndexStatus create_symbol_buckets_index(Pass& pass) {
  return pass.conn.execute_batch(
      "CREATE INDEX IF NOT EXISTS temp.ix_symbol_buckets_name ON symbol_buckets (name, lang, pool_class)");
}

}  // namespace vossik::indexer::resolve
