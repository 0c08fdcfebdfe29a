// The language bridge tier and resolution influence on small projects indexed
// for real; plug-in packages, grants and bridges are rows written in code.
#include <gtest/gtest.h>

#include "resolve/admission/bridge_tier_internal.hpp"
#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::MapEnv;
using testing::ResolveTest;

// Shared project for the bridge and influence tests. One TypeScript file calls names that exist
// only in Python or Ruby files, so a call can bind only across languages. Each test then adds
// bridge rows, reruns resolution over the stored references and compares bindings, where "-" means
// unbound.
class BridgeTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    write("ui/Button.ts",
          "export function go() {\n  makeButton();\n  Paint();\n  draw.Shape();\n  twice();\n}\n");
    write("ui/Button.py", "def makeButton():\n    pass\n\ndef paint():\n    pass\n");
    write("other/Button.py", "def makeButton():\n    pass\n");
    write("ui/shapes.py", "def Shape():\n    pass\n\ndef twice():\n    pass\n");
    write("ui/shapes.rb", "def twice\nend\n");
    run_ok();
  }
  // Looks the component id up by language, so run_ok must already have stored a component for that
  // language.
  std::int64_t component(std::string_view lang) {
    return int_of("SELECT id FROM extraction_components WHERE lang = '" + std::string(lang) + "'");
  }
  // The row is written already granted and for call references only; the defaults make it a
  // TypeScript bridge that demands a unique match. ASSERT_TRUE leaves only this helper when the
  // insert fails, so the test body still runs on after the recorded failure.
  void add_bridge(std::string_view dest_lang, std::string_view dest_kind, std::string_view scope,
                  std::string_view name_map, std::string_view ambiguity = "unique",
                  std::string_view source_lang = "typescript") {
    auto r = conn().execute(
        "INSERT INTO language_bridges (generation_id, source_component_id, source_lang, dest_lang, source_ref_kind,"
        " dest_symbol_kind, scope, name_map, ambiguity, evidence, granted)"
        " VALUES (1, ?1, ?2, ?3, 'call', ?4, ?5, ?6, ?7, 'structural', 1)",
        component(source_lang), source_lang, dest_lang, dest_kind, scope, name_map, ambiguity);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  void resolve_all(std::map<std::string, std::string> env = {}) {
    // options keeps only a pointer to this map, so it has to outlive the resolve call below.
    MapEnv budgets(std::move(env));
    ResolveOptions options;
    options.env = &budgets;
    auto r = reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), options);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // The member call `draw.Shape()` as a producer that keeps the path in the
  // name writes it: a call named "draw.Shape".
  void as_dotted_call(std::string_view name) {
    // Edits the stored reference in place, so it must follow run_ok. A second call with the same
    // name matches nothing, because "Shape" has already become "draw.Shape".
    auto r = conn().execute("UPDATE refs SET name = 'draw.' || name, kind = 'call', qualifier = NULL, qualified = 0"
                            " WHERE name = ?1 AND lang = 'typescript'", name);
    ASSERT_TRUE(r.ok());
  }
  std::string health(std::string_view key) {
    auto rows = texts_of("SELECT value FROM resolver_health WHERE key = '" + std::string(key) + "'");
    return rows.empty() ? "<none>" : rows[0];
  }
};

TEST_F(BridgeTest, WithoutBridgesNothingCrossesLanguages) {
  resolve_all();
  EXPECT_EQ(binding("ui/Button.ts", "makeButton"), "-");
}

TEST_F(BridgeTest, APairedFileBridgeBindsTheSymbolBesideTheReference) {
  add_bridge("python", "function", "paired_file", "identity");
  resolve_all();
  // other/Button.py has the same pair key in another directory: no candidate.
  EXPECT_EQ(binding("ui/Button.ts", "makeButton"), "90:ui/Button.py");
  // ui/shapes.py is no pair of ui/Button.ts.
  EXPECT_EQ(binding("ui/Button.ts", "twice"), "-");
  // A completed stage records "0" here; the budget test below expects "1" for a skipped one.
  EXPECT_EQ(health("stage_budget.bridge.degraded"), "0");
}

TEST_F(BridgeTest, NameMapsAndScopes) {
  struct Case {
    std::string_view scope, name_map, ref;
    std::string expect;
  };
  // Paint meets Python's paint only once case is folded, so the same scope binds under lower and
  // fails under identity. In the same_file row the name matches, but no Python symbol lives in a
  // TypeScript file.
  const Case cases[] = {
      {"same_directory", "lower", "Paint", "90:ui/Button.py"},
      {"same_directory", "identity", "Paint", "-"},
      // The reference's last segment meets a whole destination name.
      {"same_directory", "last_segment", "draw.Shape", "90:ui/shapes.py"},
      {"same_file", "identity", "makeButton", "-"},
  };
  as_dotted_call("Shape");
  for (const Case& c : cases) {
    // Each case must see its own bridge alone. Left in place, the lower bridge of the first case
    // would still bind Paint in the second, which expects no binding.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM language_bridges").ok());
    add_bridge("python", "function", c.scope, c.name_map);
    resolve_all();
    EXPECT_EQ(binding("ui/Button.ts", c.ref), c.expect) << c.scope << " " << c.name_map;
  }
}

TEST_F(BridgeTest, TwoBridgesNamingDifferentSymbolsLeaveTheReferenceUnbound) {
  add_bridge("python", "function", "same_directory", "identity");
  resolve_all();
  // Shows that the Python bridge binds on its own, so the later "-" can only come from the Ruby
  // candidate.
  EXPECT_EQ(binding("ui/Button.ts", "twice"), "90:ui/shapes.py");
  // Both kinds are bridged, so the Ruby twice is reachable whether it is stored as a method or as
  // a function.
  add_bridge("ruby", "method", "same_directory", "identity");
  add_bridge("ruby", "function", "same_directory", "identity");
  resolve_all();
  EXPECT_EQ(binding("ui/Button.ts", "twice"), "-");
}

TEST_F(BridgeTest, UnusableOrUngrantedBridgesAreIgnored) {
  // Each of these three rows differs in one field from the paired_file bridge that binds
  // makeButton: the ambiguity rule, a destination language equal to the source, and the name map.
  add_bridge("python", "function", "paired_file", "identity", "first");
  add_bridge("typescript", "function", "paired_file", "identity");
  add_bridge("python", "function", "paired_file", "upper");
  resolve_all();
  EXPECT_EQ(binding("ui/Button.ts", "makeButton"), "-");
  ASSERT_TRUE(conn().execute_batch("DELETE FROM language_bridges").ok());
  add_bridge("python", "function", "paired_file", "identity");
  // The row is otherwise usable, so the grant flag alone decides the result.
  ASSERT_TRUE(conn().execute_batch("UPDATE language_bridges SET granted = 0").ok());
  resolve_all();
  EXPECT_EQ(binding("ui/Button.ts", "makeButton"), "-");
  // An older schema without the grant column has no bridges at all.
  ASSERT_TRUE(conn().execute_batch("UPDATE language_bridges SET granted = 1;"
                                   " ALTER TABLE language_bridges DROP COLUMN granted;").ok());
  // The grant was set back to 1 before the column went, so only the missing column can keep
  // makeButton unbound. This step comes last because add_bridge names that column.
  resolve_all();
  EXPECT_EQ(binding("ui/Button.ts", "makeButton"), "-");
}

TEST_F(BridgeTest, ABudgetBelowTheCandidateCountSkipsTheStage) {
  add_bridge("python", "function", "paired_file", "identity");
  // This bridge has one candidate for makeButton, which already exceeds a budget of 0. The whole
  // stage is given up rather than partly applied, and health records it.
  resolve_all({{"VOSSIK_BRIDGE_WORK_BUDGET", "0"}});
  EXPECT_EQ(binding("ui/Button.ts", "makeButton"), "-");
  EXPECT_EQ(health("stage_budget.bridge.degraded"), "1");
}

TEST(BridgeKeys, DirectoryPairKeyAndScopePredicate) {
  EXPECT_EQ(bridge_dir("ui/Button.tsx"), "ui");
  EXPECT_EQ(bridge_dir("Button.tsx"), "");
  // Everything from the first dot of the file name is dropped, not just the last extension; a
  // leading dot is kept, as the next case shows.
  EXPECT_EQ(bridge_pair_key("ui/Button.razor.cs"), "Button");
  EXPECT_EQ(bridge_pair_key("ui/.env"), ".env");
  // Compares the exact SQL text, so a change in spacing or brackets fails too. The paired scope
  // needs equal directories as well as equal pair keys, which is what rules out other/Button.py.
  EXPECT_EQ(bridge_scope_sql("r", "c"),
            "(r.scope_code = 0 AND (c.file_id = r.file_id)) OR (r.scope_code = 1 AND (c.dir = r.dir AND "
            "c.pair_key = r.pair_key)) OR (r.scope_code = 2 AND (c.dir = r.dir))");
}

// --- resolution influence -----------------------------------------------------

class InfluenceTest : public BridgeTest {
 protected:
  // A plug-in package whose component takes over the extraction of `path`
  // (its contribution re-pointed), holding `caps`.
  std::int64_t plugin_extracts(std::string_view path, std::initializer_list<std::string_view> caps) {
    // EXPECT is used because fatal assertions need a void function, and this one returns the
    // component id.
    EXPECT_TRUE(conn().execute_batch("INSERT INTO plugin_packages (package_key) VALUES ('acme.ui');"
                                     "INSERT INTO extraction_components (package_id, component, lang)"
                                     " SELECT id, 'pyx', 'python' FROM plugin_packages WHERE package_key = 'acme.ui';").ok());
    const std::int64_t id = int_of("SELECT id FROM extraction_components WHERE component = 'pyx'");
    for (auto cap : caps) grant(id, cap);
    // Only the owner of the existing contribution changes; the file's symbols stay as indexed.
    // Call this after run_ok, and resolve again to see the effect.
    auto r = conn().execute("UPDATE file_contributions SET component_id = ?1"
                            " WHERE file_id = (SELECT id FROM files WHERE path = ?2)", id, path);
    EXPECT_TRUE(r.ok());
    return id;
  }
  void grant(std::int64_t component, std::string_view cap) {
    auto r = conn().execute("INSERT INTO component_capabilities (generation_id, component_id, capability) VALUES (1, ?1, ?2)",
                            component, cap);
    EXPECT_TRUE(r.ok()) << r.error().display();
  }
  // Gives "influence:component" for each matching reference in id order, joined by commas. A value
  // never computed reads "null", distinct from 0. Bindings and imports are left out, so the import
  // of paint in ui/use.py does not add an entry beside its two calls.
  std::string influence(std::string_view path, std::string_view name) {
    auto rows = texts_of("SELECT COALESCE(r.influence, 'null') || ':' || COALESCE(r.influence_component_id, '-')"
                         " FROM refs r JOIN files f ON f.id = r.file_id WHERE f.path = '" + std::string(path) +
                         "' AND r.name = '" + std::string(name) + "' AND r.kind NOT IN ('binding', 'import') ORDER BY r.id");
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
    return out;
  }
};

TEST_F(InfluenceTest, BuiltInExtractionGivesZeroAndAnEmptySignature) {
  resolve_all();
  // IS NOT also counts NULL, which <> would pass over, so a reference that was never computed
  // fails the test.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM refs WHERE influence IS NOT 0 OR influence_component_id IS NOT NULL"), 0);
  EXPECT_EQ(health("influence_grants"), "");
}

TEST_F(InfluenceTest, PluginReferencesTargetsCompetitorsAndBridges) {
  write("ui/use.py", "from ui.Button import paint\nimport shapes\n\ndef f(obj):\n    paint()\n    shapes.Shape()\n    obj.paint()\n");
  run_ok();
  const std::int64_t plugin = plugin_extracts("ui/Button.py", {"same_file_candidate", "exported_candidate"});
  resolve_all();
  const std::string p = std::to_string(plugin);
  // The signature is sorted: exported_candidate comes first although it was granted second.
  EXPECT_EQ(health("influence_grants"), "acme.ui/pyx:exported_candidate,acme.ui/pyx:same_file_candidate");
  // Resolved to the plug-in's symbol: influence 1 with its component.
  EXPECT_EQ(binding("ui/use.py", "paint"), "12:ui/Button.py,-");
  // Then an unbound member call of the same name, which the plug-in's
  // exported symbol competes for: 2.
  EXPECT_EQ(influence("ui/use.py", "paint"), "1:" + p + ",2:" + p);
  // Nothing of the plug-in involved.
  EXPECT_EQ(influence("ui/use.py", "Shape"), "0:-");
  // A reference bound by the bridge rule: 2, with the bridge's source component.
  add_bridge("python", "function", "same_directory", "last_segment");
  as_dotted_call("Shape");
  resolve_all();
  EXPECT_EQ(binding("ui/Button.ts", "draw.Shape"), "90:ui/shapes.py");
  // Neither file belongs to the plug-in, so the influence here comes from the bridge alone.
  EXPECT_EQ(influence("ui/Button.ts", "draw.Shape"), "2:" + std::to_string(component("typescript")));
}

TEST_F(InfluenceTest, ChangedGrantsRecomputeTheWholeProjectEvenInAScopedPass) {
  write("ui/shapes.rb", "def twice\n  0\nend\n");
  run_ok();
  const std::int64_t plugin = plugin_extracts("ui/Button.py", {"exported_candidate"});
  // Stores the signature of the current grants, the baseline that the later passes are compared
  // with.
  resolve_all();
  // A value no computation writes, on a reference no later scope holds.
  ASSERT_TRUE(conn().execute_batch("UPDATE refs SET influence = 7 WHERE name = 'Paint'").ok());
  // Each rewrite calls something else, so that a pass runs after it.
  write("ui/shapes.rb", "def twice\n  one\nend\n");
  run_ok();
  // Same grants: the scoped pass leaves it alone.
  EXPECT_EQ(influence("ui/Button.ts", "Paint"), "7:-");
  // Changes the grants without touching ui/Button.ts, whose reference holds the planted 7.
  grant(plugin, "member_candidate");
  write("ui/shapes.rb", "def twice\n  two\nend\n");
  run_ok();
  // The 7 is gone although only ui/shapes.rb was rewritten, so the pass reached beyond its own
  // scope.
  EXPECT_EQ(influence("ui/Button.ts", "Paint"), "0:-");
  EXPECT_EQ(health("influence_grants"), "acme.ui/pyx:exported_candidate,acme.ui/pyx:member_candidate");
}

}  // namespace
}  // namespace vossik::indexer::resolve
