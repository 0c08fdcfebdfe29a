// Steps 5 to 8 of the qualified-name tier: the files a qualifier can name
// (by file key, by package tail, by path stem) and the candidate symbols in
// them and under a type named by the qualifier's last segment.
#include "resolve/control/budget_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/qualified/qualified_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

// The anchor-file arms over a package tail: `segment` is q_first or q_last,
// `exact` whether the tail is the whole segment.
std::string tail_arm(std::string_view table, std::string_view segment, bool exact) {
  return "INSERT OR IGNORE INTO temp." + std::string(table) + " (qualifier, lang, file_id)\n"
         "SELECT qi.qualifier, fa.lang, fa.file_id FROM temp.qual_info qi\n"
         "  CROSS JOIN temp.qseg_pkg sp ON sp.seg = qi." + std::string(segment) + " AND LENGTH(sp.pkg_tail) " +
         (exact ? "=" : "<>") + " LENGTH(sp.seg)\n"
         "  CROSS JOIN temp.qual_langs ql ON ql.qualifier = qi.qualifier\n"
         "  CROSS JOIN temp.anch_lang_files fa ON fa.pkg_tail = sp.pkg_tail AND fa.lang = ql.lang\n"
         " WHERE qi.is_relative = 0;\n";
}

std::string candidate_columns(std::string_view qualifier_alias) {
  const std::string q(qualifier_alias);
  return q + ".qualifier, " + q + ".lang, s.name, s.kind = 'method', s.kind = 'field', s.id, s.file_id,"
         " s.visibility IN ('file', 'local')";
}

constexpr std::string_view kScandsColumns =
    "INSERT INTO temp.qual_scands (qualifier, lang, name, is_method, is_field, sid, file_id, vis_local, member_only)\n";
constexpr std::string_view kKeepMinimum =
    "\nON CONFLICT (qualifier, lang, name, sid) DO UPDATE SET member_only = MIN(member_only, excluded.member_only)";

// The symbols of the files of `file_table` whose name a group of the file's
// qualifier needs. Driven by (qualifier, file) and then by name through
// temp.qual_syms, so a package with many files costs its files times the
// qualifier's few names, not times every symbol of every file.
// `member_only` is the column's value, or "" to leave the column out.
std::string file_scan(const Pass& pass, std::string_view file_table, std::string_view alias, std::string_view extra,
                      std::string_view member_only) {
  return "SELECT " + candidate_columns("af") + (member_only.empty() ? "" : ", " + std::string(member_only)) +
         "\n  FROM temp." + std::string(file_table) + " af\n"
         "  CROSS JOIN temp.qual_group_names qn ON qn.qualifier = af.qualifier AND qn.lang = af.lang\n"
         "  CROSS JOIN temp.qual_syms s ON s.file_id = af.file_id AND s.name = qn.name" +
         pass.admit(alias, "s.contribution_id", "qualified_candidate") + "\n WHERE 1" + std::string(extra);
}

}  // namespace

db::IndexStatus t1q_anchor_files(Pass& pass) {
  return pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.qual_anchor_files (qualifier, lang, file_id)\n"
      "SELECT qi.qualifier, f.lang, k.file_id FROM temp.qual_info qi\n"
      "  JOIN temp.file_keys k ON k.key = qi.q_first JOIN files f ON f.id = k.file_id\n"
      "  JOIN temp.qual_langs ql ON ql.qualifier = qi.qualifier AND ql.lang = f.lang;\n"
      "INSERT OR IGNORE INTO temp.qual_anchor_files (qualifier, lang, file_id)\n"
      "SELECT qi.qualifier, f.lang, k.file_id FROM temp.qual_info qi\n"
      "  JOIN temp.file_keys k ON k.key = qi.q_last JOIN files f ON f.id = k.file_id\n"
      "  JOIN temp.qual_known qk ON qk.qualifier = qi.qualifier AND qk.lang = f.lang\n"
      " WHERE " + qual_root_scope_sql("k.file_id") + ";\n" +
      tail_arm("qual_tail_files", "q_last", true) + tail_arm("qual_tail_files", "q_first", true) +
      tail_arm("qual_anchor_files", "q_last", false) + tail_arm("qual_anchor_files", "q_first", false));
}

db::IndexStatus t1q_stem_files(Pass& pass) {
  // A one-segment Rust qualifier that names a package root names that root,
  // not a file spelled like it.
  return pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.qual_stem_files (qualifier, lang, file_id)\n"
      "SELECT qk.qualifier, qk.lang, fs.file_id FROM temp.qual_known qk\n"
      "  JOIN temp.qual_info qi ON qi.qualifier = qk.qualifier\n"
      "  JOIN temp.first_stem fs ON fs.stem = qi.q_last AND fs.lang = qk.lang\n"
      " WHERE qi.q_last <> '' AND " + qual_root_scope_sql("fs.file_id") + "\n"
      "   AND NOT (qk.lang = 'rust' AND qi.q_first = qi.q_last AND qi.is_relative = 0\n"
      "            AND EXISTS (SELECT 1 FROM temp.qual_root qr WHERE qr.qualifier = qk.qualifier AND qr.lang = qk.lang)\n"
      "            AND NOT EXISTS (SELECT 1 FROM temp.file_root_anc fra JOIN temp.qual_root qr ON qr.root = fra.anc\n"
      "                             WHERE fra.file_id = fs.file_id AND qr.qualifier = qk.qualifier AND qr.lang = qk.lang))");
}

db::IndexStatus t1q_scands(Pass& pass) {
  // The local bindings are asked about by two readers only: a group's file
  // for its qualifier's first segment (the member-only candidates), and a
  // Rust read or write's file for its qualifier (the receiver veto). A
  // scoped pass looks up just those names in just those files; reading
  // every reference of the qualified references' files for their bindings
  // took 80 to 124 ms of each slow deletion's pass on the mixed corpus.
  const std::string bindings =
      pass.full() ? std::string("SELECT r.file_id, r.name FROM refs r")
                  : "SELECT r.file_id, r.name FROM (SELECT g.file_id AS file_id, qi.q_first AS name\n"
                    "    FROM temp.qual_groups g CROSS JOIN temp.qual_info qi ON qi.qualifier = g.qualifier\n"
                    "  UNION SELECT q.file_id, q.qualifier FROM temp.qual_refs q\n"
                    "         WHERE q.kind IN ('read', 'write') AND q.lang = 'rust') p" +
                        refs_of_pairs("p");
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.local_bind;\n" +
      std::string(table::kLocalBind.create) + "\n"
      "INSERT OR IGNORE INTO temp.local_bind (file_id, name)\n" + bindings +
      "\n WHERE r.kind = 'binding' AND (r.roles & 4194304) = 0;"));
  // Every symbol some group may need, keyed by file and name for the scans
  // and the relative decisions. A scoped pass keeps only those of a group's
  // name in the group's language: every reader takes a symbol from a file of
  // the group's language (a file's symbols are written in its language) or
  // asks for that language itself. On the mixed corpus this stage of
  // deletions' passes over 58,000 to 311,000 references took 0.29 to 1.0 s
  // against 0.37 to 1.41 s; a pass over an added function's 302,000
  // references pays 0.1 s more for the list of its groups' names.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_syms;\n" +
      std::string(table::kQualSyms.create) + "\n"
      "INSERT INTO temp.qual_syms (file_id, name, id, kind, lang, visibility, contribution_id, parent_id)\n"
      "SELECT s.file_id, s.name, s.id, s.kind, s.lang, s.visibility, " +
      std::string(pass.adm.gating ? "s.contribution_id" : "NULL") + ", s.parent_id" +
      // A full pass needs many symbols (the mixed corpus: about 377,000 of
      // 889,610): one scan of them all beats looking each name up and reading
      // its rows out of order (0.5 s against 1.0 s in the SQLite shell). A
      // scoped pass looks them up by name and language together
      // (idx_symbols_name_lang): read by name, the symbols of the other
      // languages were fetched to be dropped, 43 to 75 ms of small moves'
      // passes on the mixed corpus.
      std::string(pass.full() ? "\n  FROM symbols s NOT INDEXED WHERE s.kind <> 'impl' AND s.name IN (SELECT name FROM temp.qual_names)"
                              : "\n  FROM symbols s WHERE (s.name, s.lang) IN (SELECT name, lang FROM temp.qual_group_names)"
                                " AND s.kind <> 'impl'") +
      // Read by name, the rows come in no order of the key: sorted first,
      // they are appended to the table, and its name index is built after
      // it (two copies of the mixed corpus, 730,740 rows, in the SQLite
      // shell: 3.3 s against 4.7 s inserted as read with the index kept up).
      " ORDER BY 1, 2, 3;\n"
      "CREATE INDEX temp.ix_qual_syms_name ON qual_syms (name);"));
  const std::string anchors = std::string(kScandsColumns) +
                              file_scan(pass, "qual_anchor_files", "pa_qa", "", "0") +
                              std::string(kKeepMinimum);
  // The members of a type named by a qualifier's last segment, keyed by the
  // type's name and their own: walking every symbol of that name for each
  // name of each qualifier probed the children of thousands of them.
  const std::string members =
      "DROP TABLE IF EXISTS temp.qual_members;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE qual_members (par_name TEXT NOT NULL, name TEXT NOT NULL, id INTEGER NOT NULL,\n"
      "  file_id INTEGER NOT NULL, kind TEXT NOT NULL, lang TEXT NOT NULL, visibility TEXT, contribution_id INTEGER,\n"
      "  PRIMARY KEY (par_name, name, id)) WITHOUT ROWID;\n"
      "INSERT INTO temp.qual_members (par_name, name, id, file_id, kind, lang, visibility, contribution_id)\n"
      "SELECT par.name, s.name, s.id, s.file_id, s.kind, s.lang, s.visibility, s.contribution_id\n"
      "  FROM temp.qual_syms s CROSS JOIN symbols par ON par.id = s.parent_id\n"
      // The first term keeps the walk in table order: through the name index
      // every row would be looked up again.
      " WHERE s.parent_id IS NOT NULL AND par.file_id = s.file_id\n"
      "   AND par.name IN (SELECT q_last FROM temp.qual_info WHERE q_last <> '');";
  const std::string parents =
      std::string(kScandsColumns) + "SELECT " + candidate_columns("qk") +
      ", 0\n  FROM temp.qual_info qi CROSS JOIN temp.qual_known qk ON qk.qualifier = qi.qualifier\n"
      "  CROSS JOIN temp.qual_group_names qn ON qn.qualifier = qk.qualifier AND qn.lang = qk.lang\n"
      "  CROSS JOIN temp.qual_members s ON s.par_name = qi.q_last AND s.name = qn.name" +
      pass.admit("pa_qp", "s.contribution_id", "qualified_candidate") +
      "\n WHERE qi.q_last <> '' AND s.lang = qk.lang" + std::string(kKeepMinimum);
  VOSSIK_TRY_ASSIGN(auto changed, check_stage_budget(pass.budgets, pass.conn, ResolverStage::Tier1qScands,
                                                     kTier1qScandsEstimateSql, [&]() -> db::IndexResult<std::uint64_t> {
                                                       VOSSIK_TRY_ASSIGN(std::uint64_t a, execute_single(pass.conn, anchors));
                                                       VOSSIK_TRY(pass.conn.execute_batch(members));
                                                       VOSSIK_TRY_ASSIGN(std::uint64_t b, execute_single(pass.conn, parents));
                                                       VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.qual_members;"));
                                                       return a + b;
                                                     }));
  (void)changed;
  return {};
}

// The same rows as `file_scan`, driven by the names instead: a package's
// tail files can be thousands for every qualifier that names the package,
// while the symbols of one name are few. Only the names of qualifiers with
// such files are looked up: the others' symbols of common names (thousands
// each) would all be looked up and none kept.
std::string name_scan(const Pass& pass, std::string_view file_table, std::string_view alias, std::string_view extra,
                      std::string_view member_only) {
  const std::string files(file_table);
  return "SELECT " + candidate_columns("af") + ", " + std::string(member_only) +
         "\n  FROM temp.qual_group_names qn\n"
         "  CROSS JOIN temp.qual_syms s ON s.name = qn.name\n"
         "  CROSS JOIN temp." + files +
         " af ON af.qualifier = qn.qualifier AND af.lang = qn.lang AND af.file_id = s.file_id" +
         pass.admit(alias, "s.contribution_id", "qualified_candidate") +
         "\n WHERE EXISTS (SELECT 1 FROM temp." + files +
         " any_f WHERE any_f.qualifier = qn.qualifier AND any_f.lang = qn.lang)" + std::string(extra);
}

db::IndexStatus t1q_stem_scands(Pass& pass) {
  return pass.conn.execute_batch(
      "INSERT OR IGNORE INTO temp.qual_stem_scands (qualifier, lang, name, is_method, is_field, sid, file_id, vis_local)\n" +
      file_scan(pass, "qual_stem_files", "pa_qs", "", "") + ";\n" + std::string(kScandsColumns) +
      // A tail file's symbol is a member-only candidate unless it is
      // module-level: one scan writes both.
      name_scan(pass, "qual_tail_files", "pa_qt", "", "s.id NOT IN (SELECT sid FROM temp.sym_modlevel)") +
      std::string(kKeepMinimum) + ";");
}

}  // namespace vossik::indexer::resolve
