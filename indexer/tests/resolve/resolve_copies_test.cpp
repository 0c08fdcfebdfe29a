// Copies of one tree side by side: an import prefers the files of the
// importer's own copy, and decides uniqueness among them.
#include <gtest/gtest.h>

#include "resolve/imports/copy_preference_internal.hpp"
#include "resolve/resolve_test_support.hpp"
#include "vossik/indexer/bench_hooks.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

struct CopyCase {
  const char* what;
  const char* importer;
  const char* module;
  std::vector<std::string> candidates;
  std::vector<std::string> kept;
  CopyPreference::ListOf of = CopyPreference::ListOf::kModuleFiles;
};

TEST(CopyPreference, KeepsTheImportersCopyAmongTwins) {
  const std::vector<std::string> files = {
      "a/x/m.py",     "b/x/m.py",     "c/x/m.py",     "a/x/u.py",     "b/x/u.py",     "c/x/u.py",    "e/x/u.py",
      "b/z/w.py",     "d/admin/m.py", "d/auth/m.py",  "d/admin/u.py", "d/auth/u.py", "a/x/sub/u.py",
      "t/src/v.rs",   "t/tests/v.rs", "t/src/lib.rs", "t/tests/lib.rs",
      "r/tracing-0.1/src/field.rs", "r/tracing-core-0.1/src/field.rs", "r/tracing-0.1/src/lib.rs",
      "r/tracing-core-0.1/src/lib.rs"};
  const std::vector<CopyCase> cases = {
      {"twins in two other copies", "a/x/m.py", "x.u", {"a/x/u.py", "b/x/u.py", "c/x/u.py"}, {"a/x/u.py"}},
      {"no twin in the importer's copy", "a/x/m.py", "z.w", {"b/z/w.py", "a/x/sub/u.py"}, {"b/z/w.py", "a/x/sub/u.py"}},
      {"a file whose counterpart is no candidate", "a/x/m.py", "x", {"a/x/u.py", "b/x/u.py", "b/z/w.py"},
       {"a/x/u.py", "b/z/w.py"}},
      {"the importer has no twin there", "a/x/m.py", "x.u", {"a/x/u.py", "e/x/u.py"}, {"a/x/u.py", "e/x/u.py"}},
      {"the import names the other copy", "a/x/m.py", "b.x.u", {"a/x/u.py", "b/x/u.py"}, {"a/x/u.py", "b/x/u.py"}},
      {"twins at other depths stay", "a/x/m.py", "u", {"a/x/u.py", "a/x/sub/u.py"}, {"a/x/u.py", "a/x/sub/u.py"}},
      {"sibling packages the import names", "d/admin/m.py", "d.auth.u", {"d/admin/u.py", "d/auth/u.py"},
       {"d/admin/u.py", "d/auth/u.py"}},
      {"sibling packages it does not name", "d/admin/m.py", "u", {"d/admin/u.py", "d/auth/u.py"}, {"d/admin/u.py"}},
      // Among the files defining one name, the importer's copy decides
      // wherever it holds a definition.
      {"definers: another one in the importer's copy", "a/x/m.py", "z", {"b/z/w.py", "a/x/sub/u.py"}, {"a/x/sub/u.py"},
       CopyPreference::ListOf::kDefiners},
      {"definers: none in the importer's copy", "a/x/m.py", "z", {"b/z/w.py", "b/x/u.py"}, {"b/z/w.py", "b/x/u.py"},
       CopyPreference::ListOf::kDefiners},
      {"definers: a file whose counterpart is no candidate", "a/x/m.py", "x", {"a/x/u.py", "b/x/u.py", "b/z/w.py"},
       {"a/x/u.py"}, CopyPreference::ListOf::kDefiners},
      {"definers: a file whose counterpart is the importer", "a/x/m.py", "x", {"a/x/u.py", "b/x/u.py", "b/x/m.py"},
       {"a/x/u.py", "b/x/m.py"}, CopyPreference::ListOf::kDefiners},
      {"definers: the importer is its copy's only one", "a/x/m.py", "x", {"a/x/m.py", "b/x/u.py"},
       {"a/x/m.py", "b/x/u.py"}, CopyPreference::ListOf::kDefiners},
      {"definers: the importer and its own twin", "a/x/m.py", "x", {"a/x/m.py", "b/x/m.py"}, {"a/x/m.py"},
       CopyPreference::ListOf::kDefiners},
      {"module files: the importer and its own twin", "a/x/m.py", "x", {"a/x/m.py", "b/x/m.py"},
       {"a/x/m.py", "b/x/m.py"}},
      {"definers: the import names the other copy", "a/x/m.py", "b.z", {"a/x/u.py", "b/z/w.py"}, {"a/x/u.py", "b/z/w.py"},
       CopyPreference::ListOf::kDefiners},
  };
  CopyPreference copies;
  for (std::size_t i = 0; i < files.size(); ++i) copies.add_file(static_cast<std::int64_t>(i + 1), files[i]);
  const auto id_of = [&](const std::string& path) {
    return static_cast<std::int64_t>(std::find(files.begin(), files.end(), path) - files.begin() + 1);
  };
  for (const CopyCase& c : cases) {
    std::vector<std::int64_t> ids;
    for (const auto& p : c.candidates) ids.push_back(id_of(p));
    std::sort(ids.begin(), ids.end());
    copies.keep_own_copies(id_of(c.importer), CopyPreference::named_segments(c.module), ids, c.of);
    std::vector<std::int64_t> want;
    for (const auto& p : c.kept) want.push_back(id_of(p));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << c.what;
  }
}

// The drops worked out once for a directory decide each importer there as
// its own call does: whether the importer has a twin in the other copy, and
// whether it is a candidate's counterpart itself, differ between files of
// one directory.
TEST(CopyPreference, OneDirectorysDropsDecideEachImporterAsItsOwnCall) {
  const std::vector<std::string> files = {"a/x/m.py",    "b/x/m.py",      "a/x/solo.py",   "a/x/u.py",
                                          "b/x/u.py",    "t/src/v.rs",    "t/tests/v.rs",  "t/src/lib.rs",
                                          "t/tests/lib.rs", "t/tests/only.rs"};
  struct Case {
    const char* what;
    const char* dir;
    const char* module;
    std::vector<std::string> candidates;
    std::vector<std::pair<std::string, std::vector<std::string>>> importers;  // importer, kept
    // Where the files defining one name keep other ones.
    std::vector<std::pair<std::string, std::vector<std::string>>> as_definers = {};
  };
  const std::vector<Case> cases = {
      {"an importer with a twin drops the other copy's, one without keeps both", "a/x/", "x.u",
       {"a/x/u.py", "b/x/u.py"},
       {{"a/x/m.py", {"a/x/u.py"}}, {"a/x/solo.py", {"a/x/u.py", "b/x/u.py"}}}},
      {"the counterpart itself makes a mirror", "t/tests/", "v",
       {"t/src/v.rs", "t/tests/v.rs"},
       {{"t/tests/v.rs", {"t/src/v.rs", "t/tests/v.rs"}},
        {"t/tests/lib.rs", {"t/tests/v.rs"}},
        {"t/tests/only.rs", {"t/src/v.rs", "t/tests/v.rs"}}},
       // An importer defining the name itself keeps its own definition.
       {{"t/tests/v.rs", {"t/tests/v.rs"}}}},
  };
  CopyPreference copies;
  for (std::size_t i = 0; i < files.size(); ++i) copies.add_file(static_cast<std::int64_t>(i + 1), files[i]);
  const auto ids_of = [&](const std::vector<std::string>& paths) {
    std::vector<std::int64_t> ids;
    for (const auto& p : paths)
      ids.push_back(static_cast<std::int64_t>(std::find(files.begin(), files.end(), p) - files.begin() + 1));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const auto of : {CopyPreference::ListOf::kModuleFiles, CopyPreference::ListOf::kDefiners}) {
    for (const Case& c : cases) {
      const std::vector<std::int64_t> candidates = ids_of(c.candidates);
      const auto named = CopyPreference::named_segments(c.module);
      const CopyPreference::DirectoryDrops drops = copies.directory_drops(c.dir, named, candidates, of);
      for (auto [importer, kept] : c.importers) {
        if (of == CopyPreference::ListOf::kDefiners)
          for (const auto& [path, own_kept] : c.as_definers)
            if (path == importer) kept = own_kept;
        const std::int64_t id = ids_of({importer}).front();
        EXPECT_EQ(copies.directory_of(id), c.dir) << c.what;
        std::vector<std::int64_t> shared = candidates;
        copies.keep_own_copies(id, drops, shared);
        std::vector<std::int64_t> own = candidates;
        copies.keep_own_copies(id, named, own, of);
        EXPECT_EQ(shared, ids_of(kept)) << c.what << ": " << importer;
        EXPECT_EQ(own, shared) << c.what << ": " << importer;
      }
    }
  }
}

// A list read once serves every directory that asks about it as a fresh
// read of it would, and a file that is not a code file of the index is
// never anyone's counterpart.
TEST(CopyPreference, AListReadOnceDropsAsEachDirectorysOwnRead) {
  const std::vector<std::string> files = {"a/x/m.py", "b/x/m.py", "c/x/m.py", "a/x/u.py", "b/x/u.py",
                                          "c/x/u.py", "a/y/u.py", "b/y/u.py", "a/y/m.py"};
  CopyPreference copies;
  for (std::size_t i = 0; i < files.size(); ++i) copies.add_file(static_cast<std::int64_t>(i + 1), files[i]);
  const std::vector<std::int64_t> candidates = {4, 5, 6, 7, 8, 42};  // 42: not a code file
  const auto named = CopyPreference::named_segments("u");
  const CopyPreference::Candidates read = copies.candidates_of(candidates);
  for (const auto of : {CopyPreference::ListOf::kModuleFiles, CopyPreference::ListOf::kDefiners}) {
    for (const std::int64_t importer : {1, 2, 3, 9}) {
      const std::string_view dir = copies.directory_of(importer);
      std::vector<std::int64_t> once = candidates, fresh = candidates;
      copies.keep_own_copies(importer, copies.directory_drops(dir, named, read, of), once);
      copies.keep_own_copies(importer, copies.directory_drops(dir, named, candidates, of), fresh);
      EXPECT_EQ(once, fresh) << files[static_cast<std::size_t>(importer - 1)];
      EXPECT_LT(once.size(), candidates.size()) << files[static_cast<std::size_t>(importer - 1)];
      EXPECT_TRUE(std::find(once.begin(), once.end(), 42) != once.end());
    }
  }
  copies.remove_file(5);
  const CopyPreference::Candidates after = copies.candidates_of(candidates);
  const std::string_view dir = copies.directory_of(2);
  std::vector<std::int64_t> kept = candidates;
  copies.keep_own_copies(2, copies.directory_drops(dir, named, after, CopyPreference::ListOf::kModuleFiles), kept);
  // b/x/u.py went: its twins a/x/u.py and c/x/u.py stay; b/y/u.py still
  // stands for a/y/u.py.
  EXPECT_EQ(kept, (std::vector<std::int64_t>{4, 5, 6, 8, 42}));
  // Read as definitions of one name, copy b still holds one (b/y/u.py), so
  // the other copies' go.
  kept = candidates;
  copies.keep_own_copies(2, copies.directory_drops(dir, named, after, CopyPreference::ListOf::kDefiners), kept);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{5, 8, 42}));
}

TEST(CopyPreference, TwinPathsDifferInOneDirectoryOnly) {
  const struct {
    const char* a;
    const char* b;
    bool twins;
  } cases[] = {
      {"a/py/pkg/extra.py", "b/py/pkg/extra.py", true},  {"a/py/pkg/extra.py", "a/py/lib/extra.py", true},
      {"a/py/pkg/extra.py", "a/py/pkg/extra.py", false}, {"a/py/pkg/extra.py", "b/py/lib/extra.py", false},
      {"a/py/pkg/extra.py", "b/py/pkg/other.py", false}, {"a/py/pkg/extra.py", "b/pkg/extra.py", false},
      {"extra.py", "other/extra.py", false},             {"a/extra.py", "b/extra.py", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyPreference::twin_paths(c.a, c.b), c.twins) << c.a << " ~ " << c.b;
    EXPECT_EQ(CopyPreference::twin_paths(c.b, c.a), c.twins) << c.b << " ~ " << c.a;
  }
}

// A module's list holds a pair only where two of its files are twins: same
// name and depth are not enough.
TEST(CopyPreference, AListHoldsATwinPairOnlyWhereTwoFilesAreTwins) {
  CopyPreference copies;
  copies.add_file(1, "a/py/pkg/utils.py");
  copies.add_file(2, "b/py/pkg/utils.py");
  copies.add_file(3, "a/py/lib/sub/utils.py");
  copies.add_file(4, "b/js/lib/sub/utils.py");
  copies.add_file(5, "a/py/pkg/other.py");
  const struct {
    std::vector<std::int64_t> ids;
    bool pair;
  } cases[] = {
      {{1, 2}, true},      {{1, 5}, false}, {{3, 4}, false}, {{1, 3, 4, 5}, false},
      {{3, 5, 4, 2, 1}, true}, {{1}, false},   {{1, 99}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copies.may_hold_twin_pair(c.ids), c.pair) << ::testing::PrintToString(c.ids);
    if (c.pair) {
      EXPECT_TRUE(copies.may_hold_twins(c.ids));
    }
  }
}

class CopiesTest : public ResolveTest {};

TEST_F(CopiesTest, EachCopyBindsItsOwnDefinitions) {
  for (const char* copy : {"a", "b", "c"}) {
    const std::string root = std::string(copy) + "/";
    write(root + "pkg/__init__.py", "");
    write(root + "pkg/util.py", "def helper():\n    return 1\n");
    write(root + "pkg/main.py", "import pkg.util\n\ndef run():\n    return helper()\n");
  }
  write("a/pkg/cross.py", "import c.pkg.util\n\ndef run():\n    return helper()\n");
  write("b/pkg/cross.py", "import c.pkg.util\n\ndef run():\n    return helper()\n");
  run_ok();
  EXPECT_EQ(binding("a/pkg/main.py", "helper"), "12:a/pkg/util.py");
  EXPECT_EQ(binding("b/pkg/main.py", "helper"), "12:b/pkg/util.py");
  EXPECT_EQ(binding("c/pkg/main.py", "helper"), "12:c/pkg/util.py");
  // An import naming another copy reaches that copy's definition beside
  // the one the same directory reaches: two candidates, none decided.
  EXPECT_EQ(binding("a/pkg/cross.py", "helper"), "-");
}

// Without the copy rule, each copy's import names three files and the call
// stays undecided in all of them.
TEST_F(CopiesTest, AnImportKeyBindsInTheImportersCopy) {
  for (const char* copy : {"a", "b", "c"}) {
    const std::string root = std::string(copy) + "/";
    write(root + "lib/util.rb", "def helper\n  1\nend\n");
    write(root + "app/main.rb", "require 'lib/util'\n\ndef run\n  helper()\nend\n");
  }
  // A file only one copy holds is found from the others too.
  write("c/lib/extra.rb", "def extra_helper\n  2\nend\n");
  write("a/app/uses_extra.rb", "require 'lib/extra'\n\ndef run\n  extra_helper()\nend\n");
  run_ok();
  EXPECT_EQ(binding("a/app/main.rb", "helper"), "13:a/lib/util.rb");
  EXPECT_EQ(binding("b/app/main.rb", "helper"), "13:b/lib/util.rb");
  EXPECT_EQ(binding("c/app/main.rb", "helper"), "13:c/lib/util.rb");
  EXPECT_EQ(binding("a/app/uses_extra.rb", "extra_helper"), "13:c/lib/extra.rb");
}

// The copy rule holds only while the importer has a twin in the other copy:
// that twin coming or going moves the importer's decisions though it defines
// nothing they name, and each scoped pass leaves what a full pass does.
TEST_F(CopiesTest, AnImportersTwinComingAndGoingMovesItsDecisions) {
  const std::string main_rb = "require 'lib/util'\n\ndef run\n  helper()\nend\n";
  for (const char* copy : {"a", "b"}) write(std::string(copy) + "/lib/util.rb", "def helper\n  1\nend\n");
  write("b/app/main.rb", main_rb);
  run_ok();
  const std::string alone = binding("b/app/main.rb", "helper");
  EXPECT_NE(alone, "13:b/lib/util.rb");
  write("a/app/main.rb", main_rb);
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("b/app/main.rb", "helper"), "13:b/lib/util.rb");
  EXPECT_EQ(binding("a/app/main.rb", "helper"), "13:a/lib/util.rb");
  expect_as_a_reset_on_another_connection_leaves("the importer's twin added");
  remove("a/app/main.rb");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("b/app/main.rb", "helper"), alone);
  expect_as_a_reset_on_another_connection_leaves("the importer's twin removed");
}

// The same twin written by another connection whose pass failed: the next
// pass has no notes of which files came or went, so it cannot tell whose
// twins moved, and decides as a full pass does.
TEST_F(CopiesTest, AnImportersTwinWrittenWithoutNotesIsDecidedAsAFullPassDoes) {
  const std::string main_rb = "require 'lib/util'\n\ndef run\n  helper()\nend\n";
  for (const char* copy : {"a", "b"}) write(std::string(copy) + "/lib/util.rb", "def helper\n  1\nend\n");
  write("b/app/main.rb", main_rb);
  write("c/unique.rb", "def lone\n  1\nend\n\ndef go\n  lone()\nend\n");
  run_ok();
  ASSERT_NE(binding("b/app/main.rb", "helper"), "13:b/lib/util.rb");
  write("a/app/main.rb", main_rb);
  {
    auto other = db::open_index_db(path(".vossik/index.db"));
    ASSERT_TRUE(other.ok());
    bench_hooks::set_resolve_stage_observer([](db::Connection&, std::string_view) -> db::IndexStatus {
      return db::IndexError::integrity("the pass is stopped for the test");
    });
    const auto failed = pipeline::index_path(*other, path(""), plugins::builtin_extractors(), nullptr, nullptr);
    bench_hooks::set_resolve_stage_observer({});
    ASSERT_FALSE(failed.ok());
  }
  // A body edit, so that the pass has more than the path change to do.
  write("c/unique.rb", "def lone\n  2\nend\n\ndef go\n  lone()\nend\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Full);
  EXPECT_EQ(binding("b/app/main.rb", "helper"), "13:b/lib/util.rb");
  EXPECT_EQ(binding("a/app/main.rb", "helper"), "13:a/lib/util.rb");
  expect_as_a_reset_on_another_connection_leaves("the importer's twin added without notes");
}

// A cold index numbers files and references as the parallel parses finish,
// so two indexes of one tree differ in their ids. What a pass decides must
// follow the rows' content alone: with one copy's files numbered last (taken
// out and put back), the incremental passes and a full pass after a reset
// leave every reference bound as the first index did.
TEST_F(CopiesTest, DecisionsDoNotFollowTheOrderFilesWereNumberedIn) {
  std::map<std::string, std::string> files;
  for (const std::string copy : {"a", "b", "c"}) {
    // Two sibling libraries declaring one namespace and class (a library
    // and its packaged twin), called through a typed receiver.
    const std::string cls =
        "namespace Lib\n{\n    public class PortableClass\n    {\n"
        "        public int CreateTimer(int n) { return n; }\n    }\n}\n";
    files[copy + "/cs/Samples/Lib/PortableClass.cs"] = cls;
    files[copy + "/cs/Samples/Lib_Pkg/PortableClass.cs"] = cls;
    files[copy + "/cs/Samples/App/Program.cs"] =
        "namespace App\n{\n    class Program\n    {\n        static void Main()\n        {\n"
        "            var portable = new Lib.PortableClass();\n            portable.CreateTimer(10);\n"
        "        }\n    }\n}\n";
    files[copy + "/py/pkg/__init__.py"] = "";
    files[copy + "/py/pkg/util.py"] = "class Helper:\n    def run(self):\n        return 1\n\ndef helper():\n    return Helper()\n";
    files[copy + "/py/pkg/main.py"] =
        "from pkg.util import helper, Helper\n\ndef go():\n    h = Helper()\n    h.run()\n    return helper()\n";
    files[copy + "/rb/lib/util.rb"] = "def rb_helper\n  1\nend\n";
    files[copy + "/rb/app/main.rb"] = "require 'lib/util'\n\ndef run\n  rb_helper()\nend\n";
  }
  const auto state = [&] {
    return texts_of(
               "SELECT group_concat(x, char(10)) FROM (SELECT f.path || ':' || r.start_line || ':' || r.start_col || ':' ||"
               " r.name || ':' || r.kind || ' > ' || COALESCE(tf.path || ':' || t.start_line || ':' || t.name, '-') ||"
               " ' by ' || COALESCE(r.resolved_by, '-') AS x FROM refs r JOIN files f ON f.id = r.file_id"
               " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id ORDER BY x)")
        .at(0);
  };
  for (const auto& [rel, text] : files) write(rel, text);
  run_ok();
  for (const std::string copy : {"a", "b", "c"}) {
    EXPECT_EQ(binding(copy + "/cs/Samples/App/Program.cs", "CreateTimer"), "60:" + copy + "/cs/Samples/Lib/PortableClass.cs");
    EXPECT_EQ(binding(copy + "/rb/app/main.rb", "rb_helper"), "13:" + copy + "/rb/lib/util.rb");
  }
  const std::string first = state();
  for (const auto& [rel, text] : files)
    if (rel.starts_with("a/")) remove(rel);
  run_ok();
  for (const auto& [rel, text] : files)
    if (rel.starts_with("a/")) write(rel, text);
  run_ok();
  ASSERT_GT(int_of("SELECT MIN(id) FROM files WHERE path LIKE 'a/%'"),
            int_of("SELECT MAX(id) FROM files WHERE path NOT LIKE 'a/%'"));
  EXPECT_EQ(state(), first);
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(state(), first);
}

// A copy decides as it would alone: each name below has one definition per
// copy, found beside the use, through an import or a require. Copy a alone,
// then with copies b and c beside it (the pass that takes them in, then a
// full pass after a reset), leaves every reference of copy a bound as before, rule and all.
TEST_F(CopiesTest, EachCopyDecidesAsItWouldAlone) {
  const std::map<std::string, std::string> files = {
      {"py/pkg/__init__.py", ""},
      {"py/pkg/util.py", "class Helper:\n    def run(self):\n        return 1\n\ndef helper():\n    return Helper()\n"},
      {"py/pkg/main.py", "from pkg.util import helper\n\ndef go():\n    return helper().run()\n"},
      {"py/pkg/beside.py", "def go():\n    return helper()\n"},
      {"rb/lib/util.rb", "def rb_helper\n  1\nend\n"},
      {"rb/app/main.rb", "require 'lib/util'\n\ndef run\n  rb_helper()\nend\n"},
      {"ts/src/util.ts", "export function tsHelper(): number { return 1; }\n"},
      {"ts/src/main.ts", "import { tsHelper } from './util';\n\nexport function go() { return tsHelper(); }\n"},
      {"rs/src/lib.rs", "mod util;\nuse util::rs_helper;\n\npub fn go() -> u32 { rs_helper() }\n"},
      {"rs/src/util.rs", "pub fn rs_helper() -> u32 { 1 }\n"},
      {"cs/Lib/JsonSettings.cs", "namespace Acme.Json\n{\n    public class JsonSettings\n    {\n    }\n}\n"},
      {"cs/Tests/SettingsTests.cs",
       "namespace Acme.Tests\n{\n    public class SettingsTests\n    {\n"
       "        public Acme.Json.JsonSettings Make(Acme.Json.JsonSettings given) { return given; }\n    }\n}\n"},
      // Two parts of a partial type: a call of a method of the other part, and
      // calls of a partial method each of two types in one file declare.
      {"cs/Parts/Widget.cs",
       "namespace Acme.Parts\n{\n    public partial class Widget\n    {\n        partial void OnCreated();\n"
       "        public void Build() { OnCreated(); Render(); }\n    }\n"
       "    public partial class Gadget\n    {\n        partial void OnCreated();\n"
       "        public void Make() { OnCreated(); }\n    }\n}\n"},
      {"cs/Parts/Widget.Render.cs",
       "namespace Acme.Parts\n{\n    public partial class Widget\n    {\n        public void Render() { }\n    }\n}\n"},
      {"cs/Parts/Canvas.cs",
       "namespace Acme.Parts\n{\n    public class Canvas\n    {\n        public void Render() { }\n    }\n}\n"},
  };
  const auto copy_a = [&] {
    return texts_of(
               "SELECT group_concat(x, char(10)) FROM (SELECT f.path || ':' || r.start_line || ':' || r.start_col || ':' ||"
               " r.name || ':' || r.kind || ' > ' || COALESCE(tf.path || ':' || t.start_line || ':' || t.name, '-') ||"
               " ' by ' || COALESCE(r.resolved_by, '-') AS x FROM refs r JOIN files f ON f.id = r.file_id"
               " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
               " WHERE f.path LIKE 'a/%' ORDER BY x)")
        .at(0);
  };
  for (const auto& [rel, text] : files) write("a/" + rel, text);
  run_ok();
  const std::string alone = copy_a();
  ASSERT_NE(alone.find("rb_helper:call > a/rb/lib/util.rb:1:rb_helper by 13"), std::string::npos) << alone;
  ASSERT_NE(alone.find("JsonSettings:type > a/cs/Lib/JsonSettings.cs:3:JsonSettings by 50"), std::string::npos) << alone;
  ASSERT_NE(alone.find("Render:call > a/cs/Parts/Widget.Render.cs:5:Render by 80"), std::string::npos) << alone;
  for (const std::string copy : {"b", "c"})
    for (const auto& [rel, text] : files) write(copy + "/" + rel, text);
  run_ok();
  EXPECT_EQ(copy_a(), alone);
  expect_as_a_reset_on_another_connection_leaves("copies b and c added");
  ASSERT_TRUE(reset_and_resolve_all(conn(), *pipeline::default_resolve_control(), {}).ok());
  EXPECT_EQ(copy_a(), alone);
}

// A type named by its qualified name in copies side by side: each copy's
// use binds its own copy's type; a second type of that name coming into copy
// a leaves copy a's use undecided (two of its own) and copy b's bound, and
// its going binds copy a's use again, each scoped pass as a full pass leaves.
TEST_F(CopiesTest, ATypeNamedInFullComingIntoOneCopyIsDecidedAsAFullPassDoes) {
  const std::string type = "namespace Acme.Json\n{\n    public class JsonSettings\n    {\n    }\n}\n";
  const std::string use =
      "namespace Acme.Tests\n{\n    public class SettingsTests\n    {\n"
      "        public Acme.Json.JsonSettings Make() { return null; }\n    }\n}\n";
  for (const std::string copy : {"a", "b"}) {
    write(copy + "/cs/Lib/JsonSettings.cs", type);
    write(copy + "/cs/Tests/SettingsTests.cs", use);
  }
  run_ok();
  for (const std::string copy : {"a", "b"})
    EXPECT_EQ(binding(copy + "/cs/Tests/SettingsTests.cs", "JsonSettings"), "50:" + copy + "/cs/Lib/JsonSettings.cs");
  write("a/cs/Lib/Legacy/JsonSettings.cs", type);
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("a/cs/Tests/SettingsTests.cs", "JsonSettings"), "-");
  EXPECT_EQ(binding("b/cs/Tests/SettingsTests.cs", "JsonSettings"), "50:b/cs/Lib/JsonSettings.cs");
  expect_as_a_reset_on_another_connection_leaves("a second type in copy a");
  remove("a/cs/Lib/Legacy/JsonSettings.cs");
  run_ok();
  EXPECT_EQ(binding("a/cs/Tests/SettingsTests.cs", "JsonSettings"), "50:a/cs/Lib/JsonSettings.cs");
  expect_as_a_reset_on_another_connection_leaves("the second type gone");
}

// A partial type's parts in two copies: a call of a method its own file
// declares (once per type, twice in the file, so no other rule decides it)
// finds the twin file's declaration in the other copy as the one in another
// part; it stays unbound, as with one copy, and the call of the sibling
// part's method binds in its own copy. A third copy keeps both so.
TEST_F(CopiesTest, APartialTypesCallsBindWithinTheirCopy) {
  const std::string widget =
      "namespace Acme.Parts\n{\n    public partial class Widget\n    {\n        partial void OnCreated();\n"
      "        public void Build() { OnCreated(); Render(); }\n    }\n"
      "    public partial class Gadget\n    {\n        partial void OnCreated();\n"
      "        public void Make() { OnCreated(); }\n    }\n}\n";
  const std::string render =
      "namespace Acme.Parts\n{\n    public partial class Widget\n    {\n        public void Render() { }\n    }\n}\n";
  const std::string canvas =
      "namespace Acme.Parts\n{\n    public class Canvas\n    {\n        public void Render() { }\n    }\n}\n";
  const auto write_copy = [&](const std::string& copy) {
    write(copy + "/cs/Parts/Widget.cs", widget);
    write(copy + "/cs/Parts/Widget.Render.cs", render);
    write(copy + "/cs/Parts/Canvas.cs", canvas);
  };
  write_copy("a");
  run_ok();
  ASSERT_EQ(binding("a/cs/Parts/Widget.cs", "OnCreated"), "-,-");
  ASSERT_EQ(binding("a/cs/Parts/Widget.cs", "Render"), "80:a/cs/Parts/Widget.Render.cs");
  for (const std::string copy : {"b", "c"}) {
    write_copy(copy);
    run_ok();
    for (const std::string& at : {std::string("a"), copy}) {
      EXPECT_EQ(binding(at + "/cs/Parts/Widget.cs", "OnCreated"), "-,-") << copy;
      EXPECT_EQ(binding(at + "/cs/Parts/Widget.cs", "Render"), "80:" + at + "/cs/Parts/Widget.Render.cs") << copy;
    }
    expect_as_a_reset_on_another_connection_leaves("copy " + copy + " added");
  }
}

// A module no key places (the keys begin with the copy's directory, the
// import with the package) names a file in every copy; each copy's import,
// and through it the uses of the name, bind in the importer's own copy.
class QualifiedCopiesTest : public CopiesTest {
 protected:
  void write_copy(const std::string& copy) {
    write(copy + "/py/pkg/__init__.py", "");
    write(copy + "/py/pkg/core/__init__.py", "");
    write(copy + "/py/pkg/functions/__init__.py", "");
    write(copy + "/py/pkg/core/singleton.py", "class Registry:\n    pass\n\nS = Registry()\n");
    write(copy + "/py/pkg/functions/numbers.py", "from pkg.core.singleton import S\n\ndef one():\n    return S(1)\n");
  }
  std::string import_target(std::string_view path, std::string_view name = "S") {
    auto rows = texts_of(
        "SELECT COALESCE(r.resolved_by, '-') || COALESCE(':' || tf.path, '') FROM refs r JOIN files f ON f.id = r.file_id"
        " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
        " WHERE f.path = '" + std::string(path) + "' AND r.kind = 'import' AND r.name = '" + std::string(name) + "'");
    return rows.size() == 1 ? rows.front() : "<" + std::to_string(rows.size()) + " refs>";
  }
};

TEST_F(QualifiedCopiesTest, AnUnplacedImportBindsInTheImportersCopy) {
  write_copy("a");
  write_copy("b");
  run_ok();
  for (const std::string copy : {"a", "b"}) {
    EXPECT_EQ(import_target(copy + "/py/pkg/functions/numbers.py"), "40:" + copy + "/py/pkg/core/singleton.py") << copy;
    EXPECT_EQ(binding(copy + "/py/pkg/functions/numbers.py", "S"), "15:" + copy + "/py/pkg/core/singleton.py") << copy;
  }
}

// Files coming and going in one copy: each scoped pass leaves what a full
// pass does. A file only one copy holds has no twin to tell the copies by
// and sees both; once its twin comes, each binds its own; a copy that lacks
// the definition binds the other's.
TEST_F(QualifiedCopiesTest, FilesComingAndGoingInOneCopyResolveLikeAFullPass) {
  write_copy("a");
  write_copy("b");
  run_ok();
  const std::string extra = "from pkg.core.singleton import S\n\ndef two():\n    return S(2)\n";
  write("b/py/pkg/functions/extra.py", extra);
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("b/py/pkg/functions/extra.py", "S"), "-");
  expect_as_a_reset_on_another_connection_leaves("a file added to b/ alone");
  write("a/py/pkg/functions/extra.py", extra);
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  for (const std::string copy : {"a", "b"})
    EXPECT_EQ(binding(copy + "/py/pkg/functions/extra.py", "S"), "15:" + copy + "/py/pkg/core/singleton.py") << copy;
  expect_as_a_reset_on_another_connection_leaves("its twin added to a/");
  remove("a/py/pkg/core/singleton.py");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(import_target("a/py/pkg/functions/numbers.py"), "40:b/py/pkg/core/singleton.py");
  expect_as_a_reset_on_another_connection_leaves("the definition taken from a/");
}

// A name one copy's package gains in another of its files: that copy's
// import of the name is no longer unique, the other copy's import still is
// (it is decided among its own copy's candidates, as each copy alone would
// decide it), and taking the definition out again restores both.
TEST_F(QualifiedCopiesTest, ANameOneCopyGainsLeavesTheOtherCopysImport) {
  for (const std::string copy : {"a", "b"}) {
    write_copy(copy);
    write(copy + "/py/pkg/core/lookup.py", "def lookup(x):\n    return x\n");
    write(copy + "/py/pkg/core/other.py", "X = 1\n");
    write(copy + "/py/pkg/functions/use.py", "from pkg.core import lookup\n\ndef f():\n    return lookup.lookup(1)\n");
  }
  run_ok();
  for (const std::string copy : {"a", "b"})
    EXPECT_EQ(import_target(copy + "/py/pkg/functions/use.py", "lookup"), "40:" + copy + "/py/pkg/core/lookup.py") << copy;
  write("a/py/pkg/core/other.py", "X = 1\n\ndef lookup(y):\n    return y\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(import_target("a/py/pkg/functions/use.py", "lookup"), "-");
  EXPECT_EQ(import_target("b/py/pkg/functions/use.py", "lookup"), "40:b/py/pkg/core/lookup.py");
  expect_as_a_reset_on_another_connection_leaves("a second definition in a/");
  write("a/py/pkg/core/other.py", "X = 1\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  for (const std::string copy : {"a", "b"})
    EXPECT_EQ(import_target(copy + "/py/pkg/functions/use.py", "lookup"), "40:" + copy + "/py/pkg/core/lookup.py") << copy;
  expect_as_a_reset_on_another_connection_leaves("the definition taken out of a/ again");
}

// A name a file defines and names with a qualifier itself: its twin in the
// other copy defines it too, and the file's own definition decides, as in
// one copy. A class deriving from a same-named class in a sibling directory
// whose file is the deriving file's twin by path defines no twin of it: the
// base class stays its candidate.
TEST_F(QualifiedCopiesTest, AFilesOwnDefinitionOutweighsItsTwins) {
  const std::string srs = "class Srs:\n    TRADITIONAL = 1\n\n    def axis(self):\n        return Srs.TRADITIONAL\n";
  write("a/py/pkg/core/srs.py", srs);
  const std::string base = "module Conn\n  class AlterTable\n    def add; end\n  end\nend\n";
  const std::string derived =
      "module Conn\n  module PG\n    class AlterTable < Conn::AlterTable\n      def check; end\n    end\n  end\nend\n";
  write("r/lib/conn/abstract/defs.rb", base);
  write("r/lib/conn/postgresql/defs.rb", derived);
  // The same for a class naming another module's class of its own name.
  write("r/gen/rails/scaffold/gen.rb",
        "module Rails\n  module Generators\n    class Scaffold\n      def self.root; end\n    end\n  end\nend\n");
  write("r/gen/css/scaffold/gen.rb",
        "module Css\n  module Generators\n    class Scaffold\n      ROOT = Rails::Generators::Scaffold.root\n"
        "    end\n  end\nend\n");
  run_ok();
  const std::string naming = binding("r/gen/css/scaffold/gen.rb", "Scaffold");
  EXPECT_EQ(naming.find("r/gen/css/scaffold/gen.rb"), std::string::npos) << naming;
  EXPECT_EQ(binding("a/py/pkg/core/srs.py", "TRADITIONAL"), "40:a/py/pkg/core/srs.py");
  const std::string deriving = binding("r/lib/conn/postgresql/defs.rb", "AlterTable");
  EXPECT_NE(deriving.find("r/lib/conn/abstract/defs.rb"), std::string::npos) << deriving;
  write("b/py/pkg/core/srs.py", srs);
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  for (const std::string copy : {"a", "b"})
    EXPECT_EQ(binding(copy + "/py/pkg/core/srs.py", "TRADITIONAL"), "40:" + copy + "/py/pkg/core/srs.py") << copy;
  EXPECT_EQ(binding("r/lib/conn/postgresql/defs.rb", "AlterTable"), deriving);
  EXPECT_EQ(binding("r/gen/css/scaffold/gen.rb", "Scaffold"), naming);
  expect_as_a_reset_on_another_connection_leaves("the file's twin added");
}

}  // namespace
}  // namespace vossik::indexer::resolve
