// The reference lists kept per snapshot: every page, count and caller page
// answered from a kept list equals what the statements answer, a commit
// between two calls gives the new state, and a population too long to list
// or pushed out of the row budget is still answered exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include "queries/references/heavy_names_file_internal.hpp"
#include "queries/references/ref_list_cache_internal.hpp"
#include "queries/references/references_internal.hpp"
#include "queries/symbols/symbol_lookup_internal.hpp"
#include "query_test_support.hpp"
#include "server/wire/records_wire_internal.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

class KeptRefListsTest : public ::testing::Test {
 protected:
  KeptRefListsTest() {
    std::string lines;
    for (int i = 1; i <= 30; ++i) lines += "    line_" + std::to_string(i) + "(x)  \n";
    a_ = add_file("src/a.py", lines);
    b_ = add_file("src/b.py", lines);
    c_ = add_file("lib/c.py", lines);
    t_ = add_file("tests/test_a.py", lines);
    ts_ = add_file("web/d.ts", lines, "typescript");
    widget_ = add_symbol(a_, "Widget", "class", std::nullopt);
    bar_ = add_symbol(a_, "bar", "method", widget_);
    foo_ = add_symbol(b_, "foo", "function", std::nullopt);
    other_bar_ = add_symbol(c_, "bar", "function", std::nullopt);
    // `bar`: resolved calls spread over files with several on one line, by-
    // name calls with and without the container in their qualifier, method
    // calls, reads, a resolved binding, test references and asserted names.
    for (std::int64_t f : {a_, b_, c_, t_}) {
      const int roles = f == t_ ? 32 : 0;
      for (int line : {3, 9, 9, 14, 22}) add_ref(f, "bar", "call", bar_, line, line * 2 % 7, "", roles);
      add_ref(f, "bar", "method_call", std::nullopt, 5, 1, "w", roles);
      add_ref(f, "bar", "call", std::nullopt, 6, 2, "app::Widget", roles | 524288);
      add_ref(f, "bar", "call", std::nullopt, 7, 2, "MyWidget", roles);
      add_ref(f, "bar", "read", std::nullopt, 8, 3, "", roles);
      add_ref(f, "bar", "binding", bar_, 11, 0, "", roles);
      add_ref(f, "bar", "call", other_bar_, 12, 0, "", roles);
    }
    add_ref(ts_, "bar", "method_call", std::nullopt, 2, 0, "", 0);  // another language
    for (int line = 1; line <= 25; ++line) add_ref(line % 2 ? b_ : t_, "foo", "call", line % 3 ? foo_ : 0, line, 4, "", line % 2 ? 0 : 32);
    exec("UPDATE refs SET resolved_by = 20, influence = 1 WHERE start_line = 9 AND start_col = 4");
    exec("UPDATE refs SET influence = 2, influence_component_id = 7 WHERE start_line = 14");
    commit();
  }

  std::int64_t add_file(const std::string& path, const std::string& content, const std::string& lang = "python") {
    exec("INSERT INTO files (path, lang, size, mtime_ns, hash, indexed_at) VALUES ('" + path + "', '" + lang +
         "', 1, 1, x'00', 1)");
    const std::int64_t id = project_.writer().last_insert_rowid();
    EXPECT_TRUE(project_.writer()
                    .execute("INSERT INTO files_fts (rowid, path, content) VALUES (?1, ?2, ?3)", id, path, content)
                    .ok());
    return id;
  }
  std::int64_t add_symbol(std::int64_t file, const std::string& name, const std::string& kind,
                          std::optional<std::int64_t> parent) {
    exec("INSERT INTO symbols (file_id, name, kind, lang, parent_id, start_line, start_col, end_line, end_col) VALUES (" +
         std::to_string(file) + ", '" + name + "', '" + kind + "', 'python', " +
         (parent ? std::to_string(*parent) : "NULL") + ", 1, 0, 2, 0)");
    return project_.writer().last_insert_rowid();
  }
  // A target of 0 leaves the reference unresolved.
  void add_ref(std::int64_t file, const std::string& name, const std::string& kind, std::optional<std::int64_t> target,
               int line, int col, const std::string& qualifier, int roles) {
    const bool resolved = target && *target != 0;
    exec("INSERT INTO refs (file_id, name, kind, target_id, start_line, start_col, end_line, end_col, qualifier, roles, lang) "
         "VALUES (" +
         std::to_string(file) + ", '" + name + "', '" + kind + "', " + (resolved ? std::to_string(*target) : "NULL") +
         ", " + std::to_string(line) + ", " + std::to_string(col) + ", " + std::to_string(line) + ", " +
         std::to_string(col + 3) + ", " + (qualifier.empty() ? "NULL" : "'" + qualifier + "'") + ", " +
         std::to_string(roles) + ", " + file_lang_sql(file) + ")");
  }
  void exec(const std::string& text) { ASSERT_TRUE(project_.writer().execute_batch(text).ok()) << text; }
  void commit() { project_.commit(); }
  LocalIndex& index() {
    if (!index_) index_ = local_index_of(project_, 2);
    return *index_;
  }
  // A cache started afresh, as a daemon's start reads the heaviest names:
  // whether it weighed them (walked the unresolved references by name)
  // rather than taking them from the file kept beside the index.
  bool start_weighs(RefListCache& cache) {
    std::atomic<bool> stop{false};
    cache.names().keep_across_restarts();
    return on_lease(index(), [&](auto& c) {
      bool weighed = false;
      for (const auto& text : statements_run(c, [&](auto& conn) { EXPECT_TRUE(cache.names().read(conn, stop).ok()); }))
        weighed = weighed || text.find("idx_refs_unresolved_name") != std::string::npos;
      return weighed;
    });
  }
  // Whether `cache` holds the Python name `name` for the current state.
  bool name_kept(RefListCache& cache, const std::string& name) {
    return on_lease(index(), [&](auto& c) {
      auto key = snapshot_key(c, 0);
      return key && cache.names().find(*key, name, "python") != nullptr;
    });
  }

  // The wire text of both answers, the plain statements' and the kept list's.
  struct Answers {
    std::string plain;
    std::string kept;
  };
  Answers references(RefListCache& cache, std::int64_t id, bool definition, bool exclude_tests,
                     std::optional<ResolutionFilter> resolution, std::uint64_t limit, std::uint64_t offset) {
    return on_lease(index(), [&](auto& c) {
      auto plain = query_find_references(c, id, definition, exclude_tests, resolution, limit, offset);
      auto kept = query_find_references(c, cache, id, definition, exclude_tests, resolution, limit, offset);
      return Answers{plain.ok() ? wire::to_wire(*plain).dump() : plain.error().message(),
                     kept.ok() ? wire::to_wire(*kept).dump() : kept.error().message()};
    });
  }
  Answers callers(RefListCache& cache, std::int64_t id, bool exclude_tests, std::optional<ResolutionFilter> resolution,
                  std::uint64_t limit, std::uint64_t offset) {
    return on_lease(index(), [&](auto& c) {
      auto plain = query_find_callers(c, id, exclude_tests, resolution, limit, offset);
      auto kept = query_find_callers(c, cache, id, exclude_tests, resolution, limit, offset);
      return Answers{plain.ok() ? wire::to_wire(*plain).dump() : plain.error().message(),
                     kept.ok() ? wire::to_wire(*kept).dump() : kept.error().message()};
    });
  }

  // Each window for each symbol, with and without test references and under
  // every resolution filter, answered from `cache` as the statements answer
  // it (references and callers; the definition asked at `definition_offset`).
  void expect_pages_equal(RefListCache& cache, std::initializer_list<std::int64_t> ids,
                          std::span<const std::pair<std::uint64_t, std::uint64_t>> windows,
                          std::uint64_t definition_offset) {
    const std::optional<ResolutionFilter> filters[] = {std::nullopt, ResolutionFilter::Resolved,
                                                       ResolutionFilter::NameFallback};
    for (std::int64_t id : ids) {
      for (bool exclude_tests : {false, true}) {
        for (const auto& filter : filters) {
          for (const auto& [limit, offset] : windows) {
            const std::string at = "symbol " + std::to_string(id) + " exclude_tests " + std::to_string(exclude_tests) +
                                   " filter " + std::to_string(filter ? static_cast<int>(*filter) : -1) + " limit " +
                                   std::to_string(limit) + " offset " + std::to_string(offset);
            Answers refs = references(cache, id, offset == definition_offset, exclude_tests, filter, limit, offset);
            EXPECT_EQ(refs.kept, refs.plain) << "references, " << at;
            Answers calls = callers(cache, id, exclude_tests, filter, limit, offset);
            EXPECT_EQ(calls.kept, calls.plain) << "callers, " << at;
          }
        }
      }
    }
  }

  ScratchProject project_;
  std::shared_ptr<LocalIndex> index_;
  std::int64_t a_ = 0, b_ = 0, c_ = 0, t_ = 0, ts_ = 0;
  std::int64_t widget_ = 0, bar_ = 0, foo_ = 0, other_bar_ = 0;
};

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

TEST_F(KeptRefListsTest, EveryPageAndCountEqualsTheStatements) {
  RefListCache cache(RefListCache::Limits{1, 100'000, 1'000'000});
  // Pages of 7 cut inside a file's rows and between lines of one column;
  // the unbounded forms are how SQLite reads a limit or offset past 2^63.
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {7, 0}, {7, 7},   {7, 14},     {7, 42},
                                                             {7, 1000}, {0, 0}, {kNoBound, 0}, {3, kNoBound}};
  expect_pages_equal(cache, {bar_, foo_, other_bar_}, windows, 7);
  // One list per symbol answered all of it.
  EXPECT_EQ(cache.builds(), 3u);
}

TEST_F(KeptRefListsTest, PagesWalkedToTheEndListEveryReferenceOnce) {
  RefListCache cache(RefListCache::Limits{1, 100'000, 1'000'000});
  auto whole = on_lease(index(), [&](auto& c) { return query_find_references(c, bar_, false, false, std::nullopt, 500, 0); });
  ASSERT_TRUE(whole.ok());
  ASSERT_GT(whole->rows.size(), 30u);
  std::vector<std::string> walked;
  for (std::uint64_t offset = 0;; offset += 6) {
    auto page = on_lease(index(), [&](auto& c) {
      return query_find_references(c, cache, bar_, false, false, std::nullopt, 6, offset);
    });
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->counts.visible_total, whole->rows.size());
    if (page->rows.empty()) break;
    for (const RefRow& row : page->rows) walked.push_back(wire::to_wire(row).dump());
  }
  std::vector<std::string> expected;
  for (const RefRow& row : whole->rows) expected.push_back(wire::to_wire(row).dump());
  EXPECT_EQ(walked, expected);
}

TEST_F(KeptRefListsTest, ACommitBetweenTwoCallsGivesTheNewState) {
  // Through the index the daemon serves, as clients reach it.
  auto before = index().find_references(bar_, false, false, std::nullopt, 50, 0);
  ASSERT_TRUE(before.ok());
  const std::uint64_t builds = index().ref_lists().builds();
  auto again = index().find_callers(bar_, true, std::nullopt, 50, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(index().ref_lists().builds(), builds);  // the same snapshot: the kept list

  // The resolver points the by-name method calls at `bar` (the TypeScript
  // one joins the population as a resolved reference), and a new file calls
  // it; one commit.
  const std::int64_t e = add_file("src/e.py", "bar()\n");
  add_ref(e, "bar", "call", bar_, 1, 0, "", 0);
  exec("UPDATE refs SET target_id = " + std::to_string(bar_) + " WHERE kind = 'method_call' AND name = 'bar'");
  // The snippets kept with the old list name the old text.
  ASSERT_TRUE(project_.writer()
                  .execute("UPDATE files_fts SET content = ?1 WHERE rowid = ?2", std::string(40, '\n') , a_)
                  .ok());
  ASSERT_TRUE(project_.writer()
                  .execute("UPDATE files_fts SET content = ?1 WHERE rowid = ?2", "edited()\n" + std::string(40, '\n'), b_)
                  .ok());
  commit();

  auto after = index().find_references(bar_, false, false, std::nullopt, 50, 0);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->counts.visible_total, before->counts.visible_total + 2);
  EXPECT_EQ(after->counts.visible_resolved, *before->counts.visible_resolved + 6);
  Answers now = references(index().ref_lists(), bar_, false, false, std::nullopt, 50, 0);
  EXPECT_EQ(now.kept, now.plain);
  EXPECT_EQ(now.kept, wire::to_wire(*after).dump());
  for (const RefRow& row : after->rows) {
    if (row.file == "src/a.py") {
      EXPECT_FALSE(row.snippet.has_value()) << row.line;
    }
  }
  Answers calls = callers(index().ref_lists(), bar_, true, ResolutionFilter::Resolved, 10, 3);
  EXPECT_EQ(calls.kept, calls.plain);
  EXPECT_GT(index().ref_lists().builds(), builds);
}

// Populations listed from the heaviest names' references read ahead (every
// name here counts as heavy) answer what the statements answer: the first
// page, a middle one, the last, one past the population and the filters, for
// a member, a free function of the same name and a symbol one of whose
// references is resolved under another name (read by the target index and
// merged in). After a commit the names read before no longer answer.
TEST_F(KeptRefListsTest, PagesListedFromTheHeaviestNamesEqualTheStatements) {
  add_ref(b_, "foo_alias", "read", foo_, 29, 1, "", 0);
  // Containers whose names LIKE reads as patterns or folds: `_` stands for
  // any one character and letters match in either case.
  const std::int64_t under = add_symbol(c_, "W_dget", "class", std::nullopt);
  const std::int64_t under_bar = add_symbol(c_, "bar", "method", under);
  add_ref(c_, "bar", "call", std::nullopt, 27, 0, "app.widget", 0);
  add_ref(c_, "bar", "call", std::nullopt, 28, 0, "Wxdget::new", 0);
  commit();
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 1;
  RefListCache cache(limits);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(on_lease(index(), [&](auto& c) { return cache.names().read(c, stop); }).ok());
  EXPECT_EQ(cache.names().kept_names(), 3u);  // bar and foo in Python, bar in TypeScript
  const auto named_lists = [&] {
    return on_lease(index(), [&](auto& c) {
      auto key = snapshot_key(c, 0);
      std::pair<bool, bool> listed{false, false};
      auto bar = key ? cache.names().find(*key, "bar", "python") : nullptr;
      auto foo = key ? cache.names().find(*key, "foo", "python") : nullptr;
      listed.first = bar && population_from_name_refs(c, bar, bar_, "class", "Widget") != nullptr;
      listed.second = foo && population_from_name_refs(c, foo, foo_, std::nullopt, std::nullopt) != nullptr;
      return listed;
    });
  };
  EXPECT_EQ(named_lists(), std::make_pair(true, true));

  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {7, 0}, {7, 14}, {7, 35}, {7, 1000}, {kNoBound, 0}};
  expect_pages_equal(cache, {bar_, foo_, other_bar_, under_bar}, windows, 14);

  add_ref(a_, "bar", "call", std::nullopt, 1, 0, "", 0);
  commit();
  EXPECT_EQ(named_lists(), std::make_pair(false, false));
  for (std::int64_t id : {bar_, under_bar}) {
    Answers first = references(cache, id, false, false, std::nullopt, 50, 0);
    EXPECT_EQ(first.kept, first.plain) << id;
  }
}

// A symbol of a heavy name keeps no row of its own when every reference
// resolved to it is its name's: its resolved rows and its name fallbacks are
// the ones kept for the name. One resolved under another name has the
// symbol's resolved rows listed with it. The pages equal the statements'.
TEST_F(KeptRefListsTest, AHeavyNamesSymbolKeepsOnlyTheRowsItsNameDoesNotHold) {
  add_ref(b_, "foo_alias", "read", foo_, 29, 1, "", 0);
  commit();
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 1;
  RefListCache cache(limits);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(on_lease(index(), [&](auto& c) { return cache.names().read(c, stop); }).ok());
  for (std::int64_t id : {bar_, other_bar_}) {
    Answers page = references(cache, id, false, false, std::nullopt, 50, 0);
    EXPECT_EQ(page.kept, page.plain) << id;
    EXPECT_EQ(cache.kept_rows(), 0u) << id;
  }
  Answers page = references(cache, foo_, false, false, std::nullopt, 50, 0);
  EXPECT_EQ(page.kept, page.plain);
  auto resolved = on_lease(index(), [&](auto& c) {
    return c.query_int64("SELECT COUNT(*) FROM refs WHERE target_id = ?1", foo_);
  });
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(cache.kept_rows(), static_cast<std::size_t>(*resolved));
  EXPECT_EQ(cache.builds(), 3u);
}

// The symbols of one name share its unresolved references: the first list
// reads them, the next of the same name reads only its own resolved ones,
// and a name past the budget is read again for each, with the same pages.
TEST_F(KeptRefListsTest, TheSymbolsOfANameShareItsUnresolvedReferences) {
  const auto reads_the_name = [&](RefListCache& cache, std::int64_t id) {
    return on_lease(index(), [&](auto& c) {
      bool read = false;
      for (const auto& text : statements_run(c, [&](auto& conn) {
             EXPECT_TRUE(query_find_references(conn, cache, id, false, false, std::nullopt, 50, 0).ok());
           }))
        read = read || (text.find("idx_refs_unresolved_name") != std::string::npos &&
                        text.find("SELECT r.id, r.file_id") != std::string::npos);
      return read;
    });
  };
  for (const std::size_t budget : {std::size_t{1'000'000}, std::size_t{1}}) {
    RefListCache::Limits limits{1, 100'000, 1'000'000};
    limits.unresolved_name_rows = budget;
    RefListCache cache(limits);
    EXPECT_TRUE(reads_the_name(cache, bar_)) << budget;
    EXPECT_EQ(reads_the_name(cache, other_bar_), budget == 1) << budget;
    const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {5, 3}, {5, 20}};
    expect_pages_equal(cache, {bar_, other_bar_}, windows, 3);
  }
}

// A name with few unresolved references is read ahead too when one of its
// symbols has as many resolved ones (its stored count). The names are
// weighed by the first read: one carried over a commit keeps those it had.
TEST_F(KeptRefListsTest, TheHeaviestNamesIncludeThoseOfTheMostReferencedSymbols) {
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 10;  // bar has 16 unresolved references, foo 8
  RefListCache cache(limits);
  std::atomic<bool> stop{false};
  const auto foo_kept = [&](RefListCache& in) {
    return on_lease(index(), [&](auto& c) {
      EXPECT_TRUE(in.names().read(c, stop).ok());
      auto key = snapshot_key(c, 0);
      return key && in.names().find(*key, "foo", "python") != nullptr;
    });
  };
  EXPECT_FALSE(foo_kept(cache));
  EXPECT_EQ(cache.names().kept_names(), 1u);
  exec("UPDATE symbols SET ref_count = 17 WHERE id = " + std::to_string(foo_));
  commit();
  RefListCache started(limits);
  EXPECT_TRUE(foo_kept(started));
  EXPECT_EQ(started.names().kept_names(), 2u);
  Answers page = references(started, foo_, false, true, std::nullopt, 50, 0);
  EXPECT_EQ(page.kept, page.plain);
  EXPECT_FALSE(foo_kept(cache));
  EXPECT_EQ(cache.names().kept_names(), 1u);
}

// The heaviest names read again for the state they were read on read
// nothing (the daemon asks again once its reconcile is done); a commit has
// them read.
TEST_F(KeptRefListsTest, TheHeaviestNamesAreReadOncePerState) {
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 1;
  RefListCache cache(limits);
  std::atomic<bool> stop{false};
  const auto statements_over_names = [&] {
    return on_lease(index(), [&](auto& c) {
      int n = 0;
      for (const auto& text : statements_run(c, [&](auto& conn) { EXPECT_TRUE(cache.names().read(conn, stop).ok()); }))
        n += text.find("idx_refs_name_lang") != std::string::npos ? 1 : 0;
      return n;
    });
  };
  EXPECT_EQ(statements_over_names(), 3);  // bar and foo in Python, bar in TypeScript
  EXPECT_EQ(statements_over_names(), 0);
  EXPECT_EQ(cache.names().kept_names(), 3u);
  add_ref(a_, "bar", "call", std::nullopt, 1, 0, "", 0);
  commit();
  EXPECT_EQ(statements_over_names(), 3);
}

// A reference call that finds the heaviest names read for an earlier
// snapshot has them read again behind it; its own page is the statements'.
TEST_F(KeptRefListsTest, ACommitHasTheHeaviestNamesReadAgainBehindTheCalls) {
  NameRefLists& names = index().ref_lists().names();
  const auto stale = [&] {
    return on_lease(index(), [&](auto& c) {
      auto key = snapshot_key(c, 0);
      return !key || names.stale(*key);
    });
  };
  std::atomic<bool> stop{false};
  ASSERT_TRUE(on_lease(index(), [&](auto& c) { return names.read(c, stop); }).ok());
  EXPECT_FALSE(stale());
  add_ref(a_, "bar", "call", std::nullopt, 1, 0, "", 0);
  commit();
  EXPECT_TRUE(stale());
  auto page = index().find_references(bar_, false, false, std::nullopt, 50, 0);
  ASSERT_TRUE(page.ok());
  Answers now = references(index().ref_lists(), bar_, false, false, std::nullopt, 50, 0);
  EXPECT_EQ(wire::to_wire(*page).dump(), now.plain);
  // Waits for the read behind (a bound far past its time, not a timing check).
  for (int i = 0; i < 1200 && stale(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stale());
}

// Before the heaviest names are read, a window of a heavy name's symbol
// that ends among its resolved references is answered from those and the
// count of its name fallbacks, listing nothing: each equals the statements'
// page, ties in page order included (two references of foo share a file,
// line and column). A window that reaches the name fallbacks, a member, the
// test filter or a light name lists the population as before.
TEST_F(KeptRefListsTest, AWindowOfAHeavyNamesResolvedReferencesBeforeTheNameIsReadEqualsTheStatements) {
  add_ref(b_, "foo", "call", foo_, 1, 4, "", 0);
  add_ref(b_, "foo", "call", foo_, 1, 4, "", 524288);
  commit();
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 8;  // foo has 8 name fallbacks, bar 12 outside a type
  struct Case {
    std::int64_t id;
    bool exclude_tests;
    std::optional<ResolutionFilter> resolution;
    std::uint64_t limit, offset;
    bool listed;  // whether the population is listed (and kept)
  };
  const std::int64_t foo = foo_, other_bar = other_bar_, bar = bar_;
  // foo has 19 resolved references, the other bar 4.
  const Case cases[] = {
      {foo, false, std::nullopt, 7, 0, false},
      {foo, false, std::nullopt, 7, 12, false},
      {foo, false, std::nullopt, 0, 19, false},
      {foo, false, std::nullopt, 7, 13, true},  // reaches the name fallbacks
      {foo, false, std::nullopt, kNoBound, 0, true},
      {foo, false, ResolutionFilter::Resolved, 50, 0, false},
      {foo, false, ResolutionFilter::Resolved, 5, 1000, false},
      {foo, false, ResolutionFilter::NameFallback, 5, 0, true},
      {foo, true, std::nullopt, 5, 0, true},
      {other_bar, false, std::nullopt, 4, 0, false},
      {other_bar, false, std::nullopt, 5, 0, true},
      {bar, false, std::nullopt, 5, 0, true},  // a member
  };
  for (const Case& c : cases) {
    const std::string at = "symbol " + std::to_string(c.id) + " limit " + std::to_string(c.limit) + " offset " +
                           std::to_string(c.offset);
    RefListCache cache(limits);
    Answers page = references(cache, c.id, false, c.exclude_tests, c.resolution, c.limit, c.offset);
    EXPECT_EQ(page.kept, page.plain) << at;
    EXPECT_EQ(cache.kept_rows() > 0, c.listed) << at;
  }
  // The count the file beside the index holds for this state answers the
  // window without walking the name's index entries (a wrong one would show
  // in the counts); one held for another state, or for other limits, is not
  // used.
  const std::filesystem::path file = *heavy_names_path(project_.db_path().string());
  struct Kept {
    const char* what;
    bool this_state;
    std::size_t min_unresolved;
    bool walked;
  };
  const Kept kept_cases[] = {{"this state", true, limits.name_min_unresolved, false},
                             {"another state", false, limits.name_min_unresolved, true},
                             {"other limits", true, limits.name_min_unresolved + 1, true}};
  for (const Kept& k : kept_cases) {
    // Each case on a state of its own: the name's groups, once walked for a
    // state, are kept for it and would answer the cases after.
    commit();
    const ContentRevision now = load_content_revision(project_.writer()).value();
    ContentRevision before = now;
    before.revision -= 1;
    // foo has 8 name fallbacks outside a type; written as 8 where it is used.
    const std::uint64_t count = k.walked ? 1000 : 8;
    ASSERT_TRUE(write_heavy_names(file, HeavyNamesFile{k.this_state ? now : before, limits.name_max_rows, k.min_unresolved,
                                                       {{"foo", "python"}}, {count}})
                    .ok());
    RefListCache cache(limits);
    cache.names().keep_across_restarts();
    on_lease(index(), [&](auto& c) {
      auto plain = query_find_references(c, foo_, false, false, std::nullopt, 7, 0);
      Result<RefsReply> kept = Error("not asked");
      bool walked = false;
      for (const auto& text : statements_run(c, [&](auto& conn) {
             kept = query_find_references(conn, cache, foo_, false, false, std::nullopt, 7, 0);
           }))
        walked = walked || text.find("idx_refs_unresolved_name") != std::string::npos;
      ASSERT_TRUE(plain.ok() && kept.ok()) << k.what;
      EXPECT_EQ(wire::to_wire(*kept).dump(), wire::to_wire(*plain).dump()) << k.what;
      EXPECT_EQ(walked, k.walked) << k.what;
    });
    EXPECT_EQ(cache.kept_rows(), 0u) << k.what;
  }

  // A name with fewer name fallbacks is listed whatever the window.
  limits.name_min_unresolved = 9;
  RefListCache light(limits);
  Answers page = references(light, foo_, false, false, std::nullopt, 7, 0);
  EXPECT_EQ(page.kept, page.plain);
  EXPECT_GT(light.kept_rows(), 0u);
}

// The heaviest names a daemon kept, read by the next one started on the
// same state instead of weighed again: the names named there are the ones
// kept (foo is too light to be weighed heavy here; named in the file it is
// read), and their pages equal the statements', ties on one line included.
// Once the index changed under the stopped daemon, or for other limits, the
// file is not used: the names are weighed again.
TEST_F(KeptRefListsTest, TheHeaviestNamesKeptAcrossARestartServeOnlyTheirState) {
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 10;  // bar has 16 unresolved references, foo 8
  const auto revision = [&] {
    return on_lease(index(), [&](auto& c) { return snapshot_key(c, 0)->revision; });
  };
  const std::filesystem::path file = *heavy_names_path(project_.db_path().string());

  RefListCache first(limits);
  EXPECT_TRUE(start_weighs(first));
  EXPECT_EQ(first.names().kept_names(), 1u);
  EXPECT_EQ(read_heavy_names(file, revision(), limits.name_max_rows, limits.name_min_unresolved),
            (std::vector<HeavyNamesFile::Name>{{"bar", "python"}}));

  RefListCache again(limits);
  EXPECT_FALSE(start_weighs(again));
  EXPECT_TRUE(name_kept(again, "bar"));
  EXPECT_FALSE(name_kept(again, "foo"));

  // What the file names is what is read, and pages from it are exact.
  ASSERT_TRUE(write_heavy_names(file, HeavyNamesFile{revision(), limits.name_max_rows, limits.name_min_unresolved,
                                                     {{"foo", "python"}, {"bar", "python"}}})
                  .ok());
  RefListCache named(limits);
  EXPECT_FALSE(start_weighs(named));
  EXPECT_TRUE(name_kept(named, "foo"));
  EXPECT_TRUE(name_kept(named, "bar"));
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {7, 0}, {7, 14}, {3, 1000}};
  expect_pages_equal(named, {bar_, foo_, other_bar_}, windows, 14);

  // Other limits weigh again (and keep the file for theirs).
  RefListCache::Limits lighter = limits;
  lighter.name_min_unresolved = 1;
  RefListCache other(lighter);
  EXPECT_TRUE(start_weighs(other));
  EXPECT_EQ(other.names().kept_names(), 3u);

  // The index changes while no daemon runs: the file is for the state before.
  ASSERT_TRUE(write_heavy_names(file, HeavyNamesFile{revision(), limits.name_max_rows, limits.name_min_unresolved,
                                                     {{"foo", "python"}, {"bar", "python"}}})
                  .ok());
  add_ref(a_, "bar", "call", std::nullopt, 1, 0, "", 0);
  commit();
  RefListCache changed(limits);
  EXPECT_TRUE(start_weighs(changed));
  EXPECT_TRUE(name_kept(changed, "bar"));
  EXPECT_FALSE(name_kept(changed, "foo"));
  expect_pages_equal(changed, {bar_}, windows, 14);
}

// The run that wrote the index keeps its heaviest names for the state it
// left: a daemon's first start on it reads them without weighing, and pages
// from them equal the statements'. A file kept for an earlier state is
// weighed again and replaced; one for this state is left as it is.
TEST_F(KeptRefListsTest, TheNamesKeptByTheRunThatWroteTheIndexAreReadAtTheFirstStart) {
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 10;  // bar has 16 unresolved references, foo 8
  const std::filesystem::path file = *heavy_names_path(project_.db_path().string());
  const auto revision = [&] { return load_content_revision(project_.writer()).value(); };
  const auto keep = [&] {
    ASSERT_TRUE(keep_heaviest_names(project_.writer(), limits.name_max_rows, limits.name_min_unresolved).ok());
  };
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {7, 0}, {7, 14}, {3, 1000}};

  const auto kept_file = [&] {
    return read_heavy_names_file(file, revision(), limits.name_max_rows, limits.name_min_unresolved);
  };
  keep();
  EXPECT_EQ(read_heavy_names(file, revision(), limits.name_max_rows, limits.name_min_unresolved),
            (std::vector<HeavyNamesFile::Name>{{"bar", "python"}}));
  // bar's name fallbacks outside a type: per file its unresolved plain calls
  // (2) and read, not its method call; the other language's not at all.
  ASSERT_TRUE(kept_file());
  EXPECT_EQ(kept_file()->fallbacks, (std::vector<std::uint64_t>{12}));
  RefListCache first(limits);
  EXPECT_FALSE(start_weighs(first));
  EXPECT_TRUE(name_kept(first, "bar"));
  EXPECT_FALSE(name_kept(first, "foo"));
  // The daemon keeps the file again from the rows it read: the same names
  // and counts.
  ASSERT_TRUE(kept_file());
  EXPECT_EQ(kept_file()->names, (std::vector<HeavyNamesFile::Name>{{"bar", "python"}}));
  EXPECT_EQ(kept_file()->fallbacks, (std::vector<std::uint64_t>{12}));
  expect_pages_equal(first, {bar_, foo_, other_bar_}, windows, 14);

  // Changed under the kept file: foo becomes heavy too, and the stale file
  // (naming bar alone) is not used by the next run; the run keeps both.
  for (int line = 1; line <= 4; ++line) add_ref(c_, "foo", "read", std::nullopt, line, 9, "", 0);
  commit();
  EXPECT_FALSE(read_heavy_names(file, revision(), limits.name_max_rows, limits.name_min_unresolved));
  keep();
  EXPECT_EQ(read_heavy_names(file, revision(), limits.name_max_rows, limits.name_min_unresolved),
            (std::vector<HeavyNamesFile::Name>{{"bar", "python"}, {"foo", "python"}}));
  EXPECT_EQ(kept_file()->fallbacks, (std::vector<std::uint64_t>{12, 12}));
  RefListCache changed(limits);
  EXPECT_FALSE(start_weighs(changed));
  EXPECT_TRUE(name_kept(changed, "foo"));
  EXPECT_EQ(kept_file()->fallbacks, (std::vector<std::uint64_t>{12, 12}));
  expect_pages_equal(changed, {bar_, foo_, other_bar_}, windows, 14);

  // Nothing committed since: the file kept for this state is not weighed again.
  const HeavyNamesFile named{revision(), limits.name_max_rows, limits.name_min_unresolved, {{"foo", "python"}}};
  ASSERT_TRUE(write_heavy_names(file, named).ok());
  keep();
  EXPECT_EQ(read_heavy_names(file, revision(), limits.name_max_rows, limits.name_min_unresolved), named.names);
}

// A daemon's first start counts the name fallbacks of a heavy name's symbol
// rows from the groups the run kept in the file for that state, before it
// reads the name (on four copies of the mixed corpus the first reference
// page's symbol row walked 453,000 entries for them): the same counts as the
// statements give, taken from the file (one for the state that says
// otherwise is believed; one for another state is not used).
TEST_F(KeptRefListsTest, AHeavyNamesSymbolRowsCountTheirFallbacksFromTheFileBeforeTheNameIsRead) {
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 10;  // bar has 16 unresolved references
  const std::filesystem::path file = *heavy_names_path(project_.db_path().string());
  const auto revision = [&] { return load_content_revision(project_.writer()).value(); };
  using Counts = std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>>;
  const auto counts = [&] {
    return on_lease(index(), [&](indexer::db::Connection& c) {
      Counts out;
      for (std::int64_t id : {bar_, other_bar_}) {
        auto row = query_get_symbol(c, id);
        EXPECT_TRUE(row.ok() && row->has_value());
        if (row.ok() && row->has_value()) out.emplace_back((*row)->name_fallback_count, (*row)->name_fallback_shape_excluded);
      }
      return out;
    });
  };
  // Started with the stop already set: the file's groups are kept, no name is read.
  const auto start_stopped = [&] {
    RefListCache cache(limits);
    cache.names().keep_across_restarts();
    std::atomic<bool> stop{true};
    on_lease(index(), [&](indexer::db::Connection& c) { EXPECT_TRUE(cache.names().read(c, stop).ok()); });
    EXPECT_FALSE(name_kept(cache, "bar"));
  };
  // The method Widget.bar: method calls, reads and the plain calls qualified
  // by its class; the function bar: plain calls and reads.
  const Counts want{{12u, 4u}, {12u, 4u}};
  ASSERT_EQ(counts(), want);

  ASSERT_TRUE(keep_heaviest_names(project_.writer(), limits.name_max_rows, limits.name_min_unresolved).ok());
  auto kept = read_heavy_names_file(file, revision(), limits.name_max_rows, limits.name_min_unresolved);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->names, (std::vector<HeavyNamesFile::Name>{{"bar", "python"}}));
  ASSERT_EQ(kept->groups.size(), 1u);
  ASSERT_TRUE(kept->groups[0]);
  EXPECT_EQ(*kept->groups[0], (std::vector<NameFallbackGroup>{{"call", "MyWidget", 4},
                                                              {"call", "app::Widget", 4},
                                                              {"method_call", std::nullopt, 4},
                                                              {"read", std::nullopt, 4}}));
  EXPECT_EQ(kept->fallbacks, (std::vector<std::uint64_t>{12}));
  start_stopped();
  EXPECT_EQ(counts(), want);

  // What the file holds for the state is what the rows count.
  HeavyNamesFile told = *kept;
  for (auto& g : *told.groups[0])
    if (g.kind == "read") g.count += 100;
  ASSERT_TRUE(write_heavy_names(file, told).ok());
  start_stopped();
  EXPECT_EQ(counts(), (Counts{{112u, 4u}, {112u, 4u}}));

  // After a commit that file is for the state before: the rows count the index.
  add_ref(a_, "bar", "read", std::nullopt, 20, 1, "", 0);
  commit();
  start_stopped();
  EXPECT_EQ(counts(), (Counts{{13u, 4u}, {13u, 4u}}));
}

// The names' reader held at the first statement that reads the rows of one
// of `names` (its text holds the name bound), until `release`.
struct HeldReader {
  std::vector<std::string> names;
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool released = false;
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto& h = *static_cast<HeldReader*>(self);
    char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    bool named = false;
    for (const std::string& name : h.names)
      named = named || (text != nullptr && std::string_view(text).find("'" + name + "'") != std::string_view::npos);
    sqlite3_free(text);
    if (!named) return 0;
    std::unique_lock lock(h.mu);
    h.reached = true;
    h.cv.notify_all();
    h.cv.wait(lock, [&] { return h.released; });
    return 0;
  }
  void wait_reached() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// The run that wrote the index keeps, beside the names, the first references
// of their symbols with more resolved references than a page lists before
// its name is read. A daemon's first pages of such a symbol are read from
// them by id while the names are still being read: the reader is held here
// before it has read any name's rows, and every page and count equals the
// statements' without waiting for it or listing the population. A window
// past the first references kept is listed as before. Once it has read the
// names, the daemon keeps the same first references from the rows it read.
TEST_F(KeptRefListsTest, AHeavySymbolsFirstPagesAreAnsweredFromItsFirstReferencesWhileTheNamesAreRead) {
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 10;  // bar has 16 unresolved references
  limits.resolved_ahead = 3;        // the method bar has 24 resolved references, the function bar 4
  exec("UPDATE symbols SET ref_count = (SELECT COUNT(*) FROM refs WHERE refs.target_id = symbols.id)");
  commit();
  const std::filesystem::path file = *heavy_names_path(project_.db_path().string());
  const auto kept_file = [&] {
    return read_heavy_names_file(file, load_content_revision(project_.writer()).value(), limits.name_max_rows,
                                 limits.name_min_unresolved);
  };
  ASSERT_TRUE(keep_heaviest_names(project_.writer(), limits.name_max_rows, limits.name_min_unresolved,
                                  limits.resolved_ahead)
                  .ok());
  const auto written = kept_file();
  ASSERT_TRUE(written);
  // foo is heavy as the name of a most referenced symbol, with 19 resolved.
  ASSERT_EQ(written->first_references.size(), 3u);
  EXPECT_EQ(written->first_references[0].symbol, bar_);
  EXPECT_EQ(written->first_references[1].symbol, other_bar_);
  EXPECT_EQ(written->first_references[2].symbol, foo_);
  EXPECT_TRUE(written->first_references[0].whole);

  RefListCache cache(limits);
  cache.names().keep_across_restarts();
  HeldReader held{{"bar", "foo"}};
  std::thread reader([&] {
    on_lease(index(), [&](indexer::db::Connection& c) {
      sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &HeldReader::on_statement, &held);
      std::atomic<bool> stop{false};
      EXPECT_TRUE(cache.names().read(c, stop).ok());
      sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    });
  });
  held.wait_reached();
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {7, 0}, {7, 14}, {3, 1000}, {0, 0}};
  expect_pages_equal(cache, {bar_, other_bar_, foo_}, windows, 14);
  EXPECT_EQ(cache.kept_rows(), 0u);  // no population listed
  EXPECT_FALSE(name_kept(cache, "bar"));  // nor a name read meanwhile
  EXPECT_FALSE(name_kept(cache, "foo"));
  held.release();
  reader.join();
  EXPECT_TRUE(name_kept(cache, "bar"));
  // Once the names are read, the same windows are still read from the first
  // references, without listing a population from the names.
  const std::uint64_t lists_built = cache.builds();
  expect_pages_equal(cache, {bar_, other_bar_, foo_}, windows, 14);
  EXPECT_EQ(cache.builds(), lists_built);
  const auto rewritten = kept_file();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->first_references, written->first_references);

  // Some of the method's first references only: a window within them (under
  // its filters) is answered from them, one past them is listed.
  HeavyNamesFile some = *rewritten;
  some.first_references.resize(1);  // the method bar's
  some.first_references[0].refs.resize(5);
  some.first_references[0].whole = false;
  ASSERT_TRUE(write_heavy_names(file, some).ok());
  struct Case {
    bool exclude_tests;
    std::optional<ResolutionFilter> resolution;
    std::uint64_t limit, offset;
    bool listed;
  };
  const Case cases[] = {
      {false, std::nullopt, 5, 0, false},
      {false, std::nullopt, 3, 2, false},
      {false, std::nullopt, 0, 100, false},
      {true, std::nullopt, 2, 0, false},
      {false, ResolutionFilter::Resolved, 5, 0, false},
      {false, std::nullopt, 6, 0, true},
      {false, std::nullopt, kNoBound, 0, true},
      {false, ResolutionFilter::NameFallback, 1, 0, true},
  };
  for (const Case& c : cases) {
    const std::string at = "limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset) + " exclude_tests " +
                           std::to_string(c.exclude_tests);
    RefListCache fresh(limits);
    fresh.names().keep_across_restarts();
    Answers page = references(fresh, bar_, false, c.exclude_tests, c.resolution, c.limit, c.offset);
    EXPECT_EQ(page.kept, page.plain) << at;
    EXPECT_EQ(fresh.kept_rows() > 0, c.listed) << at;
  }
}

// The file is read back only whole, as written, for its own state and
// limits: cut short anywhere or with any byte changed it is not used.
TEST(HeavyNamesFileTest, OnlyAWholeFileForItsOwnStateAndLimitsIsRead) {
  const ContentRevision revision{std::string(32, 'a'), std::string(32, 'b'), 7};
  // Names of any bytes: blanks, line breaks, digits, nothing.
  const HeavyNamesFile kept{revision,
                            4'000'000,
                            20'000,
                            {{"S", "python"}, {"a b\n12 c", "c"}, {"", "rust"}},
                            {3, 0, 21},
                            // Groups of kinds and qualifiers of any bytes, none, or not known.
                            {std::vector<NameFallbackGroup>{{"call", std::nullopt, 2}, {"call", "g - 1\n", 1}, {"", "", 0}},
                             std::vector<NameFallbackGroup>{},
                             std::nullopt},
                            // First references: some, all, or none of a symbol's.
                            {FirstReferences{41, {9, 7, 2, 1}, {5, 4, 1, 1}, {{3, 1}, {12, 5}, {7, 6}}, false},
                             FirstReferences{42, {1, 0, 0, 0}, {0, 0, 0, 0}, {{8, 0}}, true},
                             FirstReferences{43, {0, 0, 0, 0}, {0, 0, 0, 0}, {}, true}}};
  const std::string text = render_heavy_names(kept);
  EXPECT_EQ(parse_heavy_names(text), kept);
  // Names without their counts (and none at all) read back as written.
  for (const HeavyNamesFile& uncounted : {HeavyNamesFile{revision, 4'000'000, 20'000, kept.names, {}},
                                          HeavyNamesFile{revision, 4'000'000, 20'000, kept.names, {}, kept.groups},
                                          HeavyNamesFile{revision, 4'000'000, 20'000, {}, {}}})
    EXPECT_EQ(parse_heavy_names(render_heavy_names(uncounted)), uncounted);
  for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(parse_heavy_names(text.substr(0, n))) << n;
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    changed[at] = static_cast<char>(changed[at] ^ 0x10);
    EXPECT_FALSE(parse_heavy_names(changed)) << at;
  }
  EXPECT_FALSE(parse_heavy_names(text + "x"));
  // A name with more groups than a file keeps is written without them.
  HeavyNamesFile many = kept;
  many.groups[0]->resize(HeavyNamesFile::kMostGroups + 1, NameFallbackGroup{"call", "q", 1});
  auto many_read = parse_heavy_names(render_heavy_names(many));
  ASSERT_TRUE(many_read);
  EXPECT_FALSE(many_read->groups[0]);
  EXPECT_EQ(many_read->groups[1], kept.groups[1]);

  const std::filesystem::path path = make_scratch_dir("names") / "index.db.heavy-names";
  EXPECT_FALSE(read_heavy_names(path, revision, 4'000'000, 20'000));  // none written yet
  ASSERT_TRUE(write_heavy_names(path, kept).ok());
  EXPECT_EQ(read_heavy_names(path, revision, 4'000'000, 20'000), kept.names);
  struct Case {
    const char* what;
    ContentRevision revision;
    std::size_t max_rows, min_unresolved;
  };
  const Case others[] = {
      {"another commit", {revision.incarnation, std::string(32, 'c'), 7}, 4'000'000, 20'000},
      {"another revision", {revision.incarnation, revision.commit_nonce, 8}, 4'000'000, 20'000},
      {"another index", {std::string(32, 'd'), revision.commit_nonce, 7}, 4'000'000, 20'000},
      {"another row budget", revision, 1'000'000, 20'000},
      {"another weight", revision, 4'000'000, 1},
  };
  for (const Case& c : others) EXPECT_FALSE(read_heavy_names(path, c.revision, c.max_rows, c.min_unresolved)) << c.what;
  std::error_code ec;
  std::filesystem::remove_all(path.parent_path(), ec);
}

// Everything kept for a name, in a form two reads compare by: its rows in
// order (files by id, qualifiers and kinds by text), its places by id, the
// rows and counts of each target and its unresolved tallies.
std::string kept_form(const NameRefs& refs) {
  std::string out;
  const auto text = [](const std::vector<std::string>& texts, std::uint32_t at, std::uint32_t none) {
    return at == none ? std::string("-") : texts.at(at);
  };
  for (const NameRefs::Ref& r : refs.refs) {
    out += std::to_string(r.id) + " " + std::to_string(r.target) + " f" + std::to_string(refs.files->id_at.at(r.file)) +
           " " + std::to_string(r.line) + ":" + std::to_string(r.col) + " " + std::to_string(r.kind) + " " +
           text(refs.kinds, r.kind_text, NameRefs::kNoKindText) + " " + (r.test ? "t" : "-") + " " +
           text(refs.qualifiers, r.qualifier, NameRefs::kNoQualifier) + "\n";
  }
  for (std::size_t k = 0; k < refs.by_id.size(); ++k) {
    out += "id " + std::to_string(refs.refs.at(refs.by_id[k]).id) + "\n";
  }
  for (const auto& [target, resolved] : refs.resolved) {
    out += "target " + std::to_string(target) + " in " + std::to_string(resolved.in_index) + " at";
    for (std::uint32_t at : resolved.at) out += " " + std::to_string(at);
    for (const auto& by_call : resolved.count)
      for (std::uint64_t n : by_call) out += " " + std::to_string(n);
    out += "\n";
  }
  for (const auto& by_kind : refs.unresolved)
    for (std::uint64_t n : by_kind) out += std::to_string(n) + " ";
  std::vector<std::string> qualified;
  for (const auto& q : refs.qualified_calls)
    qualified.push_back(refs.qualifiers.at(q.qualifier) + " " + std::to_string(q.count[0]) + " " +
                        std::to_string(q.count[1]));
  std::sort(qualified.begin(), qualified.end());
  for (const auto& q : qualified) out += "\nqualified " + q;
  return out;
}

// After a commit the names kept for the state before are carried over with
// what changed, never read again whole, and each is what a read of the new
// state keeps of it: for each kind of change the index makes, bar and foo in
// Python and bar in TypeScript equal a fresh read's, and so do their pages.
TEST_F(KeptRefListsTest, NamesCarriedOverACommitEqualAFreshRead) {
  // A file whose references hold the largest ids: written again, its new
  // rows take the same ids, in a file row of the same id.
  const std::int64_t z = add_file("src/z.py", "bar()\n");
  std::vector<std::int64_t> z_refs;
  for (int line : {2, 4, 6}) {
    add_ref(z, "bar", "call", line == 4 ? bar_ : 0, line, 1, "", 0);
    z_refs.push_back(project_.writer().last_insert_rowid());
  }
  commit();
  const auto by_id = [](std::int64_t id) { return std::to_string(id); };
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"the file of the largest ids written again", [&] {
         exec("DELETE FROM refs WHERE file_id = " + by_id(z));
         exec("DELETE FROM files WHERE id = " + by_id(z) + "; DELETE FROM files_fts WHERE rowid = " + by_id(z));
         const std::int64_t again = add_file("src/z.py", "\nbar()\n");
         exec("UPDATE files SET hash = x'01', indexed_at = 2 WHERE id = " + by_id(again));
         EXPECT_EQ(again, z);
         // Rows that differ from those before only in place and test role.
         for (int line : {1, 3, 5, 7}) add_ref(again, "bar", "call", line == 3 ? bar_ : 0, line, 2, "", 32);
         EXPECT_EQ(project_.writer().last_insert_rowid(), z_refs.back() + 1);  // the ids of the rows before, and one
       }},
      {"a file first in path order, of another name bound to foo", [&] {
         const std::int64_t f = add_file("a/first.py", "x\n");
         add_ref(f, "unrelated", "call", foo_, 1, 0, "", 0);
       }},
      {"a reference of the name in a file kept", [&] { add_ref(b_, "bar", "call", std::nullopt, 30, 1, "Widget", 0); }},
      {"by-name calls bound, a binding unbound, a call bound elsewhere", [&] {
         exec("UPDATE refs SET target_id = " + by_id(bar_) + " WHERE name = 'bar' AND kind = 'method_call'");
         exec("UPDATE refs SET target_id = NULL WHERE name = 'bar' AND kind = 'binding' AND file_id = " + by_id(c_));
         exec("UPDATE refs SET target_id = " + by_id(bar_) + " WHERE name = 'bar' AND target_id = " +
              by_id(other_bar_) + " AND file_id = " + by_id(a_));
       }},
      {"unresolved kinds and qualifiers changed", [&] {
         exec("UPDATE refs SET kind = 'write' WHERE name = 'bar' AND kind = 'read'");
         exec("UPDATE refs SET qualifier = 'Widget' WHERE name = 'bar' AND qualifier = 'MyWidget'");
       }},
      {"a file removed", [&] {
         exec("DELETE FROM refs WHERE file_id = " + by_id(c_));
         exec("DELETE FROM files WHERE id = " + by_id(c_) + "; DELETE FROM files_fts WHERE rowid = " + by_id(c_));
       }},
  };
  RefListCache::Limits limits{1, 100'000, 1'000'000};
  limits.name_min_unresolved = 1;
  RefListCache carried(limits);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(on_lease(index(), [&](auto& c) { return carried.names().read(c, stop); }).ok());
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{50, 0}, {7, 7}, {kNoBound, 0}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    commit();
    const int whole_reads = on_lease(index(), [&](auto& c) {
      int n = 0;
      for (const auto& text : statements_run(c, [&](auto& conn) { EXPECT_TRUE(carried.names().read(conn, stop).ok()); }))
        n += text.find("r.file_id") != std::string::npos && text.find("idx_refs_name_lang") != std::string::npos;
      return n;
    });
    EXPECT_EQ(whole_reads, 0);
    RefListCache fresh(limits);
    ASSERT_TRUE(on_lease(index(), [&](auto& c) { return fresh.names().read(c, stop); }).ok());
    // The carried names are those kept before (bar in TypeScript stays kept
    // once none of its references is unresolved, which a fresh read leaves
    // out): each the fresh read keeps too is the same.
    EXPECT_EQ(carried.names().kept_names(), 3u);
    const auto forms = [&](RefListCache& cache) {
      return on_lease(index(), [&](auto& c) {
        std::vector<std::string> out;
        auto key = snapshot_key(c, 0);
        for (const auto& [name, lang] : {std::pair<std::string, std::string>{"bar", "python"}, {"foo", "python"},
                                         {"bar", "typescript"}}) {
          if (!key || !fresh.names().find(*key, name, lang)) continue;
          auto refs = cache.names().find(*key, name, lang);
          out.push_back(name + " " + lang + (refs ? "\n" + kept_form(*refs) : " not kept"));
        }
        return out;
      });
    };
    EXPECT_GE(forms(fresh).size(), 2u);
    EXPECT_EQ(forms(carried), forms(fresh));
    expect_pages_equal(carried, {bar_, foo_, other_bar_}, windows, 7);
  }
}

TEST_F(KeptRefListsTest, PopulationsPastTheLimitsAreAnsweredByTheStatements) {
  // `bar` has more references than one list may hold: paged in SQL, marked
  // so that it is not listed again. `foo` fits; a third list would pass the
  // row budget, so the least recently used goes.
  RefListCache cache(RefListCache::Limits{1, 30, 40});
  for (int round = 0; round < 2; ++round) {
    Answers refs = references(cache, bar_, false, true, std::nullopt, 5, 10);
    EXPECT_EQ(refs.kept, refs.plain);
    Answers calls = callers(cache, bar_, false, ResolutionFilter::NameFallback, 4, 2);
    EXPECT_EQ(calls.kept, calls.plain);
  }
  EXPECT_EQ(cache.builds(), 1u);
  EXPECT_EQ(cache.kept_rows(), 0u);

  Answers foo = references(cache, foo_, false, false, std::nullopt, 50, 0);
  EXPECT_EQ(foo.kept, foo.plain);
  EXPECT_EQ(cache.kept_rows(), 25u);
  Answers other = references(cache, other_bar_, false, false, std::nullopt, 50, 0);
  EXPECT_EQ(other.kept, other.plain);
  EXPECT_LE(cache.kept_rows(), 40u);
  const std::uint64_t builds = cache.builds();
  Answers foo_again = callers(cache, foo_, true, std::nullopt, 50, 0);
  EXPECT_EQ(foo_again.kept, foo_again.plain);
  EXPECT_EQ(cache.builds(), builds + 1);  // it had been pushed out
}

// A short list is kept for the callers asked after the references, and
// counted in the row budget as `list_rows` rows: two lists of two rows fill
// a budget of 40, and a third pushes out the least recently used.
TEST_F(KeptRefListsTest, ShortListsAreKeptEachCountedAsAFewRows) {
  std::vector<std::int64_t> shorts;
  for (const char* name : {"s1", "s2", "s3"}) {
    shorts.push_back(add_symbol(a_, name, "function", std::nullopt));
    for (int line : {4, 10}) add_ref(b_, name, "call", shorts.back(), line, 0, "", 0);
  }
  commit();
  RefListCache cache(RefListCache::Limits{1, 100, 40});
  for (std::int64_t id : shorts) {
    Answers refs = references(cache, id, false, false, std::nullopt, 50, 0);
    EXPECT_EQ(refs.kept, refs.plain);
  }
  EXPECT_EQ(cache.builds(), 3u);
  EXPECT_EQ(cache.kept_rows(), 4u);
  for (std::int64_t id : {shorts[2], shorts[1], shorts[0]}) {
    Answers calls = callers(cache, id, false, std::nullopt, 50, 0);
    EXPECT_EQ(calls.kept, calls.plain);
  }
  EXPECT_EQ(cache.builds(), 4u);  // only the first had been pushed out
}

TEST_F(KeptRefListsTest, AMissingSymbolFailsAsTheStatementsDo) {
  RefListCache cache;
  Answers refs = references(cache, 987654, false, false, std::nullopt, 50, 0);
  EXPECT_EQ(refs.kept, "Query returned no rows");
  EXPECT_EQ(refs.plain, refs.kept);
}

}  // namespace
}  // namespace vossik::daemon::testing
