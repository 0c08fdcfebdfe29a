// Stages "tier1a", "tier1b" and "tier2": name groups decided by a unique
// candidate in the own file, a unique candidate elsewhere that the file can
// reach, or the one own-file candidate among several. They write decisions
// only; "apply_update_tiers123" copies them into `refs`.
#include "resolve/pass/pass_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

std::string no_glob_chars(std::string_view column) {
  const std::string c(column);
  return "(instr(" + c + ", '*') = 0 AND instr(" + c + ", '?') = 0 AND instr(" + c + ", '[') = 0)";
}

std::string directory_of(std::string_view column) {
  const std::string c(column);
  return "RTRIM(" + c + ", REPLACE(" + c + ", '/', ''))";
}

// A group's one candidate: the only one of its pool, or the only one left
// in the referring file's own copy (copy_unique.cpp).
constexpr std::string_view kUniqueCandidate = "COALESCE(st.candidate_id, st.copy_id)";
constexpr std::string_view kHasUniqueCandidate = "(st.candidate_n = 1 OR st.copy_id IS NOT NULL)";

constexpr std::string_view kDecisionColumns =
    "INSERT INTO resolve_decisions (file_id, name, pool_class, qualified, recv_unproven, target_id, tier, rule)\n";

}  // namespace

db::IndexStatus run_tier1a(Pass& pass) {
  VOSSIK_TRY(narrow_unique_by_copy(pass));
  // The only definition in the pool, or in the own copy's part of it, lies
  // in the own file: that holds whatever the receiver is, except for a call
  // with no receiver name at all.
  return pass.conn.execute_batch(
      std::string(kDecisionColumns) +
      "SELECT st.file_id, st.name, st.pool_class, st.qualified, st.recv_unproven, cand.id, 1, " + rule_sql(rule::kTier1aUniqueOwnFile) + "\n"
      "  FROM resolve_stats st JOIN symbols cand ON cand.id = " + std::string(kUniqueCandidate) + "\n"
      " WHERE " + std::string(kHasUniqueCandidate) + " AND cand.file_id = st.file_id AND st.recv_unproven <> 1");
}

db::IndexStatus run_tier1b(Pass& pass) {
  const std::string gen = pass.import_generation_filter("i.generation_id", "i.file_id");
  // The segment forms of each import of a referring file, worked out once:
  // arms 15 and 16 compare them with the file's groups that reach them, those
  // with one candidate, in another file, that arm 11 does not take. A scoped
  // pass works out only the imports of files with such a group: for a
  // deletion in twisted on the mixed corpus, working out every import of
  // its 1,200 referring files takes 150 ms, against 7 ms this way. In a full
  // pass nearly every file has one, and finding them saves nothing. A
  // dash is no separator, so folding dashes into underscores after the
  // segment form gives the form of the folded module (LIMIT -1 keeps the
  // subquery from being flattened into a second evaluation of `seg`).
  const std::string reaching =
      pass.full() ? std::string()
                  : "\n    AND i.file_id IN (SELECT st.file_id FROM resolve_stats st\n"
                    "                        JOIN symbols cand ON cand.id = " + std::string(kUniqueCandidate) + "\n"
                    "                       WHERE " + std::string(kHasUniqueCandidate) + " AND cand.file_id <> st.file_id\n"
                    "                         AND NOT (st.qualified = 1 AND cand.kind <> 'field'))";
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.import_segments;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE import_segments AS\n"
      "SELECT file_id, module, seg, REPLACE(seg, '-', '_') AS pkg_seg FROM (\n"
      " SELECT i.file_id AS file_id, i.module AS module, " + module_segment_form("i.module") + " AS seg\n"
      "   FROM imports i WHERE 1 = 1 " + gen + pass.referring_files("i.file_id") + reaching + " LIMIT -1);\n"
      "CREATE INDEX temp.ix_import_segments_file ON import_segments (file_id);"));
  // The arms are tested in order, cheapest first; LIMIT -1 keeps SQLite from
  // flattening the subquery, which would evaluate every arm twice.
  const std::string sql =
      std::string(kDecisionColumns) +
      "SELECT file_id, name, pool_class, qualified, recv_unproven, candidate_id, 1, rule FROM (\n"
      " SELECT st.file_id, st.name, st.pool_class, st.qualified, st.recv_unproven, cand.id AS candidate_id,\n"
      "  CASE\n"
      "   WHEN st.qualified = 1 AND cand.kind <> 'field' THEN " + rule_sql(rule::kTier1bQualifiedBypass) + "\n"
      "   WHEN (st.pool_class <> 1 OR " + importless_predicate("st.lang") + ")\n"
      "        AND " + directory_of("fs.path") + " = " + directory_of("fr.path") + " THEN " + rule_sql(rule::kTier1bSameDirectory) + "\n"
      "   WHEN st.lang <> 'python'\n"
      "        AND EXISTS (SELECT 1 FROM import_key_rel ikr JOIN file_pkg fp ON fp.file_id = cand.file_id\n"
      "                  LEFT JOIN file_pkg fpr ON fpr.file_id = st.file_id\n"
      "                 WHERE ikr.file_id = st.file_id AND ikr.target_file_id = cand.file_id\n"
      "                   AND (fp.pkg_tail = '' OR COALESCE(fpr.pkg_dir, '') = fp.pkg_dir OR ikr.pkg_tail_ok = 1))\n"
      "        THEN " + rule_sql(rule::kTier1bFileKeyImport) + "\n"
      // A Python import is followed to its file, not guessed from a stem.
      "   WHEN st.lang = 'python' AND EXISTS (SELECT 1 FROM temp.python_import_reach o\n"
      "                                        WHERE o.file_id = st.file_id AND o.target_file = cand.file_id)\n"
      "        THEN " + rule_sql(rule::kTier1bFileKeyImport) + "\n"
      "   WHEN EXISTS (SELECT 1 FROM import_rel ir WHERE ir.file_id = st.file_id AND ir.target_file_id = cand.file_id)\n"
      "        OR EXISTS (SELECT 1 FROM temp.reexport_reach x WHERE x.file_id = st.file_id AND x.name = st.name\n"
      "                     AND x.target_file = cand.file_id)\n"
      "        THEN " + rule_sql(rule::kTier1bResolvedRelative) + "\n"
      "   WHEN " + no_glob_chars("st.name") + "\n"
      "        AND EXISTS (SELECT 1 FROM temp.import_segments i JOIN file_pkg fp ON fp.file_id = cand.file_id\n"
      "                     WHERE i.file_id = st.file_id\n"
      "                       AND (i.module = st.name OR i.seg GLOB '*.' || st.name || '.*')\n"
      "                       AND i.pkg_seg GLOB '*' || fp.pkg_tail || '.*')\n"
      "        THEN " + rule_sql(rule::kTier1bNameImport) + "\n"
      "   WHEN EXISTS (SELECT 1 FROM symbols par JOIN temp.import_segments i ON i.file_id = st.file_id\n"
      "                  JOIN file_pkg fp ON fp.file_id = cand.file_id\n"
      "                 WHERE par.id = cand.parent_id AND " + no_glob_chars("par.name") + "\n"
      "                   AND (i.module = par.name OR i.seg GLOB '*.' || par.name || '.*')\n"
      "                   AND i.pkg_seg GLOB '*' || fp.pkg_tail || '.*')\n"
      "        THEN " + rule_sql(rule::kTier1bContainerImport) + "\n"
      "  END AS rule\n"
      "  FROM resolve_stats st\n"
      "  JOIN symbols cand ON cand.id = " + std::string(kUniqueCandidate) + "\n"
      "  JOIN files fr ON fr.id = st.file_id\n"
      "  JOIN files fs ON fs.id = cand.file_id\n"
      " WHERE " + std::string(kHasUniqueCandidate) + " AND cand.file_id <> st.file_id\n"
      " LIMIT -1\n"
      ") WHERE rule IS NOT NULL;\n"
      "DROP TABLE temp.import_segments;";
  return pass.conn.execute_batch(sql);
}

db::IndexStatus run_tier2(Pass& pass) {
  // Proximity says nothing about a receiver's type, and a qualified group is
  // not decided by proximity.
  return pass.conn.execute_batch(
      std::string(kDecisionColumns) +
      "SELECT st.file_id, st.name, st.pool_class, st.qualified, st.recv_unproven, st.same_file_id, 2, " + rule_sql(rule::kTier2SameFile) + "\n"
      "  FROM resolve_stats st\n"
      " WHERE st.candidate_n > 1 AND st.same_file_n = 1 AND st.qualified = 0 AND st.recv_unproven = 0\n"
      "ON CONFLICT DO NOTHING");
}

}  // namespace vossik::indexer::resolve
