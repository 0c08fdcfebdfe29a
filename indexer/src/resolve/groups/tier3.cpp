// Stage "tier3_reachability": the name groups tiers 1 and 2 left ambiguous,
// decided when exactly one candidate lies in the files the referring file
// reaches (same directory, an import key or, in Python, an import's origin, a
// resolved import specifier), with
// rule 30. The whole stage is gated by the `tier3` work budget.
#include "resolve/control/budget_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// The groups the stage decides: ambiguous, unqualified, with a receiver
// name, and undecided on their whole key.
const std::string kUndecidedGroups =
    "  FROM temp.resolve_stats st\n"
    " WHERE " + std::string(kTier3StatsGroup) + "\n"
    "   AND " + std::string(kStatsGroupUndecided);

// The groups the stage may decide, listed once for the estimate and the
// stage, then what the import-key edge is walked from, before the gate: the
// (name, lang, pool class) keys of those groups that have buckets (for the
// groups' keys only: for every key of the buckets it wrote 820,000 rows for
// the 29,880 keys of the 258,907 open groups of the mixed corpus, 0.47 s
// against 0.14 s) and the files each file imports by key.
// Then the groups themselves (`t3_groups`), each with the side its
// import-key edge is walked from (`by_import`: the group's file imports by
// key fewer files than its name has buckets between the lowest and the
// highest of them), the rows that walk reads and `dir_n`, a floor of what
// its own directory alone gives it (see `kUnsettled`).
std::string edge_sides(const Pass& pass) {
  return
      "DROP TABLE IF EXISTS temp.t3_open; DROP TABLE IF EXISTS temp.t3_groups;\n"
      "DROP TABLE IF EXISTS temp.t3_key_buckets; DROP TABLE IF EXISTS temp.t3_file_keys;\n"
      "DROP TABLE IF EXISTS temp.file_dir; DROP TABLE IF EXISTS temp.dir_bucket;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE t3_open (file_id INTEGER NOT NULL, name TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL, qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
      "INSERT INTO temp.t3_open (file_id, name, lang, pool_class, qualified, recv_unproven)\n"
      "SELECT st.file_id, st.name, st.lang, st.pool_class, st.qualified, st.recv_unproven\n" + kUndecidedGroups + ";\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE t3_key_buckets (name TEXT NOT NULL, lang TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  proven INTEGER NOT NULL, PRIMARY KEY (name, lang, pool_class)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE t3_file_keys (file_id INTEGER PRIMARY KEY, n INTEGER NOT NULL, lo INTEGER NOT NULL,\n"
      "  hi INTEGER NOT NULL) WITHOUT ROWID;\n"
      // Keys without buckets add nothing (the estimate joins them away, and
      // the reads of the buckets below find none). `proven`: a group of the
      // key has a proven receiver, the only ones the same-directory join
      // reads buckets for.
      "INSERT INTO temp.t3_key_buckets (name, lang, pool_class, proven)\n"
      "SELECT k.name, k.lang, k.pool_class, k.proven\n"
      "  FROM (SELECT name, lang, pool_class, MAX(recv_unproven = 0) AS proven FROM temp.t3_open\n"
      "         GROUP BY name, lang, pool_class) k\n"
      " WHERE EXISTS (SELECT 1 FROM temp.symbol_buckets b WHERE b.name = k.name AND b.lang = k.lang\n"
      "                 AND b.pool_class = k.pool_class);\n"
      "INSERT INTO temp.t3_file_keys (file_id, n, lo, hi)\n"
      "SELECT file_id, COUNT(*), MIN(target_file_id), MAX(target_file_id) FROM temp.import_key_rel GROUP BY file_id;\n"
      // A Python file's rows are not written, only their span (file_keys.cpp).
      "INSERT INTO temp.t3_file_keys (file_id, n, lo, hi) SELECT file_id, n, lo, hi FROM temp.import_key_spans;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE file_dir (file_id INTEGER PRIMARY KEY, dir_key TEXT NOT NULL) WITHOUT ROWID;\n"
      // The directories of the groups' files and of their names' buckets, the
      // only files the joins below look up (a scoped pass does not read the
      // path of every file: 0.12 s of a one-file pass on the mixed corpus).
      "INSERT INTO temp.file_dir (file_id, dir_key) SELECT id, RTRIM(path, REPLACE(path, '/', '')) FROM files" +
      std::string(pass.full() ? ""
                              : "\n WHERE id IN (SELECT file_id FROM temp.t3_open UNION\n"
                                "   SELECT b.file_id FROM temp.t3_key_buckets n\n"
                                "    CROSS JOIN temp.symbol_buckets b ON n.proven = 1 AND b.name = n.name AND b.lang = n.lang\n"
                                "                                    AND b.pool_class = n.pool_class)") +
      ";\n"
      // Only the buckets of the names the same-directory join looks up, keyed
      // as it looks them up: the join and `dir_n` below read the rows from
      // the key alone (as a table with an index on that key, each row was
      // read again by its rowid, and the index was built after it). Within
      // a key the rows keep the order the name index gives them.
      // scratch: private to this stage
      "CREATE TEMP TABLE dir_bucket (dir_key TEXT NOT NULL, name TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL, file_id INTEGER NOT NULL, contribution_id INTEGER NOT NULL, exported_n INTEGER NOT NULL,\n"
      "  exported_id INTEGER, all_n INTEGER NOT NULL, any_id INTEGER,\n"
      "  PRIMARY KEY (dir_key, name, lang, pool_class, file_id, contribution_id)) WITHOUT ROWID;\n"
      "INSERT INTO temp.dir_bucket (dir_key, name, lang, pool_class, file_id, contribution_id, exported_n, exported_id,\n"
      "                             all_n, any_id)\n"
      "SELECT fd.dir_key, b.name, b.lang, b.pool_class, b.file_id, b.contribution_id, b.exported_n, b.exported_id,\n"
      "       b.all_n, b.any_id\n"
      "  FROM temp.t3_key_buckets n\n"
      "  CROSS JOIN temp.symbol_buckets b ON n.proven = 1 AND b.name = n.name AND b.lang = n.lang AND b.pool_class = n.pool_class\n"
      "  JOIN temp.file_dir fd ON fd.file_id = b.file_id" +
      pass.admit("pa_db", "b.contribution_id", "exported_candidate") + "\n"
      " ORDER BY 1, 2, 3, 4, 5, 6;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE t3_groups (file_id INTEGER NOT NULL, name TEXT NOT NULL, lang TEXT NOT NULL,\n"
      "  pool_class INTEGER NOT NULL, qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL,\n"
      "  by_import INTEGER NOT NULL, dir_n INTEGER NOT NULL, walk_n INTEGER NOT NULL,\n"
      "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
      // A method call without a receiver names no file: refused as in tier 2.
      // `dir_n` sums, per file of the directory, the least that file's
      // buckets add (the reach keeps one row per file, whichever bucket it
      // came from), so the group's count over all its edges is never below it.
      // `walk_n`: the rows the import-key walk reads from its smaller side,
      // the files the group's file imports by key or the name's buckets
      // between the lowest and the highest of them. Chosen against all the
      // name's buckets instead, the walk read 768,510 rows where 578,417
      // would do on four copies of the C# corpus (112,300 and 112,072 on one):
      // a file that imports by key from more than its own copy spans the
      // buckets of the copies between.
      "INSERT INTO temp.t3_groups (file_id, name, lang, pool_class, qualified, recv_unproven, by_import, dir_n, walk_n)\n"
      "SELECT g.file_id, g.name, g.lang, g.pool_class, g.qualified, g.recv_unproven, g.fk_n < g.range_n, g.dir_n,\n"
      "       MIN(g.fk_n, g.range_n)\n"
      "  FROM (SELECT st.file_id AS file_id, st.name AS name, st.lang AS lang, st.pool_class AS pool_class,\n"
      "               st.qualified AS qualified, st.recv_unproven AS recv_unproven, COALESCE(fk.n, 0) AS fk_n,\n"
      "               CASE WHEN st.recv_unproven = 0 THEN (SELECT TOTAL(m) FROM (\n"
      "                 SELECT MIN(CASE WHEN b.file_id = st.file_id THEN b.all_n ELSE b.exported_n END) AS m\n"
      "                   FROM temp.file_dir fd CROSS JOIN temp.dir_bucket b ON b.dir_key = fd.dir_key\n"
      "                        AND b.name = st.name AND b.lang = st.lang AND b.pool_class = st.pool_class\n"
      "                  WHERE fd.file_id = st.file_id AND (b.file_id = st.file_id OR b.exported_n > 0)\n"
      "                  GROUP BY b.file_id)) ELSE 0 END AS dir_n,\n"
      // Counted only for the groups that take the edge.
      "               CASE WHEN st.recv_unproven = 0 AND st.lang <> 'python' AND fk.n IS NOT NULL\n"
      "                    THEN (SELECT COUNT(*) FROM temp.symbol_buckets bk WHERE bk.name = st.name AND bk.lang = st.lang\n"
      "                            AND bk.pool_class = st.pool_class AND bk.file_id BETWEEN fk.lo AND fk.hi)\n"
      "                    ELSE 0 END AS range_n\n"
      "          FROM temp.t3_open st LEFT JOIN temp.t3_file_keys fk ON fk.file_id = st.file_id) g;";
}

// A group whose own directory already holds two candidates can never be
// left with one: each edge only adds files to what it reaches, and the
// decision and the own-import rule read a reachable count only for being
// one. Its other edges are not walked. On two copies of the mixed corpus
// 59,674 of the 438,646 groups that walk the import-key edge are such, with
// 876,803 of its 3,816,567 bucket rows (and their resolved specifiers).
constexpr std::string_view kUnsettled = "g.dir_n < 2";

// Per group: its row and its directory's probe, then, unless its directory
// settles it, the rows its other edges walk, as `decide` walks them. The
// import-key edge (proven receivers, languages other than Python) reads
// `walk_n` rows, from its smaller side; the resolved specifiers, a Python file's import origins and the re-exports of the
// name are read for each group of their file. A name's buckets multiply
// with copies of a tree, but those within one file's imports mostly lie in
// its own copy: counted whole, the name's buckets held many the walk never
// reads, and the estimate grew about as the groups times the copies (4.2 M,
// 13.7 M and 40.9 M at one, two and four copies of the mixed corpus).
// Counted for every group, the import-key walk of the groups that never
// take that edge (unproven receivers, Python) made 2.18 M of the 3.78 M
// rows counted at one copy. Keys without buckets add nothing.
const std::string kTier3EstimateSql =
    "SELECT TOTAL(1 + CASE WHEN NOT (" + std::string(kUnsettled) + ") THEN 0 ELSE g.walk_n\n"
    "  + (SELECT COUNT(*) FROM temp.import_rel ir WHERE ir.file_id = g.file_id)\n"
    "  + (SELECT COUNT(*) FROM temp.reexport_reach x WHERE x.file_id = g.file_id AND x.name = g.name)\n"
    "  + CASE WHEN g.recv_unproven = 0 AND g.lang = 'python'\n"
    "         THEN (SELECT COUNT(*) FROM temp.python_import_reach o WHERE o.file_id = g.file_id) ELSE 0 END END)\n"
    "  FROM temp.t3_groups g\n"
    "  JOIN temp.t3_key_buckets kb ON kb.name = g.name AND kb.lang = g.lang AND kb.pool_class = g.pool_class";

constexpr std::string_view kGroupKey = "file_id, name, pool_class, qualified, recv_unproven";

// A reachable bucket `b` of group `g`: what it adds to the group's count,
// and its one candidate when it holds exactly one. A file has one bucket per
// key (one producer per file), so the row carries its bucket's values.
constexpr std::string_view kReachRow =
    "SELECT g.file_id, g.name, g.pool_class, g.qualified, g.recv_unproven, b.file_id, g.lang,\n"
    "       CASE WHEN b.file_id = g.file_id THEN b.all_n ELSE b.exported_n END,\n"
    "       CASE WHEN b.file_id = g.file_id AND b.all_n = 1 THEN b.any_id\n"
    "            WHEN b.file_id <> g.file_id AND b.exported_n = 1 THEN b.exported_id END\n";

std::string reach_insert(std::string_view from) {
  return "INSERT OR IGNORE INTO temp.t3_reach (file_id, name, pool_class, qualified, recv_unproven, cand_file_id, lang,\n"
         "                                     cand_n, cand_id)\n" +
         std::string(kReachRow) + std::string(from) + ";\n";
}

db::IndexResult<std::uint64_t> decide(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.reachable_stats; DROP TABLE IF EXISTS temp.t3_reach;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE reachable_stats (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, candidate_n INTEGER NOT NULL, candidate_id INTEGER,\n"
      "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven)) WITHOUT ROWID;\n"
      "CREATE TEMP TABLE t3_reach (file_id INTEGER NOT NULL, name TEXT NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  qualified INTEGER NOT NULL, recv_unproven INTEGER NOT NULL, cand_file_id INTEGER NOT NULL, lang TEXT NOT NULL,\n"
      "  cand_n INTEGER NOT NULL, cand_id INTEGER,\n"
      "  PRIMARY KEY (file_id, name, pool_class, qualified, recv_unproven, cand_file_id)) WITHOUT ROWID;\n"));
  const std::string unsettled = " AND " + std::string(kUnsettled);
  const std::string own_or_exported = "(b.file_id = g.file_id OR b.exported_n > 0)";
  const std::string import_key_gate =
      "\n  JOIN temp.file_pkg fp ON fp.file_id = b.file_id\n"
      " WHERE g.recv_unproven = 0 AND " + own_or_exported + " AND g.lang <> 'python'\n"
      "   AND (fp.pkg_tail = '' OR COALESCE((SELECT fpr.pkg_dir FROM temp.file_pkg fpr WHERE fpr.file_id = g.file_id"
      " LIMIT 1), '') = fp.pkg_dir OR ikr.pkg_tail_ok = 1)";
  VOSSIK_TRY(pass.conn.execute_batch(
      // Same directory: proximity only, never for an unproven receiver.
      reach_insert("  FROM temp.t3_groups g JOIN temp.file_dir fd ON fd.file_id = g.file_id\n"
                   "  JOIN temp.dir_bucket b ON b.dir_key = fd.dir_key AND b.name = g.name AND b.lang = g.lang\n"
                   "                        AND b.pool_class = g.pool_class\n"
                   " WHERE g.recv_unproven = 0 AND " + own_or_exported) +
      // An import key guesses a file from a stem: not for an unproven receiver either.
      // Walked from the smaller side of each group (`by_import`), with the
      // same rows either way. Mostly a file imports by key more files than
      // hold a group's name: the name's buckets are walked in the name index
      // (`bk`, no table read) and the bucket row is read only for an
      // imported file. A name with many buckets (copies of one tree hold
      // each name once per copy) is walked from the imported files instead.
      // Of the name's buckets only those between the lowest and the highest
      // id the file imports by key are walked (`t3_file_keys`): a first index
      // numbers its files in the walk's order, so a file's imports mostly lie
      // in its own copy of a tree and its own part of it (the stage takes
      // 22 s instead of 30 s in the first index of four copies of the mixed
      // corpus). Finding the top directories a file's imports lead to, to
      // walk fewer buckets, costs more than it saves.
      reach_insert("  FROM temp.t3_groups g\n"
                   "  CROSS JOIN temp.t3_file_keys fk ON fk.file_id = g.file_id\n"
                   "  CROSS JOIN temp.symbol_buckets bk ON bk.name = g.name AND bk.lang = g.lang AND bk.pool_class = g.pool_class\n"
                   "                                   AND bk.file_id BETWEEN fk.lo AND fk.hi\n"
                   "  CROSS JOIN temp.import_key_rel ikr ON ikr.file_id = g.file_id AND ikr.target_file_id = bk.file_id\n"
                   "  CROSS JOIN temp.symbol_buckets b ON b.file_id = bk.file_id AND b.name = bk.name AND b.lang = bk.lang\n"
                   "                                  AND b.pool_class = bk.pool_class AND b.contribution_id = bk.contribution_id" +
                   pass.admit("pa_t3i", "b.contribution_id", "exported_candidate") + import_key_gate +
                   " AND g.by_import = 0" + unsettled) +
      reach_insert("  FROM temp.t3_groups g\n"
                   "  CROSS JOIN temp.import_key_rel ikr ON ikr.file_id = g.file_id\n"
                   "  CROSS JOIN temp.symbol_buckets b ON b.file_id = ikr.target_file_id AND b.name = g.name AND b.lang = g.lang\n"
                   "                                  AND b.pool_class = g.pool_class" +
                   pass.admit("pa_t3i", "b.contribution_id", "exported_candidate") + import_key_gate +
                   " AND g.by_import = 1" + unsettled) +
      // A Python file reaches exactly the files its imports lead to (the
      // import origins followed every re-export); a stem that matches some
      // other module of that name is no evidence there.
      reach_insert("  FROM temp.python_import_reach o CROSS JOIN temp.t3_groups g ON g.file_id = o.file_id\n"
                   "  CROSS JOIN temp.symbol_buckets b ON b.file_id = o.target_file AND b.name = g.name AND b.lang = g.lang\n"
                   "                                  AND b.pool_class = g.pool_class" +
                   pass.admit("pa_t3p", "b.contribution_id", "exported_candidate") +
                   "\n WHERE g.recv_unproven = 0 AND g.lang = 'python' AND " + own_or_exported + unsettled) +
      // A specifier resolved by path may decide even an unproven receiver.
      // Driven from the few resolved specifiers, never from a name's buckets.
      reach_insert("  FROM temp.import_rel ir CROSS JOIN temp.t3_groups g ON g.file_id = ir.file_id\n"
                   "  CROSS JOIN temp.symbol_buckets b ON b.file_id = ir.target_file_id AND b.name = g.name AND b.lang = g.lang\n"
                   "                                  AND b.pool_class = g.pool_class" +
                   pass.admit("pa_t3r", "b.contribution_id", "exported_candidate") +
                   "\n WHERE g.recv_unproven IN (0, 2) AND " + own_or_exported + unsettled) +
      // So may a name a resolved specifier's module passes on, into the
      // file its chain of re-exports ends at.
      reach_insert("  FROM temp.reexport_reach x CROSS JOIN temp.t3_groups g ON g.file_id = x.file_id AND g.name = x.name\n"
                   "  CROSS JOIN temp.symbol_buckets b ON b.file_id = x.target_file AND b.name = g.name AND b.lang = g.lang\n"
                   "                                  AND b.pool_class = g.pool_class" +
                   pass.admit("pa_t3x", "b.contribution_id", "exported_candidate") +
                   "\n WHERE g.recv_unproven IN (0, 2) AND " + own_or_exported + unsettled) +
      "INSERT INTO temp.reachable_stats (file_id, name, pool_class, qualified, recv_unproven, candidate_n, candidate_id)\n"
      "SELECT r.file_id, r.name, r.pool_class, r.qualified, r.recv_unproven, SUM(r.cand_n), MIN(r.cand_id)\n"
      "  FROM temp.t3_reach r GROUP BY r.file_id, r.name, r.pool_class, r.qualified, r.recv_unproven;"));
  VOSSIK_TRY(follow_own_imports(pass));
  // A member group never binds a field by reachability alone.
  return execute_single(pass.conn,
                        "INSERT INTO temp.resolve_decisions (" + std::string(kGroupKey) + ", target_id, tier, rule)\n"
                        "SELECT rs.file_id, rs.name, rs.pool_class, rs.qualified, rs.recv_unproven, rs.candidate_id, 3, " + rule_sql(rule::kTier3ImportBoost) + "\n"
                        "  FROM temp.reachable_stats rs JOIN symbols t ON t.id = rs.candidate_id\n"
                        " WHERE rs.candidate_n = 1 AND NOT (rs.pool_class = 0 AND rs.qualified = 0 AND t.kind = 'field')\n"
                        "ON CONFLICT DO NOTHING");
}

}  // namespace

db::IndexStatus tier3_reachability(Pass& pass) {
  VOSSIK_TRY_ASSIGN(bool undecided, exists_undecided_ambiguous_group(pass.conn));
  VOSSIK_TRY(pass.conn.execute_batch(edge_sides(pass)));
  VOSSIK_TRY_ASSIGN(auto decided, check_stage_budget(pass.budgets, pass.conn, ResolverStage::Tier3, kTier3EstimateSql,
                                                     [&]() -> db::IndexResult<std::uint64_t> {
                                                       if (!undecided) return std::uint64_t{0};
                                                       return decide(pass);
                                                     }));
  pass.counts.tier3_groups = decided.value_or(0);
  return {};
}

}  // namespace vossik::indexer::resolve
