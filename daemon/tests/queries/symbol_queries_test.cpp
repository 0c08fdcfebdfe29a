// Symbol lookups, search (ranking, imports, the name-token tier and its
// refusals) and the name-fallback counts, on rows written into a scratch
// index the way the index run writes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "queries/references/name_fallback_internal.hpp"
#include "queries/references/name_ref_lists_internal.hpp"
#include "queries/sql/sql_internal.hpp"
#include "queries/status/stats_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "queries/symbols/kept_names_internal.hpp"
#include "queries/symbols/symbol_lookup_internal.hpp"
#include "queries/symbols/symbol_rows_internal.hpp"
#include "queries/symbols/symbol_search_internal.hpp"
#include "server/wire/records_wire_internal.hpp"
#include <sqlite3.h>

#include "query_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

// A scratch index filled row by row.
class RowsTest : public ::testing::Test {
 protected:
  std::int64_t file(const std::string& path, const std::string& lang = "python") {
    exec("INSERT INTO files (path, lang, size, mtime_ns, hash, indexed_at) VALUES ('" + path + "', '" + lang +
         "', 1, 1, x'00', 1)");
    return project_.writer().last_insert_rowid();
  }
  std::int64_t symbol(std::int64_t file, const std::string& name, const std::string& kind, int col = 0,
                      int ref_count = 0, std::optional<std::int64_t> parent = std::nullopt, int line = 1,
                      const std::string& lang = "python") {
    exec("INSERT INTO symbols (file_id, name, kind, lang, parent_id, start_line, start_col, end_line, end_col, "
         "ref_count) VALUES (" +
         std::to_string(file) + ", '" + name + "', '" + kind + "', '" + lang + "', " +
         (parent ? std::to_string(*parent) : "NULL") + ", " + std::to_string(line) + ", " + std::to_string(col) + ", " +
         std::to_string(line + 1) + ", 0, " + std::to_string(ref_count) + ")");
    return project_.writer().last_insert_rowid();
  }
  void import(std::int64_t file, const std::string& bound, const std::string& module, int line = 1) {
    exec("INSERT INTO imports (file_id, module, start_line, bound_name) VALUES (" + std::to_string(file) + ", '" +
         module + "', " + std::to_string(line) + ", '" + bound + "')");
  }
  void ref(std::int64_t file, const std::string& name, const std::string& kind,
           std::optional<std::int64_t> target = std::nullopt, const std::string& qualifier = "") {
    exec("INSERT INTO refs (file_id, name, kind, target_id, start_line, start_col, end_line, end_col, qualifier, lang) "
         "VALUES (" +
         std::to_string(file) + ", '" + name + "', '" + kind + "', " + (target ? std::to_string(*target) : "NULL") +
         ", 1, 0, 1, 1, " + (qualifier.empty() ? "NULL" : "'" + qualifier + "'") +
         ", " + file_lang_sql(file) + ")");
  }
  void exec(const std::string& text) { ASSERT_TRUE(project_.writer().execute_batch(text).ok()) << text; }

  LocalIndex& index() {
    if (!index_) index_ = local_index_of(project_, 2);
    return *index_;
  }

  ScratchProject project_;
  std::shared_ptr<LocalIndex> index_;
};

std::vector<std::string> described(const std::vector<SymbolRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + "/" + r.kind + "@" + r.path);
  return out;
}

TEST_F(RowsTest, SearchRanksByTheEightKeysAndMergesImportsOncePerNameAndLanguage) {
  auto a = file("src/a.py");
  auto long_path = file("src/deeper/path/b.py");
  auto ts = file("web/c.ts", "typescript");
  symbol(a, "getter", "function", 4, 10);
  symbol(long_path, "get", "function", 4, 0);
  symbol(a, "Get", "method", 300, 50);
  symbol(a, "get", "variable", 4, 0);
  symbol(a, "get_all", "function", 201, 99);
  import(a, "get", "lib.get");
  import(long_path, "get", "other.get");  // the same (name, language): dropped
  import(ts, "get", "./get");
  auto search = index().search_symbols_ex("get", std::nullopt, std::nullopt, std::nullopt, 20, 0);
  ASSERT_TRUE(search.ok()) << search.error().one_line();
  EXPECT_EQ(described(search->rows), (std::vector<std::string>{
                                         "get/variable@src/a.py",             // exact, shallow, path shortest
                                         "get/function@src/deeper/path/b.py",  // exact, shallow, longer path
                                         "get/import@src/a.py",                // exact, shallow, import last
                                         "get/import@web/c.ts",
                                         "Get/method@src/a.py",                // exact but deep
                                         "getter/function@src/a.py",           // prefix only
                                         "get_all/function@src/a.py",          // prefix, deep
                                     }));
  EXPECT_EQ(search->total, 7u);
  EXPECT_FALSE(search->tier.has_value());
  const SymbolRow& imp = search->rows[2];
  EXPECT_FALSE(imp.id.has_value());
  EXPECT_EQ(imp.signature, "from \"lib.get\"");
  EXPECT_EQ(imp.module, "lib.get");
  EXPECT_FALSE(imp.ref_count.has_value());

  auto page = index().search_symbols("get", std::nullopt, std::nullopt, std::nullopt, 2, 5);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(described(page->rows), (std::vector<std::string>{"getter/function@src/a.py", "get_all/function@src/a.py"}));
  EXPECT_EQ(page->total, 7u);

  auto imports = index().search_symbols("get", std::string(" import "), std::nullopt, std::nullopt, 20, 0);
  ASSERT_TRUE(imports.ok());
  EXPECT_EQ(imports->total, 2u);
  auto kinds = index().search_symbols("get", std::string("function"), std::nullopt, std::string("src/deeper/*"), 20, 0);
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(described(kinds->rows), (std::vector<std::string>{"get/function@src/deeper/path/b.py"}));
  auto literal = index().search_symbols("get%", std::nullopt, std::nullopt, std::nullopt, 20, 0);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->total, 0u);
}

TEST_F(RowsTest, TheNameTokenTierServesWhenNoPrefixMatches) {
  auto a = file("src/a.py");
  symbol(a, "get_current_user", "function");
  symbol(a, "UserGetter", "class");
  symbol(a, "fetchUser", "function");
  auto search = index().search_symbols_ex("getUser", std::nullopt, std::nullopt, std::nullopt, 20, 0);
  ASSERT_TRUE(search.ok()) << search.error().one_line();
  EXPECT_EQ(described(search->rows),
            (std::vector<std::string>{"UserGetter/class@src/a.py", "get_current_user/function@src/a.py"}));
  EXPECT_EQ(search->total, 2u);
  ASSERT_TRUE(search->tier.has_value());
  auto served = std::get<TokenTierServed>(*search->tier);
  EXPECT_EQ(served.names, 2u);
  // One word: no tier at all; an import-only search never falls back.
  EXPECT_FALSE(index().search_symbols_ex("user", std::nullopt, std::nullopt, std::nullopt, 20, 0)->tier.has_value());
  EXPECT_FALSE(
      index().search_symbols_ex("get user", std::string("import"), std::nullopt, std::nullopt, 20, 0)->tier.has_value());
}

TEST_F(RowsTest, TheNameTokenTierRefusesTooManyNamesOrRows) {
  auto a = file("src/a.py");
  std::string insert = "BEGIN;";
  for (int i = 0; i < 201; ++i) {
    insert += "INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES (" +
              std::to_string(a) + ", 'get_user_" + std::to_string(i) + "', 'function', 'python', 1, 0, 1, 0);";
  }
  exec(insert + "COMMIT;");
  project_.commit();
  auto names = index().search_symbols_ex("getUser", std::nullopt, std::nullopt, std::nullopt, 20, 0);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->rows.empty());
  EXPECT_EQ(names->total, 0u);
  auto refused = std::get<TokenTierRefused>(*names->tier);
  EXPECT_EQ(refused.bound, "names");
  EXPECT_EQ(refused.matched, 201u);
  EXPECT_EQ(refused.cap, 200u);

  exec("DELETE FROM symbols WHERE name = 'get_user_200'");
  project_.commit();
  auto served = index().search_symbols_ex("getUser", std::nullopt, std::nullopt, std::nullopt, 5, 0);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(std::get<TokenTierServed>(*served->tier).names, 200u);
  EXPECT_EQ(served->total, 200u);
  EXPECT_EQ(served->rows.size(), 5u);

  // 150 names carried by 2100 rows.
  exec("DELETE FROM symbols");
  insert = "BEGIN;";
  for (int i = 0; i < 2100; ++i) {
    insert += "INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES (" +
              std::to_string(a) + ", 'get_user_" + std::to_string(i % 150) + "', 'function', 'python', 1, 0, 1, 0);";
  }
  exec(insert + "COMMIT;");
  project_.commit();
  auto rows = index().search_symbols_ex("getUser", std::nullopt, std::nullopt, std::nullopt, 20, 0);
  ASSERT_TRUE(rows.ok());
  auto by_rows = std::get<TokenTierRefused>(*rows->tier);
  EXPECT_EQ(by_rows.bound, "rows");
  EXPECT_EQ(by_rows.matched, 2100u);
  EXPECT_EQ(by_rows.cap, 2000u);
}

TEST_F(RowsTest, NameFallbackCountsByShape) {
  auto py = file("src/a.py");
  auto ts = file("web/b.ts", "typescript");
  auto foo = symbol(py, "foo", "function", 0, 0);
  auto type = symbol(py, "Foo", "struct");
  auto bar = symbol(py, "bar", "method", 4, 0, type);
  ref(py, "foo", "call");
  ref(py, "foo", "call");
  ref(py, "foo", "method_call");
  ref(ts, "foo", "call");            // another language
  ref(py, "foo", "binding");         // bindings never count
  ref(py, "foo", "call", foo);       // resolved ones never count
  ref(py, "bar", "method_call");
  ref(py, "bar", "method_call");
  for (int i = 0; i < 3; ++i) ref(py, "bar", "call", std::nullopt, "Foo");
  ref(py, "bar", "call", std::nullopt, "Other");
  ref(py, "bar", "call", std::nullopt, "x.Foo::Foo");  // names the type twice, counted once
  ref(py, "bar", "call");
  auto rows = on_lease(index(), [&](indexer::db::Connection& c) {
    std::vector<SymbolRow> out{*query_get_symbol(c, foo).value(), *query_get_symbol(c, bar).value()};
    return out;
  });
  EXPECT_EQ(rows[0].name_fallback_count, 2u);
  EXPECT_EQ(rows[0].name_fallback_shape_excluded, 1u);
  EXPECT_EQ(rows[1].name_fallback_count, 6u);
  EXPECT_EQ(rows[1].name_fallback_shape_excluded, 2u);
  EXPECT_FALSE(rows[0].name_fallback_unmeasured.has_value());
}

// Rows of one name in two languages, on one page: each counts the uses in
// its own language, read once and kept per language.
TEST_F(RowsTest, NameFallbackCountsOfOneNameInTwoLanguages) {
  auto py = file("src/a.py");
  auto ts = file("web/b.ts", "typescript");
  auto in_py = symbol(py, "foo", "function");
  auto in_ts = symbol(ts, "foo", "function", 0, 0, std::nullopt, 1, "typescript");
  for (int i = 0; i < 2; ++i) ref(py, "foo", "call");
  for (int i = 0; i < 3; ++i) ref(ts, "foo", "call");
  auto counts = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      std::vector<std::optional<std::uint64_t>> out;
      // The result outlives the loop, which reads into it.
      const auto rows = query_get_symbols(c, {in_ts, in_py});
      for (const auto& row : rows.value()) out.push_back(row->name_fallback_count);
      out.push_back((*query_get_symbol(c, in_ts).value()).name_fallback_count);
      return out;
    });
  };
  const std::vector<std::optional<std::uint64_t>> want{3u, 2u, 3u};
  EXPECT_EQ(counts(), want);
  EXPECT_EQ(counts(), want);  // from the kept groups
}

// Counts read again on the same pooled connections follow every commit in
// between, whether or not the writer moved the content revision.
TEST_F(RowsTest, NameFallbackCountsFollowCommitsBetweenReads) {
  auto py = file("src/a.py");
  auto foo = symbol(py, "foo", "function", 0, 0);
  ref(py, "foo", "call");
  auto count = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      return (*query_get_symbol(c, foo).value()).name_fallback_count;
    });
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count(), 1u);  // every connection of the pool
  ref(py, "foo", "call");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count(), 2u);
  exec("UPDATE refs SET target_id = " + std::to_string(foo));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count(), 0u);
}

// Every pooled connection is known to the shared name groups from the
// start: a connection's first call takes what another read on the same state
// instead of dropping it and reading the name's references again.
TEST_F(RowsTest, AConnectionsFirstCallTakesTheNameGroupsAnotherRead) {
  auto py = file("src/a.py");
  auto foo = symbol(py, "foo", "function");
  ref(py, "foo", "call");
  auto first = index().pool()->checkout();
  auto unused = index().pool()->checkout();
  ASSERT_TRUE(first.ok() && unused.ok());
  EXPECT_EQ((*query_get_symbol(first->connection(), foo).value()).name_fallback_count, 1u);
  std::optional<std::uint64_t> count;
  const auto texts = statements_run(unused->connection(), [&](indexer::db::Connection& c) {
    count = (*query_get_symbol(c, foo).value()).name_fallback_count;
  });
  EXPECT_EQ(count, 1u);
  for (const auto& text : texts) EXPECT_EQ(text.find("GROUP BY 1, 2, 3, 4, 5"), std::string::npos) << text;
}

// Calls on every pooled connection at once share the reading of a name's
// references (one reads, the others wait for it); each answer is the one a
// call alone gets.
TEST_F(RowsTest, NameFallbackCountsAgreeAcrossConcurrentCalls) {
  auto py = file("src/a.py");
  for (int i = 0; i < 6; ++i) symbol(py, "f" + std::to_string(i % 3), "function", i, 0, std::nullopt, i + 1);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k <= i; ++k) ref(py, "f" + std::to_string(i), "call");
  }
  auto counts_of = [](const Result<SymbolPage>& page) {
    std::vector<std::optional<std::uint64_t>> out;
    if (page.ok()) {
      for (const auto& r : page->rows) out.push_back(r.name_fallback_count);
    }
    return out;
  };
  const auto alone = counts_of(index().file_outline("src/a.py", false, 100, 0));
  ASSERT_EQ(alone, (std::vector<std::optional<std::uint64_t>>{1u, 2u, 3u, 1u, 2u, 3u}));
  auto shared = local_index_of(project_, 4);  // a fresh pool: every connection reads at first
  std::atomic<int> differing{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        if (counts_of(shared->file_outline("src/a.py", false, 100, 0)) != alone) ++differing;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(differing.load(), 0);
}

// The counts read from the groups kept for the whole index equal those read
// name by name, for every shape a row can have: a free function and a method
// (plain calls qualified by the container, by another name, by a path of
// it, or not at all), one name in two languages, a name without unresolved
// references, zero rows with and without a use channel or a decorator, and
// one without a channel but named on a use reference. The kept groups serve
// until a commit; a name whose rows cannot be read as text is left to the
// statements, which fail as they did.
TEST_F(RowsTest, NameFallbackCountsFromTheKeptGroupsEqualThoseReadByName) {
  auto py = file("src/a.py");
  auto ts = file("web/b.ts", "typescript");
  std::vector<std::int64_t> ids;
  auto type = symbol(py, "Foo", "class", 0, 0, std::nullopt, 1);
  ids.push_back(type);
  ids.push_back(symbol(py, "run", "method", 4, 0, type, 2));
  ids.push_back(symbol(py, "run", "function", 0, 0, std::nullopt, 5));
  ids.push_back(symbol(ts, "run", "function", 0, 0, std::nullopt, 1, "typescript"));
  ids.push_back(symbol(py, "size", "property", 4, 0, type, 3));
  ids.push_back(symbol(py, "quiet", "function", 0, 0, std::nullopt, 7));     // used, all resolved
  ids.push_back(symbol(py, "lonely", "variable", 0, 0, std::nullopt, 8));    // no use channel
  auto decorated = symbol(py, "hooked", "function", 0, 0, std::nullopt, 10);  // under a decorator
  exec("UPDATE symbols SET attr_start_line = 9 WHERE id = " + std::to_string(decorated));
  ids.push_back(decorated);
  // No call resolves to a function of its language, but its name is on one
  // (resolved to a class): a measured zero.
  auto widget = symbol(ts, "Widget", "class", 0, 0, std::nullopt, 3, "typescript");
  ids.push_back(symbol(ts, "orphan", "function", 0, 0, std::nullopt, 5, "typescript"));
  ref(ts, "orphan", "call", widget);
  for (const char* q : {"Foo", "Foo", "app::Foo", "pkg/Foo", "Other", "FooBar", ""})
    ref(py, "run", "call", std::nullopt, q);
  for (int i = 0; i < 3; ++i) ref(py, "run", "method_call");
  ref(py, "run", "method_call", std::nullopt, "self");
  ref(py, "run", "binding");
  ref(py, "run", "read");
  ref(py, "run", "call", ids[2]);  // resolved: never counted
  for (int i = 0; i < 2; ++i) ref(ts, "run", "call", std::nullopt, "Foo");
  ref(py, "size", "read");
  ref(py, "size", "write", std::nullopt, "self");
  ref(py, "quiet", "call", ids[5]);
  ref(py, "Foo", "type");
  auto counts = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      std::vector<std::string> out;
      auto describe = [&](const SymbolRow& r) {
        out.push_back(r.name + "/" + r.kind + ": " +
                      (r.name_fallback_count ? std::to_string(*r.name_fallback_count) : "-") + " " +
                      (r.name_fallback_shape_excluded ? std::to_string(*r.name_fallback_shape_excluded) : "-") + " " +
                      r.name_fallback_unmeasured.value_or(""));
      };
      for (auto id : ids) describe(*query_get_symbol(c, id).value());
      for (const char* path : {"src/a.py", "web/b.ts"}) {
        const SymbolPage page = query_file_outline(c, path, false, 100, 0).value();
        for (const auto& r : page.rows) describe(r);
      }
      return out;
    });
  };
  auto by_name_statements = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      int n = 0;
      const auto outline = [&](indexer::db::Connection& conn) {
        (void)query_file_outline(conn, "src/a.py", false, 100, 0);
      };
      for (const auto& text : statements_run(c, outline))
        n += text.find("INDEXED BY idx_refs_unresolved_name") != std::string::npos ? 1 : 0;
      return n;
    });
  };
  const auto by_name = counts();
  // The method: its method calls and the read, and the calls qualified by
  // Foo, Foo, app::Foo and pkg/Foo; the other three plain calls left out.
  ASSERT_EQ(by_name[1], "run/method: 9 3 ");
  ASSERT_EQ(by_name[2], "run/function: 8 4 ");
  ASSERT_EQ(by_name[8], "orphan/function: 0 0 ");
  // A commit that changes no reference, so that nothing read by name is
  // kept for the state the groups are read on.
  int others = 0;
  const auto unrelated = [&] { file("src/other" + std::to_string(++others) + ".py"); };
  unrelated();
  index().read_name_tally();
  EXPECT_EQ(by_name_statements(), 0);
  EXPECT_EQ(counts(), by_name);
  // A commit: the kept groups no longer serve, the counts follow it.
  ref(py, "run", "call", std::nullopt, "Foo");
  EXPECT_GT(by_name_statements(), 0);
  auto after = counts();
  EXPECT_EQ(after[1], "run/method: 10 3 ");
  unrelated();
  index().read_name_tally();
  EXPECT_EQ(by_name_statements(), 0);
  EXPECT_EQ(counts(), after);
  // A kind that is not valid text fails the counts by name; kept groups do
  // not hide it.
  exec("UPDATE refs SET kind = CAST(x'C328' AS TEXT) WHERE kind = 'read' AND name = 'size'");
  index().read_name_tally();
  auto size = on_lease(index(), [&](indexer::db::Connection& c) { return *query_get_symbol(c, ids[4]).value(); });
  EXPECT_FALSE(size.name_fallback_count.has_value());
  auto run = on_lease(index(), [&](indexer::db::Connection& c) { return *query_get_symbol(c, ids[1]).value(); });
  EXPECT_EQ(run.name_fallback_count, 10u);
}

// The daemon's writer names, with each commit, the names whose unresolved
// references it changed: what was grouped of the other names' references,
// read by name or in the tally, serves the state the commit made without a
// statement, a name the commit changed is read again, and every count
// equals a fresh read's (after a commit that named nothing).
TEST_F(RowsTest, ACommitHasOnlyTheNamesItChangedReadAgainForTheNameFallbackCounts) {
  ASSERT_TRUE(indexer::db::start_unresolved_name_journal(project_.writer()).ok());
  auto py = file("src/a.py");
  auto type = symbol(py, "Foo", "class", 0, 0, std::nullopt, 1);
  const std::vector<std::int64_t> ids{symbol(py, "run", "method", 4, 0, type, 2),
                                      symbol(py, "stop", "function", 0, 0, std::nullopt, 5),
                                      symbol(py, "size", "property", 4, 0, type, 3)};
  const std::vector<std::string> names{"run", "stop", "size"};
  for (const char* q : {"Foo", "", "Other"}) ref(py, "run", "call", std::nullopt, q);
  ref(py, "run", "method_call");
  for (const char* kind : {"call", "call", "read"}) ref(py, "stop", kind);
  ref(py, "size", "read");
  project_.commit_noting_names();
  // The rows' counts, and the names read by name for them.
  struct Read {
    std::vector<std::string> counts;
    std::set<std::string> by_name;
  };
  const auto read = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      Read out;
      const auto rows = [&](indexer::db::Connection& conn) {
        for (auto id : ids) {
          const SymbolRow r = *query_get_symbol(conn, id).value();
          out.counts.push_back(r.name + ": " + (r.name_fallback_count ? std::to_string(*r.name_fallback_count) : "-") +
                               " " + (r.name_fallback_shape_excluded ? std::to_string(*r.name_fallback_shape_excluded) : "-"));
        }
      };
      for (const auto& text : statements_run(c, rows)) {
        if (text.find("INDEXED BY idx_refs_unresolved_name") == std::string::npos) continue;
        for (const auto& name : names)
          if (text.find("'" + name + "'") != std::string::npos) out.by_name.insert(name);
      }
      return out;
    });
  };
  // What a commit the writer did not name leaves to be read: every name.
  const auto fresh = [&] {
    project_.commit();
    Read r = read();
    EXPECT_EQ(r.by_name, (std::set<std::string>{"run", "stop", "size"}));
    return r.counts;
  };
  Read first = read();
  EXPECT_EQ(first.counts, (std::vector<std::string>{"run: 2 2", "stop: 3 0", "size: 1 0"}));
  EXPECT_EQ(first.by_name, (std::set<std::string>{"run", "stop", "size"}));
  EXPECT_EQ(read().by_name, std::set<std::string>{});

  struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> read_again;
  };
  const Step steps[] = {
      {"an unresolved reference added", [&] { ref(py, "stop", "call"); }, {"stop"}},
      {"one bound", [&] { exec("UPDATE refs SET target_id = " + std::to_string(ids[1]) + " WHERE qualifier = 'Other'"); },
       {"run"}},
      {"bound references added and moved",
       [&] {
         ref(py, "size", "read", type);
         exec("UPDATE refs SET start_col = 5 WHERE name = 'size'");
       },
       {}},
  };
  for (const Step& step : steps) {
    step.change();
    project_.commit_noting_names();
    const Read carried = read();
    EXPECT_EQ(carried.by_name, step.read_again) << step.what;
    EXPECT_EQ(carried.counts, fresh()) << step.what;
  }
  EXPECT_EQ(read().counts, (std::vector<std::string>{"run: 2 1", "stop: 4 0", "size: 1 0"}));

  // The tally, read for one state, serves the next but for the names changed.
  index().read_name_tally();
  EXPECT_EQ(read().by_name, std::set<std::string>{});
  ref(py, "size", "write");
  project_.commit_noting_names();
  EXPECT_FALSE(on_lease(index(), [&](indexer::db::Connection& c) {
    return name_fallback_tally_stale(*pooled_snapshot_watch().observe(c, read_generation_scope(c)));
  }));
  const Read carried = read();
  EXPECT_EQ(carried.by_name, std::set<std::string>{"size"});
  EXPECT_EQ(carried.counts, (std::vector<std::string>{"run: 2 1", "stop: 4 0", "size: 2 0"}));
  EXPECT_EQ(carried.counts, fresh());
}

// The heaviest names' references, read ahead for the reference pages, give
// the name-fallback counts of those names before any tally is read: equal to
// those read by name for a method, a free function and the same name in
// another language, with no statement by name; a commit has them read by
// name again, and a reference whose kind is not text fails both reads.
TEST_F(RowsTest, NameFallbackCountsOfTheHeaviestNamesComeFromTheirReadReferences) {
  auto py = file("src/a.py");
  auto ts = file("web/b.ts", "typescript");
  auto type = symbol(py, "Foo", "class", 0, 0, std::nullopt, 1);
  const std::vector<std::int64_t> ids{symbol(py, "run", "method", 4, 0, type, 2),
                                      symbol(py, "run", "function", 0, 0, std::nullopt, 5),
                                      symbol(ts, "run", "function", 0, 0, std::nullopt, 1, "typescript"),
                                      symbol(py, "size", "property", 4, 0, type, 3)};
  for (const char* q : {"Foo", "app::Foo", "Other", ""}) ref(py, "run", "call", std::nullopt, q);
  for (int i = 0; i < 3; ++i) ref(py, "run", "method_call", std::nullopt, i ? "" : "self");
  ref(py, "run", "binding");
  ref(py, "run", "read");
  ref(py, "run", "call", ids[1]);
  ref(ts, "run", "call", std::nullopt, "Foo");
  ref(py, "size", "read");
  ref(py, "size", "write", std::nullopt, "self");
  auto counts = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      std::vector<std::string> out;
      for (auto id : ids) {
        const SymbolRow r = *query_get_symbol(c, id).value();
        out.push_back(r.name + "/" + r.kind + ": " +
                      (r.name_fallback_count ? std::to_string(*r.name_fallback_count) : "-") + " " +
                      (r.name_fallback_shape_excluded ? std::to_string(*r.name_fallback_shape_excluded) : "-"));
      }
      return out;
    });
  };
  auto by_name_statements = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      int n = 0;
      const auto lookups = [&](indexer::db::Connection& conn) {
        for (auto id : ids) (void)query_get_symbol(conn, id);
      };
      for (const auto& text : statements_run(c, lookups))
        n += text.find("INDEXED BY idx_refs_unresolved_name") != std::string::npos ? 1 : 0;
      return n;
    });
  };
  NameRefLists names(1'000'000, 1);
  std::atomic<bool> stop{false};
  const auto read_names = [&] { ASSERT_TRUE(on_lease(index(), [&](auto& c) { return names.read(c, stop); }).ok()); };
  int others = 0;
  const auto unrelated = [&] { file("src/other" + std::to_string(++others) + ".py"); };

  const auto by_name = counts();
  // The method: its method calls, the read and the two calls qualified by
  // its class; the function: the plain calls and the read.
  ASSERT_EQ(by_name, (std::vector<std::string>{"run/method: 6 2", "run/function: 5 3", "run/function: 1 0",
                                               "size/property: 2 0"}));
  unrelated();
  read_names();
  EXPECT_EQ(by_name_statements(), 0);
  EXPECT_EQ(counts(), by_name);

  ref(py, "run", "call", std::nullopt, "pkg/Foo");
  EXPECT_GT(by_name_statements(), 0);
  const auto after = counts();
  EXPECT_EQ(after[0], "run/method: 7 2");
  unrelated();
  read_names();
  EXPECT_EQ(by_name_statements(), 0);
  EXPECT_EQ(counts(), after);

  // A kind that is not valid text fails the names' read and the counts by
  // name alike; the groups read before do not hide it.
  exec("UPDATE refs SET kind = CAST(x'C328' AS TEXT) WHERE kind = 'read' AND name = 'run'");
  EXPECT_FALSE(on_lease(index(), [&](auto& c) { return names.read(c, stop); }).ok());
  EXPECT_GT(by_name_statements(), 0);
  EXPECT_EQ(counts()[0], "run/method: - -");
}

// The symbol-kind census of `stats`, read again on the same pooled
// connections, follows every commit in between.
TEST_F(RowsTest, TheSymbolKindCensusFollowsCommitsBetweenReads) {
  auto py = file("src/a.py");
  symbol(py, "foo", "function");
  auto census = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      return symbol_kind_census(c, read_generation_scope(c)).value();
    });
  };
  for (int i = 0; i < 4; ++i) {
    auto basis = census();
    EXPECT_EQ(basis.symbol_kinds_measured, 1u);
    EXPECT_EQ(basis.alias_qualified_refs, 0u);
  }
  symbol(py, "Foo", "class");
  exec("INSERT INTO imports (file_id, module, start_line, bound_name, alias) VALUES (" + std::to_string(py) +
       ", 'numpy', 1, 'np', 'np')");
  ref(py, "array", "call", std::nullopt, "np");
  for (int i = 0; i < 4; ++i) {
    auto basis = census();
    EXPECT_EQ(basis.symbol_kinds_measured, 2u);
    EXPECT_EQ(basis.alias_qualified_refs, 1u);
  }
}

// The references qualified by an import alias are counted from the rollups
// the writer keeps per qualifier and per alias; through inserts, edits,
// deletes and alias changes the count equals the statement over every
// reference, and an index without the rollups is counted from the imports
// and the references themselves.
TEST_F(RowsTest, TheAliasQualifiedCountOfTheKeptRollupEqualsTheCountOverEveryReference) {
  auto a = file("src/a.py");
  auto b = file("src/b.py");
  auto target = symbol(a, "array", "function");
  const auto alias = [&](std::int64_t f, const std::string& module, const std::string& as) {
    exec("INSERT INTO imports (file_id, module, start_line, bound_name, alias) VALUES (" + std::to_string(f) + ", '" +
         module + "', 1, '" + as + "', " + (as == "NULL" ? "NULL" : "'" + as + "'") + ")");
  };
  alias(a, "numpy", "np");       // counts
  alias(a, "os.path", "path");   // the module ends with its alias: left out
  alias(b, "pandas", "");        // an empty alias: left out
  alias(b, "json", "NULL");      // no alias
  for (const char* q : {"np", "np", "path", "other", ""}) ref(a, "f", "call", std::nullopt, q);
  ref(b, "array", "call", target, "np");  // resolved ones count too
  ref(b, "g", "read", std::nullopt, "other");
  const auto kept = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      return symbol_kind_census(c, read_generation_scope(c)).value().alias_qualified_refs;
    });
  };
  const auto counted = [&] {
    return static_cast<std::uint64_t>(*project_.writer().query_int64(
        "SELECT COUNT(*) FROM refs r WHERE r.qualifier IS NOT NULL AND r.qualifier IN (SELECT i.alias FROM imports i "
        "WHERE i.alias IS NOT NULL AND i.alias <> '' AND i.module NOT LIKE '%' || i.alias)"));
  };
  struct Step {
    const char* what;
    std::string sql;
    std::uint64_t expected;
  };
  const std::vector<Step> steps = {
      {"as written", "", 3},
      {"a qualifier edited", "UPDATE refs SET qualifier = 'np' WHERE qualifier = 'other' AND file_id = " +
                                 std::to_string(a), 4},
      {"an alias that now counts", "INSERT INTO imports (file_id, module, start_line, bound_name, alias) VALUES (" +
                                       std::to_string(b) + ", 'lib.x', 2, 'other', 'other')", 5},
      {"a file deleted", "DELETE FROM files WHERE id = " + std::to_string(b), 3},
      {"its references written again", "INSERT INTO files (id, path, lang, size, mtime_ns, hash, indexed_at) VALUES (" +
                                           std::to_string(b) + ", 'src/b.py', 'python', 1, 1, x'00', 1); "
                                           "INSERT INTO refs (file_id, name, kind, start_line, start_col, end_line, "
                                           "end_col, qualifier, lang) VALUES (" + std::to_string(b) +
                                           ", 'h', 'call', 1, 0, 1, 1, 'np', 'python')", 4},
      {"every reference deleted", "DELETE FROM refs", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.sql.empty()) exec(step.sql);
    EXPECT_EQ(counted(), step.expected);
    EXPECT_EQ(kept(), std::optional<std::uint64_t>(step.expected));
  }
  ref(a, "f", "call", std::nullopt, "np");
  // Without the kept aliases they are taken from the imports; without the
  // per-qualifier rollup the references are counted themselves.
  exec("DROP TABLE import_aliases_rollup");
  EXPECT_EQ(kept(), std::optional<std::uint64_t>(1u));
  exec("DROP TABLE ref_qualifiers_rollup");
  EXPECT_EQ(kept(), std::optional<std::uint64_t>(1u));
}

TEST_F(RowsTest, AZeroIsWithheldOnlyWithoutAUseChannelOrUnderADecorator) {
  auto py = file("src/a.py");
  auto used_elsewhere = symbol(py, "used", "function");
  auto lonely = symbol(py, "lonely", "function", 0, 0, std::nullopt, 5);
  auto seen = symbol(py, "seen", "function", 0, 0, std::nullopt, 9);
  auto module = symbol(py, "pkg", "module");
  auto read = [&](std::int64_t id) {
    return on_lease(index(), [&](indexer::db::Connection& c) { return *query_get_symbol(c, id).value(); });
  };
  // No resolved use of any function: no channel to see uses through.
  EXPECT_EQ(read(lonely).name_fallback_unmeasured, "no_use_reference_channel");
  EXPECT_FALSE(read(lonely).name_fallback_count.has_value());
  EXPECT_EQ(read(module).name_fallback_unmeasured, "no_use_reference_channel");
  // A resolved call named `seen` (to another function): the channel exists,
  // and the name does occur on use references, none of which fell back.
  ref(py, "seen", "call", used_elsewhere);
  EXPECT_EQ(read(seen).name_fallback_count, 0u);
  EXPECT_FALSE(read(seen).name_fallback_unmeasured.has_value());
  // With the channel there, a name that occurs on no use reference is a
  // measured zero too: nothing above it generates uses.
  EXPECT_EQ(read(lonely).name_fallback_count, 0u);
  EXPECT_FALSE(read(lonely).name_fallback_unmeasured.has_value());
  // Only a leading attribute or decorator block makes generated uses
  // possible, whatever the names of the use references say.
  exec("UPDATE symbols SET attr_start_line = 4 WHERE id = " + std::to_string(seen));
  EXPECT_EQ(read(seen).name_fallback_unmeasured, "uses_may_be_generated");
  EXPECT_FALSE(read(seen).name_fallback_count.has_value());
  exec("UPDATE symbols SET attr_start_line = 4 WHERE id = " + std::to_string(lonely));
  EXPECT_EQ(read(lonely).name_fallback_unmeasured, "uses_may_be_generated");
  // A decorated module-level name of a kind no use reference records.
  exec("UPDATE symbols SET attr_start_line = 1 WHERE id = " + std::to_string(module));
  EXPECT_EQ(read(module).name_fallback_unmeasured, "no_use_reference_channel");
}

TEST_F(RowsTest, NameFallbackFailureLeavesRowsWithRefCountOnly) {
  auto py = file("src/a.py");
  auto foo = symbol(py, "foo", "function");
  exec("DROP INDEX idx_refs_unresolved_name");
  ProcessLog::get().clear();
  auto row = on_lease(index(), [&](indexer::db::Connection& c) { return *query_get_symbol(c, foo).value(); });
  EXPECT_EQ(row.ref_count, 0);
  EXPECT_FALSE(row.name_fallback_count.has_value());
  EXPECT_FALSE(row.name_fallback_shape_excluded.has_value());
  EXPECT_FALSE(row.name_fallback_unmeasured.has_value());
}

// A first index being written in another process drops the name indexes
// behind its mark: the counts stay, read without them.
TEST_F(RowsTest, NameFallbackCountsWhileAFirstIndexHasDroppedTheNameIndex) {
  auto py = file("src/a.py");
  auto used = symbol(py, "used", "function");
  auto seen = symbol(py, "seen", "function", 0, 0, std::nullopt, 9);
  ref(py, "seen", "call", used);
  ref(py, "seen", "call");
  auto read = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) { return *query_get_symbol(c, seen).value(); });
  };
  const auto want = read();
  ASSERT_TRUE(want.name_fallback_count.has_value());
  exec("CREATE TABLE deferred_indexes (position INTEGER PRIMARY KEY, name TEXT NOT NULL, sql TEXT NOT NULL); "
       "DROP INDEX idx_refs_name_lang; DROP INDEX idx_refs_unresolved_name");
  const auto during = read();
  EXPECT_EQ(during.name_fallback_count, want.name_fallback_count);
  EXPECT_EQ(during.name_fallback_unmeasured, want.name_fallback_unmeasured);
  // Without the mark a missing index is a fault, reported as before.
  exec("DROP TABLE deferred_indexes");
  EXPECT_FALSE(read().name_fallback_count.has_value());
}

TEST_F(RowsTest, CountsCostAFixedHandfulOfStatementsPerPage) {
  auto py = file("src/a.py");
  std::string insert = "BEGIN;";
  for (int i = 0; i < 450; ++i) {
    insert += "INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, end_col) VALUES (" +
              std::to_string(py) + ", 'n" + std::to_string(i) + "', 'function', 'python', 1, 0, 1, 0);";
  }
  exec(insert + "COMMIT;");
  int statements = 0;
  auto page = on_lease(index(), [&](indexer::db::Connection& c) {
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT,
                     [](unsigned, void* n, void*, void*) {
                       ++*static_cast<int*>(n);
                       return 0;
                     },
                     &statements);
    auto result = query_file_outline(c, "src/a.py", false, 1000, 0);
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    return result;
  });
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->rows.size(), 450u);
  // Generation probes, count, rows; two batches (400 + 50) for each of the two
  // count statements; attributes in two batches; one channel test; use names
  // in two batches.
  EXPECT_LE(statements, 20) << statements;
}

TEST_F(RowsTest, LookupsOfOneFile) {
  auto a = file("src/main.rs", "rust");
  file("src/domain.rs", "rust");
  file("lib/Rakefile", "ruby");
  file("MAIN.RS", "rust");
  auto outer = symbol(a, "Outer", "struct", 0, 0, std::nullopt, 1);
  symbol(a, "inner", "method", 4, 0, outer, 2);
  symbol(a, "later", "function", 0, 0, std::nullopt, 9);
  exec("UPDATE symbols SET visibility = 'pub' WHERE name = 'later'");
  exec("UPDATE files SET parse_error = 'syntax' WHERE path = 'src/main.rs'");
  on_lease(index(), [&](indexer::db::Connection& c) {
    auto outline = query_file_outline(c, "src/main.rs", false, 2, 0);
    ASSERT_TRUE(outline.ok());
    EXPECT_EQ(outline->total, 3u);
    EXPECT_EQ(described(outline->rows), (std::vector<std::string>{"Outer/struct@src/main.rs", "inner/method@src/main.rs"}));
    EXPECT_EQ(outline->rows[1].container_name, "Outer");
    EXPECT_FALSE(outline->rows[0].visibility.has_value());  // stored "unknown"
    auto top = query_file_outline(c, "src/main.rs", true, 10, 0);
    EXPECT_EQ(top->total, 2u);
    // A last page shorter than its limit ends the rows; one past them counts them.
    auto last = query_file_outline(c, "src/main.rs", false, 2, 2);
    EXPECT_EQ(described(last->rows), (std::vector<std::string>{"later/function@src/main.rs"}));
    EXPECT_EQ(last->total, 3u);
    auto past = query_file_outline(c, "src/main.rs", false, 10, 50);
    EXPECT_TRUE(past->rows.empty());
    EXPECT_EQ(past->total, 3u);
    EXPECT_EQ(query_file_outline(c, "nope.rs", false, 10, 0)->total, 0u);

    auto names = query_symbol_names(c, "src/main.rs");
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->file_found);
    EXPECT_TRUE(names->parse_error);
    ASSERT_EQ(names->names.size(), 3u);
    EXPECT_EQ(names->names[2].name, "later");
    EXPECT_FALSE(query_symbol_names(c, "nope.rs")->file_found);

    auto entries = query_entry_points(c);
    ASSERT_TRUE(entries.ok());
    std::vector<std::string> paths;
    for (const auto& e : *entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"lib/Rakefile", "src/domain.rs", "src/main.rs"}));

    auto at = query_symbol_at(c, "src/main.rs", 2);
    ASSERT_TRUE(at.ok() && at->has_value());
    EXPECT_EQ((*at)->name, "inner");  // the innermost span
    EXPECT_FALSE(query_symbol_at(c, "src/main.rs", 50)->has_value());
    EXPECT_FALSE(query_get_symbol(c, 9999)->has_value());
    EXPECT_EQ((*query_get_symbol(c, outer))->name, "Outer");
  });
}

TEST_F(RowsTest, SimilarNamesAndTheMostReferenced) {
  auto a = file("src/a.py");
  for (const char* name : {"getUserName", "get_user", "getUsers", "fetchUserById", "getaway", "\xc3\x84nderung"})
    symbol(a, name, "function");
  auto first = symbol(a, "popular", "function", 0, 5);
  symbol(a, "also", "function", 0, 5);
  symbol(a, "less", "function", 0, 1);
  (void)first;
  on_lease(index(), [&](indexer::db::Connection& c) {
    auto names = query_similar_symbol_names(c, "getUser", 10);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (std::vector<std::string>{"getUsers", "getUserName", "getaway", "get_user"}));
    EXPECT_TRUE(query_similar_symbol_names(c, "getUser", 0)->empty());
    // ASCII letters match in either case, other letters only as written;
    // names beginning with the query come first, then names holding it, then
    // names sharing its first three characters.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"GETUSER", {"getUsers", "getUserName", "getaway", "get_user"}},
        {"user", {"getUsers", "get_user", "getUserName", "fetchUserById"}},
        {"\xc3\x84nd", {"\xc3\x84nderung"}},
        {"\xc3\xa4nd", {}},
        {"get%", {"getaway", "getUsers", "get_user", "getUserName"}},  // `%` as written: only the three characters
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(*query_similar_symbol_names(c, query, 10), expected) << query;
    auto top = query_top_referenced_symbols(c, 2);
    ASSERT_TRUE(top.ok());
    ASSERT_EQ(top->size(), 2u);
    EXPECT_EQ((*top)[0].name, "popular");
    EXPECT_EQ((*top)[1].name, "also");
  });
}

// The names kept in memory answer the similar-names and the name-token
// candidates exactly as the statements over every symbol do: ASCII folded and
// nothing else, lengths in characters, ties in byte order, `%` and `_` as
// written, a name written twice once; a commit's state is never answered from
// the list of the state before it.
TEST_F(RowsTest, TheKeptNamesAnswerAsTheStatementsOverEverySymbol) {
  auto a = file("src/a.py");
  auto b = file("src/b.rs", "rust");
  for (const char* name : {"getUserName", "get_user", "getUsers", "GetUsers", "fetchUserById", "getaway", "GETAWAY",
                           "get%sign", "get_x", "getXs", "\xc3\x84nderung", "\xc3\xa4nderung", "a\xc3\xa9" "b", "ab",
                           "user_get", "UserGetter", "x"})
    symbol(a, name, "function");
  symbol(b, "getUsers", "fn", 0, 0, std::nullopt, 1, "rust");
  project_.commit();
  const std::vector<std::string> queries = {"getUser", "GETUSER", "user", "get", "ge", "", "get%", "get_",
                                            "\xc3\x84nd", "\xc3\xa4n", "a\xc3\xa9", "zz", "getUsersAndMore", "X"};
  const std::vector<std::vector<std::string>> word_sets = {
      {"get", "user"}, {"USER", "get"}, {"get", "%"}, {"\xc3\x84", "rung"}, {"zz", "get"}};
  on_lease(index(), [&](indexer::db::Connection& c) {
    KeptNames kept;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(kept.read(c, stop).ok());
    auto key = snapshot_key(c, 0);
    ASSERT_TRUE(key.has_value());
    auto list = kept.of(*key);
    ASSERT_TRUE(list);
    for (const std::string& q : queries)
      for (std::uint64_t n : {0u, 1u, 3u, 50u}) {
        auto statement = query_similar_symbol_names(c, q, n);
        ASSERT_TRUE(statement.ok());
        EXPECT_EQ(similar_names_in(*list, q, n), *statement) << "query '" << q << "', " << n;
      }
    for (const auto& words : word_sets) {
      std::string sql = "SELECT DISTINCT name FROM symbols WHERE 1";
      for (const auto& w : words) sql += " AND name LIKE '%" + escape_like_pattern(w) + "%' ESCAPE '\\'";
      std::vector<std::string> statement;
      auto st = c.prepare(sql + " ORDER BY name");
      ASSERT_TRUE(st.ok());
      for (;;) {
        auto more = st->step();
        ASSERT_TRUE(more.ok());
        if (!*more) break;
        statement.push_back(st->column_text(0));
      }
      EXPECT_EQ(names_holding_words(*list, words), statement) << words.front();
    }
  });
  // Through the index: the first call asks the statement and has the list
  // read behind it; the calls of that state, and of the states resolve
  // passes commit after it, then answer from the list (a row deleted under
  // the same revision shows which answered), and a commit's state asks the
  // statement again.
  const auto statement = *index().similar_symbol_names("getUser", 10);
  std::optional<SnapshotKey> key;
  on_lease(index(), [&](indexer::db::Connection& c) { key = snapshot_key(c, 0); });
  ASSERT_TRUE(key.has_value());
  for (int i = 0; i < 400 && !index().kept_symbol_names().of(*key); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(index().kept_symbol_names().of(*key));
  exec("DELETE FROM symbols WHERE name = 'getUsers'");
  EXPECT_EQ(*index().similar_symbol_names("getUser", 10), statement);
  // A resolve pass's commit keeps the list (it changes no symbol name).
  project_.commit_keeping_outline();
  EXPECT_EQ(*index().similar_symbol_names("getUser", 10), statement);
  // The writer deletes a file's row with its symbols and writes both again.
  exec("UPDATE files SET indexed_at = indexed_at + 1 WHERE id IN (" + std::to_string(a) + ", " + std::to_string(b) + ")");
  project_.commit();
  auto after = index().similar_symbol_names("getUser", 10);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(std::count(after->begin(), after->end(), "getUsers"), 0);
  on_lease(index(), [&](indexer::db::Connection& c) { EXPECT_EQ(*after, *query_similar_symbol_names(c, "getUser", 10)); });
}

// A list carried over to a later state from the files written since is the
// list read whole there: names a written file no longer holds leave when no
// other symbol holds them, new names take their place in byte order, a
// deleted file's names go, and the answers follow.
TEST_F(RowsTest, AKeptNameListCarriedOverEqualsTheListReadWhole) {
  auto a = file("src/a.py");
  auto b = file("src/b.py");
  auto c = file("src/c.py");
  for (const char* name : {"alpha", "shared", "Beta"}) symbol(a, name, "function");
  for (const char* name : {"gamma", "shared", "only_in_b", "gamma"}) symbol(b, name, "function");
  for (const char* name : {"delta", "only_in_c"}) symbol(c, name, "function");
  project_.commit();
  KeptNames kept;
  std::atomic<bool> stop{false};
  on_lease(index(), [&](indexer::db::Connection& conn) { ASSERT_TRUE(kept.read(conn, stop).ok()); });

  // b written again with other names, c deleted, d new; a untouched.
  exec("DELETE FROM symbols WHERE file_id IN (" + std::to_string(b) + ", " + std::to_string(c) + ")");
  exec("DELETE FROM files WHERE id IN (" + std::to_string(b) + ", " + std::to_string(c) + ")");
  // As the writer does, the new row has a new indexing time (the id may be reused).
  auto b2 = file("src/b.py");
  exec("UPDATE files SET indexed_at = 2 WHERE id = " + std::to_string(b2));
  for (const char* name : {"gamma", "Aardvark", "zeta", "\xc3\xa9t\xc3\xa9"}) symbol(b2, name, "function");
  auto d = file("src/d.py");
  exec("UPDATE files SET indexed_at = 3 WHERE id = " + std::to_string(d));
  for (const char* name : {"shared", "delta2", "alpha"}) symbol(d, name, "function");
  project_.commit();

  const auto carried_equals_whole = [&](indexer::db::Connection& conn) {
    auto carried = kept.carry(conn);
    ASSERT_TRUE(carried.ok());
    ASSERT_TRUE(*carried) << "a few files written: carried over";
    KeptNames whole;
    ASSERT_TRUE(whole.read(conn, stop).ok());
    auto key = snapshot_key(conn, 0);
    ASSERT_TRUE(key.has_value());
    auto read = whole.of(*key);
    ASSERT_TRUE(read);
    const NameList& x = **carried;
    const NameList& y = *read;
    EXPECT_EQ(x.bytes, y.bytes);
    EXPECT_EQ(x.folded, y.folded);
    EXPECT_EQ(x.ends, y.ends);
    EXPECT_EQ(x.chars, y.chars);
    // Ids differ (a carried list keeps them while the names stay); what
    // they stand for does not.
    const auto uses_by_place = [](const NameList& l) {
      std::vector<std::uint32_t> out;
      for (std::uint32_t id : l.id_at) out.push_back(l.uses[id]);
      return out;
    };
    EXPECT_EQ(uses_by_place(x), uses_by_place(y));
    const auto names_of = [](const NameList& l, const std::vector<std::uint32_t>& ids) {
      std::vector<std::string> out;
      for (std::uint32_t id : ids) {
        const std::uint32_t p = l.place_of_id.at(id);
        EXPECT_LT(p, l.ends.size());
        if (p >= l.ends.size()) continue;
        const std::uint32_t begin = p == 0 ? 0 : l.ends[p - 1];
        out.push_back(l.bytes.substr(begin, l.ends[p] - begin));
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    ASSERT_EQ(x.files.size(), y.files.size());
    for (const auto& [id, f] : y.files) {
      ASSERT_TRUE(x.files.count(id)) << id;
      EXPECT_EQ(names_of(x, *x.files.at(id).names), names_of(y, *f.names)) << id;
      EXPECT_EQ(x.files.at(id).indexed_at, f.indexed_at) << id;
    }
    EXPECT_EQ(kept.of(*key), *carried);
    for (const std::string q : {"only", "gam", "a", "shared", "\xc3\xa9"})
      EXPECT_EQ(similar_names_in(x, q, 50), *query_similar_symbol_names(conn, q, 50)) << q;
  };
  on_lease(index(), carried_equals_whole);

  // a written again with the same names (a body edit): no name comes or goes.
  exec("DELETE FROM symbols WHERE file_id = " + std::to_string(a));
  exec("DELETE FROM files WHERE id = " + std::to_string(a));
  auto a2 = file("src/a.py");
  exec("UPDATE files SET indexed_at = 4 WHERE id = " + std::to_string(a2));
  for (const char* name : {"alpha", "shared", "Beta"}) symbol(a2, name, "function");
  project_.commit();
  on_lease(index(), carried_equals_whole);

  // Rounds of files deleted, written again and added, from a small pool of
  // names (the first and last names go, several come before one place, one
  // comes where another goes), each list carried from the one before.
  const std::vector<std::string> pool = {"A", "a", "aa", "ab", "b", "ba", "m", "shared", "z", "zz", "\xc3\xa9"};
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::int64_t> live = {a2, b2, d};
  std::int64_t stamp = 10;
  for (int round = 0; round < 30; ++round) {
    for (int change = 0, changes = 1 + static_cast<int>(next(3)); change < changes; ++change) {
      const auto kind = next(3);
      if (kind == 0 && live.size() > 1) {
        const std::size_t k = next(static_cast<std::uint32_t>(live.size()));
        exec("DELETE FROM symbols WHERE file_id = " + std::to_string(live[k]));
        exec("DELETE FROM files WHERE id = " + std::to_string(live[k]));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      const auto f = file("src/r" + std::to_string(round) + "_" + std::to_string(change) + ".py");
      exec("UPDATE files SET indexed_at = " + std::to_string(++stamp) + " WHERE id = " + std::to_string(f));
      for (std::uint32_t n = 0, names = next(4); n < names; ++n) symbol(f, pool[next(static_cast<std::uint32_t>(pool.size()))], "function");
      live.push_back(f);
    }
    project_.commit();
    on_lease(index(), carried_equals_whole);
    if (HasFailure()) break;
  }
}

// The overview's answers are kept while the snapshot holds; a commit asks
// the index again.
TEST_F(RowsTest, TheMostReferencedAndTheEntryPointsAreKeptPerSnapshot) {
  auto a = file("src/a.py");
  symbol(a, "popular", "function", 0, 5);
  auto rising = symbol(a, "rising", "function", 0, 1);
  project_.commit();
  auto top = [&](std::uint64_t n) {
    auto r = index().top_referenced_symbols(n);
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& s : *r) out.push_back(s.name + " " + std::to_string(s.ref_count));
    }
    return out;
  };
  auto entries = [&] {
    auto r = index().entry_points();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& f : *r) out.push_back(f.path);
    }
    return out;
  };
  EXPECT_EQ(top(1), std::vector<std::string>{"popular 5"});
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_EQ(top(2), (std::vector<std::string>{"popular 5", "rising 1"}));
  EXPECT_EQ(top(2), (std::vector<std::string>{"popular 5", "rising 1"}));
  EXPECT_EQ(index().top_referenced_cache().computations(), 2u);

  exec("UPDATE symbols SET ref_count = 9 WHERE id = " + std::to_string(rising));
  file("src/main.rs", "rust");
  project_.commit();
  EXPECT_EQ(top(2), (std::vector<std::string>{"rising 9", "popular 5"}));
  EXPECT_EQ(entries(), std::vector<std::string>{"src/main.rs"});
  EXPECT_EQ(index().top_referenced_cache().computations(), 3u);
  EXPECT_EQ(index().entry_points_cache().computations(), 2u);
}

// The prefix search as it runs, through its statements and through the rank
// cache: every read of the name pattern goes through the case-folding name
// index, and the cache's name scan needs nothing but that index.
TEST_F(RowsTest, ThePrefixSearchUsesTheCaseFoldingNameIndex) {
  auto a = file("src/a.py");
  symbol(a, "getter", "function");
  SymbolRankCache ranks;
  auto [statements, cached] = on_lease(index(), [&](indexer::db::Connection& c) {
    auto direct = plans_of(c, "s.name LIKE", [&](indexer::db::Connection& conn) {
      EXPECT_EQ(run_symbol_search(conn, "get", std::nullopt, std::nullopt, std::nullopt, 20, 0)->total, 1u);
    });
    EXPECT_TRUE(c.execute_batch("BEGIN").ok());
    auto through_cache = plans_of(c, "s.name LIKE", [&](indexer::db::Connection& conn) {
      EXPECT_EQ(run_symbol_search(conn, "get", std::nullopt, std::nullopt, std::nullopt, 20, 0, &ranks)->total, 1u);
    });
    EXPECT_TRUE(c.execute_batch("ROLLBACK").ok());
    return std::pair(direct, through_cache);
  });
  ASSERT_EQ(statements.size(), 2u);  // the count and the ranked rows
  ASSERT_EQ(cached.size(), 2u);      // the name scan and the keys of names not seen yet
  for (const auto& run : statements) EXPECT_NE(run.plan.find("idx_symbols_name_nocase"), std::string::npos) << run.text;
  for (const auto& run : cached) EXPECT_NE(run.plan.find("idx_symbols_name_nocase"), std::string::npos) << run.text;
  EXPECT_NE(cached[0].plan.find("COVERING INDEX idx_symbols_name_nocase"), std::string::npos) << cached[0].plan;
}

// The import half of the search, as the search really builds it: each name
// column on its own case-folding index, never a scan of every import.
TEST_F(RowsTest, TheImportSearchUsesTheCaseFoldingImportIndexes) {
  auto a = file("src/a.py");
  import(a, "get", "lib.get");
  auto plan = on_lease(index(), [&](indexer::db::Connection& c) {
    std::vector<std::string> texts;
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT,
                     [](unsigned, void* out, void*, void* x) {
                       static_cast<std::vector<std::string>*>(out)->emplace_back(static_cast<const char*>(x));
                       return 0;
                     },
                     &texts);
    auto found = run_symbol_search(c, "ge", std::nullopt, std::nullopt, std::nullopt, 20, 0);
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    EXPECT_TRUE(found.ok());
    EXPECT_EQ(found->total, 1u);
    std::string out;
    for (const auto& text : texts) {
      if (text.find("FROM imports i") == std::string::npos) continue;
      auto st = sql::Stmt::prepare(c, "EXPLAIN QUERY PLAN " + text);
      EXPECT_TRUE(st.ok());
      EXPECT_TRUE(st->bind_values(std::string("ge%")).ok());
      while (*st->step()) out += *st->text(3) + "\n";
    }
    return out;
  });
  for (const char* index : {"idx_imports_bound_name_nocase", "idx_imports_alias_nocase", "idx_imports_module_nocase"}) {
    EXPECT_NE(plan.find(index), std::string::npos) << plan;
  }
  EXPECT_EQ(plan.find("SCAN i"), std::string::npos) << plan;
}

std::string to_wire_text(const Stats& s) { return wire::to_wire(s).dump(); }

std::vector<std::string> rows_in_full(const SymbolSearch& search) {
  std::vector<std::string> out{"total " + std::to_string(search.total)};
  for (const auto& r : search.rows) {
    out.push_back(std::to_string(r.id.value_or(-1)) + " " + r.name + "/" + r.kind + "@" + r.path + ":" +
                  std::to_string(r.start_col) + " refs " + std::to_string(r.ref_count.value_or(-1)) + " in " +
                  r.container_name.value_or("-"));
  }
  return out;
}

// The rank cache gives the statements' rows and totals: ties on every key
// but the id, names equal but for case, import-kind symbols, deep columns, a
// symbol whose file row is gone (counted, never listed), filters, and every
// page of the cut, asked first and then again from what it kept; then again
// after a commit.
TEST_F(RowsTest, TheRankCacheGivesTheStatementsRowsInTheirOrder) {
  auto a = file("src/a.py");
  auto b = file("src/b.py");
  auto deeper = file("src/deeper/c.py");
  auto ts = file("web/a.ts", "typescript");
  auto cls = symbol(a, "TieHolder", "class", 0, 1);
  symbol(a, "tie", "function", 4, 3);
  symbol(b, "tie", "function", 4, 3);  // equal to the one above but for the id
  symbol(a, "TIE", "class", 4, 3);     // the same folded name: kind decides
  symbol(a, "Tie", "function", 4, 3);
  symbol(a, "tie_b", "method", 4, 7, cls);
  symbol(b, "tie_a", "method", 4, 7);
  symbol(deeper, "tie_a", "method", 4, 7);
  symbol(a, "tie_deep", "function", 300, 99);
  symbol(a, "tie_kind", "import", 4, 50);
  symbol(a, "tiebreak", "variable", 201, 0);
  symbol(ts, "tie", "function", 4, 0, std::nullopt, 1, "typescript");
  symbol(ts, "TIE_X", "function", 4, 0, std::nullopt, 2, "typescript");
  exec("PRAGMA foreign_keys=OFF");
  symbol(9999, "tie_orphan", "function", 4, 1000);
  exec("PRAGMA foreign_keys=ON");
  import(a, "tie", "lib.tie");
  import(ts, "ties", "./ties");

  SymbolRankCache ranks;
  auto compare_all = [&](const std::string& when) {
    on_lease(index(), [&](indexer::db::Connection& c) {
      ASSERT_TRUE(c.execute_batch("BEGIN").ok());
      auto scope = read_generation_scope(c);
      EXPECT_TRUE(ranks.rank(c, scope, "tie%", "tie", std::nullopt, std::nullopt, 50, 0).has_value()) << when;
      const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages{
          {50, 0}, {3, 0}, {3, 3}, {3, 6}, {2, 9}, {4, 12}, {0, 0}, {UINT64_MAX, 2}, {2, 1ULL << 63}};
      for (const char* query : {"tie", "TI", "tie_", "Tie_A", "none"}) {
        for (const auto& kind : {std::optional<std::string>(), std::optional<std::string>("function"),
                                 std::optional<std::string>("method"), std::optional<std::string>("nope")}) {
          for (const auto& lang : {std::optional<std::string>(), std::optional<std::string>(" typescript ")}) {
            for (auto [limit, offset] : pages) {
              auto direct = run_symbol_search(c, query, kind, lang, std::nullopt, limit, offset);
              auto cached = run_symbol_search(c, query, kind, lang, std::nullopt, limit, offset, &ranks);
              ASSERT_TRUE(direct.ok() && cached.ok());
              EXPECT_EQ(rows_in_full(*cached), rows_in_full(*direct))
                  << when << ": " << query << " kind " << kind.value_or("-") << " lang " << lang.value_or("-")
                  << " limit " << limit << " offset " << offset;
            }
          }
        }
      }
      EXPECT_TRUE(c.execute_batch("ROLLBACK").ok());
    });
  };
  compare_all("first");
  compare_all("kept");
  symbol(deeper, "tie", "function", 4, 3);  // ties with the first two but for path length and id
  symbol(b, "TIE", "method", 4, 500);
  import(b, "tie_late", "lib.tie_late");  // the kept import rows follow commits too
  compare_all("after a commit");
  auto after = on_lease(index(), [&](indexer::db::Connection& c) {
    EXPECT_TRUE(c.execute_batch("BEGIN").ok());
    auto r = run_symbol_search(c, "tie", std::nullopt, std::nullopt, std::nullopt, 1, 0, &ranks);
    EXPECT_TRUE(c.execute_batch("ROLLBACK").ok());
    return r;
  });
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(after->rows[0].ref_count, 500);
}

// `stats` read through one pooled connection serves the other while nothing
// is committed, and follows commits seen on either, whether or not the
// commit renewed the content revision.
// The kept answers of the short lookups follow every commit, on every
// pooled connection, whether or not the writer moved the content revision.
TEST_F(RowsTest, KeptLookupAnswersFollowCommitsOnEveryPooledConnection) {
  auto py = file("src/a.py");
  auto foo = symbol(py, "foo", "function", 0, 0, std::nullopt, 3);
  struct Lookup {
    const char* what;
    std::function<std::string(LocalIndex&)> name;
  };
  auto row_name = [](const Result<std::optional<SymbolRow>>& r) {
    return r.ok() && r->has_value() ? (*r)->name : std::string("-");
  };
  const std::vector<Lookup> lookups = {
      {"get_symbol", [&](LocalIndex& i) { return row_name(i.get_symbol(foo)); }},
      {"symbol_at", [&](LocalIndex& i) { return row_name(i.symbol_at("src/a.py", 3)); }},
      {"file_outline", [&](LocalIndex& i) {
         auto page = i.file_outline("src/a.py", false, 100, 0);
         std::string names;
         if (page.ok()) {
           for (const auto& r : page->rows) names += r.name + ";";
         }
         return names;
       }},
  };
  for (const auto& lookup : lookups) {
    SCOPED_TRACE(lookup.what);
    // The first connection reads on its own; the second while the first is held.
    auto on_first = [&] { return lookup.name(index()); };
    auto on_second = [&] { return on_lease(index(), [&](indexer::db::Connection&) { return lookup.name(index()); }); };
    const std::string before = on_first();
    EXPECT_EQ(on_second(), before);
    exec("UPDATE symbols SET name = name || 'x' WHERE id = " + std::to_string(foo));  // keeps the revision
    const std::string renamed = on_first();
    EXPECT_NE(renamed, before);
    EXPECT_EQ(on_second(), renamed);
    exec("UPDATE symbols SET name = name || 'y' WHERE id = " + std::to_string(foo));
    exec("UPDATE index_content_revision SET revision = revision + 1, commit_nonce = lower(hex(randomblob(16)))");
    const std::string again = on_second();
    EXPECT_NE(again, renamed);
    EXPECT_EQ(on_first(), again);
    EXPECT_EQ(again, lookup.name(*local_index_of(project_, 2)));  // a fresh pool keeps nothing yet
  }
}

TEST_F(RowsTest, StatsKeptForOneStateFollowCommitsOnEveryPooledConnection) {
  auto py = file("src/a.py");
  symbol(py, "foo", "function");
  auto on_first = [&] { return index().stats(); };
  // While the first connection is held, `stats` reads through the second.
  auto on_second = [&] { return on_lease(index(), [&](indexer::db::Connection&) { return index().stats(); }); };
  auto uncached = [&] { return local_index_of(project_, 2)->stats(); };  // a fresh pool keeps nothing yet
  auto symbols = [](const Result<Stats>& s) { return s.ok() ? s->symbols : 0; };
  EXPECT_EQ(symbols(on_first()), 1u);
  EXPECT_EQ(symbols(on_second()), 1u);
  EXPECT_EQ(to_wire_text(*on_second()), to_wire_text(*on_first()));
  symbol(py, "bar", "function");  // a commit that keeps the revision
  EXPECT_EQ(symbols(on_first()), 2u);
  EXPECT_EQ(symbols(on_second()), 2u);
  symbol(py, "baz", "function");
  exec("UPDATE index_content_revision SET revision = revision + 1, commit_nonce = lower(hex(randomblob(16)))");
  EXPECT_EQ(symbols(on_second()), 3u);
  EXPECT_EQ(symbols(on_first()), 3u);
  EXPECT_EQ(to_wire_text(*on_first()), to_wire_text(*uncached()));
}

}  // namespace
}  // namespace vossik::daemon::testing
