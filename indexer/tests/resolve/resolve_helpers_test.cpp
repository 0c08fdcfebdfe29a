// The resolver's pure helpers, from the examples they are defined by: text
// functions, path and module helpers, import keys, budgets, rule names and
// the admission SQL builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "resolve/control/budget_internal.hpp"
#include "resolve/imports/file_keys_internal.hpp"
#include "resolve/keys/path_helpers_internal.hpp"
#include "resolve/tiers/receiver_origins_internal.hpp"
#include "resolve/keys/text_functions_internal.hpp"
#include "resolve/resolve_test_support.hpp"
#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/keys/path_evidence_internal.hpp"
#include "vossik/indexer/resolve/resolve.hpp"

namespace vossik::indexer::resolve {
namespace {

using V = std::vector<std::string>;
using testing::MapEnv;

// The return type is read after the arrow. Self matches whichever type is asked for, a path counts
// by its last segment, and a where clause or body after the type is ignored. Wrappers such as
// Result and Arc are peeled to their first argument, so Result<Arc<Store>, Error> answers for
// Store. Vec is not peeled, because a list of points is not a Point, and a signature without an
// arrow returns nothing.
TEST(ResolveText, SignatureReturnsType) {
  struct Case {
    std::string_view sig, type;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"fn new() -> Self", "Anything", true},
           {"fn open(p: &Path) -> Result<Arc<Store>, Error>", "Store", true},
           {"fn len(&self) -> usize", "usize", true},
           {"fn len(&self) -> usize", "Store", false},
           {"fn get(&self) -> crate::store::Store", "Store", true},
           {"fn make() -> Store where T: Clone { body }", "Store", true},
           {"fn f(x: i32)", "i32", false},
           {"fn f() -> Vec<Point>", "Point", false},
           // Six wrappers: the seventh text is never tested.
           {"fn f() -> Option<Box<Rc<Arc<Result<Option<Node>>>>>>", "Node", false},
           {"fn f() -> Option<Box<Rc<Arc<Result<Node>>>>>", "Node", true},
       }) {
    EXPECT_EQ(signature_returns_type(c.sig, c.type), c.want) << c.sig << " / " << c.type;
  }
}

// A file that stands for its directory takes the directory's name. The answer is empty when there
// is no directory to name (mod.rs at the root), when the directory's name holds a dot (1.2), and
// when the file name is not one of the recognised forms.
TEST(ResolveText, DirectoryModuleName) {
  const std::map<std::string_view, std::optional<std::string_view>> cases = {
      {"src/parser/mod.rs", "parser"},
      {"web/components/index.d.ts", "components"},
      {"pkg/__init__.py", "pkg"},
      {"pkg/__init__.pyi", "pkg"},
      {"mod.rs", std::nullopt},
      {"a/1.2/index.ts", std::nullopt},
      {"a/index.d.mts", std::nullopt},
      {"a/main.rs", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(directory_module_name(path), want) << path;
}

// The scope and the name are joined by dots whatever separator the language writes. A leading
// global:: and separators at either end of the scope leave no empty segment behind.
TEST(ResolveText, QualifiedFqnKey) {
  EXPECT_EQ(qualified_fqn_key("global::System.Collections", "List"), "System.Collections.List");
  EXPECT_EQ(qualified_fqn_key("a::b::", "C"), "a.b.C");
  EXPECT_EQ(qualified_fqn_key("::Ns::", "T"), "Ns.T");
  EXPECT_EQ(qualified_fqn_key("\\App\\Models", "User"), "App.Models.User");
  // A scope with nothing left once global:: is taken off gives no key at all, not the bare name;
  // an empty name gives none either.
  EXPECT_EQ(qualified_fqn_key("global::", "T"), std::nullopt);
  EXPECT_EQ(qualified_fqn_key("Ns", ""), std::nullopt);
}

// The package directory is what stands before the src folder, or the file's own directory when the
// path has no such folder. An empty key is a valid answer and means the project root.
TEST(ResolvePaths, PackageRootAndEvidenceNames) {
  EXPECT_EQ(files::package_dir_key("libs/core/src/lib.rs"), "libs/core");
  EXPECT_EQ(files::package_dir_key("src/main.rs"), "");
  EXPECT_EQ(files::package_dir_key("libs/core/flags/defs.rs"), "libs/core/flags");
  // With two src folders in the path the cut is made at the deeper one; cutting at the first would
  // give the root.
  EXPECT_EQ(files::package_dir_key("src/Pkg/src/a.cs", {"src"}), "src/Pkg");
  EXPECT_EQ(files::package_dir_key("libs/my-core/src/lib.rs"), "libs/my-core");
  EXPECT_EQ(files::package_dir_key("main.rs"), "");
  // The order is the file's stem, then the package directory's name with its hyphens turned into
  // underscores, then the name as written on disk, since code spells my-core as my_core.
  EXPECT_EQ(path_evidence_names("libs/my-core/src/util.rs"), (V{"util", "my_core", "my-core"}));
  EXPECT_EQ(path_file_stem("pkg/__init__.py"), "__init__");
  // A dot that opens the file name starts no extension, so the whole name is the stem.
  EXPECT_EQ(path_file_stem("a/.eslintrc"), ".eslintrc");
}

// In Python one dot means the importing file's directory and each further dot climbs one level:
// from pkg/sub/mod.py, ..x starts at pkg. A path of two names gives two bases, because in .x.y the
// y may be a module or a name inside x. Script imports follow ./ and ../ and give one base. An
// import that climbs past the root, or a bare package name, gives none.
TEST(ResolvePaths, RelativeImportBases) {
  EXPECT_EQ(relative_import_bases("pkg/sub/mod.py", ".x.y"), (V{"pkg/sub/x/y", "pkg/sub/x"}));
  EXPECT_EQ(relative_import_bases("pkg/sub/mod.py", "..x"), (V{"pkg/x"}));
  EXPECT_EQ(relative_import_bases("pkg/sub/mod.py", "."), (V{"pkg/sub"}));
  EXPECT_EQ(relative_import_bases("a.py", ".."), V{});
  // One base that is the empty string means the project root; it must stay distinct from the empty
  // list above, which means there is no base.
  EXPECT_EQ(relative_import_bases("a.py", "."), (V{""}));
  EXPECT_EQ(relative_import_bases("web/a.ts", "./util"), (V{"web/util"}));
  EXPECT_EQ(relative_import_bases("web/a.ts", "../src/util"), (V{"src/util"}));
  EXPECT_EQ(relative_import_bases("a.ts", "../x"), V{});
  EXPECT_EQ(relative_import_bases("a.ts", "lodash"), V{});
}

TEST(ResolvePaths, ModuleFileCandidatesKeepTheirOrderAndDuplicates) {
  const V c = module_file_candidates("lib/x.js", "ts");
  // This stops the test before the slices below could run past the end of a shorter list.
  ASSERT_GE(c.size(), 30u);
  EXPECT_EQ((V(c.begin(), c.begin() + 4)), (V{"lib/x.js", "lib/x.js.ts", "lib/x.js.ts", "lib/x.js.tsx"}));
  // The same endings come again on the base without its .js, since a script may import x.js and
  // mean x.ts. The importer's ts comes first and then the fixed list, which also begins with ts,
  // hence the doubled entry.
  EXPECT_EQ((V(c.begin() + 13, c.begin() + 16)), (V{"lib/x.ts", "lib/x.ts", "lib/x.tsx"}));
  EXPECT_EQ(c.at(25), "lib/x.js/index.ts");
  // Without an importer's extension the fixed list follows the base directly, with no entry that
  // ends in a bare dot.
  EXPECT_EQ(module_file_candidates("", "").at(1), ".ts");
}

// The directory and stem pairs answer for exactly the candidates: each
// candidate's pair is named, and a pair no candidate has is not.
TEST(ResolvePaths, ModuleFileCandidatePairsAreTheCandidates) {
  using Pair = std::pair<std::string, std::string>;
  // Splits a candidate the way the function under test reports it: lib/x.js/index.ts becomes the
  // directory lib/x.js and the stem index, and a path without a slash has an empty directory.
  const auto pair_of = [](const std::string& p) {
    const auto slash = p.rfind('/');
    return Pair(slash == std::string::npos ? std::string() : p.substr(0, slash), std::string(path_file_stem(p)));
  };
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"web/util", "js"}, {"lib/x.js", "ts"}, {"a.b/c", "py"}, {"top", ""}, {"pkg/sub/v1.2", "rb"}, {"x/.hidden", "ts"}};
  for (const auto& [base, ext] : bases) {
    std::set<Pair> pairs;
    for (const std::string& c : module_file_candidates(base, ext)) pairs.insert(pair_of(c));
    for (const Pair& want : pairs) {
      // The predicate accepts a single pair, so a true result shows that this very pair was
      // offered.
      EXPECT_TRUE(module_file_candidates_may_name(
          base, ext, [&](std::string_view d, std::string_view s) { return d == want.first && s == want.second; }))
          << base << " " << want.first << " " << want.second;
    }
    // Here the predicate accepts only pairs outside the set, so one pair too many would turn the
    // result true. Together with the loop above this proves that the two sets are equal.
    EXPECT_FALSE(module_file_candidates_may_name(base, ext, [&](std::string_view d, std::string_view s) {
      return !pairs.contains(Pair(d, s));
    })) << base;
  }
  // Where a candidate is all extension, or the extension holds a directory,
  // any pair may be named.
  EXPECT_TRUE(module_file_candidates_may_name("", "ts", [](std::string_view, std::string_view) { return false; }));
  // The candidate a/b.c/d lies in the directory a/b.c, which the base alone does not show. The
  // answer is therefore true even though the predicate refuses everything.
  EXPECT_TRUE(module_file_candidates_may_name("a/b", "c/d", [](std::string_view, std::string_view) { return false; }));
}

// Every candidate of a base, whatever its language or the importer's
// extension, is named by the base's key; a file no candidate is may be.
TEST(ResolvePaths, EveryCandidateOfABaseIsNamedByItsKey) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"web/helpers", "js"}, {"lib/x.js", "ts"}, {"a/b.py", "js"}, {"top", ""}, {"pkg/sub/v1.2", "tsx"},
      {"x/.hidden", "ts"},   {"ui/App", "TS"},   {"", "js"}};
  for (const auto& [base, ext] : bases) {
    const std::string key(relative_base_key(base));
    for (const std::string& c : module_file_candidates(base, ext)) {
      const V keys = relative_base_keys_naming(c);
      // Only this direction must hold: a candidate whose keys lack the base's key would be missed
      // by a lookup through keys, while a key too many only names a file that is no candidate.
      EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << base << " " << c;
    }
  }
  EXPECT_EQ(relative_base_keys_naming("web/helpers.py"), (V{"web/helpers"}));
  // A package file answers for itself and for its directory, because an import of web/helpers may
  // mean either.
  EXPECT_EQ(relative_base_keys_naming("web/helpers/__init__.py"), (V{"web/helpers/__init__", "web/helpers"}));
  // Two keys are needed here: the file may come from the base a/b.py with .ts added, or from a
  // base whose key has already lost its own ending.
  EXPECT_EQ(relative_base_keys_naming("a/b.py.ts"), (V{"a/b.py", "a/b"}));
  // An ending outside the known source extensions is not taken off, so the key is the full path.
  EXPECT_EQ(relative_base_keys_naming("data/x.json"), (V{"data/x.json"}));
}

// A relative module is followed from the importing file: ..models.user in app/views/main.py climbs
// to app and names app/models/user.py or that package's __init__.py. An absolute module needs to
// match only the end of the path, so app.models names src/app/models.py. An empty segment inside
// the name, dots that lead to no module, or a file that is not Python gives false.
TEST(ResolvePaths, PythonModuleNamesFile) {
  EXPECT_TRUE(python_module_names_file("app/views/main.py", "..models.user", "app/models/user.py"));
  EXPECT_TRUE(python_module_names_file("app/views/main.py", "..models.user", "app/models/user/__init__.py"));
  EXPECT_FALSE(python_module_names_file("app/views/main.py", "models..user", "app/models/user.py"));
  EXPECT_TRUE(python_module_names_file("x.py", "app.models", "src/app/models.py"));
  EXPECT_FALSE(python_module_names_file("x.py", "...", "a.py"));
  EXPECT_FALSE(python_module_names_file("x.py", "a", "a.rs"));
}

// A use path gives two candidates, since module b may live in b.rs or b/mod.rs. With super the
// walk starts from the importing file's own module: src/a/b.rs is a::b, its parent is a, so
// super::c is a::c. No answer is given for super at the crate root or for self after the first
// segment.
TEST(ResolvePaths, RustModulePaths) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::unordered_map<std::string, std::string> packages = {{"my_dep", "crates/my-dep"}};
  EXPECT_EQ(rust_use_candidate_files("src/lib.rs", "", "crate::a::b", packages), (P{{"src/a/b.rs", "src/a/b/mod.rs"}}));
  EXPECT_EQ(rust_use_candidate_files("src/lib.rs", "", "crate", packages), (P{{"src/lib.rs", "src/main.rs"}}));
  EXPECT_EQ(rust_use_candidate_files("src/lib.rs", "", "super::x", packages), std::nullopt);
  EXPECT_EQ(rust_use_candidate_files("src/a/b.rs", "", "super::c", packages), (P{{"src/a/c.rs", "src/a/c/mod.rs"}}));
  // The table is keyed by my_dep, so the hyphenated spelling is normalised before the lookup,
  // while the directory keeps its hyphen.
  EXPECT_EQ(rust_use_candidate_files("src/lib.rs", "", "my-dep::x", packages),
            (P{{"crates/my-dep/src/x.rs", "crates/my-dep/src/x/mod.rs"}}));
  EXPECT_EQ(rust_use_candidate_files("src/lib.rs", "", "crate::self::x", packages), std::nullopt);
  // Cargo builds each file in src/bin as a crate of its own, so it has no module path under src.
  EXPECT_EQ(rust_module_path_of_file("src/bin/tool.rs", "src"), std::nullopt);
  EXPECT_EQ(rust_module_path_of_file("src/a/mod.rs", "src"), (V{"a"}));
  // The crate root has an empty module path, which differs from the missing one of a file outside
  // the source directory.
  EXPECT_EQ(rust_module_path_of_file("src/lib.rs", "src"), V{});
  EXPECT_EQ(rust_module_path_of_file("lib/a.rs", "src"), std::nullopt);
}

TEST(ResolvePaths, KeysAndRoots) {
  // The full text comes first as written, then from each segment the runs of at most two, joined
  // by dots. The run a.b.c is absent because it has three segments.
  EXPECT_EQ(qualifier_key_variants("a::b.c", 2), (V{"a::b.c", "a", "a.b", "b", "b.c", "c"}));
  // The part after a hyphen is enough to match a known root, and crate is local even when no root
  // is known. The empty root is local here because the set holds it.
  EXPECT_TRUE(is_local_path_root("my-pkg", {"pkg"}));
  EXPECT_TRUE(is_local_path_root("crate", {}));
  EXPECT_TRUE(is_local_path_root("", {""}));
  EXPECT_FALSE(is_local_path_root("other", {"pkg"}));
  EXPECT_EQ(max_key_segments(std::map<std::string, int>{{"a.b.c", 1}, {"x", 2}}), 3u);
  EXPECT_EQ(max_key_segments(std::map<std::string, int>{}), 0u);
  // The outer parentheses keep the OR inside when callers join this text to other conditions.
  EXPECT_EQ(ruby_module_predicate(), "((s.lang = 'ruby' OR s.lang GLOB '*/ruby') AND s.kind = 'module')");
}

// Every tail t whose t + "." occurs anywhere in the dotted form, also inside a
// segment ("b" in ".ab."); checked against that reading tail by tail.
// The package layout read from the stored paths: a marker folder counts
// only when every sub-folder with files below it is a package, and a path
// needs a file below a sub-folder to count (an empty segment is a folder).
TEST(ResolvePaths, ManifestDirsAndMarkerFoldersFromThePaths) {
  struct Case {
    V paths;
    V manifest_dirs;
    std::set<std::string> markers;
  };
  // In the first case both sub-folders of src are packages, one by __init__.py and one by
  // Cargo.toml, so src is a marker; in the second src/c has neither, and that one folder is enough
  // to rule src out. In tests//x.py the sub-folder has an empty name, so only an __init__.py
  // inside it, not one directly in tests, makes it a package. In the last case Spec does not spoil
  // spec, because names differ by case.
  for (const Case& c : std::vector<Case>{
           {{"src/a/__init__.py", "src/a/x.py", "src/b/Cargo.toml", "src/b/lib.rs"}, {"src/b"}, {"src"}},
           {{"src/a/__init__.py", "src/a/x.py", "src/c/y.py"}, {}, {}},
           {{"lib/x.py", "src/top.py", "app"}, {}, {}},
           {{"tests//x.py", "tests/__init__.py"}, {}, {}},
           {{"tests//x.py", "tests//__init__.py"}, {}, {"tests"}},
           {{"pkg/package.json", "package.json", "pkg/sub/App.csproj", "other/x.ts"}, {"pkg/sub", "pkg", ""}, {}},
           {{"spec/a/b/c.rb", "spec/a/__init__.py", "Spec/z/q.rb"}, {}, {"spec"}},
       }) {
    // The directories are compared as a list, so their order counts: pkg/sub comes before pkg, and
    // the root comes last.
    EXPECT_EQ(manifest_package_dirs(c.paths), c.manifest_dirs) << c.paths.front();
    // The marker names have no order the test relies on, so they are compared as a set.
    const auto markers = anchor_marker_names(c.paths);
    EXPECT_EQ(std::set<std::string>(markers.begin(), markers.end()), c.markers) << c.paths.front();
  }
}

TEST(ResolvePaths, PackageFilesOfADottedForm) {
  const std::unordered_map<std::string, std::vector<std::int64_t>> by_tail = {
      {"", {1}}, {"a", {2}}, {"b", {3, 2}}, {"a.b", {4}}, {"ab", {5}}, {"long_tail", {6}}, {"c.d", {7}}};
  PackageFiles files(by_tail);
  // The slow but obvious answer, used as the reference: each tail is tried by a plain text search,
  // and the set removes repeated ids and sorts them.
  auto spelled = [&](const std::string& dotted) {
    std::set<std::int64_t> out;
    for (const auto& [tail, ids] : by_tail)
      if (dotted.find(tail + ".") != std::string::npos) out.insert(ids.begin(), ids.end());
    return std::vector<std::int64_t>(out.begin(), out.end());
  };
  for (const std::string dotted : {".a.b.", ".ab.", ".xab.c.", ".", "", "ab", ".c.d", ".c.d.", ".my.long_tail.x.",
                                   ".a.b.c.d.e.", "a.b"}) {
    EXPECT_EQ(files.in(dotted), spelled(dotted)) << dotted;
    // The second call must not differ from the first, so an answer kept from an earlier call is
    // checked as well.
    EXPECT_EQ(files.in(dotted), spelled(dotted)) << dotted << " (remembered)";
  }
  // The empty tail matches any dot and gives 1, b. gives 2 and 3, and ab. gives 5. The tail a adds
  // nothing, because its letter is followed by b and not by a dot.
  EXPECT_EQ(files.in(".ab."), (std::vector<std::int64_t>{1, 2, 3, 5}));
  // Without a dot not even the empty tail matches.
  EXPECT_EQ(files.in("ab"), (std::vector<std::int64_t>{}));
}

// The text as written always comes first, followed by runs of segments up to the given length. The
// first segment always opens a run; a later one does so only when the segment before it is an
// anchor, that is, a known file key or name of the same language. Path is listed because path is a
// file key, even though path itself was not reached.
TEST(ResolveImportKeys, RunsStartOnlyAfterAnAnchor) {
  files::TextPairSet keys{{"rust", "path"}};
  files::TextPairSet names;
  // 'std' names nothing in the project, so the run 'path' is never produced
  // (the file key 'path' only opens a run after it).
  EXPECT_EQ(qualified_name_keys("std::path::Path", 1, keys, names, "rust"), (V{"std::path::Path", "std", "Path"}));
  // With std known as a name, the segment after it may open a run, so path now appears.
  names.insert({"rust", "std"});
  EXPECT_EQ(qualified_name_keys("std::path::Path", 1, keys, names, "rust"),
            (V{"std::path::Path", "std", "path", "Path"}));
  // 'crate' is an anchor; 'Bar' follows only when 'foo' is one.
  EXPECT_EQ(qualified_name_keys("crate::foo::Bar", 1, {}, {}, "rust"), (V{"crate::foo::Bar", "crate", "foo"}));
  EXPECT_EQ(qualified_name_keys("crate::foo::Bar", 1, {{"rust", "foo"}}, {}, "rust"),
            (V{"crate::foo::Bar", "crate", "foo", "Bar"}));
  // A directory name ending a segment after '_' makes it an anchor.
  EXPECT_EQ(qualified_name_keys("vossik_core.util", 2, {}, {{"python", "core"}}, "python"),
            (V{"vossik_core.util", "vossik_core", "vossik_core.util", "util"}));
  // A length of zero allows no runs and leaves only the text itself.
  EXPECT_EQ(qualified_name_keys("a.b", 0, {}, {}, "python"), (V{"a.b"}));
}

TEST(ResolveBudgets, BudgetVariablesParseStrictly) {
  // The whole value must be decimal digits with at most a leading plus. Spaces, signs alone,
  // exponents and trailing letters all fall back to the default. One past the 64-bit maximum falls
  // back too instead of wrapping to 0, while the maximum itself is accepted. A written 0 is a real
  // budget of zero, not a request for the default.
  const std::map<std::string, std::uint64_t> cases = {
      {"", DEFAULT_WORK_BUDGET},          {"+", DEFAULT_WORK_BUDGET},      {"-", DEFAULT_WORK_BUDGET},
      {"-5", DEFAULT_WORK_BUDGET},        {" 5", DEFAULT_WORK_BUDGET},     {"5 ", DEFAULT_WORK_BUDGET},
      {"5x", DEFAULT_WORK_BUDGET},        {"1e6", DEFAULT_WORK_BUDGET},    {"18446744073709551616", DEFAULT_WORK_BUDGET},
      {"+7", 7},                          {"007", 7},                      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [value, want] : cases) {
    MapEnv env(std::map<std::string, std::string>{{"VOSSIK_TIER3_WORK_BUDGET", value}});
    EXPECT_EQ(read_work_budget_env(ResolverStage::Tier3, env), want) << "'" << value << "'";
  }
  // A variable that is not set behaves like an empty one.
  EXPECT_EQ(read_work_budget_env(ResolverStage::Tier3, MapEnv()), DEFAULT_WORK_BUDGET);
  EXPECT_EQ(stage_env_name(ResolverStage::Tier1qScands), "VOSSIK_TIER1Q_SCANDS_WORK_BUDGET");
  EXPECT_EQ(stage_id(ResolverStage::CsharpPartial), "csharp_partial");
}

// Converting a double that does not fit into an unsigned integer is undefined behaviour in C++, so
// the range is checked first. An estimate that is not a number, infinite, negative or too large
// becomes the maximum, which keeps a broken estimate from looking cheap.
TEST(ResolveBudgets, EstimatesAreClampedBeforeConversion) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(clamp_estimate(std::nan("")), kMax);
  EXPECT_EQ(clamp_estimate(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(clamp_estimate(-std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(clamp_estimate(-1.0), kMax);
  // Negative zero compares equal to zero, so it is not caught as a negative value.
  EXPECT_EQ(clamp_estimate(-0.0), 0u);
  EXPECT_EQ(clamp_estimate(0.0), 0u);
  EXPECT_EQ(clamp_estimate(41.9), 41u);
  EXPECT_EQ(clamp_estimate(1e30), kMax);
  // This is 2 to the power of 64, the first value that does not fit. The integer maximum itself
  // rounds up to this same double, so a check that only refuses larger values would let it
  // through.
  EXPECT_EQ(clamp_estimate(18446744073709551616.0), kMax);
  EXPECT_EQ(clamp_estimate(9007199254740992.0), 9007199254740992u);
}

TEST(ResolveRules, EveryRuleHasItsName) {
  EXPECT_EQ(resolved_by_name(10), "tier1a_unique_own_file");
  EXPECT_EQ(resolved_by_name(44), "tier1q_alias");
  EXPECT_EQ(resolved_by_name(100), "pytest_fixture");
  // A number without a rule gives no name rather than an empty or made-up one.
  EXPECT_EQ(resolved_by_name(17), std::nullopt);
  EXPECT_EQ(resolved_by_name(0), std::nullopt);
}

// Active mode uses the active generation (3), Given uses the requested one (7) whatever is active.
// Pending takes the rows of 7 and adds those of 3 for files not marked for reparse in 7, so
// unchanged files stay visible while 7 is built. In SQLite the leading plus leaves the value alone
// but keeps the term from choosing an index.
TEST(ResolveAdmission, GenerationTextsFollowTheMode) {
  using generations::AdmissionMode;
  EXPECT_EQ(generations::generation_admission_predicate("i.generation_id", "i.file_id", AdmissionMode::Active, 0, true, 3),
            "+i.generation_id = 3");
  // With no active generation the condition is the constant 0, so no row is admitted, rather than
  // all of them.
  EXPECT_EQ(generations::generation_admission_predicate("i.generation_id", "i.file_id", AdmissionMode::Active, 0, false, 0),
            "0");
  EXPECT_EQ(generations::generation_admission_predicate("i.generation_id", "i.file_id", AdmissionMode::Given, 7, true, 3),
            "+i.generation_id = 7");
  EXPECT_EQ(generations::generation_admission_predicate("i.generation_id", "i.file_id", AdmissionMode::Pending, 7, true, 3),
            "(+i.generation_id = 7 OR (+i.generation_id = 3 AND NOT EXISTS (SELECT 1 FROM generation_build_files b "
            "WHERE b.generation_id = 7 AND b.work = 'reparse' AND b.file_id = i.file_id)))");
  // Without an active generation there is nothing to fall back on, so only the pending one is
  // admitted.
  EXPECT_EQ(generations::generation_admission_predicate("i.generation_id", "i.file_id", AdmissionMode::Pending, 7, false, 0),
            "+i.generation_id = 7");
  EXPECT_EQ(generations::generation_join_clause("cc", "g", true), " AND cc.generation_id = g.id");
  EXPECT_EQ(generations::generation_join_clause("cc", "g", false), "");
  // A context left at its defaults adds no text, so the queries built with it stay ungated.
  AdmissionContext off;
  EXPECT_EQ(pool_admit_join(off, "pa", "s.contribution_id", "exported_candidate"), "");
  EXPECT_EQ(contribution_column_suffix(off, "s.contribution_id"), "");
  EXPECT_EQ(generation_filter_clause(off, "i.generation_id", "i.file_id"), "");
  AdmissionContext on;
  on.gating = true;
  on.imports_generation_scoped = true;
  EXPECT_EQ(pool_admit_join(on, "pa", "s.contribution_id", "exported_candidate"),
            " CROSS JOIN pool_admit pa ON pa.contribution_id = s.contribution_id AND pa.capability = 'exported_candidate'");
  // The filter is switched on but the context names no generation, so the clause refuses every row
  // instead of vanishing.
  EXPECT_EQ(generation_filter_clause(on, "i.generation_id", "i.file_id"), "AND (0)");
}

}  // namespace
}  // namespace vossik::indexer::resolve
