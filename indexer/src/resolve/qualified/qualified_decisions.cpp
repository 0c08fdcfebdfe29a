// Steps 9 to 14 of the qualified-name tier: four decision passes, each
// keeping the groups with exactly one surviving candidate (the first pass to
// decide a group wins), the veto that leaves some Rust field reads to the
// receiver tier, and the write-back (rules 40 to 44).
#include "resolve/local_scope/local_scope_internal.hpp"
#include "resolve/pass/shared_tables_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/qualified/qualified_internal.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::string_view kDecisionInsert =
    "INSERT INTO temp.qual_decisions (file_id, name, pool_class, qualifier, ref_qualifier, target_id, rule, head_value)\n";
constexpr std::string_view kGroupKey = "g.file_id, g.name, g.pool_class, g.qualifier, g.ref_qualifier, g.head_value";

// A method group takes methods only; a value group takes no field.
std::string pool_filter(std::string_view is_method, std::string_view is_field) {
  return "(g.pool_class = 0 OR (g.pool_class = 1 AND " + std::string(is_method) + ") OR (g.pool_class = 2 AND NOT " +
         std::string(is_field) + "))";
}

std::string pkg_root_of(std::string_view file_column) {
  return "COALESCE((SELECT fp.pkg_root FROM temp.file_pkg fp WHERE fp.file_id = " + std::string(file_column) +
         " LIMIT 1), '')";
}

// The dotted module of the Python file of group `g` by its whole path, no
// directory stripped ("a/b.py" and "a/b/__init__.py" are both "a.b").
std::string python_module_of_group_file() {
  return "(SELECT REPLACE(CASE WHEN f.path = '__init__.py' OR f.path GLOB '*/__init__.py' THEN substr(f.path, 1, length(f.path) - 12)\n"
         "                        WHEN f.path = '__init__.pyi' OR f.path GLOB '*/__init__.pyi' THEN substr(f.path, 1, length(f.path) - 13)\n"
         "                        WHEN f.path GLOB '*.pyi' THEN substr(f.path, 1, length(f.path) - 4)\n"
         "                        WHEN f.path GLOB '*.py' THEN substr(f.path, 1, length(f.path) - 3) ELSE f.path END, '/', '.')\n"
         "     FROM files f WHERE f.id = g.file_id)";
}

// An import names another module: its own file's definition is its target
// only when the qualifier names the file's own module (a module importing
// from itself). Where the module it names is gone, what the file defines
// under that name is not what it imported: django's mysql introspection
// imports the base backend's `FieldInfo` as `BaseFieldInfo` and defines its
// own `FieldInfo`, which the import took once the base went. The qualifier,
// its leading dots dropped, names the file when it is the file's dotted path
// or a tail of it after a dot (`pkg.a` of `py/pkg/a.py`): an import that may
// name the file keeps it. Every group of a qualifier its file imports from
// is refused the file's candidates, qualified reads too: the import shows
// the qualifier to be a module, not a class of the file.
std::string own_file_import_refused() {
  const std::string q = "LTRIM(g.qualifier, '.')";
  return "(c.file_id = g.file_id AND g.lang = 'python'\n"
         "        AND EXISTS (SELECT 1 FROM refs ir WHERE ir.name = g.name AND ir.file_id = g.file_id AND ir.kind = 'import'\n"
         "                      AND ir.qualifier = g.ref_qualifier)\n"
         "        AND substr('.' || " + python_module_of_group_file() + ", -length(" + q + ") - 1) <> '.' || " + q + ")";
}

// The filters steps 9 and 11 share over candidate rows `c`.
std::string scand_filters() {
  return pool_filter("c.is_method = 1", "c.is_field = 1") +
         "\n   AND NOT " + own_file_import_refused() +
         "\n   AND (c.vis_local = 0 OR c.file_id = g.file_id)"
         "\n   AND NOT (g.head_value = 1 AND c.sid IN (SELECT sid FROM temp.sym_free))"
         "\n   AND (qi.is_relative = 0 OR " + pkg_root_of("c.file_id") + " = " + pkg_root_of("g.file_id") + ")";
}

// One decision pass: the groups with exactly one candidate row `id` left.
// The relative passes read the symbols of a group's name from
// temp.qual_syms (every symbol of a group name but impls, keyed by file and
// name), not from symbols, which has no such key.
std::string decide(const Rule& rule, std::string_view id, std::string_view from, std::string_view where, bool first) {
  return std::string(kDecisionInsert) +
         "SELECT g.file_id, g.name, g.pool_class, g.qualifier, g.ref_qualifier, MIN(" + std::string(id) + "), " +
         rule_sql(rule) + ", g.head_value\n  FROM " + std::string(from) + "\n WHERE " +
         std::string(where) + "\n GROUP BY " + std::string(kGroupKey) + " HAVING COUNT(*) = 1" +
         (first ? "" : "\nON CONFLICT DO NOTHING");
}

// Copies of one tree: a group whose file keeps only some of its candidates
// (see `qual_copy_keeps`) is decided from those alone, read from
// temp.<keeps> as candidate rows `c`; every other group from all of them, as
// in a tree without copies. The two sets of groups are apart, so each group
// is decided once. Probing every copy's candidate against a table of drops,
// each group with n copies read n candidates and n - 1 drops, n * n rows per
// name across the copies. The keeps carry the candidate columns the filters
// test: joining each kept row back to its candidate row takes 6.4 s of the
// first pass's 15 s on four copies of the mixed corpus.
std::string decide_with_copies(const Rule& rule, std::string_view scands, std::string_view keeps, bool any,
                               const std::string& where, bool first) {
  const std::string all = "temp.qual_groups g CROSS JOIN temp.qual_info qi ON qi.qualifier = g.qualifier\n"
                          "  CROSS JOIN temp." + std::string(scands) +
                          " c\n    ON c.qualifier = g.qualifier AND c.lang = g.lang AND c.name = g.name";
  if (!any) return decide(rule, "c.sid", all, where, first);
  const std::string k = "temp." + std::string(keeps);
  const std::string kept_group =
      "EXISTS (SELECT 1 FROM " + k + " k WHERE k.ref_file_id = g.file_id AND k.qualifier = g.qualifier AND k.lang = g.lang"
      " AND k.name = g.name)";
  // Driven from the few groups that keep a part, not from every group.
  return decide(rule, "c.sid", all, "NOT " + kept_group + "\n   AND " + where, first) + ";\n" +
         decide(rule, "c.sid",
                k + " c\n"
                "  CROSS JOIN temp.qual_groups g ON g.file_id = c.ref_file_id AND g.name = c.name\n"
                "    AND g.qualifier = c.qualifier AND g.lang = c.lang\n"
                "  CROSS JOIN temp.qual_info qi ON qi.qualifier = g.qualifier",
                "c.sid > 0 AND " + where, false);
}

// The decision a reference of temp.qual_refs `r` takes.
constexpr std::string_view kPickMatch =
    "p.file_id = r.file_id AND p.name = r.name AND p.pool_class = r.pool_class AND p.ref_qualifier = r.qualifier"
    " AND p.head_value = r.head_value";

}  // namespace

db::IndexStatus t1q_decide_pass1(Pass& pass) {
  VOSSIK_TRY_ASSIGN(const bool copies, qual_copy_keeps(pass, "qual_scands", "member_only", "qual_copy_keeps"));
  return pass.conn.execute_batch(
      decide_with_copies(rule::kTier1qPass1, "qual_scands", "qual_copy_keeps", copies,
                         scand_filters() +
                             "\n   AND (c.member_only = 0 OR EXISTS (SELECT 1 FROM temp.local_bind lb"
                             " WHERE lb.file_id = g.file_id AND lb.name = qi.q_first))",
                         true) +
      ";\nDROP TABLE temp.qual_copy_keeps;");
}

db::IndexStatus t1q_decide_rel_samefile(Pass& pass) {
  // The groups whose qualifier is the object at hand alone, for this pass
  // and the package one: a few of all the groups.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_rel_groups;\n" +
      std::string(table::kQualRelGroups.create) + "\n"
      "INSERT INTO temp.qual_rel_groups (file_id, name, pool_class, qualifier, ref_qualifier, lang, head_value)\n"
      "SELECT g.file_id, g.name, g.pool_class, g.qualifier, g.ref_qualifier, g.lang, g.head_value\n"
      "  FROM temp.qual_groups g CROSS JOIN temp.qual_info qi ON qi.qualifier = g.qualifier\n"
      " WHERE qi.is_relative = 1 AND qi.q_last = '';"));
  // Through the object at hand a module-level symbol is a member of nothing.
  return pass.conn.execute_batch(decide(
      rule::kTier1qRelSameFile, "s.id",
      "temp.qual_rel_groups g CROSS JOIN temp.qual_info qi ON qi.qualifier = g.qualifier\n"
      "  CROSS JOIN temp.qual_syms s ON s.file_id = g.file_id AND s.name = g.name" +
          pass.admit("pa_qd41", "s.contribution_id", "qualified_candidate"),
      "qi.is_relative = 1 AND qi.q_last = '' AND s.kind <> 'impl' AND " +
          pool_filter("s.kind = 'method'", "s.kind = 'field'") +
          "\n   AND NOT (g.pool_class = 0 AND qi.same_file_only = 1 AND s.id IN (SELECT sid FROM temp.sym_free))",
      false));
}

db::IndexStatus t1q_decide_tiebreak(Pass& pass) {
  VOSSIK_TRY_ASSIGN(const bool copies, qual_copy_keeps(pass, "qual_stem_scands", "0", "qual_stem_copy_keeps"));
  return pass.conn.execute_batch(
      decide_with_copies(rule::kTier1qTiebreak, "qual_stem_scands", "qual_stem_copy_keeps", copies, scand_filters(), false) +
      ";\nDROP TABLE temp.qual_stem_copy_keeps;");
}

db::IndexStatus t1q_decide_rel_pkg(Pass& pass) {
  return pass.conn.execute_batch(decide(
      rule::kTier1qRelPkg, "s.id",
      "temp.qual_rel_groups g CROSS JOIN temp.qual_info qi ON qi.qualifier = g.qualifier\n"
      "  CROSS JOIN temp.file_pkg fr ON fr.file_id = g.file_id\n"
      "  CROSS JOIN temp.file_pkg fc ON fc.pkg_root = fr.pkg_root\n"
      "  CROSS JOIN temp.qual_syms s ON s.file_id = fc.file_id AND s.name = g.name" +
          pass.admit("pa_qd43", "s.contribution_id", "qualified_candidate"),
      "qi.is_relative = 1 AND qi.q_last = '' AND qi.same_file_only = 0 AND s.kind <> 'impl' AND s.lang = g.lang AND " +
          pool_filter("s.kind = 'method'", "s.kind = 'field'") +
          "\n   AND (s.visibility NOT IN ('file', 'local') OR s.file_id = g.file_id)",
      false) + ";\nDROP TABLE temp.qual_rel_groups;");
}

db::IndexStatus t1q_receiver_veto(Pass& pass) {
  std::string fully_qualified_php = "(substr(r.qualifier, 1, 1) = CHAR(92) AND ";
  fully_qualified_php += language_list_predicate("r.lang", {"php"});
  fully_qualified_php += ")";
  std::string rust_std = "(";
  rust_std += language_list_predicate("r.lang", {"rust"});
  rust_std += " AND (r.qualifier IN ('std', 'core', 'alloc') OR r.qualifier GLOB 'std::*'\n"
              "        OR r.qualifier GLOB 'core::*' OR r.qualifier GLOB 'alloc::*' OR r.qualifier GLOB '::std::*'))";
  const std::string php_classes = "('class', 'interface', 'trait', 'enum')";
  // The qualifier's last segment (`Foo` of `App\Foo`), its head in Ruby
  // (`Nokogiri` of `Nokogiri::HTML`).
  const std::string last_php_segment =
      "substr(r.qualifier, length(RTRIM(r.qualifier, REPLACE(r.qualifier, CHAR(92), ''))) + 1)";
  const std::string ruby_head =
      "(CASE WHEN instr(r.qualifier, '::') > 0 THEN substr(r.qualifier, 1, instr(r.qualifier, '::') - 1)"
      " ELSE r.qualifier END)";
  VOSSIK_TRY(ensure_php_ref_names(pass));
  // The decision each site takes, once per site key: the literal reading
  // over an alias one, then the lowest target; an alias reading is rule 44.
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_pick;\n" +
      std::string(table::kQualPick.create) + "\n"
      "INSERT INTO temp.qual_pick (file_id, name, pool_class, ref_qualifier, head_value, target_id, rule)\n"
      "SELECT d.file_id, d.name, d.pool_class, d.ref_qualifier, d.head_value, d.target_id,\n"
      "       CASE WHEN d.qualifier <> d.ref_qualifier THEN " + rule_sql(rule::kTier1qAlias) + " ELSE d.rule END\n"
      "  FROM temp.qual_decisions d\n"
      " WHERE NOT EXISTS (SELECT 1 FROM temp.qual_decisions e\n"
      "                    WHERE e.file_id = d.file_id AND e.name = d.name AND e.pool_class = d.pool_class\n"
      "                      AND e.ref_qualifier = d.ref_qualifier AND e.head_value = d.head_value\n"
      "                      AND ((e.qualifier <> e.ref_qualifier) < (d.qualifier <> d.ref_qualifier)\n"
      "                           OR ((e.qualifier <> e.ref_qualifier) = (d.qualifier <> d.ref_qualifier)\n"
      "                               AND e.target_id < d.target_id)))"));
  // A file name cannot pick a field of another package over a local field of
  // another type for a locally bound receiver: the receiver tier decides.
  return pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_receiver_veto;\n" +
      std::string(table::kQualReceiverVeto.create) + "\n"
      "INSERT INTO temp.qual_receiver_veto (ref_id)\n"
      "SELECT v.id FROM (SELECT r.id AS id, r.file_id AS file_id, r.name AS name, r.lang AS lang, p.target_id AS target\n"
      "    FROM temp.qual_refs r CROSS JOIN temp.qual_pick p ON " + std::string(kPickMatch) +
      "\n   WHERE r.kind IN ('read', 'write') AND r.lang = 'rust'\n"
      "     AND EXISTS (SELECT 1 FROM temp.local_bind lb WHERE lb.file_id = r.file_id AND lb.name = r.qualifier)) v\n"
      "  JOIN symbols t ON t.id = v.target AND t.kind = 'field'\n"
      "  JOIN symbols tp ON tp.id = t.parent_id\n"
      " WHERE " + pkg_root_of("t.file_id") + " <> " + pkg_root_of("v.file_id") + "\n"
      "   AND EXISTS (SELECT 1 FROM symbols own" + pass.admit("pa_qv", "own.contribution_id", "member_candidate") +
      "\n                 LEFT JOIN symbols op ON op.id = own.parent_id\n"
      "                WHERE own.file_id = v.file_id AND own.name = v.name AND own.kind = 'field' AND own.lang = v.lang\n"
      "                  AND op.name IS NOT tp.name);\n"
      // A name written in full binds only what carries that full name: PHP's
      // fully qualified `\A\B\f()` never an `f` of another namespace;
      // and a Rust path rooted in the standard library names nothing of the
      // project.
      // `self.x` read through the file: a member of another class of the
      // file is the object at hand's only when the enclosing class names
      // that class among its supertypes.
      "INSERT OR IGNORE INTO temp.qual_receiver_veto (ref_id)\n"
      "SELECT v.id FROM (SELECT r.id AS id, r.file_id AS file_id, r.lang AS lang, tp.id AS owner, tp.name AS owner_name,\n"
      "          (SELECT c.id FROM symbols c WHERE c.file_id = r.file_id AND +c.kind IN ('class', 'struct', 'trait')\n"
      "              AND c.start_line <= rr.start_line AND c.end_line >= rr.start_line\n"
      "            ORDER BY c.start_line DESC, c.id DESC LIMIT 1) AS cls\n"
      "     FROM temp.qual_refs r CROSS JOIN temp.qual_pick p ON " + std::string(kPickMatch) +
      "\n     JOIN refs rr ON rr.id = r.id JOIN symbols t ON t.id = p.target_id JOIN symbols tp ON tp.id = t.parent_id\n"
      "    WHERE p.rule = " + rule_sql(rule::kTier1qRelSameFile) + " AND r.qualifier IN ('self', 'this', '$this')\n"
      // A member of a class around the access is the object at hand's.
      "      AND NOT (tp.file_id = r.file_id AND rr.start_line BETWEEN tp.start_line AND tp.end_line)) v\n"
      "  JOIN symbols c ON c.id = v.cls\n"
      " WHERE c.id <> v.owner AND c.name <> v.owner_name\n"
      // Looked up by the name within the file's references: through the
      // class's lines, SQLite read every reference of a long class for each
      // access (0.47 s of a full pass on the mixed corpus, 0.1 s so).
      "   AND NOT EXISTS (SELECT 1 FROM refs sr WHERE sr.name = v.owner_name\n"
      "                     AND sr.id BETWEEN (SELECT MIN(rf.id) FROM refs rf WHERE rf.file_id = v.file_id)\n"
      "                                   AND (SELECT MAX(rf.id) FROM refs rf WHERE rf.file_id = v.file_id)\n"
      "                     AND +sr.file_id = v.file_id AND +sr.start_line BETWEEN c.start_line AND c.end_line\n"
      "                     AND (sr.roles & " + kSupertypeRoleSql + ") != 0)\n"
      // A script class extending a value of its file that holds the
      // member's class (`const BaseParser = SyntaxParser; class
      // WebpackParser extends BaseParser`) names that class through it: the
      // value's declaration names the class on its line (webpack's parser
      // reads 299 of its base's fields so).
      "   AND NOT (" + language_list_predicate("v.lang", {"typescript", "tsx", "javascript"}) + "\n"
      "            AND EXISTS (SELECT 1 FROM refs sr JOIN symbols al ON al.file_id = sr.file_id AND al.name = sr.name\n"
      "                         AND al.kind NOT IN ('class', 'interface', 'function', 'method')\n"
      "                        JOIN refs vr ON vr.file_id = al.file_id AND vr.start_line = al.start_line\n"
      "                         AND vr.end_line = al.start_line AND vr.name = v.owner_name AND vr.kind IN ('read', 'type')\n"
      "                        WHERE sr.file_id = v.file_id AND sr.start_line BETWEEN c.start_line AND c.end_line\n"
      "                          AND (sr.roles & " + kSupertypeRoleSql + ") != 0));\n"
      // A Python local or parameter heading the qualifier (`factory` in
      // `factory.protocol = P`, `self` in `self.reporter.testsRun`) is an
      // object, never the module or class of a like-named file: what it
      // holds the receiver tier may know from its bindings.
      "INSERT OR IGNORE INTO temp.qual_receiver_veto (ref_id)\n"
      "SELECT r.id FROM temp.qual_refs r CROSS JOIN temp.qual_pick p ON " + std::string(kPickMatch) +
      "\n  JOIN refs rr ON rr.id = r.id\n"
      " WHERE p.rule IN " + rule_list_sql({rule::kTier1qPass1, rule::kTier1qTiebreak}) + " AND r.lang = 'python' AND (rr.roles & " + std::to_string(kRoleLocallyBound) + ") != 0;\n"
      // PHP: a qualified name means what its file's namespace and imports
      // make of it (`Assert\NotBlank` after `use ...\Constraints as
      // Assert`): a class, or a member of a class, that only shares its
      // short name with that one is another class's.
      // Ruby: `::Rails::Railtie` is rooted, and binds only what carries that
      // name; `Nokogiri::HTML::Document`, whose head the project declares
      // nowhere, names nothing of the project.
      // And a class never extends itself.
      "INSERT OR IGNORE INTO temp.qual_receiver_veto (ref_id)\n"
      "SELECT r.id FROM temp.qual_refs r CROSS JOIN temp.qual_pick p ON " + std::string(kPickMatch) +
      "\n  JOIN symbols t ON t.id = p.target_id LEFT JOIN symbols tp ON tp.id = t.parent_id\n"
      // The site's own half of the test first, alone: SQLite then looks up
      // a pick and its target only for the sites of the languages it can
      // veto, not for every qualified site (0.97 s on the mixed corpus).
      // The PHP sites are those whose name temp.php_ref_fqn reads; the
      // Ruby ones those qualified by a constant: read through every site of
      // the two languages (members of `$this`, of `self`), the statement
      // takes 1.4 s of a full pass on the mixed corpus instead of 0.3 s.
      " WHERE (" + rust_std + "\n"
      "        OR (" + language_list_predicate("r.lang", {"php"}) + " AND r.id IN (SELECT ref_id FROM temp.php_ref_fqn))\n"
      "        OR (" + language_list_predicate("r.lang", {"ruby"}) +
      " AND (substr(r.qualifier, 1, 2) = '::' OR substr(r.qualifier, 1, 1) BETWEEN 'A' AND 'Z')))\n"
      "   AND ((" + fully_qualified_php +
      "\n        AND COALESCE(t.qualified_name, '') NOT IN (LTRIM(r.qualifier, CHAR(92)) || CHAR(92) || r.name,\n"
      "              REPLACE(LTRIM(r.qualifier, CHAR(92)), CHAR(92), '.') || '.' || r.name))\n"
      "    OR " + rust_std + "\n"
      "    OR (" + language_list_predicate("r.lang", {"php"}) + "\n"
      "        AND (t.kind IN " + php_classes + "\n"
      "             OR (tp.kind IN " + php_classes + " AND lower(tp.name) = lower(" + last_php_segment + ")))\n"
      "        AND " + php_name_mismatch_sql("r.id", "t") + ")\n"
      "    OR (" + language_list_predicate("r.lang", {"ruby"}) + "\n"
      "        AND (CASE WHEN substr(r.qualifier, 1, 2) = '::'\n"
      "                  THEN COALESCE(t.qualified_name, '') <> substr(r.qualifier, 3) || '::' || r.name\n"
      "                  ELSE substr(r.qualifier, 1, 1) BETWEEN 'A' AND 'Z'\n"
      "                       AND NOT EXISTS (SELECT 1 FROM symbols h WHERE h.name = " + ruby_head +
      " AND +h.lang = r.lang) END))\n"
      "    OR (r.kind = 'type' AND t.file_id = r.file_id AND t.name = r.name\n"
      "        AND EXISTS (SELECT 1 FROM refs rr WHERE rr.id = r.id AND " + self_extension_sql("rr", "r.lang", "t") + ")))");
}

db::IndexStatus tier1q_write_back(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.qual_ref_decisions;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE qual_ref_decisions (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL, rule INTEGER NOT NULL);\n"
      "INSERT INTO temp.qual_ref_decisions (ref_id, target_id, rule)\n"
      "SELECT r.id, p.target_id, p.rule FROM temp.qual_refs r CROSS JOIN temp.qual_pick p ON " + std::string(kPickMatch) +
      "\n WHERE r.id NOT IN (SELECT ref_id FROM temp.qual_receiver_veto)"));
  VOSSIK_TRY_ASSIGN(pass.counts.tier1q, execute_single(pass.conn, pass.apply_ref_decisions("qual_ref_decisions")));
  return pass.conn.execute_batch("DROP TABLE temp.qual_ref_decisions; DROP TABLE temp.qual_pick;");
}

}  // namespace vossik::indexer::resolve
