// The censuses `stats` reads from what the writer keeps (the symbols per
// generation, language and kind, the imports per generation and their
// aliases) against the same reply read by the statements over every row.
#include <gtest/gtest.h>

#include <filesystem>

#include "analysis_test_support.hpp"
#include "queries/snapshot/generation_scope_internal.hpp"
#include "queries/status/status_parts_internal.hpp"
#include "query_test_support.hpp"
#include "server/wire/records_wire_internal.hpp"

namespace vossik::daemon::testing {
namespace {

class CensusRollupsTest : public ::testing::Test {
 protected:
  void SetUp() override { p_.seed_builtin_component(); }

  // `stats` as the statements read it: a copy of the index as it stands,
  // without the census rollups, read by a `LocalIndex` of its own.
  std::string stats_by_the_statements() {
    const fs::path copy = p_.root().parent_path() / ("statements-" + std::to_string(++copies_) + ".db");
    p_.exec("VACUUM INTO " + AnalysisProject::quote(copy.string()));
    {
      auto conn = indexer::db::Connection::open(copy, indexer::db::OpenMode::ReadWriteCreate);
      if (!conn.ok()) throw std::runtime_error(conn.error().display());
      auto dropped = conn->execute_batch(
          "DROP TABLE symbols_rollup; DROP TABLE imports_rollup; DROP TABLE import_aliases_rollup;");
      if (!dropped.ok()) throw std::runtime_error(dropped.error().display());
    }
    auto pool = ReadPool::open(copy, 1);
    if (!pool.ok()) throw std::runtime_error(pool.error().one_line());
    LocalIndex index(std::move(pool).value(), std::make_shared<ServingStatus>());
    index.attach_plugin_state(std::make_shared<ProjectPluginState>(p_.root().native()));
    auto stats = index.stats();
    if (!stats.ok()) throw std::runtime_error(stats.error().one_line());
    if (!stats->count_basis || stats->count_basis->alias_qualified_refs == 0)
      ADD_FAILURE() << "no reference qualified by an import alias to count";
    return wire::to_wire(*stats).dump();
  }

  // After every step the kept reply is the statements' byte for byte, and
  // the kept rows are the grouped counts.
  void expect_kept_equals_statements(const std::string& what, LocalIndex& index) {
    SCOPED_TRACE(what);
    auto kept = index.stats();
    ASSERT_TRUE(kept.ok()) << kept.error().one_line();
    EXPECT_EQ(wire::to_wire(*kept).dump(), stats_by_the_statements());
    on_lease(index, [&](Connection& c) {
      const GenerationScope scope = read_generation_scope(c);
      const auto kept_rows = symbols_rollup_rows(c, scope);
      EXPECT_TRUE(kept_rows.has_value());
      std::vector<std::string> rows;
      for (const auto& r : kept_rows.value_or(std::vector<SymbolKindCount>{}))
        rows.push_back(r.lang + "|" + r.kind + "|" + std::to_string(r.symbols));
      std::vector<std::string> counted;
      EXPECT_TRUE(c.for_each_row("SELECT lang || '|' || kind || '|' || COUNT(*) FROM symbols s WHERE 1 " +
                                     active_generation_clause(scope, "s.generation_id") +
                                     " GROUP BY lang, kind ORDER BY COUNT(*) DESC, lang, kind",
                                 [&](const indexer::db::Statement& row) { counted.push_back(row.column_text(0)); })
                      .ok());
      EXPECT_FALSE(rows.empty());
      EXPECT_EQ(rows, counted);
      EXPECT_EQ(symbols_rollup_total(c, scope), kept->symbols);
      EXPECT_EQ(imports_rollup_total(c, scope), kept->imports);
      return 0;
    });
  }

  AnalysisProject p_;
  int copies_ = 0;
};

// Through edits, deletes, moves, a second generation and a `LocalIndex`
// opened afresh, the census read from the rollups is the census the
// statements read.
TEST_F(CensusRollupsTest, TheKeptCensusEqualsTheStatementsThroughEveryKindOfChange) {
  const std::string models =
      "import os\nfrom lib import helper as h\n\nclass Model:\n    size = 1\n\n    def save(self):\n"
      "        return h.store(h())\n\n    def load(self):\n        return os.path.join('a')\n\ndef build():\n"
      "    return Model().save()\n";
  p_.write_source("src/models.py", models);
  p_.write_source("src/lib.py", "def helper():\n    return 1\n\ndef unused():\n    pass\n");
  p_.write_source("app/main.rb", "require 'json'\n\nclass App\n  def run\n    helper\n  end\nend\n");
  p_.reindex();
  expect_kept_equals_statements("as indexed", p_.index());
  expect_kept_equals_statements("the same snapshot", p_.index());

  p_.write_source("src/models.py", models + "\nclass Later:\n    pass\n\ndef more():\n    import json\n    return 2\n");
  p_.write_source("src/lib.py", "def helper():\n    return 1\n");
  p_.reindex();
  expect_kept_equals_statements("an edit that adds and removes symbols and imports", p_.index());

  std::filesystem::remove(p_.root() / "app/main.rb");
  p_.reindex();
  expect_kept_equals_statements("a delete", p_.index());

  std::filesystem::rename(p_.root() / "src/lib.py", p_.root() / "src/moved_lib.py");
  p_.reindex();
  expect_kept_equals_statements("a move", p_.index());

  // Rows written by hand as a pass or a migration would: a kind changed in
  // place, a symbol without a contribution, a deleted import.
  p_.exec("UPDATE symbols SET kind = 'function' WHERE name = 'save'");
  auto other = p_.file("src/other.py");
  p_.fn(other, "loose");
  p_.exec("DELETE FROM imports WHERE id = (SELECT MIN(id) FROM imports)");
  p_.commit();
  expect_kept_equals_statements("rows written in place", p_.index());

  auto fresh = local_index_of(p_);
  expect_kept_equals_statements("a LocalIndex opened afresh", *fresh);

  // A second generation scopes every count to the active one; rows of the
  // other generation count nowhere.
  p_.exec("INSERT INTO plugin_generations (id, created_at, state) VALUES (5, 0, 'requested')");
  p_.exec("INSERT INTO file_contributions (file_id, component_id, generation_id, region_start, region_end) SELECT " +
          std::to_string(other) + ", component_id, 5, 1, 1 FROM file_contributions ORDER BY id LIMIT 1");
  const std::string pending = "(SELECT id FROM file_contributions WHERE generation_id = 5)";
  p_.exec("INSERT INTO symbols (file_id, name, kind, lang, start_line, start_col, end_line, end_col, "
          "contribution_id) VALUES (" + std::to_string(other) + ", 'Pending', 'class', 'python', 1, 0, 2, 0, " +
          pending + ")");
  p_.exec("INSERT INTO imports (file_id, module, start_line, bound_name, contribution_id) VALUES (" +
          std::to_string(other) + ", 'pending', 1, 'pending', " + pending + ")");
  p_.commit();
  ASSERT_TRUE(on_lease(p_.index(), [](Connection& c) { return read_generation_scope(c); }).scoped);
  expect_kept_equals_statements("scoped to the active generation", p_.index());
  p_.exec("UPDATE symbols SET lang = 'ruby' WHERE name = 'Model'");
  p_.commit();
  expect_kept_equals_statements("a change under the scope", p_.index());
}

// An index whose rollups are gone is counted by the statements.
TEST_F(CensusRollupsTest, AnIndexWithoutTheRollupsIsCountedFromItsRows) {
  auto a = p_.file("src/a.py");
  p_.fn(a, "one");
  p_.fn(a, "two", 3);
  p_.admit();
  p_.exec("DROP TABLE symbols_rollup; DROP TABLE imports_rollup; DROP TABLE import_aliases_rollup;");
  p_.commit();
  on_lease(p_.index(), [](Connection& c) {
    const GenerationScope scope = read_generation_scope(c);
    EXPECT_FALSE(symbols_rollup_rows(c, scope).has_value());
    EXPECT_FALSE(symbols_rollup_total(c, scope).has_value());
    EXPECT_FALSE(imports_rollup_total(c, scope).has_value());
    return 0;
  });
  auto stats = p_.index().stats();
  ASSERT_TRUE(stats.ok()) << stats.error().one_line();
  const auto count = [&](const std::string& sql) { return static_cast<std::uint64_t>(*p_.writer().query_int64(sql)); };
  EXPECT_EQ(stats->symbols, count("SELECT COUNT(*) FROM symbols"));
  EXPECT_EQ(stats->imports, count("SELECT COUNT(*) FROM imports"));
  ASSERT_TRUE(stats->count_basis);
  EXPECT_EQ(stats->count_basis->symbol_kinds_measured, count("SELECT COUNT(DISTINCT lang || ' ' || kind) FROM symbols"));
}

// The files per language, kind and claim as the grouping statement lists
// them, ties and all: groups of one language with equal counts stay in the
// order of their kind and claim, languages with equal counts in the order
// of their names (bytes, so "Zig" before "csharp").
TEST_F(CensusRollupsTest, TheFileKindCensusListsTheGroupsAsTheGroupingStatement) {
  const auto files = [&](const std::string& prefix, const std::string& lang, int n) {
    for (int k = 0; k < n; ++k) p_.file(prefix + std::to_string(k) + ".x", lang);
  };
  files("claimed/py", "python", 1);  // beside the seed file
  files("claimed/pytext", "python", 2);
  files("claimed/cs", "csharp", 2);
  files("claimed/zig", "Zig", 3);
  p_.admit();
  files("loose/py", "python", 2);
  files("loose/rb", "ruby", 1);
  files("loose/zig", "Zig", 3);
  p_.exec("UPDATE files SET kind = 'text' WHERE path GLOB 'claimed/pytext*' OR path GLOB 'loose/rb*'");
  p_.commit();
  on_lease(p_.index(), [&](Connection& c) {
    auto census = load_file_kind_census(c);
    EXPECT_TRUE(census.has_value());
    std::vector<std::string> rows;
    for (const auto& r : census.value_or(std::vector<FileKindRow>{}))
      rows.push_back(r.lang + "|" + r.state + "|" + std::to_string(r.files));
    std::vector<std::string> grouped;
    EXPECT_TRUE(c.for_each_row(
                     "SELECT f.lang || '|' || CASE WHEN NOT claimed THEN 'permanently_unclaimed' WHEN f.kind = 'code' "
                     "THEN 'claimed_and_structurally_indexed' ELSE 'text_only_under_active_generation' END || '|' || "
                     "n FROM (SELECT f.lang, f.kind, EXISTS (SELECT 1 FROM file_contributions fc JOIN "
                     "plugin_generations g ON g.id = fc.generation_id AND g.state = 'active' WHERE fc.file_id = f.id) "
                     "AS claimed, COUNT(*) AS n FROM files f GROUP BY f.lang, f.kind, claimed ORDER BY 4 DESC, 1 ASC) f",
                     [&](const indexer::db::Statement& row) { grouped.push_back(row.column_text(0)); })
                    .ok());
    EXPECT_EQ(rows, grouped);
    EXPECT_EQ(rows, (std::vector<std::string>{"Zig|permanently_unclaimed|3", "Zig|claimed_and_structurally_indexed|3",
                                              "csharp|claimed_and_structurally_indexed|2",
                                              "python|permanently_unclaimed|2",
                                              "python|claimed_and_structurally_indexed|2",
                                              "python|text_only_under_active_generation|2",
                                              "ruby|permanently_unclaimed|1"}));
    return 0;
  });

  // The activation block's file counts read with the census are those its
  // own statements count: files with several contributions count once, and
  // an in-flight generation's files are counted apart.
  p_.exec("INSERT INTO file_contributions (file_id, component_id, generation_id, region_start, region_end) SELECT "
          "file_id, component_id, generation_id, 7, 8 FROM file_contributions WHERE file_id = (SELECT id FROM files "
          "WHERE path = 'claimed/cs0.x')");
  p_.exec("INSERT INTO plugin_generations (id, created_at, state) VALUES (5, 0, 'requested')");
  for (const char* path : {"claimed/cs0.x", "loose/py0.x"}) {
    for (int region : {1, 2})
      p_.exec("INSERT INTO file_contributions (file_id, component_id, generation_id, region_start, region_end) SELECT "
              "f.id, (SELECT MIN(component_id) FROM file_contributions), 5, " + std::to_string(region) +
              ", 9 FROM files f WHERE f.path = '" + path + "'");
  }
  p_.commit();
  on_lease(p_.index(), [&](Connection& c) {
    const GenerationScope scope = read_generation_scope(c);
    const auto claims = load_file_claim_census(c);
    EXPECT_TRUE(claims.has_value());
    if (!claims) return 0;
    const auto counted = build_activation_disclosure(c, scope);
    const auto read = build_activation_disclosure(c, scope, &*claims);
    EXPECT_TRUE(counted.has_value());
    EXPECT_TRUE(read.has_value());
    if (!counted || !read) return 0;
    EXPECT_EQ(read->active_coverage_files, counted->active_coverage_files);
    EXPECT_EQ(read->pending_activation_coverage_files, counted->pending_activation_coverage_files);
    EXPECT_EQ(read->permanently_unclaimed_files, counted->permanently_unclaimed_files);
    EXPECT_EQ(claims->claimed_files, 9u);
    EXPECT_EQ(claims->unclaimed_files, 6u);
    EXPECT_EQ(claims->pending_files, 2u);
    return 0;
  });
}

}  // namespace
}  // namespace vossik::daemon::testing
