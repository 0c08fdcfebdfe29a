// The resolver and the resolution gaps report on one project indexed for
// real in every built-in language: what the name, receiver and C# tiers bind
// there, and the reason the report gives each reference left unresolved.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "analysis_test_support.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::daemon::testing {
namespace {

void write_project(AnalysisProject& p) {
  // Python: a constructed receiver; one of two same-named classes, reached
  // from its own directory only; a module outside the project; a receiver
  // nothing types; a name defined nowhere.
  p.write_source("app/models.py", "class Foo:\n    def run(self):\n        return 1\n\nclass Bar:\n    def run(self):\n"
                                  "        return 2\n");
  p.write_source("app/use.py", "from app.models import Foo\nfrom gone.away import thing\n\ndef a(y):\n    x = Foo()\n"
                               "    x.run()\n    y.run()\n    return nowhere()\n");
  p.write_source("a/models.py", "class User:\n    pass\n");
  p.write_source("b/models.py", "class User:\n    pass\n");
  p.write_source("a/views.py", "def show():\n    return User()\n");
  p.write_source("c/other.py", "def show():\n    return User()\n");
  // TypeScript: a receiver through an imported class named by its file; an
  // import of a file that does not exist.
  p.write_source("web/Store.ts", "export class Store {\n  save() { return 1; }\n}\n");
  p.write_source("web/Other.ts", "export class Other {\n  save() { return 2; }\n}\n");
  p.write_source("web/app.ts", "import { Store } from './Store';\nimport { Nope } from './missing';\n"
                               "export function go() {\n  const s = new Store();\n  return s.save() + Nope;\n}\n");
  // JavaScript: one definition in a directory nothing imports, and two.
  p.write_source("js/main.js", "function main() { return far() + twice(); }\n");
  p.write_source("js/lib/far.js", "function far() { return 1; }\n");
  p.write_source("js/x/t.js", "function twice() { return 1; }\n");
  p.write_source("js/y/t.js", "function twice() { return 2; }\n");
  // Rust: a constructor's return types its binding, and a call on self.
  p.write_source("Cargo.toml", "[package]\nname = \"demo\"\n");
  p.write_source("src/main.rs", "mod point;\nuse point::Point;\n"
                                "fn main() {\n    let p = Point::new();\n    p.norm();\n    crate::nothing::f();\n}\n");
  p.write_source("src/point.rs", "pub struct Point {}\nimpl Point {\n    pub fn new() -> Self { Point {} }\n"
                                 "    pub fn norm(&self) -> f64 { 0.0 }\n    pub fn twice(&self) -> f64 { self.norm() }\n}\n"
                                 "pub struct Other {}\nimpl Other {\n    pub fn norm(&self) -> f64 { 1.0 }\n}\n");
  // C#: an extension method reached by a using (a second one elsewhere
  // keeps the name tiers out), a partial type's method in another file.
  p.write_source("cs/lib/Ext.cs", "namespace Lib {\n  public static class Ext {\n"
                                  "    public static int Twice(this int x) { return x * 2; }\n  }\n}\n");
  p.write_source("cs/more/More.cs", "namespace More {\n  public static class MoreExt {\n"
                                    "    public static int Twice(this long x) { return 2; }\n  }\n}\n");
  p.write_source("cs/app/A.cs", "using Lib;\nnamespace App {\n  class A {\n    int Run(int n) { return n.Twice(); }\n"
                                "  }\n}\n");
  p.write_source("cs/P1.cs", "namespace App {\n  partial class Big {\n    void A() { B(); }\n  }\n}\n");
  p.write_source("cs/parts/P2.cs", "namespace App {\n  partial class Big {\n    void B() { }\n  }\n}\n");
  // Ruby and PHP: calls on self and $this, each member defined twice.
  p.write_source("php/User.php", "<?php\nclass User {\n  function save() { return 1; }\n"
                                 "  function go() { return $this->save(); }\n}\nclass Admin {\n"
                                 "  function save() { return 2; }\n}\n");
  p.write_source("rb/user.rb", "class User\n  def save\n    1\n  end\n\n  def go\n    self.save\n  end\nend\n\n"
                               "class Admin\n  def save\n    2\n  end\nend\n");
}

class IndexedGapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_project(p_);
    p_.reindex();
  }
  // "<rule>:<target path>" of every reference named `name` in `path` of the
  // given kinds, in source order, with "#<container>" when the target has
  // one; "-" for an unbound one.
  std::string bound(const std::string& path, const std::string& name, const std::string& kinds) {
    std::string out;
    auto st = p_.writer().for_each_row(
        "SELECT COALESCE(r.resolved_by || ':' || tf.path || COALESCE('#' || pt.name, ''), '-')"
        "  FROM refs r JOIN files f ON f.id = r.file_id LEFT JOIN symbols t ON t.id = r.target_id"
        "  LEFT JOIN files tf ON tf.id = t.file_id LEFT JOIN symbols pt ON pt.id = t.parent_id"
        " WHERE f.path = ?1 AND r.name = ?2 AND instr(?3, ',' || r.kind || ',') > 0 ORDER BY r.start_line, r.start_col",
        [&](const indexer::db::Statement& row) { out += (out.empty() ? "" : ",") + row.column_text(0); }, path, name,
        "," + kinds + ",");
    EXPECT_TRUE(st.ok());
    return out.empty() ? "<no ref>" : out;
  }
  AnalysisProject p_;
};

TEST_F(IndexedGapsTest, EachTierBindsInItsLanguage) {
  const std::map<std::pair<std::string, std::string>, std::string> want = {
      {{"app/use.py", "run"}, "60:app/models.py#Foo,-"},
      {{"a/views.py", "User"}, "30:a/models.py"},
      {{"c/other.py", "User"}, "-"},
      {{"web/app.ts", "save"}, "60:web/Store.ts#Store"},
      {{"src/main.rs", "norm"}, "60:src/point.rs#Point"},
      {{"src/point.rs", "norm"}, "60:src/point.rs#Point"},
      {{"cs/app/A.cs", "Twice"}, "70:cs/lib/Ext.cs#Ext"},
      {{"cs/P1.cs", "B"}, "80:cs/parts/P2.cs#Big"},
      {{"php/User.php", "save"}, "60:php/User.php#User"},
      {{"rb/user.rb", "save"}, "60:rb/user.rb#User"},
  };
  for (const auto& [at, rule] : want)
    EXPECT_EQ(bound(at.first, at.second, "call,method_call,type"), rule) << at.first << " " << at.second;
}

TEST_F(IndexedGapsTest, EveryUnresolvedReferenceHasItsReason) {
  p_.admit();
  auto r = p_.index().resolution_gaps(std::nullopt, std::nullopt, false, 1000);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  std::map<std::string, std::string> reasons;
  for (const auto& g : r->top_unresolved) reasons[g.lang + " " + g.name + " " + g.ref_kind] += g.reason;
  const std::map<std::string, std::string> want = {
      {"python thing import", "unresolved_import"},
      {"python run method_call", "receiver_unbound"},
      {"python nowhere call", "no_candidate"},
      {"python User call", "ambiguous"},
      {"typescript Nope import", "unresolved_import"},
      {"javascript far call", "unreachable_unique"},
      {"javascript twice call", "ambiguous"},
      {"rust f call", "unresolved_qualified"},
  };
  for (const auto& [ref, reason] : want) EXPECT_EQ(reasons.count(ref) ? reasons.at(ref) : "<none>", reason) << ref;
  // The reasons split the unresolved population with nothing left over.
  auto unresolved = p_.writer().query_int64(
      "SELECT COUNT(*) FROM refs WHERE target_id IS NULL AND kind != 'binding' AND reclassified = 0");
  ASSERT_TRUE(unresolved.ok());
  EXPECT_EQ(r->unresolved_import_refs.value_or(0) + r->qualified_unresolved_refs + r->receiver_unbound_refs +
                r->missing_receiver_refs + r->no_candidate_refs + r->unreachable_unique_refs + r->ambiguous_refs,
            static_cast<std::uint64_t>(*unresolved));
}

}  // namespace
}  // namespace vossik::daemon::testing
