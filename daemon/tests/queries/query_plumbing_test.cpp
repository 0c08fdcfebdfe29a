// The statement layer's failure texts (they reach clients), the small
// shared queries, the generation scope and the health body.
#include <gtest/gtest.h>

#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/sql/shared_queries_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/health_internal.hpp"
#include "server_test_support.hpp"

namespace vossik::daemon::testing {
namespace {

using indexer::db::Connection;

// Each call opens a separate in-memory database, so a test holding two connections holds two
// unrelated databases. The schema runs as a batch and can therefore insert rows too; an empty
// string leaves a database without tables.
Connection memory_db(std::string_view schema) {
  auto c = Connection::open_in_memory();
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c->execute_batch(schema).ok());
  return std::move(c).value();
}

// A success becomes "<ok>", so a call that should have failed shows up as a text mismatch instead
// of error() being read from a success. The template below does the same for results that carry a
// value.
std::string failure_of(const Status& s) { return s.ok() ? "<ok>" : s.error().message(); }
template <class T>
std::string failure_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(StatementLayer, FailureTexts) {
  Connection c = memory_db("CREATE TABLE t(a INTEGER, x TEXT, r REAL, b BLOB); INSERT INTO t VALUES (-3, 'x', 2.5, x'00');");
  auto st = sql::Stmt::prepare(c, "SELECT ?1, ?2, ?3");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(failure_of(st->bind_values(1, 2)), "Wrong number of parameters passed to query. Got 2, needed 3");
  // Five values are reported as 4: the count stops at the first value beyond the three parameters.
  EXPECT_EQ(failure_of(st->bind_values(1, 2, 3, 4, 5)), "Wrong number of parameters passed to query. Got 4, needed 3");
  EXPECT_EQ(failure_of(sql::Stmt::prepare(c, "SELEC 1")), "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  // The offset points at the offending word inside the SQL: "SELECT " takes seven characters, so
  // nope starts at 7. In the case before, the first word is already wrong, hence 0.
  EXPECT_EQ(failure_of(sql::Stmt::prepare(c, "SELECT nope FROM t")), "no such column: nope in SELECT nope FROM t at offset 7");
  // The only row holds a = -3, so the filter matches nothing, and for query_row that is an error
  // rather than an empty value.
  EXPECT_EQ(failure_of(sql::query_row(c, "SELECT a FROM t WHERE a > 100", {}, [](const sql::Stmt& s) { return s.i64(0); })),
            "Query returned no rows");

  // The columns are numbered 0 to 4, one for each storage class, and the alias n gives the NULL
  // column a name for the failure text. The single step puts the statement on the row that all the
  // reads below share.
  auto row = sql::Stmt::prepare(c, "SELECT a, x, r, b, NULL AS n FROM t");
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(failure_of(row->i64(1)), "Invalid column type Text at index: 1, name: x");
  EXPECT_EQ(failure_of(row->text(4)), "Invalid column type Null at index: 4, name: n");
  EXPECT_EQ(failure_of(row->boolean(2)), "Invalid column type Real at index: 2, name: r");
  // A negative integer is refused, not wrapped into a large unsigned value.
  EXPECT_EQ(failure_of(row->u64(0)), "Integer -3 out of range at index 0");
  EXPECT_EQ(failure_of(row->i64(5)), "Invalid column index: 5");
  // Reading an integer as a double is allowed, while the REAL column read as a boolean above is a
  // type error.
  EXPECT_EQ(*row->f64(0), -3.0);
  // The opt_ readers turn NULL into an empty optional, where text(4) on the same column fails.
  EXPECT_EQ(*row->opt_text(4), std::nullopt);
  EXPECT_EQ(**row->opt_blob(3), sql::Blob{0});

  // Casting a blob to TEXT keeps its bytes unchecked, which is how malformed UTF-8 gets into a
  // text column here. The bytes are A, ff, B, and ff can begin no character, so the fault is one
  // byte at index 1.
  auto bad = sql::query_row(c, "SELECT CAST(x'41ff42' AS TEXT)", {}, [](const sql::Stmt& s) { return s.text(0); });
  EXPECT_EQ(failure_of(bad), "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1");
  // e2 82 begins a three-byte character whose last byte is absent. The index names where the
  // character starts (1), not where the text ends (3).
  auto cut = sql::query_row(c, "SELECT CAST(x'41e282' AS TEXT)", {}, [](const sql::Stmt& s) { return s.text(0); });
  EXPECT_EQ(failure_of(cut), "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from index 1");
  // Past a run of ASCII longer than a word the places are still the byte's own.
  auto late = sql::query_row(c, "SELECT CAST(x'6162636465666768696aff41' AS TEXT)", {},
                             [](const sql::Stmt& s) { return s.text(0); });
  // Ten letters, a to j, come before ff, so its index is 10.
  EXPECT_EQ(failure_of(late), "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 10");
  auto late_cut = sql::query_row(c, "SELECT CAST(x'616263646566676869e282' AS TEXT)", {},
                                 [](const sql::Stmt& s) { return s.text(0); });
  // Nine letters, a to i, come before the cut character, so it starts at 9.
  EXPECT_EQ(failure_of(late_cut), "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from index 9");
  // Valid multi-byte characters between ASCII runs must come back unchanged, so the check may not
  // reject anything merely for being outside ASCII.
  auto mixed = sql::query_row(c, "SELECT 'abcdefghéijklmnopq€rstuvwxyz0123'", {},
                              [](const sql::Stmt& s) { return s.text(0); });
  EXPECT_EQ(*mixed, "abcdefghéijklmnopq€rstuvwxyz0123");
  // 4294967296 is 2^32, one more than a u32 can hold.
  auto big = sql::query_row(c, "SELECT 4294967296", {}, [](const sql::Stmt& s) { return s.u32(0); });
  EXPECT_EQ(failure_of(big), "Integer 4294967296 out of range at index 0");
}

TEST(StatementLayer, EmptyTextAndBlobBindAsValuesNotNull) {
  Connection c = memory_db("");
  // SQLite binds a null data pointer as NULL, and an empty vector may hand out just that. typeof
  // tells the two apart: a blob that lost its pointer would answer "null" here.
  auto kinds = sql::query_row(c, "SELECT typeof(?1), typeof(?2)", std::vector<sql::Value>{std::string(), sql::Blob{}},
                              [](const sql::Stmt& s) -> Result<std::string> {
                                VOSSIK_TRY_ASSIGN(auto a, s.text(0));
                                VOSSIK_TRY_ASSIGN(auto b, s.text(1));
                                return a + "," + b;
                              });
  EXPECT_EQ(*kinds, "text,blob");
}

TEST(SharedQueries, ResolverHealthReadingsAndSmallCounts) {
  Connection c = memory_db(
      "CREATE TABLE resolver_health(key TEXT PRIMARY KEY, value TEXT); INSERT INTO resolver_health VALUES ('f','1');"
      "CREATE TABLE files(indexed_at INTEGER); CREATE TABLE schema_version(version INTEGER);");
  // The same missing key is an error through this function and an empty optional through the next
  // one, so callers choose by whether absence matters to them.
  EXPECT_EQ(failure_of(read_resolver_health_value(c, "missing")), "Query returned no rows");
  EXPECT_EQ(resolver_health_value_on(c, "missing"), std::nullopt);
  EXPECT_EQ(resolver_health_value_on(c, "f"), "1");
  // MAX over an empty table is NULL. For indexed_at that stays absent, while the schema version on
  // the next line becomes 0.
  EXPECT_EQ(*max_indexed_at(c), std::nullopt);
  EXPECT_EQ(*schema_version_max(c), 0u);
  // A negative count is raised to 0. A query that fails, here through its unbound parameter, gives
  // no count at all, so the two remain distinguishable.
  EXPECT_EQ(query_optional_count(c, "SELECT -4"), 0u);
  EXPECT_EQ(query_optional_count(c, "SELECT ?1"), std::nullopt);
  EXPECT_EQ(failure_of(query_scalar_i64(c, "SELECT ?1")), "Wrong number of parameters passed to query. Got 0, needed 1");

  // Of these texts just the exact "1" is true; other text is false rather than unknown, and
  // unknown is left for a missing value.
  const std::pair<const char*, std::optional<bool>> flags[] = {{"1", true}, {"true", false}, {"01", false}};
  for (const auto& [text, expected] : flags) EXPECT_EQ(health_flag(std::string(text)), expected) << text;
  EXPECT_EQ(health_flag(std::nullopt), std::nullopt);
  // A leading plus is accepted but needs digits after it. 18446744073709551616 is 2^64, one past
  // the largest 64-bit count, and is refused rather than wrapped.
  const std::pair<const char*, std::optional<std::uint64_t>> counts[] = {
      {"+42", 42}, {"-1", std::nullopt}, {"", std::nullopt}, {"18446744073709551616", std::nullopt}, {"+", std::nullopt}};
  for (const auto& [text, expected] : counts) EXPECT_EQ(health_count(std::string(text)), expected) << text;
}

TEST(SharedQueries, FragmentsAndSmallRules) {
  std::map<std::int64_t, std::string> kinds{{1, "class"}, {2, "function"}};
  EXPECT_EQ(method_call_kind_filter(kinds, 1, 1), "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'method_call')");
  EXPECT_EQ(method_call_kind_filter(kinds, 1, 1).size(), 74u);
  // Each pair breaks one condition of the method_call form: symbol 2 is a function, a count of 2
  // is not a single target, and 9 is not in the map. All three fall back to plain calls.
  for (auto [count, id] : {std::pair<std::size_t, std::int64_t>{1, 2}, {2, 1}, {1, 9}}) {
    EXPECT_EQ(method_call_kind_filter(kinds, count, id), "(r.kind NOT IN ('call','method_call','binding') OR r.kind = 'call')");
  }
  EXPECT_FALSE(target_is_type({}, 1, 1));
  // The last argument is the number of the first free parameter, and an absent filter uses none
  // up. Language alone therefore takes ?2, while three filters from 4 take ?4, ?5 and ?6; the
  // values have to be bound in that order.
  FilterClause only_lang = symbol_filter_clause(std::nullopt, "python", std::nullopt, 2);
  EXPECT_EQ(only_lang.sql, " AND s.lang = ?2");
  EXPECT_EQ(only_lang.values.size(), 1u);
  EXPECT_EQ(symbol_filter_clause("k", "l", "g", 4).sql, " AND s.kind = ?4 AND s.lang = ?5 AND f.path GLOB ?6");
  EXPECT_EQ(normalize_visibility(std::string("unknown")), std::nullopt);
  EXPECT_EQ(normalize_visibility(std::string("pub")), "pub");
}

// The rows are SQL text appended after both tables exist. Passing false builds symbols without
// generation_id, as the scope code must cope with that shape as well.
Connection generations_db(const std::string& rows, bool generation_column = true) {
  return memory_db(std::string("CREATE TABLE symbols(id INTEGER") + (generation_column ? ", generation_id INTEGER" : "") +
                   "); CREATE TABLE plugin_generations(id INTEGER PRIMARY KEY, state TEXT, activation_digest TEXT);" +
                   rows);
}

TEST(GenerationScope, ScopedOnlyWithAnActiveGenerationAmongSeveral) {
  struct Case {
    std::string rows;
    bool column;
    std::optional<std::int64_t> active;
    bool scoped;
  };
  // Scoping needs the column, an active row and at least one other row. Generation 4 alone is
  // active yet unscoped; 7 beside a failed 8 is scoped; 3 and 8 without an active one are not.
  // With 3 and 9 both active, 9 is taken.
  const Case cases[] = {
      {"", false, std::nullopt, false},
      {"", true, std::nullopt, false},
      {"INSERT INTO plugin_generations VALUES (4, 'active', 'd');", true, 4, false},
      {"INSERT INTO plugin_generations VALUES (7, 'active', 'd'), (8, 'failed', NULL);", true, 7, true},
      {"INSERT INTO plugin_generations VALUES (3, 'building', NULL), (8, 'failed', NULL);", true, std::nullopt, false},
      {"INSERT INTO plugin_generations VALUES (3, 'active', NULL), (9, 'active', NULL);", true, 9, true},
  };
  for (const auto& c : cases) {
    Connection conn = generations_db(c.rows, c.column);
    GenerationScope scope = read_generation_scope(conn);
    EXPECT_EQ(scope.active, c.active) << c.rows;
    EXPECT_EQ(scope.scoped, c.scoped) << c.rows;
  }
  GenerationScope scoped{7, true};
  // The unary plus keeps SQLite from using an index on generation_id for this term, so the planner
  // picks its index from the other conditions.
  EXPECT_EQ(active_generation_clause(scoped, "r.generation_id"), "AND (+r.generation_id = 7)");
  EXPECT_EQ(active_generation_predicate(scoped, "s.generation_id"), "(+s.generation_id = 7)");
  EXPECT_EQ(active_generation_clause(GenerationScope{7, false}, "r.generation_id"), "");
  // Unscoped, the clause is empty because it is appended to a condition, but the predicate must
  // still be an expression, so it becomes the always true 1.
  EXPECT_EQ(active_generation_predicate(GenerationScope{}, "s.generation_id"), "1");
  EXPECT_EQ(in_flight_state_predicate(), "state IN ('requested', 'building', 'validating', 'ready')");
}

// The column's presence is asked through a statement the connection keeps:
// a schema change on the same connection must still be seen both ways.
TEST(GenerationScope, FollowsTheColumnAcrossSchemaChangesOnOneConnection) {
  // The rows already meet the other conditions for scoping, an active 7 beside 8, so the result
  // can change only with the column.
  Connection conn = generations_db("INSERT INTO plugin_generations VALUES (7, 'active', 'd'), (8, 'failed', NULL);",
                                   false);
  EXPECT_FALSE(read_generation_scope(conn).scoped);
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE symbols ADD COLUMN generation_id INTEGER").ok());
  EXPECT_TRUE(read_generation_scope(conn).scoped);
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE symbols DROP COLUMN generation_id").ok());
  EXPECT_FALSE(read_generation_scope(conn).scoped);
}

TEST(Health, ActivationIdentityAndItsAbsences) {
  Connection none = generations_db("");
  auto empty = load_activation_identity(none, std::nullopt);
  // Empty tables still give an identity, with its members absent. No identity at all is the answer
  // for the database further down that lacks the generations table.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->active_generation, std::nullopt);
  EXPECT_EQ(empty->pending_generation, std::nullopt);

  Connection some = generations_db(
      "INSERT INTO plugin_generations VALUES (4, 'active', 'a4'), (5, 'building', 'b5'), (6, 'requested', NULL);");
  auto identity = load_activation_identity(some, std::nullopt);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->active_generation, 4);
  EXPECT_EQ(identity->active_activation_digest, "a4");
  // Both 5 and 6 are in flight, and only 5 is reported, together with its own state.
  EXPECT_EQ(identity->pending_generation, 5);
  EXPECT_EQ(identity->pending_state, "building");
  // A generation passed in replaces the one looked up. No row has id 99, so its digest is absent
  // instead of being borrowed from active generation 4.
  auto gone = load_activation_identity(some, 99);
  EXPECT_EQ(gone->active_generation, 99);
  EXPECT_EQ(gone->active_activation_digest, std::nullopt);

  Connection old = memory_db("CREATE TABLE schema_version(version INTEGER);");
  EXPECT_EQ(load_activation_identity(old, std::nullopt), std::nullopt);
  // Health is still answered without the generations table: the version is 0 because
  // schema_version has no rows, and the activation is left out.
  Health h = local_health(old);
  EXPECT_EQ(h.schema_version, 0u);
  EXPECT_FALSE(h.activation.has_value());
  EXPECT_EQ(h.plugin_host_abi, "report=2;fact=1.2;guest=2;request=1");
}

}  // namespace
}  // namespace vossik::daemon::testing
