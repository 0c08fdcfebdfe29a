// Stages "apply_update_tiers123" and "apply_pytest_fixture": the group
// decisions of tiers 1 to 3 become reference targets, except at references a
// local scope, an alias import, a fixture parameter or an own import's reach
// withholds, or that a name alone does not decide (a PHP name meaning a class
// of another namespace, a class's own supertype, a Ruby or Rust method
// through a receiver of unknown type, a call on the object at hand outside
// its class's hierarchy); fixture parameters bind to the fixture found for
// them.
#include <array>
#include <string>

#include "resolve/pass/pass_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "vossik/platform/log.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::indexer::resolve {

namespace {

// Unresolved, in scope, grouped, and not left to the qualified tier.
std::string eligible_refs(const Pass& pass) {
  return pass.unresolved() + " " + pass.scope_filter + " AND refs.kind != 'binding' AND (refs.qualified = 0 OR " +
         pass.qualifier_expr + " IS NULL)";
}

db::IndexStatus fill_shadow_refused(Pass& pass) {
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.shadow_refused;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE shadow_refused (ref_id INTEGER PRIMARY KEY) WITHOUT ROWID;"));
  // k. a call on the object at hand binds a method of the class around
  //    it or of one it descends from (groups/self_calls.cpp).
  VOSSIK_TRY(refuse_foreign_self_calls(pass));
  // A PHP name is read by its file's namespace and imports (tiers/php_names.cpp).
  VOSSIK_TRY(ensure_php_ref_names(pass));
  // a. a locally bound name never binds a module-level definition of that
  //    name, nor a member of another class;
  // Driven from the fact tables (small), never from `refs`.
  // b. an alias import bars the name, except the same-file Python fallback
  //    beside a file-level alias; c. fixture parameters; d. use sites out of
  //    an own import's reach; e. to n. below (k. above).
  // One statement per reason, each adding what it refuses to the set: as
  // one UNION, SQLite first gathered every refused reference into a
  // temporary b-tree of its own to drop the duplicates the set drops anyway
  // (and the DEBUG statement log now times each reason alone).
  // Arm l. below; without qualifiers no method call names its receiver. Its
  // languages are tested first: every call of a decided group meets the arms.
  const std::string named_receiver_arm =
      !pass.has_qualifier
          ? std::string()
          : "   OR (refs.kind = 'method_call' AND " + language_list_predicate(pass.lang_expr, {"ruby", "rust"}) +
                " AND d.rule IN " +
                rule_list_sql({rule::kTier1aUniqueOwnFile, rule::kTier1bQualifiedBypass, rule::kTier1bSameDirectory,
                               rule::kTier1bFileKeyImport,
                               rule::kTier1bResolvedRelative, rule::kTier1bNameImport, rule::kTier1bContainerImport,
                               rule::kTier2SameFile, rule::kTier3ImportBoost}) +
                "\n       AND p.kind IN ('class', 'module', 'impl', 'struct', 'trait', 'enum', 'interface')\n"
            "       AND ((" + language_list_predicate(pass.lang_expr, {"ruby"}) + " AND (" + pass.qualifier_expr +
            " <> 'self'\n              OR (" + pass.qualifier_expr + " IS NULL AND " +
            ruby_written_receiver_sql("refs", "value") + ")))\n"
            "         OR (" + language_list_predicate(pass.lang_expr, {"rust"}) + " AND COALESCE(" + pass.qualifier_expr +
            ", '') <> 'self')))\n";
  const std::string refuse = "INSERT OR IGNORE INTO temp.shadow_refused (ref_id)\n";
  return pass.conn.execute_batch(
      refuse +
      "SELECT refs.id FROM temp.shadow_local sl CROSS JOIN refs ON refs.id = sl.ref_id\n"
      "  CROSS JOIN temp.resolve_decisions d ON " + pass.group_match("d") + "\n"
      " WHERE d.target_id IN (SELECT sid FROM temp.sym_free)\n"
      // nor a member of a class (`request` in `request.POST` is the
      // parameter, not a field named so); only in the class's own body,
      // outside its methods, does a bare name read its members
      "    OR EXISTS (SELECT 1 FROM symbols t JOIN symbols p ON p.id = t.parent_id\n"
      "                WHERE t.id = d.target_id AND t.kind IN ('field', 'method')\n"
      "                  AND NOT (p.file_id = refs.file_id AND refs.start_line BETWEEN p.start_line AND p.end_line\n"
      "                           AND NOT EXISTS (SELECT 1 FROM symbols m WHERE m.parent_id = p.id\n"
      "                                             AND m.kind IN ('method', 'function')\n"
      "                                             AND refs.start_line BETWEEN m.start_line AND m.end_line)));\n" +
      refuse +
      "SELECT refs.id FROM temp.shadow_alias sa CROSS JOIN refs ON refs.id = sa.ref_id\n"
      " WHERE NOT (sa.file_level = 1 AND EXISTS (\n"
      "        SELECT 1 FROM temp.resolve_decisions d JOIN symbols t ON t.id = d.target_id\n"
      "         WHERE " + pass.group_match("d") + "\n"
      "           AND d.target_id IN (SELECT sid FROM temp.sym_free)\n"
      "           AND t.file_id = refs.file_id AND t.lang = 'python'));\n" +
      refuse +
      "SELECT ref_id FROM temp.fixture_param;\n" +
      // e. a Python use the import origins claimed without finding its
      //    definition (`module.func()` through an imported module, a bare
      //    use of an import alias): what it names is known not to be any
      //    same-named symbol the name tiers would pick.
      refuse +
      "SELECT ref_id FROM temp.python_import_refs WHERE target_id IS NULL;\n" +
      // f. to n. (but k.), read off the references the decisions would bind
      // (temp.tier_matches, `d` standing for the group's decision):
      refuse +
      "SELECT refs.id FROM temp.tier_matches d CROSS JOIN refs ON refs.id = d.ref_id\n"
      "  JOIN symbols t ON t.id = d.target_id LEFT JOIN symbols p ON p.id = t.parent_id\n"
      " WHERE refs.kind IN ('call', 'method_call', 'type') AND (\n"
      // f. a bare name (no receiver) is never a member of a class in these
      //    languages: a method is only ever called, a field only read,
      //    through a receiver (`trim()` in PHP is never `StringUtil::trim`,
      //    `settings.X` in Python never a method `settings`); only a Python
      //    class body, outside its methods, names its own members bare. Nor
      //    is it a function nested in another function, outside that one.
      "   (refs.kind IN ('call', 'type') AND " + pass.qualifier_expr + " IS NULL AND " +
      language_list_predicate(pass.lang_expr, {"python", "typescript", "javascript", "php", "rust"}) + " AND (\n"
      "      (t.kind IN ('field', 'method') AND NOT (" + language_list_predicate(pass.lang_expr, {"python"}) +
      " AND p.kind = 'class' AND p.file_id = refs.file_id\n"
      "            AND refs.start_line BETWEEN p.start_line AND p.end_line\n"
      "            AND NOT EXISTS (SELECT 1 FROM symbols m WHERE m.parent_id = p.id AND m.kind IN ('method', 'function')\n"
      "                              AND refs.start_line BETWEEN m.start_line AND m.end_line)))\n"
      "      OR (p.kind IN ('function', 'method') AND " +
      language_list_predicate(pass.lang_expr, {"python", "typescript", "javascript", "rust"}) +
      "\n          AND NOT (p.file_id = refs.file_id AND refs.start_line BETWEEN p.start_line AND p.end_line))))\n"
      // g. a receiver whose type is unknown (`$x->m()`, `x.M()`) is no
      //    evidence for the one same-named method of the own file or of an
      //    imported file: the call may well be to another type's;
      "   OR (d.recv_unproven = 2 AND d.rule IN " + rule_list_sql({rule::kTier1aUniqueOwnFile, rule::kTier3ImportBoost}) + ")\n"
      // h. C#: a name heading a member access that another file's method
      //    bears names a type or namespace the project may not hold
      //    (`Assert.IsNull`), never that method; and a call through a
      //    receiver that names no type, value or namespace of the project
      //    binds nothing by name;
      "   OR (refs.kind = 'type' AND d.pool_class = 0 AND t.kind = 'method' AND t.file_id <> d.file_id AND " +
      language_list_predicate(pass.lang_expr, {"csharp"}) + ")\n"
      "   OR (refs.kind = 'method_call' AND d.recv_unproven = 2 AND " + language_list_predicate(pass.lang_expr, {"csharp"}) +
      "\n       AND NOT EXISTS (SELECT 1 FROM symbols q WHERE q.name = vossik_last_segment(" + pass.qualifier_expr + ")\n"
      "                         AND q.kind NOT IN ('method', 'function')))\n"
      // i. a method call through a receiver of unknown origin (a local, a
      //    parameter: `d.addCallback()`, `obj.update()`) is no evidence for
      //    the own file's or an imported file's one method of that name; a
      //    builtin's or another type's is as likely.
      "   OR (refs.kind = 'method_call' AND d.pool_class = 1 AND d.rule IN " +
      rule_list_sql({rule::kTier1aUniqueOwnFile, rule::kTier2SameFile, rule::kTier3ImportBoost}) + "\n"
      "       AND " + pass.qualifier_expr + " NOT IN ('self', 'this', 'cls', 'super') AND " +
      language_list_predicate(pass.lang_expr, {"python", "typescript", "javascript"}) + ")\n"
      // j. Python: a name an import binds whose module no project key holds
      //    (`import datetime`) binds, bare or heading a call, only into the
      //    files whose keys hold that module (`datetime_safe.datetime` is no
      //    `datetime.datetime`).
      "   OR (" + language_list_predicate(pass.lang_expr, {"python"}) + " AND (" + pass.qualifier_expr +
      " IS NULL OR refs.kind = 'method_call')\n"
      "       AND EXISTS (SELECT 1 FROM temp.python_import_fence pf WHERE pf.file_id = refs.file_id\n"
      "                     AND pf.name = COALESCE(" + pass.qualifier_expr + ", refs.name)\n"
      "                     AND NOT EXISTS (SELECT 1 FROM temp.python_fence_files ff\n"
      "                                      WHERE ff.module = pf.module AND ff.file_id = t.file_id)))\n" +
      // l. Ruby and Rust: a method call through anything but `self` names a
      //    receiver whose type is unknown here, and the standard library's
      //    types are everywhere (`text.len()`, `options.delete(:x)`,
      //    `now.hour` on a Time beside Active Support's `Numeric#hour`): no
      //    project method of that name binds it by name alone, however few
      //    the project defines or wherever they lie; the receiver tier
      //    decides from the receiver's bindings and the class hierarchy
      //    from the object at hand. Read by eye, such rows bound by a
      //    unique name were right often enough (about 19 in 20) but not
      //    to the precision an answer needs, and the wrong ones are the
      //    common names. Ruby keeps no qualifier for a receiver that is no
      //    plain name (`@x.m`, `a.b.m`): the reference before it on the
      //    line is the receiver, and a constant there (`Gem::Util.gunzip`)
      //    names a class or module, which is known; a receiver that ends in
      //    no reference (`1.kilobyte`, `[a, b].flat`) is marked as written,
      //    which the one candidate of its name would bind by that alone
      //    (the qualified bypass). A call with no receiver written is a
      //    call on `self` (k. above).
      //    A receiver the file constructs (`store = Cache.new`) is the
      //    receiver tier's: by name alone `Vec::new()` would be a project's
      //    own `Vec`.
      named_receiver_arm +
      // m. a class never extends itself: the supertype named in a class's own
      //    header (`class SchemaCreation < SchemaCreation`, PHP's `class
      //    RecursiveDirectoryIterator extends \RecursiveDirectoryIterator`)
      //    is another class of that name. A class nested in it may extend
      //    the class around it. Where a supertype clause holds type
      //    arguments, `interface Tree extends Record<string, Tree>` names
      //    itself rightly: in C# only a supertype of another arity
      //    than the class is refused (`class AuditRule<T> :
      //    AuditRule`, `interface ISubject<T> : ISubject<T, T>`).
      "   OR (" + self_extension_sql("refs", pass.lang_expr, "t") + ")\n"
      // n. PHP: a class name means the class its namespace and imports name
      //    (`\Exception`, `Stream` after `use Amp\...\Stream`), never
      //    a project class that merely shares its last segment.
      "   OR (" + language_list_predicate(pass.lang_expr, {"php"}) + " AND t.kind IN ('class', 'interface', 'trait', 'enum') AND " +
      php_name_mismatch_sql("refs.id", "t") + ")\n"
      ");\n" +
      refuse + "SELECT ref_id FROM temp.own_import_refused");
}

// A supertype of its class's name but another arity (arm m. refuses the
// class itself: `class AuditRule<T> : AuditRule`; with both in one file,
// `class WorkItem<TState> : WorkItem`, tier 2 found two candidates) binds
// the project's one class of that name and arity in the class's language,
// like a name written in full; among two or more (partial declarations
// included) it stays unbound. Read from the classes whose header names
// their own name again, a few among all.
db::IndexResult<std::uint64_t> bind_supertypes_of_another_arity(Pass& pass) {
  const std::string written_arity = supertype_arity_sql("refs", "c");
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.arity_decisions;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE arity_decisions (ref_id INTEGER PRIMARY KEY, target_id INTEGER NOT NULL,\n"
      "  rule INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.arity_decisions (ref_id, target_id, rule)\n"
      "SELECT refs.id, min(o.id), " + rule_sql(rule::kTypeFqn) + " FROM symbols c\n"
      "  CROSS JOIN refs ON refs.file_id = c.file_id AND refs.name = c.name\n"
      "  CROSS JOIN symbols o ON o.name = refs.name AND o.lang = c.lang AND o.id <> c.id" +
      pass.admit("pa_ar", "o.contribution_id", "type_position_candidate") + "\n"
      // A reference in scope lies in a referring file, and it shares c's
      // file: c is read for those files alone.
      " WHERE " + pass.kind_of("c") + " IN ('class', 'interface', 'struct') AND " + arity_overload_language_sql("c.lang") +
      pass.referring_files("c.file_id") + "\n"
      "   AND instr(substr(c.signature, instr(c.signature, c.name) + length(c.name)), c.name) > 0\n"
      "   AND " + pass.unresolved() + " " + pass.scope_filter + "\n"
      "   AND " + self_extension_sql("refs", pass.lang_expr, "c") + "\n"
      "   AND o.kind IN ('class', 'interface', 'struct', 'trait', 'record', 'enum')\n"
      "   AND vossik_type_arity(o.signature, o.name, NULL, NULL) = " + written_arity + "\n"
      " GROUP BY refs.id HAVING count(*) = 1;"));
  VOSSIK_TRY_ASSIGN(const std::uint64_t bound, execute_single(pass.conn, pass.apply_ref_decisions("arity_decisions")));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.arity_decisions;"));
  return bound;
}

}  // namespace

db::IndexStatus apply_update_tiers123(Pass& pass) {
  // The references the decisions would bind, each with its group's
  // decision, read off the references once: the refusals below, the
  // counts and the update all read this table. (Each of the refusals'
  // scan and the update probed every reference's group again: 2.6 and
  // 1.7 s of a full pass on the mixed corpus.)
  VOSSIK_TRY(pass.conn.execute_batch(
      "DROP TABLE IF EXISTS temp.tier_matches;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE tier_matches (ref_id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, pool_class INTEGER NOT NULL,\n"
      "  recv_unproven INTEGER NOT NULL, target_id INTEGER NOT NULL, tier INTEGER NOT NULL, rule INTEGER NOT NULL,\n"
      "  self_call INTEGER NOT NULL) WITHOUT ROWID;\n"
      "INSERT INTO temp.tier_matches (ref_id, file_id, pool_class, recv_unproven, target_id, tier, rule, self_call)\n"
      "SELECT refs.id, d.file_id, d.pool_class, d.recv_unproven, d.target_id, d.tier, d.rule,\n"
      // A CASE, not the terms as a value: as a value SQLite works out every
      // side of an AND, a Ruby receiver's subquery for each row.
      "       CASE WHEN " + self_call_terms_sql(pass) + " THEN 1 ELSE 0 END FROM refs" +
      std::string(pass.full() ? " NOT INDEXED" : "") + "\n  CROSS JOIN temp.resolve_decisions d ON " + pass.group_match("d") +
      "\n WHERE " + eligible_refs(pass) + ";"));
  VOSSIK_TRY(fill_shadow_refused(pass));
  VOSSIK_TRY_ASSIGN(bool any_refused, exists_shadow_refused(pass.conn));
  if (any_refused) {
    VOSSIK_TRY(pass.conn.execute_batch(
        "DELETE FROM temp.tier_matches WHERE ref_id IN (SELECT ref_id FROM temp.shadow_refused);"));
  }

  // What each tier is about to bind: summed in one scan (grouped, the 1.5 M
  // rows of the mixed corpus were sorted first).
  std::array<std::int64_t, 4> by_tier{};
  VOSSIK_TRY(pass.conn.for_each_row("SELECT TOTAL(tier = 1), TOTAL(tier = 2), TOTAL(tier = 3) FROM temp.tier_matches",
                                    [&](const db::Statement& row) {
                                      for (int tier = 1; tier <= 3; ++tier)
                                        by_tier[static_cast<std::size_t>(tier)] = row.column_int64(tier - 1);
                                    }));
  auto as_count = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  pass.counts.tier1_unique = as_count(by_tier[1]);
  pass.counts.tier2_same_file = as_count(by_tier[2]);
  pass.counts.tier3_import_boost = as_count(by_tier[3]);

  VOSSIK_TRY_ASSIGN(std::uint64_t measured, execute_single(pass.conn, pass.apply_ref_decisions("tier_matches")));
  VOSSIK_TRY(pass.conn.execute_batch("DROP TABLE temp.tier_matches;"));
  pass.counts.tiers123_measured = measured;
  const std::uint64_t attributed =
      pass.counts.tier1_unique + pass.counts.tier2_same_file + pass.counts.tier3_import_boost;
  if (attributed != measured) {
    VOSSIK_ERROR(kTarget,
                 "tier 1/2/3 attribution disagrees with the rows the UPDATE changed; refs_resolved reports the "
                 "MEASURED count and the per-tier split below is an over- or under-statement by exactly this "
                 "difference",
                 log::field("measured", measured), log::field("attributed", attributed),
                 log::field("tier1_unique", pass.counts.tier1_unique),
                 log::field("tier2_same_file", pass.counts.tier2_same_file),
                 log::field("tier3_import_boost", pass.counts.tier3_import_boost),
                 log::debug("scope", std::string(pass.scope_debug())));
  }
  VOSSIK_TRY_ASSIGN(const std::uint64_t other_arity, bind_supertypes_of_another_arity(pass));
  pass.counts.tier_type_fqn += other_arity;
  return {};
}

db::IndexStatus apply_pytest_fixture(Pass& pass) {
  VOSSIK_TRY_ASSIGN(bool any, exists_fixture_bind(pass.conn));
  if (!any) return {};
  VOSSIK_TRY_ASSIGN(std::uint64_t bound,
                    execute_single(pass.conn,
                                   "UPDATE refs SET " + pass.write_back("fb.target_id", rule_sql(rule::kPytestFixture)) +
                                       "\n  FROM temp.fixture_bind fb JOIN symbols t ON t.id = fb.target_id" +
                                       pass.admit("pa_fx", "t.contribution_id", "exported_candidate") +
                                       "\n WHERE refs.id = fb.ref_id AND refs.target_id IS NULL " + pass.scope_filter));
  pass.counts.pytest_fixture = bound;
  return {};
}

}  // namespace vossik::indexer::resolve
