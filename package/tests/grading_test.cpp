/*
 * Grades the facts an extractor emitted for a small source text against an expectation written as
 * TOML. The helpers build the expectation and hand-made facts whose byte offsets point into
 * kSource; the tests then compare the exact mismatch lines, notes and counts. Offsets are turned
 * into line and column for matching, so kSource, the offsets and the positions in the expected
 * rows have to change together. A table present in the expectation is graded both ways, for facts
 * missing and for facts too many, while a table left out yields just a note.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_test_support.hpp"
#include "vossik/package/grading.hpp"

namespace vossik::package {
namespace {

using abi::ByteSpan;
using abi::FactDiagnostic;
using abi::DecodedFacts;
using abi::FactSymbol;
using abi::FactImport;
using abi::FactRef;

// Line 1 "class Outer:", line 2 "  def f(): pass", line 3 "é = g(x)".
const std::string kSource = "class Outer:\n  def f(): pass\n\xC3\xA9 = g(x)\n";

// A body that does not parse marks the test as failed but does not stop it: grading goes on with
// an empty expectation.
Expectation expect(const std::string& body) {
  auto parsed = parse_expectation("expect_format = 1\n" + body, "e.toml");
  EXPECT_TRUE(parsed.ok()) << refusal_text(parsed.error());
  return parsed.ok() ? parsed.value() : Expectation{};
}

FactSymbol outer() {
  FactSymbol s;
  s.name = "Outer";
  s.kind = "class";
  s.span_start = 0;
  s.span_end = 29;
  s.name_start = 6;
  s.name_end = 11;
  s.visibility = "exported";
  return s;
}

FactSymbol method_f(std::optional<std::uint32_t> parent = 0) {
  FactSymbol s;
  s.name = "f";
  s.kind = "method";
  s.span_start = 15;
  s.span_end = 29;
  s.name_start = 19;
  s.name_end = 20;
  s.visibility = "local";
  s.parent = parent;
  return s;
}

FactRef call_g() {
  FactRef r;
  r.name = "g";
  r.kind = "call";
  r.span_start = 34;  // after "é = " on line 3: column 5
  r.span_end = 35;
  return r;
}

// One symbol is emitted that no row asks for, yet there is no mismatch, because the `symbols`
// table was not written. What was not graded is listed as notes instead, one for each missing
// table and one for the missing decoys.
TEST(Grading, EmptyExpectationGivesOnlyNotes) {
  DecodedFacts facts;
  facts.symbols = {outer()};
  const auto grade = grade_expectation(expect(""), facts, kSource);
  EXPECT_EQ(grade.mismatch_count, 0u);
  EXPECT_EQ(grade.not_graded,
            (std::vector<std::string>{
                "symbols: no `symbols` table in the expectation, so the extractor's symbols were neither "
                "matched nor bounded",
                "refs: no `refs` table in the expectation, so the extractor's refs were neither matched nor "
                "bounded",
                "imports: no `imports` table in the expectation, so the extractor's imports were neither "
                "matched nor bounded",
                "diagnostics: no `diagnostics` table in the expectation, so the extractor's diagnostics were "
                "neither matched nor bounded",
                "negative_assertions: the expectation declares no `[[absent]]` decoy, so nothing here shows "
                "the extractor can decline to emit a fact"}));
  EXPECT_EQ(grade.expected_fact_count, 0u);
  EXPECT_EQ(grade.decoy_count, 0u);
}

// A row is matched by kind, name and position. Other attributes are compared just when the row
// states them, so the two plain rows match although f has a signature and a doc.
TEST(Grading, SymbolTable) {
  DecodedFacts facts;
  facts.symbols = {outer(), method_f()};
  facts.symbols[1].signature = "fn f()";
  facts.symbols[1].doc = "y";

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> mismatches;
  };
  const std::string outer_row = "[[symbols]]\nkind = \"class\"\nname = \"Outer\"\nat = \"1:7\"\n";
  const std::string f_row = "[[symbols]]\nkind = \"method\"\nname = \"f\"\nat = \" 2 : +7 \"\n";
  const Case cases[] = {
      {"keys alone match", outer_row + f_row, {}},
      {"surplus", "symbols = []",
       {"symbol class Outer@1:7: emitted, not expected \xE2\x80\x94 the table is present, so it is graded "
        "exhaustively",
        "symbol method f@2:7: emitted, not expected \xE2\x80\x94 the table is present, so it is graded "
        "exhaustively"}},
      {"doc differs", outer_row + f_row + "doc = \"x\"\n", {"symbol method f@2:7: expected doc = x, got y"}},
      {"no signature", outer_row + f_row + "no_signature = true\n",
       {"symbol method f@2:7: expected signature = <none>, got fn f()"}},
      {"signature written <none>", outer_row + f_row + "signature = \"<none>\"\n",
       {"symbol method f@2:7: expected signature = <none>, got fn f()"}},
      {"all attributes", outer_row + "decl = \"1:1-3:1\"\nvisibility = \"exported\"\nno_parent = true\nno_doc = true\n" + f_row +
           "visibility = \"local\"\ndecl = \"2:3-3:1\"\nsignature = \"fn f()\"\ndoc = \"y\"\nparent = \"Outer@1:7\"\n",
       {}},
      {"wrong decl and visibility", outer_row + "decl = \"1:1-2:1\"\nvisibility = \"local\"\n" + f_row,
       {"symbol class Outer@1:7: expected visibility = local, got exported",
        "symbol class Outer@1:7: expected decl = 1:1-2:1, got 1:1-3:1"}},
      {"not emitted", outer_row + f_row + "[[symbols]]\nkind = \"method\"\nname = \"g\"\nat = \"2:7\"\n",
       {"symbol method g@2:7: expected, not emitted"}},
      {"parent by name", outer_row + f_row + "parent = \"Outer\"\n", {}},
      {"parent at another place", outer_row + f_row + "parent = \"Outer@2:1\"\n",
       {"symbol method f@2:7: expected parent Outer@2:1, got Outer@1:7"}},
      {"parent named otherwise", outer_row + f_row + "parent = \"Inner\"\n",
       {"symbol method f@2:7: expected parent Inner, got Outer@1:7"}},
      {"parent of a parentless symbol", outer_row + "parent = \"X\"\n" + f_row,
       {"symbol class Outer@1:7: expected parent X, got <none>"}},
  };
  for (const auto& c : cases) {
    const auto grade = grade_expectation(expect(c.body), facts, kSource);
    EXPECT_EQ(grade.mismatches, c.mismatches) << c.name;
    EXPECT_EQ(grade.mismatch_count, c.mismatches.size()) << c.name;
  }

  // Parent index 7 points past a list of one symbol. This does not count as having no parent:
  // `no_parent = true` still fails, and the line shows `<unresolvable>`.
  DecodedFacts dangling;
  dangling.symbols = {method_f(7)};
  EXPECT_EQ(grade_expectation(expect(f_row + "no_parent = true\n"), dangling, kSource).mismatches,
            std::vector<std::string>{"symbol method f@2:7: expected parent = <none>, got <unresolvable>"});
}

// Both symbols share the same key and differ in doc, so the key alone cannot decide which belongs
// to which row. Exact matches are paired off first; leftovers with the same key are paired
// afterwards and reported as differences. Taking the rows strictly in turn would pair `z` with `a`
// and then `a` with `b`, two mismatches instead of one.
TEST(Grading, ExactMatchesComeBeforeNearMisses) {
  DecodedFacts facts;
  facts.symbols = {outer(), outer()};
  facts.symbols[0].doc = "a";
  facts.symbols[1].doc = "b";
  const std::string row = "[[symbols]]\nkind = \"class\"\nname = \"Outer\"\nat = \"1:7\"\n";
  auto grade = grade_expectation(expect(row + "doc = \"b\"\n"), facts, kSource);
  EXPECT_EQ(grade.mismatches,
            std::vector<std::string>{"symbol class Outer@1:7: emitted, not expected \xE2\x80\x94 the table is "
                                     "present, so it is graded exhaustively"});
  // The first expected row misses; the second's exact match is not stolen.
  grade = grade_expectation(expect(row + "doc = \"z\"\n" + row + "doc = \"a\"\n"), facts, kSource);
  EXPECT_EQ(grade.mismatches, std::vector<std::string>{"symbol class Outer@1:7: expected doc = z, got b"});
}

TEST(Grading, RefsImportsAndDiagnostics) {
  DecodedFacts facts;
  FactRef g = call_g();
  // Bit 32 makes no difference to the comparison and is left out of the printed list, as the cases
  // below show.
  g.roles = abi::ROLE_READ | abi::ROLE_WRITE | 32;
  // On an unqualified ref the context span is read as the receiver, so `receiver = "x"` matches
  // while `no_qualifier = true` holds as well.
  g.qualified = false;
  g.context_span = ByteSpan{36, 37};  // "x"
  facts.refs = {g};
  FactImport os;
  os.segments = {"os", "pa\"th"};
  os.span_start = 0;
  os.span_end = 5;
  facts.imports = {os};
  FactDiagnostic with_span{std::string_view("extract.parse_error"), ByteSpan{13, 14}, 0};
  // Without a code the diagnostic is printed with its number, as `<unknown vossik 9>`.
  FactDiagnostic unknown{std::nullopt, std::nullopt, 9};
  facts.diagnostics = {with_span, unknown};

  const std::string ref_row = "[[refs]]\nkind = \"call\"\nname = \"g\"\nat = \"3:5\"\n";
  // Roles are compared as a set: the repeated `read` in the row makes no difference.
  auto grade = grade_expectation(
      expect(ref_row + "roles = [\"read\", \"write\", \"read\"]\nqualified = false\nreceiver = \"x\"\nno_qualifier = true\n"),
      facts, kSource);
  // The streamed text is evaluated just when the check fails, so an empty mismatch list is not
  // indexed on success.
  EXPECT_EQ(grade.mismatch_count, 0u) << grade.mismatches[0];
  // One fact satisfies one row. The second identical row finds nothing left and is reported as not
  // emitted.
  grade = grade_expectation(expect(ref_row + ref_row), facts, kSource);
  EXPECT_EQ(grade.mismatches, std::vector<std::string>{"ref call g@3:5: expected, not emitted"});
  grade = grade_expectation(expect(ref_row + "roles = []\nno_receiver = true\n"), facts, kSource);
  EXPECT_EQ(grade.mismatches, (std::vector<std::string>{"ref call g@3:5: expected roles = [], got [write,read]",
                                                        "ref call g@3:5: expected receiver = <none>, got x"}));

  // The import is found by its segments and position, and then the alias differs. The printed form
  // quotes and escapes the segments, so the quote inside the second one appears with a backslash.
  grade = grade_expectation(
      expect("[[imports]]\nmodule = [\"os\", \"pa\\\"th\"]\nat = \"1:1\"\nalias = \"p\"\n"), facts, kSource);
  EXPECT_EQ(grade.mismatches,
            std::vector<std::string>{"import [\"os\", \"pa\\\"th\"]@1:1: expected alias = p, got <none>"});

  // The row says nothing about a position, so the span of the first diagnostic is not compared;
  // the second diagnostic is surplus.
  grade = grade_expectation(expect("[[diagnostics]]\ncode = \"extract.parse_error\"\n"), facts, kSource);
  EXPECT_EQ(grade.mismatches,
            std::vector<std::string>{"diagnostic <unknown vossik 9>: emitted, not expected \xE2\x80\x94 the table "
                                     "is present, so it is graded exhaustively"});
  grade = grade_expectation(expect("[[diagnostics]]\ncode = \"extract.parse_error\"\nno_span = true\n"), facts,
                            kSource);
  EXPECT_EQ(grade.mismatches[0], "diagnostic extract.parse_error: expected at = <none>, got 2:1");
  EXPECT_EQ(grade.expected_fact_count, 1u);
}

// A decoy without `kinds` forbids its name in symbols, refs and imports. An import is hit when the
// name is its alias or, as in `pkg`, `Outer`, its closing segment; an alias hit still prints the
// module path. The four hits come from one decoy, so decoy_count stays 1.
TEST(Grading, Decoys) {
  DecodedFacts facts;
  facts.symbols = {outer()};
  FactRef r = call_g();
  r.name = "Outer";
  facts.refs = {r};
  FactImport a;
  a.segments = {"pkg", "Outer"};
  FactImport b;
  b.segments = {"other"};
  b.alias = "Outer";
  b.span_start = 13;
  facts.imports = {a, b};
  const auto grade =
      grade_expectation(expect("[[absent]]\nname = \"Outer\"\nwhy = \"it is private\"\n"), facts, kSource);
  const std::string tail = ". It must not, because: it is private";
  EXPECT_EQ(grade.mismatches,
            (std::vector<std::string>{
                "decoy `Outer` emitted a fact \xE2\x80\x94 symbol class Outer@1:7" + tail,
                "decoy `Outer` emitted a fact \xE2\x80\x94 ref call Outer@3:5" + tail,
                "decoy `Outer` emitted a fact \xE2\x80\x94 import [\"pkg\", \"Outer\"]@1:1" + tail,
                "decoy `Outer` emitted a fact \xE2\x80\x94 import [\"other\"]@2:1" + tail}));
  EXPECT_EQ(grade.decoy_count, 1u);
  // Naming `ref` twice does not report the one matching ref twice, and the symbol and the imports
  // no longer count.
  const auto only_refs = grade_expectation(
      expect("[[absent]]\nname = \"Outer\"\nwhy = \"r\"\nkinds = [\"ref\", \"ref\"]\n"), facts, kSource);
  EXPECT_EQ(only_refs.mismatch_count, 1u);
}

// The list stops at 64 entries while the count goes on to 70, so the number of mismatches has to
// be read from mismatch_count and not from the length of the list.
TEST(Grading, MismatchListIsCappedButCounted) {
  DecodedFacts facts;
  for (int i = 0; i < 70; ++i) facts.symbols.push_back(outer());
  const auto grade = grade_expectation(expect("symbols = []"), facts, kSource);
  EXPECT_EQ(grade.mismatch_count, 70u);
  EXPECT_EQ(grade.mismatches.size(), 64u);
}

TEST(Grading, Helpers) {
  EXPECT_EQ(render_roles(8 | 4 | 32), "[write,read]");
  EXPECT_EQ(render_roles(0), "[]");
  // 0x13000C has five bits set and prints five names.
  EXPECT_EQ(render_roles(0x13000C), "[write,read,type_position,data_member_only,supertype]");
  // The literals are split before `c` because a hex escape takes in the hex digits that follow it,
  // and `c` is one. The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, which takes three
  // bytes.
  EXPECT_EQ(span_text_or_none("ab\xFF" "c", ByteSpan{1, 4}), "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(span_text_or_none("abc", std::nullopt), "<none>");
}

}  // namespace
}  // namespace vossik::package
