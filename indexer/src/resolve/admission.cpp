// Which plug-in generation's rows a resolver query sees, and whether candidate
// pools are gated by the capabilities granted to the producing component.
#include "resolve/pass_internal.hpp"
#include "db/schema_helpers_internal.hpp"

namespace vossik::indexer::resolve {

// Probes the schema first, so the context tells the clause builders below which columns and tables
// their SQL may name. The temp table pool_admit is rebuilt on each call that finds both the
// contribution column and the grants table, and it lives on this connection only.
db::IndexResult<AdmissionContext> load_admission_context(db::Connection& conn, generations::AdmissionMode mode,
                                                         std::int64_t generation) {
  AdmissionContext ctx;
  ctx.mode = mode;
  ctx.generation = generation;
  VOSSIK_TRY_ASSIGN(bool symbols_have_contribution, db::column_exists(conn, "symbols", "contribution_id"));
  VOSSIK_TRY_ASSIGN(bool has_grants, db::table_exists(conn, "component_capabilities"));
  VOSSIK_TRY_ASSIGN(ctx.imports_generation_scoped, db::column_exists(conn, "imports", "generation_id"));
  if (has_grants) {
    VOSSIK_TRY_ASSIGN(ctx.grants_generation_scoped, generations::capabilities_have_generation_column(conn));
    if (symbols_have_contribution) {
      VOSSIK_TRY(conn.execute_batch(
          "DROP TABLE IF EXISTS temp.pool_admit;\n"
          "CREATE TEMP TABLE pool_admit (capability TEXT NOT NULL, contribution_id INTEGER NOT NULL,\n"
          "  PRIMARY KEY (capability, contribution_id)) WITHOUT ROWID;\n"
          "INSERT OR IGNORE INTO temp.pool_admit (contribution_id, capability)\n" +
          generations::capability_admission_clause(mode, generation, ctx.grants_generation_scoped) + ";"));
      // Set after the table is filled, because pool_admit_join names pool_admit under this flag
      // alone.
      ctx.gating = true;
    }
  }
  if (ctx.imports_generation_scoped) {
    auto active = db::active_generation_id(conn);
    if (active.ok()) {
      ctx.has_active = true;
      ctx.active_generation = *active;
    } else if (!active.error().is_no_rows()) {
      return std::move(active).error();
    }
  }
  return ctx;
}

std::string generation_filter_clause(const AdmissionContext& ctx, std::string_view generation_column,
                                     std::string_view file_column) {
  // A non-empty result starts with AND, so the caller needs a condition ahead of it. The
  // parentheses keep an OR inside the predicate from widening the query.
  if (!ctx.imports_generation_scoped) return {};
  return "AND (" +
         generations::generation_admission_predicate(generation_column, file_column, ctx.mode, ctx.generation,
                                                     ctx.has_active, ctx.active_generation) +
         ")";
}

std::string pool_admit_join(const AdmissionContext& ctx, std::string_view alias, std::string_view contribution_column,
                            std::string_view capability) {
  // With alias "pa" and column "s.contribution_id" the join tests pa.contribution_id =
  // s.contribution_id; a second join in the same statement needs another alias.
  if (!ctx.gating) return {};
  const std::string a(alias);
  // CROSS JOIN keeps the admission a probe of the row at hand: SQLite never
  // drives a statement from pool_admit through the contribution indexes.
  return " CROSS JOIN pool_admit " + a + " ON " + a + ".contribution_id = " + std::string(contribution_column) + " AND " +
         a + ".capability = '" + std::string(capability) + "'";
}

std::string contribution_column_suffix(const AdmissionContext& ctx, std::string_view column) {
  // The comma travels with the column, so the suffix follows a select list directly.
  return ctx.gating ? "," + std::string(column) : std::string();
}

}  // namespace vossik::indexer::resolve
