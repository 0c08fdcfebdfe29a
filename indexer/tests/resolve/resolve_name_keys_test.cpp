/*
 * Pins down, with literal inputs and expected results, the small helpers that turn names, paths
 * and line spans into lookup keys during name resolution. The helpers are called directly, so no
 * index or database is involved and the tests can run in any order. Tables hold the cases where
 * one rule covers many inputs; single assertions hold the edge cases. The last two tests cover
 * scopes: which import entries apply at a place, and which module a function belongs to.
 */
#include <gtest/gtest.h>

#include "resolve/keys/name_keys_internal.hpp"
#include "resolve/local_scope/scope_spans_internal.hpp"

namespace vossik::indexer::files {
namespace {

TEST(FilesNameKeys, DottedNames) {
  // Separators are replaced one for one and runs are not collapsed: in "std::{io, fs}" the "::"
  // and the "{" give two dots, as do the comma and the space. The result has a dot at both ends,
  // so an empty name gives "..". In "a:::b" the leftmost pair becomes the dot and the odd colon
  // stays.
  const std::pair<const char*, const char*> cases[] = {
      {"foo-bar::baz", ".foo_bar.baz."}, {"std::{io, fs}", ".std..io..fs.."}, {"a/b c", ".a.b.c."},
      {"", ".."},                        {"a:::b", ".a.:b."},                 {"a.b", ".a.b."},
      {"x\\y", ".x.y."},                 {"caf\xC3\xA9-x", ".caf\xC3\xA9_x."}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_dotted_name(in), out) << in;
  EXPECT_EQ(dashes_to_underscores("foo-bar-baz"), "foo_bar_baz");
  EXPECT_EQ(fold_pkg_sep("a-b"), "a_b");
}

TEST(FilesNameKeys, DoubleColonRoots) {
  // The fallback is returned when no text is left: for no value, an empty one, or nothing but
  // colon pairs. Leading pairs are dropped before the first segment is cut, so
  // "::app::net::Client" gives "app".
  EXPECT_EQ(trim_double_colons(std::nullopt, "fb"), "fb");
  EXPECT_EQ(trim_double_colons("", "fb"), "fb");
  EXPECT_EQ(trim_double_colons("::", "fb"), "fb");
  EXPECT_EQ(trim_double_colons("::::", "fb"), "fb");
  EXPECT_EQ(trim_double_colons("a::", "fb"), "a");
  EXPECT_EQ(trim_double_colons("a::b::c", "fb"), "a");
  EXPECT_EQ(trim_double_colons(":::x", "fb"), ":x");
  EXPECT_EQ(trim_double_colons("::app::net::Client", "fb"), "app");
  EXPECT_EQ(trim_double_colons("mylib", "fb"), "mylib");
  // A view into the input, not a copy.
  std::string name = "std::io";
  EXPECT_EQ(trim_double_colons(name, "fb").data(), name.data());
}

TEST(FilesNameKeys, PathSegments) {
  struct Case {
    const char* base;
    const char* rel;
    std::optional<std::string> want;
  };
  // An empty string and nullopt differ: "a" with ".." lands exactly on the root and gives "",
  // while "src/app" with "../../.." climbs one level past it and gives nullopt. Empty segments
  // from doubled or trailing slashes vanish.
  const Case cases[] = {
      {"src/app", "./util/x", "src/app/util/x"}, {"src/app", "../lib", "src/lib"},
      {"src/app", "../../..", std::nullopt},     {"", "./a", "a"},
      {"a", "..", ""},                           {"a/b", "./c/../d", "a/b/d"},
      {"", "../x", std::nullopt},                {"//a//b/", "c//d/", "a/b/c/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_segments(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

TEST(FilesNameKeys, PackageDirectoriesAndRoots) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"pkgs/foo-bar/src/lib.rs", "pkgs/foo-bar", "foo-bar"},
      {"web/app/models/user.rb", "web", "web"},
      {"tools/gen/main.py", "tools/gen", "gen"},
      {"lib/util.rb", "", ""},
      {"src/main.rs", "", ""},
      {"main.rs", "", ""},
      {"pkgs\\foo\\src\\lib.rs", "pkgs/foo", "foo"},
  };
  for (const auto& [path, slice, owned] : cases) {
    EXPECT_EQ(package_dir_slice(path), slice) << path;
    EXPECT_EQ(package_dir_owned(path), owned) << path;
  }
  // A root matches whole segments with something below it: "ap" does not match "app/x", nor does
  // "app/x" match itself. An empty root matches nothing.
  EXPECT_EQ(matching_root_prefix({"app", "app/api"}, "app/api/x.py"), "app");
  EXPECT_EQ(matching_root_prefix({}, "app/x"), "");
  EXPECT_EQ(matching_root_prefix({""}, "app/x"), "");
  EXPECT_EQ(matching_root_prefix({"app/x"}, "app/x"), "");
  EXPECT_EQ(matching_root_prefix({"ap", "app"}, "app/x"), "app");
  EXPECT_EQ(type_kind_sql_list(), "'class','struct','interface','enum','type_alias','trait'");
}

TEST(FilesNameKeys, Predicates) {
  TextPairSet set{{"ctx", "client"}, {"ctx", "\xC3\xA9t\xC3\xA9"}};
  // Offsets are in bytes: 5 is just past the underscore, and the text from there to the end,
  // "client", is paired with "ctx" in the set.
  EXPECT_TRUE(is_name_boundary_at("http_client", set, "ctx", 5));
  EXPECT_FALSE(is_name_boundary_at("http_client", set, "ctx", 6));  // "lient": not after '.' or '_'
  EXPECT_FALSE(is_name_boundary_at("http_client", set, "other", 5));
  EXPECT_FALSE(is_name_boundary_at("http_client", set, "ctx", 11));
  EXPECT_FALSE(is_name_boundary_at("_\xC3\xA9t\xC3\xA9", set, "ctx", 2));  // inside a character
  EXPECT_TRUE(is_name_boundary_at("_\xC3\xA9t\xC3\xA9", set, "ctx", 1));

  IdNameKeySet bound;
  IdNameTextsMap texts;
  texts[{7, "n"}] = {"target"};
  // A second text beside the target makes id 8 count as bound, whereas id 7, with the target
  // alone, does not.
  texts[{8, "n"}] = {"target", "other"};
  texts[{9, "n"}] = {};
  AnyIdNameBound test(bound, texts, "n", "target");
  std::vector<std::int64_t> none;
  EXPECT_FALSE(test.any_of(none.begin(), none.end()));
  std::vector<std::int64_t> ids{7, 9};
  EXPECT_FALSE(test.any_of(ids.begin(), ids.end()));
  EXPECT_TRUE(test(8));
  // Inserted after the predicate was built, and the next check sees it: the predicate reads the
  // caller's set, which must therefore outlive it.
  bound.insert({9, "n"});
  EXPECT_TRUE(test(9));

  EXPECT_EQ(single_text_list("x"), std::vector<std::string>{"x"});
  EXPECT_FALSE(code_kind_changed("code", "code"));
  EXPECT_FALSE(code_kind_changed("text", "text"));
  EXPECT_TRUE(code_kind_changed("code", "text"));
  EXPECT_TRUE(code_kind_changed("text", "code"));
}

TEST(FilesScopeSpans, InnermostScopeWins) {
  auto entry = [](std::optional<ScopeSpan> s, std::uint64_t v) { return ScopedEntry{s, {v, 0}}; };
  const ScopedEntry a = entry(ScopeSpan{10, 20, 0}, 1);
  const ScopedEntry b = entry(ScopeSpan{10, 20, 0}, 2);
  const ScopedEntry wide = entry(ScopeSpan{10, 30, 0}, 3);
  const ScopedEntry sibling = entry(ScopeSpan{5, 40, 0}, 4);
  const ScopedEntry file1 = entry(std::nullopt, 5);
  const ScopedEntry file2 = entry(std::nullopt, 6);
  auto values = [](const std::vector<ScopeValue>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& x : v) out.push_back(x[0]);
    return out;
  };
  EXPECT_EQ(values(collect_scope_spans({&wide, &a, &file1, &b, &sibling})), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(values(collect_scope_spans({&sibling, &wide})), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(values(collect_scope_spans({&file1, &file2})), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_TRUE(collect_scope_spans({}).empty());
}

TEST(FilesScopeSpans, EnclosingModuleScope) {
  const ScopeSpan module{10, 50, 0};
  const ScopeSpan fn{20, 30, 2};
  const ScopeSpan top_fn{60, 70, 2};
  const std::vector<ScopeSpan> spans{module, fn, top_fn};
  EXPECT_TRUE(find_enclosing_scope(25, spans, module, fn));
  EXPECT_FALSE(find_enclosing_scope(25, spans, std::nullopt, fn));
  EXPECT_TRUE(find_enclosing_scope(65, spans, std::nullopt, top_fn));
  EXPECT_FALSE(find_enclosing_scope(65, spans, module, top_fn));
  EXPECT_FALSE(find_enclosing_scope(5, spans, module, module));   // the line is outside
  EXPECT_TRUE(find_enclosing_scope(15, spans, module, module));
  EXPECT_TRUE(find_enclosing_scope(1, {}, std::nullopt, std::nullopt));
  EXPECT_FALSE(find_enclosing_scope(1, {}, module, std::nullopt));
  EXPECT_TRUE(find_enclosing_scope(3, {}, std::nullopt, ScopeSpan{1, 5, 2}));
  // Nested modules: the innermost enclosing one owns the function.
  const ScopeSpan inner{15, 40, 0};
  const std::vector<ScopeSpan> nested{module, inner, fn};
  EXPECT_TRUE(find_enclosing_scope(25, nested, inner, fn));
  EXPECT_FALSE(find_enclosing_scope(25, nested, module, fn));
}

}  // namespace
}  // namespace vossik::indexer::files
