/*
 * Answers which references point at a symbol, which calls do, and which calls a symbol makes,
 * straight from the index in SQL. The first two share one path: the target's facts become a
 * population condition, and `reference_page` counts that population and reads one page of it.
 * Callees are instead found by position, as the calls that start within the symbol's lines in its
 * file. The generation scope is read first in each query and narrows the statements built here.
 * Counts and rows come from separate statements, so they agree only as far as the connection holds
 * one snapshot across them.
 */
#include "queries/references_internal.hpp"

#include "queries/generation_scope_internal.hpp"
#include "queries/ref_rows_internal.hpp"
#include "queries/shared_queries_internal.hpp"
#include "queries/symbol_rows_internal.hpp"

namespace vossik::daemon {

namespace {

// Both page statements select these columns in this order because `collect_ref_rows` reads the
// rows of both.
constexpr std::string_view kPageColumns =
    "SELECT f.path, r.start_line, r.start_col, r.end_line, r.end_col,\n"
    "r.kind, r.name, r.target_id, r.roles, r.qualifier, r.resolved_by,\n"
    "r.influence, r.influence_component_id\n";

struct Target {
  std::string name;
  std::string lang;
  std::optional<std::string> parent_kind;
  std::optional<std::string> parent_name;
};

struct Population {
  std::string condition;  // the target condition
  std::vector<sql::Value> values;
};

Result<Target> target_facts(indexer::db::Connection& conn, const GenerationScope& scope, std::int64_t id) {
  // The parent's generation test stands in the join condition, so a symbol whose parent fails it
  // still gives a row, with no parent kind or name. In the WHERE clause the same test could drop
  // the symbol itself.
  return sql::query_row(conn,
                        "SELECT s.name, s.lang, p.kind, p.name\nFROM symbols s\nLEFT JOIN symbols p ON s.parent_id = p.id "
                        "AND " +
                            active_generation_predicate(scope, "p.generation_id") + "\nWHERE s.id = ?1 " +
                            active_generation_clause(scope, "s.generation_id"),
                        std::vector<sql::Value>{id}, [](const sql::Stmt& st) -> Result<Target> {
                          Target t;
                          VOSSIK_TRY_ASSIGN(t.name, st.text(0));
                          VOSSIK_TRY_ASSIGN(t.lang, st.text(1));
                          VOSSIK_TRY_ASSIGN(t.parent_kind, st.opt_text(2));
                          VOSSIK_TRY_ASSIGN(t.parent_name, st.opt_text(3));
                          return t;
                        });
}

// The target condition and its values; `calls_only` keeps call kinds.
Population population_of(const GenerationScope& scope, std::int64_t id, const Target& t, bool calls_only) {
  const bool member = is_type_kind(t.parent_kind ? std::optional<std::string_view>(*t.parent_kind) : std::nullopt);
  // A reference belongs to the symbol when it is resolved to its id, or when it is unresolved and
  // agrees in name, language and the kind filter. One resolved to another symbol of the same name
  // is left out. The outer parentheses make whatever is appended with AND apply to both branches
  // of the OR.
  std::string match = "(r.target_id = ?1 OR (r.target_id IS NULL AND r.name = ?2 AND f.lang = ?3 AND " +
                      ref_kind_filter_for(t.parent_kind) + "))";
  if (calls_only) match = "(" + match + " AND r.kind IN ('call','method_call'))";
  Population p{match + " " + active_generation_clause(scope, "r.generation_id"), {id, t.name, t.lang}};
  // The values follow the placeholder numbers: id, name and language are 1 to 3, and the parent's
  // name is 4 for a member of a type. Other symbols bind three values, so code that adds
  // placeholders must start from the size of `values`.
  if (member) p.values.emplace_back(t.parent_name.value_or(""));
  return p;
}

std::string resolution_text(std::optional<ResolutionFilter> resolution) {
  if (!resolution) return "";
  return *resolution == ResolutionFilter::Resolved ? " AND r.target_id IS NOT NULL" : " AND r.target_id IS NULL";
}

struct Page {
  std::vector<RefRow> rows;
  RefCounts counts;
};

// Counts, component names, the page and its snippets, for one population.
Result<Page> reference_page(indexer::db::Connection& conn, const Population& pop, bool exclude_tests,
                            std::optional<ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) {
  // The test and resolution filters narrow the page only. The counts below take the bare
  // population, with `exclude_tests` passed beside it and the resolution filter not at all, so a
  // page of resolved rows still comes with counts that include unresolved ones. The bit test keeps
  // a row with roles 1 (1 & 32 = 0) and drops one with roles 33 (33 & 32 = 32).
  const std::string row_condition =
      pop.condition + (exclude_tests ? " AND (r.roles & 32) = 0" : "") + resolution_text(resolution);
  Page page;
  VOSSIK_TRY_ASSIGN(page.counts, count_ref_totals(conn, pop.condition, pop.values, exclude_tests));
  VOSSIK_TRY_ASSIGN(ComponentNames components, load_extraction_component_names(conn));
  // The page window takes the first numbers after the population's values: ?4 and ?5 after three
  // values, ?5 and ?6 after four. Limit and offset must be appended in that order.
  const std::size_t window = pop.values.size() + 1;
  // `r.target_id IS NULL` is 0 for a resolved row and 1 otherwise, so resolved rows come first.
  // The id breaks the last ties, without which rows at the same place could repeat or go missing
  // between pages. `RefList::finish` sorts the same way, and the two must stay in step.
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, std::string(kPageColumns) +
                                                            "FROM refs r\nJOIN files f ON r.file_id = f.id\nWHERE " +
                                                            row_condition +
                                                            "\nORDER BY (r.target_id IS NULL), f.path, r.start_line, "
                                                            "r.start_col, r.id\nLIMIT ?" +
                                                            std::to_string(window) + " OFFSET ?" +
                                                            std::to_string(window + 1)));
  std::vector<sql::Value> values = pop.values;
  values.emplace_back(count_bits(limit));
  values.emplace_back(count_bits(offset));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY_ASSIGN(page.rows, collect_ref_rows(st, components, "name_fallback"));
  attach_ref_snippets(conn, page.rows);
  // This tally covers the rows of this page only, unlike the population counts, so it changes with
  // limit and offset. A row without the flag counts as not asserted.
  std::uint64_t asserted = 0;
  for (const auto& r : page.rows) asserted += r.name_asserted.value_or(false) ? 1 : 0;
  page.counts.page_name_asserted = asserted;
  return page;
}

std::optional<RefRow> definition_row(indexer::db::Connection& conn, const GenerationScope& scope, std::int64_t id) {
  auto row = sql::query_row(
      conn,
      "SELECT f.path, s.start_line, s.start_col, s.end_line, s.end_col, s.name\nFROM symbols s JOIN files f ON s.file_id "
      "= f.id WHERE s.id = ?1 " +
          active_generation_clause(scope, "s.generation_id"),
      std::vector<sql::Value>{id}, [&](const sql::Stmt& st) -> Result<RefRow> {
        RefRow def;
        VOSSIK_TRY_ASSIGN(def.file, st.text(0));
        // Columns 1 to 4 go to line, column, end line and end column in turn: k = 0 reads column 1
        // into `line`, k = 3 reads column 4 into `end_col`.
        std::uint32_t* positions[] = {&def.line, &def.col, &def.end_line, &def.end_col};
        for (int k = 0; k < 4; ++k) {
          VOSSIK_TRY_ASSIGN(std::int64_t v, st.i64(1 + k));
          *positions[k] = static_cast<std::uint32_t>(v);
        }
        VOSSIK_TRY_ASSIGN(def.name, st.text(5));
        def.kind = "definition";
        def.target_id = id;
        def.resolution = "resolved";
        return def;
      });
  // A failed lookup gives no row rather than an error, so the references are still returned, just
  // without a definition.
  if (!row.ok()) return std::nullopt;
  return std::move(row).value();
}

}  // namespace

Result<RefsReply> query_find_references(indexer::db::Connection& conn, std::int64_t symbol_id, bool include_definition,
                                        bool exclude_tests, std::optional<ResolutionFilter> resolution,
                                        std::uint64_t limit, std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(Target target, target_facts(conn, scope, symbol_id));
  Population pop = population_of(scope, symbol_id, target, false);
  VOSSIK_TRY_ASSIGN(Page page, reference_page(conn, pop, exclude_tests, resolution, limit, offset));
  RefsReply reply{std::move(page.rows), std::nullopt, page.counts};
  // The definition travels in its own field, outside the page, so it uses up none of `limit` and
  // is in none of the counts.
  if (include_definition) reply.definition = definition_row(conn, scope, symbol_id);
  return reply;
}

Result<CallersReply> query_find_callers(indexer::db::Connection& conn, std::int64_t symbol_id, bool exclude_tests,
                                        std::optional<ResolutionFilter> resolution, std::uint64_t limit,
                                        std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  VOSSIK_TRY_ASSIGN(Target target, target_facts(conn, scope, symbol_id));
  // The call kinds are part of the population itself here, so the counts cover calls alone as well
  // as the page.
  Population pop = population_of(scope, symbol_id, target, true);
  VOSSIK_TRY_ASSIGN(Page page, reference_page(conn, pop, exclude_tests, resolution, limit, offset));
  return CallersReply{std::move(page.rows), page.counts};
}

Result<CalleesPage> query_find_callees(indexer::db::Connection& conn, std::int64_t symbol_id, bool include_unresolved,
                                       std::uint64_t limit, std::uint64_t offset) {
  GenerationScope scope = read_generation_scope(conn);
  struct Span {
    std::int64_t file_id, first, last;
  };
  VOSSIK_TRY_ASSIGN(Span span,
                    sql::query_row(conn,
                                   "SELECT s.file_id, s.start_line, s.end_line FROM symbols s WHERE s.id = ?1 " +
                                       active_generation_clause(scope, "s.generation_id"),
                                   std::vector<sql::Value>{symbol_id}, [](const sql::Stmt& st) -> Result<Span> {
                                     Span sp{};
                                     VOSSIK_TRY_ASSIGN(sp.file_id, st.i64(0));
                                     VOSSIK_TRY_ASSIGN(sp.first, st.i64(1));
                                     VOSSIK_TRY_ASSIGN(sp.last, st.i64(2));
                                     return sp;
                                   }));
  // This text goes into both statements, so that `total` matches the rows that can be paged. In
  // the sum it follows `CASE WHEN 1`, which gives the AND a left side and counts every call when
  // the text is empty. Of 5 calls with 2 unresolved, `total` is 3 without the unresolved ones and
  // 5 with them, while `unresolved` is 2 both times.
  const std::string resolved = include_unresolved ? "" : " AND r.target_id IS NOT NULL";
  const std::string clause = active_generation_clause(scope, "r.generation_id");
  std::vector<sql::Value> values{span.file_id, span.first, span.last};
  CalleesPage page;
  VOSSIK_TRY(sql::query_row(conn,
                            "SELECT SUM(CASE WHEN 1" + resolved +
                                " THEN 1 ELSE 0 END), SUM(CASE WHEN r.target_id IS NULL THEN 1 ELSE 0 END) FROM refs r "
                                "WHERE r.file_id = ?1 AND r.start_line >= ?2 AND r.start_line <= ?3 AND r.kind IN "
                                "('call','method_call') " +
                                clause,
                            values, [&](const sql::Stmt& st) -> Status {
                              // SUM over no rows is NULL, not 0, so a symbol without calls needs
                              // the optional read and the fallback.
                              VOSSIK_TRY_ASSIGN(auto total, st.opt_i64(0));
                              VOSSIK_TRY_ASSIGN(auto unresolved, st.opt_i64(1));
                              page.total = static_cast<std::uint64_t>(total.value_or(0));
                              page.unresolved = static_cast<std::uint64_t>(unresolved.value_or(0));
                              return {};
                            }));
  VOSSIK_TRY_ASSIGN(ComponentNames components, load_extraction_component_names(conn));
  VOSSIK_TRY_ASSIGN(sql::Stmt st, sql::Stmt::prepare(conn, std::string(kPageColumns) +
                                                            "FROM refs r JOIN files f ON r.file_id = f.id\nWHERE "
                                                            "r.file_id = ?1 AND r.start_line >= ?2 AND r.start_line <= "
                                                            "?3\nAND r.kind IN ('call','method_call')" +
                                                            resolved + " " + clause +
                                                            "\nORDER BY r.start_line LIMIT ?4 OFFSET ?5"));
  // Limit and offset join the values only now, because the counting statement above has just the
  // three placeholders of the span.
  values.emplace_back(count_bits(limit));
  values.emplace_back(count_bits(offset));
  VOSSIK_TRY(st.bind(values));
  VOSSIK_TRY_ASSIGN(page.rows, collect_ref_rows(st, components, "unresolved"));
  attach_ref_snippets(conn, page.rows);
  return page;
}

}  // namespace vossik::daemon
