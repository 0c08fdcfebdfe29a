// Stage "resolution_influence": whether a plug-in component (a package other
// than the built-in one) took part in a reference's binding (1) or could
// have changed it (2). The grants the last computation ran under are kept in
// `resolver_health` as "influence_grants"; a pass under other grants
// recomputes the whole project, a pass under the same grants only its scope.
#include "resolve/admission/influence_internal.hpp"
#include "resolve/pass/queries_internal.hpp"
#include "resolve/pass/pass_internal.hpp"
#include "db/schema_helpers_internal.hpp"
#include "vossik/indexer/generations/generations.hpp"

namespace vossik::indexer::resolve {

namespace {

constexpr std::string_view kGrantsKey = "influence_grants";

// Every contribution of the active generation made by a plug-in component,
// once per capability granted to that component.
std::string dynamic_admission_select(bool scoped_grants) {
  // A contribution whose component holds no grant yields no row and so has no influence.
  // influence_admission_sql stores the result as a temp table, while influence_grants_signature
  // reads only handle and capability, so the column names are shared by both.
  return "SELECT fc.id AS contribution_id, fc.file_id AS file_id, fc.component_id AS component_id,\n"
         "       cc.capability AS capability, p.package_key || '/' || ec.component AS handle\n"
         "  FROM file_contributions fc\n"
         "  JOIN plugin_generations g ON g.id = fc.generation_id AND g.state = 'active'\n"
         "  JOIN component_capabilities cc ON cc.component_id = fc.component_id" +
         generations::generation_join_clause("cc", "g", scoped_grants) +
         "\n  JOIN extraction_components ec ON ec.id = fc.component_id\n"
         "  JOIN plugin_packages p ON p.id = ec.package_id\n"
         " WHERE p.package_key NOT IN ('builtin', 'unclassified')";
}

// A non-empty key of `table`.`column` held by a file with a reachability
// anchor is a prefix of the qualifier `qualifier` ending at its end or before
// '.', ':' or '/'.
std::string key_prefixes_qualifier(std::string_view table, std::string_view column, std::string_view qualifier) {
  const std::string k = "k." + std::string(column);
  const std::string q(qualifier);
  // The key "app.core" matches the qualifiers "app.core" and "app.core.Form" but not
  // "app.corelib", whose next character is no separator. Comparing with substr instead of LIKE
  // keeps '_' and '%' in a key plain characters.
  return "EXISTS (SELECT 1 FROM " + std::string(table) + " k JOIN temp.influence_dyn_admit d ON d.file_id = k.file_id" +
         " AND d.capability = 'reachability_anchor'\n"
         "     WHERE " + k + " <> '' AND substr(" + q + ", 1, length(" + k + ")) = " + k +
         "\n       AND (length(" + q + ") = length(" + k + ") OR substr(" + q + ", length(" + k +
         ") + 1, 1) IN ('.', ':', '/')))";
}

db::IndexStatus apply_reachability_influence(db::Connection& conn, std::string_view scope) {
  // The qualified tier builds the stems only on a schema with qualifiers.
  VOSSIK_TRY_ASSIGN(bool has_stems, db::temp_tables_exist(conn, {"first_stem"}));
  // One value for the whole statement: the lowest component id holding an anchor, whichever anchor
  // file a reference reaches.
  const std::string anchor = "(SELECT MIN(a.component_id) FROM temp.influence_dyn_admit a WHERE a.capability = 'reachability_anchor')";
  const std::string q = "refs.qualifier";
  // Only the package comparison uses the folded form: "my-lib/util" becomes "my_lib/util", which a
  // pkg_tail of "my_lib" prefixes.
  const std::string folded = "replace(refs.qualifier, '-', '_')";
  std::string terms =
      "EXISTS (SELECT 1 FROM temp.import_rel ir JOIN temp.influence_dyn_admit d ON d.file_id = ir.target_file_id"
      " AND d.capability = 'reachability_anchor' WHERE ir.file_id = refs.file_id)\n"
      "   OR EXISTS (SELECT 1 FROM temp.import_key_rel kr JOIN temp.influence_dyn_admit d ON d.file_id = kr.target_file_id"
      " AND d.capability = 'reachability_anchor' WHERE kr.file_id = refs.file_id)\n"
      "   OR (refs.qualifier IS NOT NULL AND (" +
      key_prefixes_qualifier("temp.file_keys", "key", q) + "\n   OR " +
      key_prefixes_qualifier("temp.file_pkg", "pkg_tail", folded) +
      (has_stems ? "\n   OR " + key_prefixes_qualifier("temp.first_stem", "stem", q) : std::string()) + "))";
  // References already at 2 are left alone, and one marked 1 keeps its recorded component; the
  // anchor fills in only where none is set. The parentheses around the terms keep their ORs inside
  // the scope.
  return conn.execute_batch("UPDATE refs SET influence = 2, influence_component_id = COALESCE(influence_component_id, " +
                            anchor + ")\n WHERE COALESCE(influence, 0) < 2 AND (" + terms + ") " + std::string(scope));
}

// The subquery built here refers to the columns of refs, so it works only inside a statement over
// that table.
db::IndexStatus apply_bridge_influence(db::Connection& conn, std::string_view scope, bool scoped_grants) {
  // The source components of the granted bridges of the active generation
  // that serve the reference and whose destination language has a component
  // holding 'bridge_destination'.
  const std::string serving =
      "SELECT b.source_component_id FROM language_bridges b\n"
      "  JOIN plugin_generations g ON g.id = b.generation_id AND g.state = 'active'\n"
      "  JOIN component_capabilities cs ON cs.component_id = b.source_component_id AND cs.capability = 'bridge_source'" +
      generations::generation_join_clause("cs", "g", scoped_grants) +
      "\n  JOIN file_contributions fc ON fc.id = refs.contribution_id AND fc.component_id = b.source_component_id\n"
      " WHERE b.granted = 1 AND b.source_ref_kind = refs.kind AND refs.kind IN ('call', 'method_call', 'type')\n"
      "   AND b.source_lang = refs.lang\n"
      "   AND EXISTS (SELECT 1 FROM extraction_components ed JOIN component_capabilities cd ON cd.component_id = ed.id"
      " AND cd.capability = 'bridge_destination'" +
      generations::generation_join_clause("cd", "g", scoped_grants) + " WHERE ed.lang = b.dest_lang)";
  // Here the serving component wins and the recorded one is the fallback, the reverse of the
  // reachability step. A reference bound by the bridge rule qualifies even when no bridge serves
  // it now, and then keeps its recorded component. An unbound one needs a serving bridge, and one
  // bound by another rule is not touched.
  return conn.execute_batch(
      "UPDATE refs SET influence = 2, influence_component_id = COALESCE((SELECT MIN(source_component_id) FROM (" +
      serving + ")), influence_component_id)\n WHERE COALESCE(influence, 0) < 2\n"
      "   AND (refs.resolved_by = " + rule_sql(rule::kBridge) + " OR (refs.target_id IS NULL AND EXISTS (" + serving + "))) " + std::string(scope));
}

// The order of steps matters: marks are cleared, then 1 is set for direct influence, then 2 for
// possible influence. Candidate competition reads temp.pool_admit, so gating must have filled it
// on this connection; influence_grants_signature ensures this by leaving applies false without
// gating.
db::IndexStatus influence_admission_sql(db::Connection& conn, std::string_view scope) {
  VOSSIK_TRY_ASSIGN(bool scoped_grants, generations::capabilities_have_generation_column(conn));
  VOSSIK_TRY(conn.execute_batch(
      "DROP TABLE IF EXISTS temp.influence_dyn_admit;\n"
      // scratch: private to this stage
      "CREATE TEMP TABLE influence_dyn_admit AS " + dynamic_admission_select(scoped_grants) + ";\n"
      "CREATE INDEX temp.ix_influence_dyn_admit_contrib ON influence_dyn_admit (contribution_id);\n"
      "CREATE INDEX temp.ix_influence_dyn_admit_file ON influence_dyn_admit (file_id);"));
  const std::string s(scope);
  // IS NOT 0 is also true for null, so a row never computed gets 0, while rows already clear are
  // not rewritten. The scope is pasted after a condition and must be empty or begin with AND.
  VOSSIK_TRY(conn.execute_batch(
      "UPDATE refs SET influence = 0, influence_component_id = NULL\n"
      " WHERE (influence IS NOT 0 OR influence_component_id IS NOT NULL) " + s));
  // Direct: the reference's own contribution, else its target's.
  VOSSIK_TRY(conn.execute_batch(
      "UPDATE refs SET influence = 1, influence_component_id = COALESCE(\n"
      "    (SELECT MIN(d.component_id) FROM temp.influence_dyn_admit d WHERE d.contribution_id = refs.contribution_id),\n"
      "    (SELECT MIN(d.component_id) FROM symbols t JOIN temp.influence_dyn_admit d ON d.contribution_id = t.contribution_id\n"
      "      WHERE t.id = refs.target_id))\n"
      " WHERE (EXISTS (SELECT 1 FROM temp.influence_dyn_admit d WHERE d.contribution_id = refs.contribution_id)\n"
      "    OR EXISTS (SELECT 1 FROM symbols t JOIN temp.influence_dyn_admit d ON d.contribution_id = t.contribution_id\n"
      "                WHERE t.id = refs.target_id)) " + s));
  // There is no test on the current influence, so a reference marked 1 moves to 2 and its
  // component is replaced by the competing one. The same subquery supplies both the component and
  // the condition.
  VOSSIK_TRY(conn.execute_batch(
      "UPDATE refs SET influence = 2, influence_component_id = (" + competing_candidate_select("MIN(d.component_id)") +
      ")\n WHERE EXISTS (" + competing_candidate_select("1") + ") " + s));
  // Without an anchor row each term of the reachability step would be false, so skipping it gives
  // the same result.
  VOSSIK_TRY_ASSIGN(bool anchors, conn.exists("SELECT 1 FROM temp.influence_dyn_admit WHERE capability = 'reachability_anchor'"));
  if (anchors) VOSSIK_TRY(apply_reachability_influence(conn, scope));
  VOSSIK_TRY_ASSIGN(bool bridges, generations::granted_bridge_exists(conn));
  if (bridges) VOSSIK_TRY(apply_bridge_influence(conn, scope, scoped_grants));
  return {};
}

}  // namespace

// Builds a subquery correlated with refs: d is a capability behind the plug-in's symbol, pa one
// behind the reference's own contribution, and each OR term pairs the two. If "open" is bound to
// symbol 5, a plug-in's symbol 8 named "open" in the same file competes when both sides hold
// same_file_candidate, while symbol 5 itself is excluded. An exported candidate may lie in another
// file and needs same_file_candidate on the reference's side.
std::string competing_candidate_select(std::string_view select_list) {
  return "SELECT " + std::string(select_list) +
         " FROM symbols s JOIN temp.influence_dyn_admit d ON d.contribution_id = s.contribution_id\n"
         "   JOIN temp.pool_admit pa ON pa.contribution_id = refs.contribution_id\n"
         "  WHERE s.name = refs.name AND (refs.target_id IS NULL OR s.id <> refs.target_id)\n"
         "    AND ((d.capability = 'same_file_candidate' AND pa.capability = 'same_file_candidate'"
         " AND s.file_id = refs.file_id)\n"
         "      OR (d.capability = 'exported_candidate' AND pa.capability = 'same_file_candidate')\n"
         "      OR (d.capability = 'qualified_candidate' AND pa.capability = 'qualified_candidate' AND refs.qualified = 1)\n"
         "      OR (d.capability = 'type_position_candidate' AND pa.capability = 'type_position_candidate'"
         " AND refs.qualified = 1 AND refs.kind = 'type')\n"
         "      OR (d.capability = 'member_candidate' AND pa.capability = 'member_candidate'"
         " AND refs.kind = 'method_call'))";
}

db::IndexResult<InfluenceGrants> influence_grants_signature(db::Connection& conn, const AdmissionContext& adm) {
  InfluenceGrants out;
  VOSSIK_TRY_ASSIGN(bool has_influence, db::column_exists(conn, "refs", "influence"));
  // Leaving applies false makes apply_resolution_influence return at once, so the stored grants
  // are not overwritten either.
  if (!has_influence || !adm.gating) return out;
  out.applies = true;
  VOSSIK_TRY_ASSIGN(bool scoped_grants, generations::capabilities_have_generation_column(conn));
  // DISTINCT and the sort give the same grants the same text, however many contributions there are
  // or in what order they were inserted. A component "pkg/ts" with two grants gives
  // "pkg/ts:exported_candidate,pkg/ts:member_candidate".
  VOSSIK_TRY(conn.for_each_row(
      "SELECT DISTINCT handle, capability FROM (" + dynamic_admission_select(scoped_grants) +
          ") ORDER BY handle, capability",
      [&](const db::Statement& st) {
        if (!out.signature.empty()) out.signature += ',';
        out.signature += st.column_text(0) + ":" + st.column_text(1);
      }));
  VOSSIK_TRY_ASSIGN(bool has_health, db::table_exists(conn, "resolver_health"));
  if (has_health) {
    // With no such row stored stays unset, which is not the same as a stored empty signature:
    // unset forces a full recomputation, while an empty one can match.
    VOSSIK_TRY(conn.for_each_row("SELECT value FROM resolver_health WHERE key = ?1",
                                 [&](const db::Statement& st) { out.stored = st.column_text(0); }, kGrantsKey));
  }
  return out;
}

db::IndexStatus apply_resolution_influence(const InfluenceGrants& grants, db::Connection& conn,
                                           std::string_view scope_filter) {
  if (!grants.applies) return {};
  // An empty scope means the whole index. It is chosen when the grants differ or none were stored,
  // since a changed grant can affect references the pass did not touch.
  const std::string_view scope =
      grants.stored && *grants.stored == grants.signature ? scope_filter : std::string_view();
  // An empty signature means no plug-in contribution holds a grant, so clearing earlier marks is
  // all that remains to do.
  if (!grants.signature.empty()) {
    VOSSIK_TRY(influence_admission_sql(conn, scope));
  } else if (scope.empty()) {
    // Every reference of the index: in ranges of ids.
    VOSSIK_TRY(execute_over_ref_ranges(conn, "UPDATE refs SET influence = 0, influence_component_id = NULL\n"
                                             " WHERE (influence IS NOT 0 OR influence_component_id IS NOT NULL)"));
  } else {
    VOSSIK_TRY(conn.execute_batch(
        "UPDATE refs SET influence = 0, influence_component_id = NULL\n"
        " WHERE (influence IS NOT 0 OR influence_component_id IS NOT NULL) " + std::string(scope)));
  }
  // Written last: if a step above fails, the old signature stays, and the next pass under the new
  // grants again covers the whole project.
  return upsert_resolver_health(conn, kGrantsKey, grants.signature);
}

db::IndexStatus resolution_influence(Pass& pass) {
  // The signature is not computed here, so pass.influence has to be filled before this stage runs.
  return apply_resolution_influence(pass.influence, pass.conn, pass.scope_filter);
}

}  // namespace vossik::indexer::resolve
