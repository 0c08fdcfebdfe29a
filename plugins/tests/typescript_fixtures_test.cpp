// Whole-file checks on the small TypeScript, TSX and JavaScript fixtures in
// tests/data/typescript: every symbol with its kind, parent and visibility,
// and the references and imports that matter for each file.
#include <gtest/gtest.h>

#include "plugins_test_support.hpp"

namespace vossik::plugins {
namespace {

using namespace testing;

// One row of an expected symbol table. The parent is given by name, while the extractor stores an
// index.
struct ExpectedSymbol {
  const char* name;
  const char* kind;
  const char* parent;  // "" for none
  Visibility visibility;
};

// Compares the symbols position by position, so the tables fix the order of the output as well as
// its content.
void expect_symbols(const ExtractOutput& out, const std::vector<ExpectedSymbol>& expected) {
  // Must be fatal, because the loop indexes both vectors with the same counter.
  ASSERT_EQ(out.symbols.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const RawSymbol& s = out.symbols[i];
    // Names the symbol in each failure from this round, since the checks below print only the
    // differing values.
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name, expected[i].name);
    EXPECT_EQ(s.kind, expected[i].kind);
    // Turns the parent index into a name, with an empty string for a top-level symbol, so tables
    // need no index numbers.
    const std::string parent = s.parent ? out.symbols[*s.parent].name : "";
    EXPECT_EQ(parent, expected[i].parent);
    // Both sides are turned into words so that a mismatch prints readable text.
    EXPECT_EQ(visibility_word(s.visibility), visibility_word(expected[i].visibility));
    // Applies to each symbol of the fixtures checked this way. A symbol may still report the line
    // where its doc starts, as `area` does in shapes.ts, without carrying doc text.
    EXPECT_FALSE(s.doc.has_value());
  }
  expect_parents_before_children(out);
}

// One reference with exactly these facts exists.
void expect_ref(const ExtractOutput& out, std::string_view kind, std::string_view name, std::uint32_t line,
                std::optional<std::string> qualifier, bool qualified, std::uint32_t roles) {
  for (const ExtractedRef& r : out.refs) {
    // All six facts must agree on one reference. An empty qualifier matches only an empty one, and
    // roles are compared as a whole, so an extra role bit is a miss. Columns and end positions are
    // not compared, so two references on one line can satisfy the same expectation.
    if (r.kind == kind && r.name == name && r.start_line == line && r.qualifier == qualifier &&
        r.qualified == qualified && r.roles == roles) {
      return;
    }
  }
  // Not fatal, so one run reports each missing reference, along with the full list that was found.
  ADD_FAILURE() << "missing " << kind << " " << name << " line " << line << " q=" << qualifier.value_or("-")
                << "\n"
                << describe_refs(out);
}

// Complements `expect_ref`, which proves that a reference exists but not that it is the only one.
std::size_t count_refs(const ExtractOutput& out, std::string_view kind, std::string_view name) {
  return refs_of(out, kind, name).size();
}

constexpr std::uint32_t kType = roles::TYPE_POSITION;
// A supertype carries both bits. As roles are compared exactly, `kType` alone does not match a
// name in an `extends` or `implements` clause.
constexpr std::uint32_t kSuper = roles::TYPE_POSITION | roles::SUPERTYPE;

// Keeps the tree and source together with the output taken from them, so all three last as long as
// the test that reads them.
struct Fixture {
  Parsed parsed;
  ExtractOutput out;
};

// The parse result is stored in the fixture first and extraction then reads it from there, so
// `out` is empty until the last step.
Fixture load(const std::string& file, Dialect d) {
  Fixture f{parse(read_data_file(file), d), {}};
  // A syntax error in a fixture is reported here under its file name, and not just as puzzling
  // symbol differences later.
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(f.parsed.tree()))) << file;
  f.out = typescript_extract(f.parsed.tree(), f.parsed.source());
  return f;
}

TEST(TypescriptFixtures, ShapesSymbols) {
  const Fixture f = load("shapes.ts", Dialect::TypeScript);
  const auto E = Visibility::Exported;
  const auto F = Visibility::File;
  // Fields that come from the constructor follow it in the list: `opts`, a parameter property, and
  // `label`, assigned in its body. Their parent is still the class, not the constructor.
  expect_symbols(f.out, {
                            {"Shape", "interface", "", E},
                            {"area", "method", "Shape", E},
                            {"name", "field", "Shape", E},
                            {"ShapeList", "type_alias", "", E},
                            {"Color", "enum", "", E},
                            {"secret", "const", "", E},
                            {"Circle", "class", "", E},
                            {"radius", "field", "Circle", E},
                            {"cache", "field", "Circle", F},
                            {"name", "field", "Circle", E},
                            {"constructor", "method", "Circle", E},
                            {"opts", "field", "Circle", F},
                            {"label", "field", "Circle", E},
                            {"area", "method", "Circle", E},
                            {"scaled", "method", "Circle", F},
                            {"helper", "function", "", F},
                            {"makeCircle", "const", "", E},
                        });
  const auto& s = f.out.symbols;
  EXPECT_EQ(s[2].signature, "string");
  // Decorator written before `export`: the class starts at `class`.
  EXPECT_EQ(s[6].start_line, 18u);
  EXPECT_EQ(s[6].start_col, 8u);
  EXPECT_EQ(s[6].attr_start_line, 17u);
  EXPECT_EQ(s[6].signature, "class Circle extends Base implements Shape");
  EXPECT_EQ(s[7].signature, "number");
  EXPECT_EQ(s[7].start_line, 19u);
  EXPECT_EQ(s[8].signature, "Map<string, number>");
  // A field's signature is the text of its declared type, such as `number` for `radius`. This one
  // has none, and the optional stays empty.
  EXPECT_FALSE(s[9].signature.has_value());
  // A parameter property: the parameter is the field's span.
  EXPECT_EQ(s[11].span(), (Span{23, 31, 23, 58}));
  // Although the span covers the whole parameter, the signature is only its type.
  EXPECT_EQ(s[11].signature, "Opts");
  // Assigned in the constructor: the assignment is the field's span.
  EXPECT_EQ(s[12].span(), (Span{26, 5, 26, 37}));
  EXPECT_FALSE(s[12].signature.has_value());
  // Doc and attribute lines are tracked separately: `area` has only a doc start and `scaled` only
  // an attribute start.
  EXPECT_EQ(s[13].doc_start_line, 29u);
  EXPECT_FALSE(s[13].attr_start_line.has_value());
  EXPECT_EQ(s[14].attr_start_line, 34u);
  EXPECT_FALSE(s[14].doc_start_line.has_value());
}

TEST(TypescriptFixtures, ShapesReferencesAndImports) {
  const Fixture f = load("shapes.ts", Dialect::TypeScript);
  const ExtractOutput& out = f.out;
  expect_ref(out, "type", "Base", 18, std::nullopt, false, kSuper);
  expect_ref(out, "type", "Shape", 18, std::nullopt, false, kSuper);
  expect_ref(out, "type", "Shape", 9, std::nullopt, false, kType);
  expect_ref(out, "type", "Shape", 40, std::nullopt, false, kType);
  // The constraint of a type parameter is no type position.
  EXPECT_EQ(count_refs(out, "type", "Shape"), 3u);
  // Type parameters and built-in names give no type reference. `Math` still serves as the
  // qualifier of the `PI` read further down.
  EXPECT_TRUE(refs_of(out, "type", "T").empty());
  EXPECT_TRUE(refs_of(out, "type", "Map").empty());
  EXPECT_TRUE(refs_of(out, "type", "Array").empty());
  EXPECT_TRUE(refs_of(out, "type", "Math").empty());
  expect_ref(out, "type", "Opts", 23, std::nullopt, false, kType);
  expect_ref(out, "type", "Circle", 35, std::nullopt, false, kType);
  expect_ref(out, "type", "Circle", 36, std::nullopt, false, kType);
  EXPECT_EQ(count_refs(out, "type", "Circle"), 4u);  // two more on the last line
  // Through the namespace import of line 2: the module's export.
  expect_ref(out, "call", "format", 26, "util", true, 0);
  // One member call gives two references: the call itself, qualified by `util`, and this one on
  // the root of the chain, which has no role bits.
  expect_ref(out, "type", "util", 26, std::nullopt, false, 0);
  // A call on a local value is a "method_call". The receiver's name is recorded as the qualifier,
  // but the reference does not count as qualified.
  expect_ref(out, "method_call", "area", 36, "by", false, 0);
  expect_ref(out, "read", "PI", 31, "Math", true, roles::READ);
  expect_ref(out, "read", "radius", 31, "this", true, roles::READ);
  expect_ref(out, "write", "radius", 25, "this", true, roles::WRITE);
  expect_ref(out, "write", "label", 26, "this", true, roles::WRITE);
  expect_ref(out, "read", "length", 41, "items", true, roles::READ);
  // For a binding the qualifier holds the declared type if there is one to use: `Opts` for `opts`
  // and `T` for `by`, but nothing for `r` and `total`.
  expect_ref(out, "binding", "opts", 23, "Opts", false, 0);
  expect_ref(out, "binding", "by", 35, "T", false, 0);
  expect_ref(out, "binding", "r", 45, std::nullopt, false, 0);
  expect_ref(out, "binding", "total", 41, std::nullopt, false, 0);
  // Typed as a predefined type in a method, or untyped in a declaration:
  // no binding.
  EXPECT_TRUE(refs_of(out, "binding", "radius").empty());
  EXPECT_TRUE(refs_of(out, "binding", "items").empty());
  expect_ref(out, "import", "Base", 1, "./base", true, 0);
  expect_ref(out, "import", "Opts", 1, "./base", true, 0);
  // Two references for three imports: the namespace import `util` names no single export of its
  // module, so it adds none.
  EXPECT_EQ(refs_of_kind(out, "import").size(), 2u);
  EXPECT_EQ(refs_of_kind(out, "call").size(), 1u);

  // Each entry holds the module, the local name and the line, and the order is compared as well.
  const std::vector<ExtractedImport> imports = {
      {"./base", "Base", 1}, {"./base", "Opts", 1}, {"./util", "util", 2}};
  EXPECT_EQ(out.imports, imports);
}

TEST(TypescriptFixtures, PanelTsx) {
  const Fixture f = load("panel.tsx", Dialect::Tsx);
  const ExtractOutput& out = f.out;
  expect_symbols(out, {{"Props", "type_alias", "", Visibility::File},
                       {"Panel", "function", "", Visibility::Exported}});

  expect_ref(out, "type", "Props", 7, std::nullopt, false, kType);
  // The property names on the parameter line are reads from the type `Props`. They are not
  // bindings, as the count further down allows only `open` and `setOpen`.
  expect_ref(out, "read", "title", 7, "Props", true, roles::READ);
  expect_ref(out, "read", "onClick", 7, "Props", true, roles::READ);
  expect_ref(out, "binding", "open", 8, std::nullopt, false, 0);
  expect_ref(out, "binding", "setOpen", 8, std::nullopt, false, 0);
  expect_ref(out, "method_call", "useState", 8, "React", false, 0);
  expect_ref(out, "type", "React", 8, std::nullopt, false, 0);
  // Opening tag: the component, and the chain root; its read is pruned.
  expect_ref(out, "type", "Frame", 10, "UI", true, kType);
  expect_ref(out, "type", "UI", 10, std::nullopt, false, 0);
  // Closing tag: only the member-access rule applies.
  expect_ref(out, "type", "UI", 13, std::nullopt, false, 0);
  expect_ref(out, "read", "Frame", 13, "UI", true, roles::READ);
  // Exactly one read and one type reference: the opening tag gives the type and the closing tag
  // the read. A second read would mean the opening tag was also handled as plain member access.
  EXPECT_EQ(count_refs(out, "read", "Frame"), 1u);
  EXPECT_EQ(count_refs(out, "type", "Frame"), 1u);
  expect_ref(out, "type", "Card", 11, std::nullopt, false, kType);
  expect_ref(out, "type", "Spinner", 12, std::nullopt, false, kType);
  // A lower-case tag such as `div` is an HTML element, not a component, so it refers to no type.
  EXPECT_TRUE(refs_of(out, "type", "div").empty());
  EXPECT_TRUE(refs_of_kind(out, "binding").size() == 2u) << describe_refs(out);
  expect_ref(out, "import", "Card", 2, "./ui", true, 0);

  const std::vector<ExtractedImport> imports = {
      {"react", "React", 1}, {"./ui", "Card", 2}, {"./ui-kit", "UI", 3}};
  EXPECT_EQ(out.imports, imports);
}

TEST(TypescriptFixtures, StoreCommonJs) {
  const Fixture f = load("store.js", Dialect::JavaScript);
  const ExtractOutput& out = f.out;
  const auto E = Visibility::Exported;
  const auto F = Visibility::File;
  expect_symbols(out, {
                          {"fs", "const", "", F},
                          {"Store", "class", "", E},
                          {"#items", "field", "Store", E},
                          {"count", "field", "Store", E},
                          {"constructor", "method", "Store", E},
                          {"dir", "field", "Store", E},
                          {"load", "method", "Store", E},
                          {"open", "function", "", E},
                          {"internal", "function", "", F},
                      });
  EXPECT_EQ(out.symbols[5].start_line, 11u);

  expect_ref(out, "type", "BaseStore", 6, std::nullopt, false, kSuper);
  expect_ref(out, "call", "require", 2, std::nullopt, false, 0);
  expect_ref(out, "call", "require", 4, std::nullopt, false, 0);
  // `join` is a local name after destructuring, so calling it is a plain call without a qualifier,
  // whereas `fs.readFileSync` is a method call with a second reference on `fs`.
  expect_ref(out, "call", "join", 14, std::nullopt, false, 0);
  expect_ref(out, "method_call", "readFileSync", 14, "fs", false, 0);
  expect_ref(out, "type", "fs", 14, std::nullopt, false, 0);
  expect_ref(out, "read", "dir", 14, "this", true, roles::READ);
  expect_ref(out, "write", "dir", 11, "this", true, roles::WRITE);
  expect_ref(out, "write", "count", 15, "this", true, roles::WRITE);
  expect_ref(out, "type", "Store", 20, std::nullopt, false, kType);
  // Assigning to `module.exports` is an ordinary member write, so it also leaves a reference on
  // its root, `module`.
  expect_ref(out, "write", "exports", 23, "module", true, roles::WRITE);
  expect_ref(out, "type", "module", 23, std::nullopt, false, 0);
  expect_ref(out, "write", "version", 24, "exports", true, roles::WRITE);
  expect_ref(out, "binding", "fs", 2, std::nullopt, false, 0);
  expect_ref(out, "binding", "join", 3, std::nullopt, false, 0);
  expect_ref(out, "binding", "res", 3, std::nullopt, false, 0);
  expect_ref(out, "binding", "data", 14, std::nullopt, false, 0);
  // Plain JavaScript parameters bind nothing.
  EXPECT_TRUE(refs_of(out, "binding", "dir").empty());
  EXPECT_TRUE(refs_of(out, "binding", "name").empty());
  expect_ref(out, "import", "join", 3, "path", true, 0);
  expect_ref(out, "import", "resolve", 3, "path", true, 0);

  // The last entry has no local name: `./polyfill` is loaded without binding its result.
  const std::vector<ExtractedImport> imports = {
      {"fs", "fs", 2}, {"path", "join", 3}, {"path", "res", 3}, {"./polyfill", std::nullopt, 4}};
  EXPECT_EQ(out.imports, imports);
}

}  // namespace
}  // namespace vossik::plugins
