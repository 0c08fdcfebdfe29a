// Capability rows, component keys, activation identities and the active
// fingerprint, in both schema variants: grants scoped by generation (a new
// index) and unscoped grants without the bridges' `granted` column (made here).
#include "db/db_test_support.hpp"
#include "vossik/indexer/generations/generations.hpp"
#include "vossik/indexer/db/test_path.hpp"
#include "vossik/indexer/generations/identities.hpp"
#include "vossik/package/grants.hpp"
#include "vossik/indexer/generations/packages.hpp"

using namespace vossik;
using namespace vossik::indexer;
using namespace vossik::indexer::db::testing;
using namespace vossik::indexer::generations;

namespace {

// Opens a new index database for each test and lets the bool parameter choose the schema: true
// keeps the tables as open_index_db makes them, false has SetUp replace the grants table before
// the test body runs. The calls under test receive no variant argument, so the tables themselves
// are what differs between the two runs. Tests change state through the library and read it back
// with plain SQL or caps_of.
class Capabilities : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto opened = db::open_index_db(dir_.path() / "index.db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    conn_.emplace(std::move(opened).value());
    if (!scoped()) {
      // Dropping the table discards its rows, so the INSERT gives each component that already
      // exists one row again. The new primary key is component plus capability with no generation,
      // so a component holds a capability once for the whole index.
      exec(db(), R"sql(
DROP TABLE component_capabilities;
CREATE TABLE component_capabilities (
    component_id INTEGER NOT NULL REFERENCES extraction_components(id) ON DELETE CASCADE,
    capability   TEXT NOT NULL,
    PRIMARY KEY (component_id, capability)) WITHOUT ROWID;
INSERT INTO component_capabilities SELECT c.id, 'same_file_candidate' FROM extraction_components c;
ALTER TABLE language_bridges DROP COLUMN granted;
)sql");
    }
  }
  bool scoped() const { return GetParam(); }
  db::Connection& db() { return *conn_; }
  // Joins the component's capabilities with commas and yields an empty string when it has none.
  // ORDER BY makes the text independent of insertion order: member_candidate and bridge_source
  // come back as "bridge_source,member_candidate". The generation argument has no effect on the
  // unscoped schema, which has no such column to filter on.
  std::string caps_of(std::int64_t component, std::int64_t generation) {
    std::string where = "component_id = " + std::to_string(component);
    if (scoped()) where += " AND generation_id = " + std::to_string(generation);
    auto v = texts_of(db(), "SELECT capability FROM component_capabilities WHERE " + where + " ORDER BY capability");
    std::string out;
    for (auto& c : v) out += (out.empty() ? "" : ",") + c;
    return out;
  }

  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file. Keep dir_ declared first.
  ScratchDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_P(Capabilities, SetAndGrantFollowTheVariant) {
  auto plugin = ensure_extraction_component(db(), "org.ex", "lua", "org.ex/lua");
  ASSERT_TRUE(plugin.ok());
  // A plug-in component gets nothing by being created.
  EXPECT_EQ(caps_of(*plugin, 1), "");
  ASSERT_TRUE(set_capabilities(db(), 1, *plugin, {"member_candidate", "bridge_source"}).ok());
  EXPECT_EQ(caps_of(*plugin, 1), "bridge_source,member_candidate");
  ASSERT_TRUE(set_capabilities(db(), 1, *plugin, {"exported_candidate"}).ok());
  EXPECT_EQ(caps_of(*plugin, 1), "exported_candidate");

  // A new reserved component holds all eight.
  auto reserved = ensure_extraction_component(db(), "unclassified", "Foo", "Foo");
  ASSERT_TRUE(reserved.ok());
  // No generation filter here: in the scoped schema eight is the total over all generations, so a
  // second set under another generation would show as sixteen.
  EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM component_capabilities WHERE component_id = " +
                             std::to_string(*reserved)),
            8);
  auto again = ensure_extraction_component(db(), "unclassified", "Foo", "Foo");
  EXPECT_EQ(*again, *reserved);

  if (scoped()) {
    // grant_all writes eight rows in each of generations 1, 3 and 7.
    exec(db(), "INSERT INTO plugin_generations (id, created_at, state) VALUES (3, 0, 'requested')");
    // Generation 3 ends up failed while 7 stays requested, so the counts below show that grant_all
    // does not choose generations by state.
    exec(db(), "INSERT INTO generation_failures VALUES (3, 'gate_failed', ''); "
               "UPDATE plugin_generations SET state = 'failed' WHERE id = 3;");
    exec(db(), "INSERT INTO plugin_generations (id, created_at, state) VALUES (7, 0, 'requested')");
    ASSERT_TRUE(grant_all(db(), *plugin).ok());
    // The plug-in already held exported_candidate in generation 1, yet that generation also ends
    // at eight, so a grant already present does not raise the count.
    EXPECT_EQ(texts_of(db(), "SELECT generation_id || ':' || COUNT(*) FROM component_capabilities WHERE "
                             "component_id = " + std::to_string(*plugin) + " GROUP BY generation_id ORDER BY 1"),
              (std::vector<std::string>{"1:8", "3:8", "7:8"}));
  } else {
    EXPECT_EQ(*grant_reserved_components(db(), 1), 0);
    EXPECT_EQ(*rebuild_generation_capabilities(db(), 1), 0);
    ASSERT_TRUE(grant_all(db(), *plugin).ok());
    EXPECT_EQ(int_of(db(), "SELECT COUNT(*) FROM component_capabilities WHERE component_id = " +
                               std::to_string(*plugin)),
              8);
  }
}

TEST_P(Capabilities, RebuildFromPinnedGrantsIsRepeatable) {
  if (!scoped()) GTEST_SKIP() << "unscoped grants have nothing to rebuild";
  auto a = ensure_extraction_component(db(), "org.ex", "lua", "org.ex/lua");
  auto b = ensure_extraction_component(db(), "org.ex", "c", "org.ex/c");
  ASSERT_TRUE(a.ok() && b.ok());
  auto pkg = ensure_plugin_package(db(), "org.ex");
  // The pinned text holds one name per line, with a repeat and a trailing newline. It must reduce
  // to one capability, which the package's two components each receive: 1 x 2 = 2 rows.
  exec(db(), "INSERT INTO generation_packages (generation_id, package_id, package_digest, extraction_identity, "
             "capability_grants) VALUES (1, " + std::to_string(*pkg) +
                 ", 'd', 'e', 'member_candidate\nmember_candidate\n')");
  // The second round starts with the rows of the first in place. It must still report 2 and leave
  // the same grants, so the count covers what the rebuild writes and not just what was absent
  // before.
  for (int round = 0; round < 2; ++round) {
    auto n = rebuild_generation_capabilities(db(), 1);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, 2) << round;  // one per component
    EXPECT_EQ(caps_of(*a, 1), "member_candidate");
    EXPECT_EQ(caps_of(*b, 1), "member_candidate");
  }
}

TEST_P(Capabilities, FingerprintCountsTheActiveRows) {
  auto fp = active_fingerprint(db());
  ASSERT_TRUE(fp.ok()) << fp.error().display();
  EXPECT_EQ(fp->symbols, 0);
  EXPECT_EQ(fp->ref_targets, 0);
  if (!scoped()) {
    EXPECT_EQ(fp->grants, 0);
    EXPECT_EQ(fp->grant_components, 0);
  } else {
    EXPECT_EQ(fp->grants, int_of(db(), "SELECT COUNT(*) FROM component_capabilities WHERE generation_id = 1"));
  }
  // Eleven different values make a swapped or repeated field visible in the text. The braces fill
  // members in declaration order, so reordering the struct breaks this line as well.
  EXPECT_EQ(debug_text(ActiveFingerprint{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
            "ActiveFingerprint { symbols: 1, symbol_ids: 2, refs: 3, ref_ids: 4, ref_targets: 5, imports: 6, "
            "import_ids: 7, files: 8, contributions: 9, grants: 10, grant_components: 11 }");
}

TEST_P(Capabilities, SyncWritesGrantsAndBridgesAndSaysWhatMoved) {
  auto pkg = std::make_shared<ActivePackage>();
  pkg->digest = "sha256:" + std::string(64, 'a');
  package::Claim claim;
  claim.language = "org.ex/lua";
  pkg->claims = {claim};
  pkg->granted_capabilities = {"member_candidate"};
  package::BridgeDecl bridge{"org.ex/lua", "call", "python", "function", "module", "exact", "first", "declared"};
  package::BridgeDecl scoped_twin = bridge;
  scoped_twin.scope = "project";
  pkg->bridges = {bridge, scoped_twin};
  pkg->granted_bridges = {package::render_bridge(bridge)};
  // The vector holds a handle to the same object as pkg, so the later edits to grants and claims
  // reach the next sync without rebuilding it.
  std::vector<PackageHandle> active = {pkg};

  auto first = sync_active_capabilities(db(), active);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_TRUE(first->capabilities_moved);
  EXPECT_TRUE(first->bridges_moved);
  auto set = read_grant_set(db());
  ASSERT_TRUE(set.ok());
  const std::int64_t component = int_of(db(), "SELECT id FROM extraction_components WHERE lang = 'org.ex/lua'");
  EXPECT_NE(set->capabilities.find(std::to_string(component) + ":member_candidate"), std::string::npos);
  // Two declarations differing only in scope are two rows; both share the
  // granted rendering (the unscoped variant records 0 for every row).
  const std::string g = scoped() ? "1" : "0";
  // The rendered row does not follow the order of BridgeDecl: the target language python comes
  // before call, although the declaration names call second. The component id leads and the
  // granted flag closes the row.
  EXPECT_NE(set->bridges.find(std::to_string(component) + ":org.ex/lua:python:call:function:module:exact:first:declared:" + g),
            std::string::npos)
      << set->bridges;
  EXPECT_NE(set->bridges.find(std::to_string(component) + ":org.ex/lua:python:call:function:project:exact:first:declared:" + g),
            std::string::npos)
      << set->bridges;

  auto again = sync_active_capabilities(db(), active);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->capabilities_moved);
  EXPECT_FALSE(again->bridges_moved);

  // Withdrawing the bridge grant moves only the bridges (the granted flag),
  // and only where the flag exists.
  pkg->granted_bridges.clear();
  auto ungranted = sync_active_capabilities(db(), active);
  ASSERT_TRUE(ungranted.ok());
  EXPECT_FALSE(ungranted->capabilities_moved);
  EXPECT_EQ(ungranted->bridges_moved, scoped());

  // A claim under a reserved key is refused before anything is written for it.
  package::Claim reserved;
  // split_component_key turns plain python into package key builtin, component python, so this
  // claim lands on a built-in component and not on one owned by the package.
  reserved.language = "python";
  pkg->claims = {reserved};
  auto refused = sync_active_capabilities(db(), active);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail(),
            "package claim `python` resolved to the reserved key `builtin`; writing grants under it would call "
            "`grant_all` and hand this package every pool capability without an operator grant");
}

INSTANTIATE_TEST_SUITE_P(Variants, Capabilities, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Scoped" : "Unscoped"; });

TEST(ComponentKeys, SplitFollowsTheRules) {
  struct Case {
    std::optional<std::string_view> lang;
    const char *package, *component, *stamped;
  };
  // A name splits only around a single slash with text on both sides: org.x/foo gives org.x and
  // foo, while a/b/c, /foo and foo/ stay whole under unclassified. Matching is case-sensitive, so
  // python is builtin and Python is not. An absent language becomes builtin text with an empty
  // stamp.
  const Case cases[] = {
      {std::nullopt, "builtin", "text", ""},          {"python", "builtin", "python", "python"},
      {"Python", "unclassified", "Python", "Python"}, {"org.x/foo", "org.x", "foo", "org.x/foo"},
      {"a/b/c", "unclassified", "a/b/c", "a/b/c"},    {"/foo", "unclassified", "/foo", "/foo"},
      {"foo/", "unclassified", "foo/", "foo/"},
  };
  for (const Case& c : cases) {
    ComponentKey k = split_component_key(c.lang);
    EXPECT_EQ(k.package_key, c.package) << c.stamped;
    EXPECT_EQ(k.component, c.component) << c.stamped;
    EXPECT_EQ(k.lang, c.stamped);
  }
  EXPECT_TRUE(is_reserved_package_key("builtin"));
  EXPECT_FALSE(is_reserved_package_key("org.x"));
}

TEST(TestPaths, DirectoryAndFileRules) {
  // The file rules depend on the extension: a test_ prefix counts for .py but not .rb, a _spec
  // suffix for .rb but not .py. contest.py fails because its test is not set off by an underscore.
  // The last segment is judged as a file name, so __tests__ with nothing below it is not a test
  // directory.
  const std::pair<const char*, bool> cases[] = {
      {"src/__tests__/a.js", true}, {"Tests/support/util.cs", true}, {"spec.d/x.rb", true},
      {"testing/x.py", false},      {"conftest.py", true},           {"pkg/test_parser.py", true},
      {"pkg/test_parser.rb", false}, {"pkg/parser_spec.rb", true},   {"pkg/parser_spec.py", false},
      {"pkg/parser_test.go", true}, {"web/app.test.ts", true},       {"web/app.spec.js", true},
      {"src/UserTest.cs", true},    {"src/UserTests.cs", true},      {"src/Test.cs", true},
      {"src/test.py", false},       {"src/tests.py", false},         {"src/contest.py", false},
      {"__tests__", false},         {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(db::is_test_path(path), expected) << path;
  EXPECT_TRUE(db::is_test_name("parser_tests"));
  EXPECT_TRUE(db::is_test_name("_test"));
  EXPECT_FALSE(db::is_test_name("Test"));
  EXPECT_FALSE(db::is_test_name("test_parser"));
}

package::ActivationPackage pkg(std::string id, std::vector<std::string> claims, std::vector<package::BridgeDecl> b = {}) {
  package::ActivationPackage p;
  p.id = id;
  p.digest = "sha256:" + std::string(64, id == "org.a" ? 'a' : 'b');
  p.extraction_identity = "sha256:" + std::string(64, 'e');
  p.component_keys = std::move(claims);
  p.capabilities = {"member_candidate", "member_candidate"};
  p.bridges = std::move(b);
  return p;
}

std::string activation_digest_of(std::vector<package::ActivationPackage> packages) {
  // Host identity is held fixed, so two digests from this helper can differ only through the
  // package list.
  return package::compute_activation_identity(
      package::canonical_identity_inputs(std::move(packages), host_identity(ENGINE_IDENTITY_TEXT), {}));
}

TEST(ActivationIdentity, OrderAndBridgeRules) {
  package::BridgeDecl bridge{"org.a/lua", "call", "org.a/c", "function", "project", "exact", "refuse", "x"};
  package::BridgeDecl other_scope = bridge;
  other_scope.scope = "package";
  const auto a = pkg("org.a", {"org.a/lua", "org.a/c"});
  const auto b = pkg("org.b", {"org.b/x"});
  EXPECT_EQ(activation_digest_of({a, b}), activation_digest_of({b, a}));
  // Package order is normalised away, but the order of component keys inside a package is part of
  // the identity, so sorting them would change the digest.
  EXPECT_NE(activation_digest_of({a}), activation_digest_of({pkg("org.a", {"org.a/c", "org.a/lua"})}));
  EXPECT_EQ(activation_digest_of({pkg("org.a", {"org.a/lua"}, {bridge})}), activation_digest_of({pkg("org.a", {"org.a/lua"}, {bridge, bridge})}));
  EXPECT_NE(activation_digest_of({pkg("org.a", {"org.a/lua"}, {bridge})}),
            activation_digest_of({pkg("org.a", {"org.a/lua"}, {bridge, other_scope})}));
  EXPECT_EQ(activation_digest_of({}), builtin_activation_identity());
  EXPECT_EQ(builtin_activation_identity().size(), 71u);
}

TEST(ActivationIdentity, PinningRecordsThePackageSetOnce) {
  ScratchDir dir;
  auto opened = db::open_index_db(dir.path() / "index.db");
  ASSERT_TRUE(opened.ok());
  db::Connection& conn = *opened;
  auto inputs = package::canonical_identity_inputs({pkg("org.a", {"org.a/lua"})}, host_identity(ENGINE_IDENTITY_TEXT),
                                                   {});
  ASSERT_TRUE(pin_generation_packages(conn, 1, inputs).ok());
  EXPECT_EQ(text_of(conn, "SELECT capability_grants FROM generation_packages WHERE generation_id = 1"),
            "member_candidate");
  EXPECT_EQ(text_of(conn, "SELECT activation_digest FROM plugin_generations WHERE id = 1"),
            package::compute_activation_identity(inputs));
  // total_changes() is SQLite's running count of rows changed through this connection; saving it
  // here isolates the work of the second pin.
  const std::int64_t log = int_of(conn, "SELECT total_changes()");
  ASSERT_TRUE(pin_generation_packages(conn, 1, inputs).ok());
  EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM generation_packages"), 1);
  // The second pin rewrote the package row only: delete + insert, no digest update.
  EXPECT_EQ(int_of(conn, "SELECT total_changes()") - log, 2);

  // The package id org.a is not the problem; the refusal comes from its component key.
  // Canonicalising accepts the key, so pinning is the step that stops it.
  auto reserved = package::canonical_identity_inputs({pkg("org.a", {"python"})}, host_identity(ENGINE_IDENTITY_TEXT), {});
  auto refused = pin_generation_packages(conn, 1, reserved);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().detail().find("activation claim `python` resolved to the reserved key `builtin`"),
            std::string::npos);
}

TEST(ActivationIdentity, ApprovedInputsLeaveOutMalformedDigests) {
  ScratchDir dir;
  package::PlannedPackage good;
  good.package_key = "org.a";
  good.digest = "sha256:" + std::string(64, 'a');
  good.extraction_identity = "sha256:" + std::string(64, 'e');
  package::PlannedPackage upper = good;
  upper.package_key = "org.b";
  upper.digest = "sha256:" + std::string(64, 'A');
  auto inputs = approved_activation_inputs(dir.path(), {good, upper}, std::string_view("worker 1"));
  ASSERT_EQ(inputs.packages.size(), 1u);
  EXPECT_EQ(inputs.packages[0].id, "org.a");
  EXPECT_EQ(inputs.engine.engine, "worker 1");
  // When filtering leaves no package, the supplied worker text is ignored and the engine falls
  // back to ENGINE_IDENTITY_TEXT.
  auto none = approved_activation_inputs(dir.path(), {upper}, std::string_view("worker 1"));
  EXPECT_EQ(none.engine.engine, ENGINE_IDENTITY_TEXT);
  EXPECT_TRUE(index_knobs_text(dir.path()).empty());
}

}  // namespace

namespace {

TEST(AdmissionTexts, ClauseEndsFollowTheVariant) {
  const std::string pending = capability_admission_clause(AdmissionMode::Pending, 12, true);
  // The tail pins the line break and 35 spaces of indentation as well as the condition, so
  // reformatting the SQL fails the test.
  const std::string tail = "\n" + std::string(35, ' ') + "AND cc.generation_id = 12";
  ASSERT_GE(pending.size(), tail.size());
  EXPECT_EQ(pending.substr(pending.size() - tail.size()), tail);
  const std::string active = capability_admission_clause(AdmissionMode::Active, 0, false);
  EXPECT_TRUE(active.ends_with("ON cc.component_id = fc.component_id")) << active;
  // The leading plus is SQLite's unary no-op that keeps a term from being used with an index. A
  // given generation is written as is, here a negative id, and the file column plays no part in
  // the text.
  EXPECT_EQ(generation_admission_predicate("s.generation_id", "s.file_id", AdmissionMode::Given, -4, false, 0),
            "+s.generation_id = -4");
}

}  // namespace
