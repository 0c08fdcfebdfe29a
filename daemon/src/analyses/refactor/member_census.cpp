/*
 * Measures how far the index can account for a member by comparing the symbol's container with
 * same-named containers of the same language. member_census runs four queries in turn: the
 * container, the counts, the supertypes named by that container, and the containers that lack the
 * member yet name supertypes. supertype_ref_predicate gives the last two the same test for header
 * references. The counts decide through inherited_surface_unknown whether finish_member_census
 * attaches the explanatory text, so that text is settled last.
 */
#include "analyses/refactor/member_census_internal.hpp"

#include "queries/sql/sql_internal.hpp"

namespace vossik::daemon {

namespace {

// Spliced into the IN lists of three queries. Their counts are compared with each other, so all
// three must draw on the same kinds.
constexpr std::string_view kContainerKinds =
    "'class', 'struct', 'interface', 'enum', 'type_alias', 'trait', 'impl', 'module'";

constexpr std::string_view kDeclaredOnly =
    "DECLARED-ONLY: this index records no `inherit`/`implement` relation in any language, so a member that a base "
    "class, a mixin, a metaclass or a code generator supplies has no symbol here and is in no count above \u2014 read "
    "`declared_in` as \"this many containers WRITE IT DOWN\", never as \"this many have it\"";

}  // namespace

// Builds a SQL condition that expects refs under the alias r and follows an AND. Both ends of the
// span are inclusive and compare by line first, then by column. Take a container from 10:0 to 20:1
// with a method from 12:4 to 14:5: a reference at 10:18 passes, while one at 13:8 fails because
// the method encloses it. No AND is written before active_generation_clause, so its text has to
// bring its own.
std::string supertype_ref_predicate(std::string_view alias, const GenerationScope& scope) {
  const std::string a(alias);
  return "r.file_id = " + a + ".file_id AND (r.roles & 1048576) != 0\nAND (r.start_line > " + a +
         ".start_line\nOR (r.start_line = " + a + ".start_line AND r.start_col >= " + a +
         ".start_col))\nAND (r.start_line < " + a + ".end_line\nOR (r.start_line = " + a +
         ".end_line AND r.start_col <= " + a + ".end_col))\nAND NOT EXISTS (\nSELECT 1 FROM symbols ch\nWHERE ch.parent_id = " +
         a + ".id " + active_generation_clause(scope, "ch.generation_id") +
         "\nAND (r.start_line > ch.start_line\nOR (r.start_line = ch.start_line AND r.start_col >= "
         "ch.start_col))\nAND (r.start_line < ch.end_line\nOR (r.start_line = ch.end_line AND r.start_col <= "
         "ch.end_col)))\n" +
         active_generation_clause(scope, "r.generation_id");
}

// An unset optional counts as no sign of inheritance. With 3 same-named containers, 2 declaring
// the member and the third naming a supertype, this is true; if the third names none, it is false.
bool inherited_surface_unknown(const MemberCensusBasis& basis) {
  return basis.declared_in < basis.same_named_containers && basis.undeclared_containers_with_supertypes &&
         *basis.undeclared_containers_with_supertypes > 0;
}

void finish_member_census(MemberCensusBasis& basis) {
  if (inherited_surface_unknown(basis)) {
    basis.semantics = std::string(kDeclaredOnly);
  } else {
    // Clearing keeps an older text from surviving when a basis is finished again with other
    // counts.
    basis.semantics.reset();
  }
}

Result<MemberCensusBasis> member_census(indexer::db::Connection& conn, const GenerationScope& scope,
                                        std::int64_t symbol_id) {
  MemberCensusBasis basis;
  basis.unexpanded_supertypes_total = 0;
  basis.undeclared_containers_with_supertypes = 0;
  const std::string kinds(kContainerKinds);

  VOSSIK_TRY_ASSIGN(sql::Stmt container,
                    sql::Stmt::prepare(conn, "SELECT s.name, p.id, p.name, p.kind, p.lang FROM symbols s JOIN symbols "
                                             "p ON p.id = s.parent_id WHERE s.id = ?1 AND p.kind IN (" +
                                                 kinds + ") " + active_generation_clause(scope, "s.generation_id") +
                                                 " " + active_generation_clause(scope, "p.generation_id")));
  VOSSIK_TRY(container.bind_values(symbol_id));
  VOSSIK_TRY_ASSIGN(bool found, container.step());
  // A symbol without a parent of a container kind ends here with both supertype counts at zero,
  // which makes inherited_surface_unknown false.
  if (!found) return basis;
  VOSSIK_TRY_ASSIGN(std::string member, container.text(0));
  VOSSIK_TRY_ASSIGN(std::int64_t container_id, container.i64(1));
  VOSSIK_TRY_ASSIGN(std::string container_name, container.text(2));
  VOSSIK_TRY_ASSIGN(std::string container_kind, container.text(3));
  VOSSIK_TRY_ASSIGN(std::string lang, container.text(4));
  // Runs the statement to its end so that no half-read cursor stays open. The columns were taken
  // out first, since a step replaces the current row.
  while (true) {
    VOSSIK_TRY_ASSIGN(bool more, container.step());
    if (!more) break;
  }
  basis.container = container_name;
  basis.container_kind = container_kind;

  // The order fixes the parameters ?1, ?2 and ?3 for both queries that bind this list.
  const std::vector<sql::Value> same{container_name, lang, member};
  // EXISTS yields 0 or 1 per container, so overloads count once: two containers, one of them with
  // two overloads, give 2 and 1. COALESCE covers SUM being NULL over no rows.
  VOSSIK_TRY_ASSIGN(sql::Stmt counts,
                    sql::Stmt::prepare(conn, "SELECT COUNT(*), COALESCE(SUM(EXISTS (SELECT 1 FROM symbols m WHERE "
                                             "m.parent_id = p.id AND m.name = ?3 " +
                                                 active_generation_clause(scope, "m.generation_id") +
                                                 ")), 0) FROM symbols p WHERE p.name = ?1 AND p.lang = ?2 AND p.kind "
                                                 "IN (" +
                                                 kinds + ") " + active_generation_clause(scope, "p.generation_id")));
  VOSSIK_TRY(counts.bind(same));
  VOSSIK_TRY_ASSIGN(bool counted, counts.step());
  if (counted) {
    VOSSIK_TRY_ASSIGN(basis.same_named_containers, counts.u64(0));
    VOSSIK_TRY_ASSIGN(basis.declared_in, counts.u64(1));
    while (true) {
      VOSSIK_TRY_ASSIGN(bool more, counts.step());
      if (!more) break;
    }
  }

  VOSSIK_TRY_ASSIGN(sql::Stmt supers,
                    sql::Stmt::prepare(conn, "SELECT DISTINCT r.name FROM refs r JOIN symbols sc ON sc.id = ?1 " +
                                                 active_generation_clause(scope, "sc.generation_id") +
                                                 " WHERE r.kind = 'type' AND " + supertype_ref_predicate("sc", scope) +
                                                 " ORDER BY r.start_line, r.start_col"));
  VOSSIK_TRY(supers.bind_values(container_id));
  std::uint64_t total = 0;
  for (;;) {
    VOSSIK_TRY_ASSIGN(bool row, supers.step());
    if (!row) break;
    ++total;
    // Only the list is capped; the loop goes on so that the total stays exact. Ten distinct names
    // give 8 listed and a total of 10.
    if (basis.unexpanded_supertypes.size() < kMaxListedSupertypes) {
      VOSSIK_TRY_ASSIGN(std::string name, supers.text(0));
      basis.unexpanded_supertypes.push_back(std::move(name));
    }
  }
  basis.unexpanded_supertypes_total = total;

  // The symbol's own container never counts here, because it declares the member and fails the NOT
  // EXISTS test.
  VOSSIK_TRY_ASSIGN(basis.undeclared_containers_with_supertypes,
                    sql::query_row(conn,
                                   "SELECT COUNT(*) FROM symbols p WHERE p.name = ?1 AND p.lang = ?2 AND p.kind IN (" +
                                       kinds + ") " + active_generation_clause(scope, "p.generation_id") +
                                       " AND NOT EXISTS (SELECT 1 FROM symbols m WHERE m.parent_id = p.id AND m.name = "
                                       "?3 " +
                                       active_generation_clause(scope, "m.generation_id") +
                                       ") AND EXISTS (SELECT 1 FROM refs r WHERE r.kind = 'type' AND " +
                                       supertype_ref_predicate("p", scope) + ")",
                                   same, [](const sql::Stmt& s) { return s.u64(0); }));
  finish_member_census(basis);
  return basis;
}

}  // namespace vossik::daemon
