// The C# extension-method and partial-type tiers on small projects indexed
// for real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resolve/resolve_test_support.hpp"

namespace vossik::indexer::resolve {
namespace {

using testing::ResolveTest;

class CsharpTiersTest : public ResolveTest {};

TEST_F(CsharpTiersTest, AnExtensionMethodReachedByAUsingBindsByRule70) {
  write("cs/lib/Ext.cs", "namespace Lib {\n  public static class Ext {\n    public static int Twice(this int x) { return x * 2; }\n  }\n}\n");
  write("cs/more/More.cs", "namespace More {\n  public static class MoreExt {\n    public static int Twice(this long x) { return 2; }\n  }\n}\n");
  write("cs/app/A.cs", "using Lib;\nnamespace App {\n  class A {\n    int Run(int n) { return n.Twice(); }\n  }\n}\n");
  // Beside one extension and importing the other: ambiguous.
  write("cs/more/B.cs", "using Lib;\nnamespace More {\n  class B {\n    int Run(int n) { return n.Twice(); }\n  }\n}\n");
  run_ok();
  EXPECT_EQ(binding("cs/app/A.cs", "Twice"), "70:cs/lib/Ext.cs");
  EXPECT_EQ(binding("cs/more/B.cs", "Twice"), "-");
  // The callers' rows moved as a whole (a line above): kept, with their
  // decisions.
  write("cs/app/A.cs", "// kept\nusing Lib;\nnamespace App {\n  class A {\n    int Run(int n) { return n.Twice(); }\n  }\n}\n");
  write("cs/more/B.cs", "// kept\nusing Lib;\nnamespace More {\n  class B {\n    int Run(int n) { return n.Twice(); }\n  }\n}\n");
  run_ok();
  EXPECT_EQ(binding("cs/app/A.cs", "Twice"), "70:cs/lib/Ext.cs");
  EXPECT_EQ(binding("cs/more/B.cs", "Twice"), "-");
  // The callers rewritten (their calls' columns move): a scoped pass
  // decides their calls the same way.
  write("cs/app/A.cs", "// kept\nusing Lib;\nnamespace App {\n  class A {\n    int Run(int n) {  return n.Twice(); }\n  }\n}\n");
  write("cs/more/B.cs", "// kept\nusing Lib;\nnamespace More {\n  class B {\n    int Run(int n) {  return n.Twice(); }\n  }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(binding("cs/app/A.cs", "Twice"), "70:cs/lib/Ext.cs");
  EXPECT_EQ(binding("cs/more/B.cs", "Twice"), "-");
}

TEST_F(CsharpTiersTest, APartialTypesMethodInAnotherFileBindsByRule80) {
  write("cs/P1.cs", "namespace App {\n  partial class Big {\n    void A() { B(); C(); }\n  }\n}\n");
  write("cs/parts/P2.cs", "namespace App {\n  partial class Big {\n    void B() { }\n    void C() { }\n  }\n}\n");
  write("cs/parts/P3.cs", "namespace App {\n  partial class Big {\n    void C(int x) { }\n  }\n}\n");
  write("cs/other/X.cs", "namespace Other {\n  class X {\n    void B() { }\n    void C() { }\n  }\n}\n");
  run_ok();
  EXPECT_EQ(binding("cs/P1.cs", "B"), "80:cs/parts/P2.cs");
  // Two parts declare C: ambiguous.
  EXPECT_EQ(binding("cs/P1.cs", "C"), "-");
}

// A scoped pass names only the types around its calls and those that may
// share their dotted names: a part declared under nested namespaces, a part
// of a nested type, and a type of the same short name elsewhere must bind as
// in a full pass.
TEST_F(CsharpTiersTest, AScopedPassFindsTheOtherPartsOfNestedAndNamespacedTypes) {
  write("cs/P1.cs", "namespace App.Core {\n  partial class Big {\n    partial class Inner {\n      void A() { D(); E(); }\n"
                    "    }\n    void F() { G(); }\n  }\n}\n");
  write("cs/parts/P2.cs", "namespace App {\n  namespace Core {\n    partial class Big {\n      partial class Inner {\n"
                          "        void D() { }\n      }\n      void G() { }\n    }\n  }\n}\n");
  write("cs/other/Inner.cs", "namespace Other {\n  class Inner {\n    void D() { }\n    void E() { }\n  }\n}\n");
  run_ok();
  const std::vector<std::string> expected = {"80:cs/parts/P2.cs", "-", "80:cs/parts/P2.cs"};
  auto bindings = [&] {
    return std::vector<std::string>{binding("cs/P1.cs", "D"), binding("cs/P1.cs", "E"), binding("cs/P1.cs", "G")};
  };
  EXPECT_EQ(bindings(), expected);
  write("cs/P1.cs", "namespace App.Core {\n  partial class Big {\n    partial class Inner {\n      void A() { D();  E(); }\n"
                    "    }\n    void F() { G(); }\n  }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(bindings(), expected);
}

// Among many files, a scoped pass over one file's calls reads the classes of
// its few referring files alone (through the file index): the enclosing
// class of a partial type's calls and a supertype of another arity bind as
// a full pass binds them, and the other files' classes change nothing.
TEST_F(CsharpTiersTest, AScopedPassAmongManyFilesBindsPartialCallsAndOtherAritySupertypesAsAFullPass) {
  for (int i = 0; i < 70; ++i) {
    const std::string n = std::to_string(i);
    write("cs/filler/F" + n + ".cs", "namespace Filler" + n + " {\n  partial class Big {\n    void B() { }\n  }\n"
                                     "  class Box<T> : Box { }\n  struct Spot" + n + " { }\n}\n");
  }
  write("cs/P1.cs", "namespace App {\n  partial class Big {\n    void A() { B(); C(); }\n  }\n"
                    "  class Box<T> : Box { }\n}\n");
  write("cs/parts/P2.cs", "namespace App {\n  partial class Big {\n    void B() { }\n    void C() { }\n  }\n"
                          "  class Box { }\n}\n");
  run_ok();
  const auto bindings = [&] {
    return std::vector<std::string>{binding("cs/P1.cs", "B"), binding("cs/P1.cs", "C")};
  };
  const std::vector<std::string> expected = {"80:cs/parts/P2.cs", "80:cs/parts/P2.cs"};
  EXPECT_EQ(bindings(), expected);
  const std::string box = "SELECT COALESCE(tf.path, '-') FROM refs r JOIN files f ON f.id = r.file_id"
                          " LEFT JOIN symbols t ON t.id = r.target_id LEFT JOIN files tf ON tf.id = t.file_id"
                          " WHERE f.path = 'cs/P1.cs' AND r.name = 'Box' AND r.kind = 'type'";
  const std::vector<std::string> box_target = {"cs/parts/P2.cs"};
  EXPECT_EQ(texts_of(box), box_target);
  // The caller rewritten (its calls' columns move): a scoped pass over it.
  write("cs/P1.cs", "namespace App {\n  partial class Big {\n    void A() {  B();  C(); }\n  }\n"
                    "  class Box<T> :  Box { }\n}\n");
  EXPECT_EQ(run_ok().resolve_scope, ResolveScope::Scoped);
  EXPECT_EQ(bindings(), expected);
  EXPECT_EQ(texts_of(box), box_target);
  expect_as_a_reset_on_another_connection_leaves("a caller among many files");
}

}  // namespace
}  // namespace vossik::indexer::resolve
