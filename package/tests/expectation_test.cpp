/*
 * Checks how the text of an expectation file becomes either a parsed value or a refusal. Reading
 * happens in layers, and the tests follow them: byte size and nesting depth, TOML syntax, the
 * table reader with its field names and types, then checks on the values themselves. Three of the
 * four tests are lists of input text with the exact wording that must come back, so a reworded
 * message breaks them. The last test looks at the parsed value and keeps a table that was left out
 * apart from one that is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "expectation/expectation_internal.hpp"
#include "package_test_support.hpp"
#include "vossik/package/expectation.hpp"
#include "vossik/package/manifest.hpp"

namespace vossik::package {
namespace {

using testing::outcome;

constexpr std::string_view kLabel = "fixtures/a.toml";

// Flattens a parse result to one string, `ok` or the refusal text, so that accepted and refused
// inputs can sit in one table of cases.
std::string parse(std::string_view text) { return outcome(parse_expectation(text, kLabel)); }

// Builds the full refusal for a failed value check from its message alone. The path is spelled out
// here again, so it has to change together with kLabel.
std::string invalid(std::string_view message) {
  return "manifest.invalid_value at fixtures/a.toml: " + std::string(message);
}

// The trailing newline matters: cases append a further key or a table header straight after it.
const std::string kHead = "expect_format = 1\n";

// These refusals carry the reason code, the limit where there is one, and the label, but not the
// reader's own words, which ReaderMessages covers.
TEST(Expectation, ReaderRefusalsNameTheLabelOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The header line is 18 bytes long, so 262144 - 18 comment characters reach the size limit
  // exactly and are accepted, while one more gives 262145 and is refused. The depth case nests 17
  // arrays against a limit of 16. In the format 2 case the symbol row is bad as well, yet the
  // format is what gets reported, because it is judged before the values of the row. A misspelt
  // `expect_fromat` counts as an unknown field, although the required field is then missing too.
  const Case cases[] = {
      {kHead, "ok"},
      {"expect_format = 1\n" + std::string(MAX_MANIFEST_BYTES - 18, '#'), "ok"},
      {"expect_format = 1\n" + std::string(MAX_MANIFEST_BYTES - 17, '#'),
       "package.too_large (MAX_MANIFEST_BYTES = 262144, observed 262145) at fixtures/a.toml"},
      {"x = " + std::string(17, '[') + std::string(17, ']'),
       "manifest.malformed (MAX_MANIFEST_DEPTH = 16, observed 17) at fixtures/a.toml"},
      {"expect_format = 2\n[[symbols]]\nkind = \"nope\"\nname = \"\"\nat = \"0\"",
       "package.format_unsupported (EXPECT_FORMAT = 1, observed 2) at fixtures/a.toml"},
      {kHead + "extra = 1", "manifest.unknown_field at fixtures/a.toml"},
      {"expect_fromat = 1\nsymbols = []", "manifest.unknown_field at fixtures/a.toml"},
      {"symbols = []", "manifest.missing_field at fixtures/a.toml"},
      {"expect_format = 65536", "manifest.invalid_value at fixtures/a.toml"},
      {kHead + "[[symbols]]\nkind = \"f\"", "manifest.missing_field at fixtures/a.toml"},
      {kHead + "refs = [[\"call\", \"f\", \"3:5\"]]", "manifest.malformed at fixtures/a.toml"},
      {kHead + "x = = 1", "manifest.malformed at fixtures/a.toml"},
  };
  // Two inputs are about 256 KiB long, so a failure prints just the first 80 characters.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text.substr(0, 80);
}

// The bare messages of the readers: the words behind the reason codes.
TEST(Expectation, ReaderMessages) {
  // Calls the two stages directly instead of parse_expectation, so that the bare message is
  // visible without reason code and label. A text that is not TOML returns the TOML error;
  // otherwise the table reader's answer counts.
  auto message_of = [](const std::string& text) -> std::string {
    auto document = TomlDocument::parse(text);
    if (!document.ok()) return document.error().message;
    auto read = read_expectation_table(document.value().root());
    return read.ok() ? "ok" : read.error().message;
  };
  struct Case {
    std::string text;
    const char* message;
  };
  // Format 65535 is `ok` here because this stage tests just that the number fits 16 unsigned bits,
  // not that the format is supported. Rows may also be written as arrays in field order, and then
  // the reported length is the index of the first missing field that has no default. Six symbol
  // values therefore give 7: index 6, `no_parent`, may be left out, but index 7, `signature`, may
  // not. An unquoted time or date is a TOML value of its own and is read as a map, hence the field
  // name `$__toml_private_datetime`.
  const Case cases[] = {
      {"expect_format = 65535", "ok"},
      {"expect_format = 65536", "invalid value: integer `65536`, expected u16"},
      {"expect_format = -1", "invalid value: integer `-1`, expected u16"},
      {"expect_format = \"1\"", "invalid type: string \"1\", expected u16"},
      {"expect_format = 1.0", "invalid type: floating point `1.0`, expected u16"},
      {"expect_fromat = 1\nsymbols = []",
       "unknown field `expect_fromat`, expected one of `expect_format`, `symbols`, `refs`, `imports`, "
       "`diagnostics`, `absent`, `malformed_source`"},
      {"symbols = []", "missing field `expect_format`"},
      {kHead + "malformed_source = 1", "invalid type: integer `1`, expected a boolean"},
      {kHead + "[symbols]\nkind = \"f\"", "invalid type: map, expected a sequence"},
      {kHead + "symbols = 3", "invalid type: integer `3`, expected a sequence"},
      {kHead + "[[symbols]]\nkind = \"f\"", "missing field `name`"},
      {kHead + "[[symbols]]\nkinds = \"f\"",
       "unknown field `kinds`, expected one of `kind`, `name`, `at`, `decl`, `visibility`, `parent`, "
       "`no_parent`, `signature`, `no_signature`, `doc`, `no_doc`"},
      {kHead + "symbols = [[\"function\", \"f\", \"1:1\", \"1:1-1:2\", \"local\", \"P\"]]",
       "invalid length 7, expected struct ExpectSymbol with 11 elements"},
      {kHead + "[[refs]]\nkind = \"call\"\nname = \"f\"\nat = \"1:1\"\nqualified = \"yes\"",
       "invalid type: string \"yes\", expected a boolean"},
      {kHead + "[[refs]]\nroles = \"call\"", "invalid type: string \"call\", expected a sequence"},
      {kHead + "[[refs]]\nroles = [{ a = 1 }]", "invalid type: map, expected a string"},
      {kHead + "[[refs]]\nat = 03:05:00", "invalid type: map, expected a string"},
      {kHead + "refs = [[\"call\", \"f\", \"3:5\"]]",
       "invalid length 3, expected struct ExpectRef with 9 elements"},
      {kHead + "refs = [[\"call\", \"f\", \"3:5\", [], true, \"q\"]]",
       "invalid length 7, expected struct ExpectRef with 9 elements"},
      {kHead + "[[refs]]\nrole = []", "unknown field `role`, expected one of `kind`, `name`, `at`, "
                                      "`roles`, `qualified`, `qualifier`, `no_qualifier`, `receiver`, "
                                      "`no_receiver`"},
      {kHead + "[[imports]]\nmodule = [\"a\"]", "missing field `at`"},
      {kHead + "[[imports]]\nmodule = \"a.b\"", "invalid type: string \"a.b\", expected a sequence"},
      {kHead + "[[imports]]\nalias_ = 1", "unknown field `alias_`, expected one of `module`, `at`, "
                                          "`alias`, `no_alias`"},
      {kHead + "imports = [[[\"a\"], \"1:1\"]]",
       "invalid length 2, expected struct ExpectImport with 4 elements"},
      {kHead + "diagnostics = [[\"extract.parse_error\"]]",
       "invalid length 1, expected struct ExpectDiagnostic with 3 elements"},
      {kHead + "[[diagnostics]]\nspan = 1", "unknown field `span`, expected one of `code`, `at`, `no_span`"},
      {kHead + "absent = [\"x\"]", "invalid type: string \"x\", expected struct Decoy"},
      {kHead + "absent = [1979-05-27]",
       "unknown field `$__toml_private_datetime`, expected one of `name`, `why`, `kinds`"},
      {kHead + "absent = [[\"x\", \"y\"]]", "invalid length 2, expected struct Decoy with 3 elements"},
      {kHead + "[[refs]]\nkind = \"call\"\nname = \"f\"\nat = \"1:1\"\n[[refs]]\nkind = 1",
       "invalid type: integer `1`, expected a string"},
  };
  // A wrong type or unknown field is reported even where required fields are missing as well: the
  // `[[refs]]` row holding just `roles = "call"` gets the type error and not a complaint about
  // `kind`.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(Expectation, ValueChecks) {
  // Each base text is a valid document that ends inside its last table, so a key appended to it
  // lands in that row. Cases append keys or swap one value; those with two things wrong show which
  // error comes first.
  const std::string sym = kHead + "[[symbols]]\nkind = \"function\"\nname = \"f\"\nat = \"3:1\"\n";
  const std::string ref = kHead + "[[refs]]\nkind = \"call\"\nname = \"g\"\nat = \"3:1\"\n";
  const std::string imp = kHead + "[[imports]]\nmodule = [\"os\", \"path\"]\nat = \"1:1\"\n";
  const std::string diag = kHead + "[[diagnostics]]\ncode = \"extract.parse_error\"\n";
  const std::string decoy = kHead + "[[absent]]\nname = \"x\"\nwhy = \"because\"\n";
  // The order of checks does not follow the order of the keys in the text: a bad visibility is
  // reported before a `doc` conflict, and so is a `parent` conflict. Kinds and roles are matched
  // exactly, so `Function`, `Read` and ` call` are refused.
  struct Case {
    std::string text;
    std::string expected;
  };
  // A position is split at the first colon, so `1:2:3` leaves `2:3` as the column, which is no
  // number. Blanks and a plus sign are accepted, as in ` +3 : 7 `. Both halves are read as numbers
  // before the test for zero, so `0:x` complains about the column and not about the line.
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value, and is reported as not a
  // number. A span whose end comes before its start, `5:1-3:1`, is accepted.
  const Case cases[] = {
      {sym, "ok"},
      {sym + "decl = \"5:1-3:1\"\nparent = \"a::B@4:1\"\nvisibility = \"exported\"", "ok"},
      {testing::replaced(sym, "\"function\"", "\"Function\""), invalid("symbol kind `Function`")},
      {sym + "visibility = \"public\"", invalid("visibility `public`")},
      {testing::replaced(sym, "name = \"f\"", "name = \"\""), invalid("a symbol with an empty name")},
      {testing::replaced(sym, "\"3:1\"", "\"3:0\""), invalid("symbol `f` at: line and col are 1-based")},
      {testing::replaced(sym, "\"3:1\"", "\"3\""), invalid("symbol `f` at: expected `line:col`")},
      {testing::replaced(sym, "\"3:1\"", "\" +3 : 7 \""), "ok"},
      {testing::replaced(sym, "\"3:1\"", "\"0:x\""), invalid("symbol `f` at: col is not a number")},
      {testing::replaced(sym, "\"3:1\"", "\"x:0\""), invalid("symbol `f` at: line is not a number")},
      {testing::replaced(sym, "\"3:1\"", "\"1:2:3\""), invalid("symbol `f` at: col is not a number")},
      {testing::replaced(sym, "\"3:1\"", "\"4294967296:1\""), invalid("symbol `f` at: line is not a number")},
      {sym + "decl = \"3:1 4:2\"", invalid("symbol `f` decl: expected `line:col-line:col`")},
      {sym + "decl = \"3:1-4\"", invalid("symbol `f` decl: expected `line:col`")},
      {sym + "parent = \"@3:1\"", invalid("symbol `f` parent: empty parent name")},
      {sym + "parent = \"\"", invalid("symbol `f` parent: empty parent name")},
      {sym + "parent = \"A@x\"", invalid("symbol `f` parent: expected `line:col`")},
      {sym + "doc = \"d\"\nno_doc = true", invalid("`f` declares both `doc` and `no_doc`")},
      {sym + "doc = \"d\"\nno_doc = true\nparent = \"A\"\nno_parent = true",
       invalid("`f` declares both `parent` and `no_parent`")},
      {sym + "signature = \"s\"\nno_signature = true", invalid("`f` declares both `signature` and `no_signature`")},
      {sym + "doc = \"d\"\nno_doc = true\nvisibility = \"bad\"", invalid("visibility `bad`")},
      {ref, "ok"},
      {testing::replaced(ref, "\"call\"", "\" call\""), invalid("ref kind ` call`")},
      {testing::replaced(ref, "name = \"g\"", "name = \"\""), invalid("a ref with an empty name")},
      {testing::replaced(ref, "\"3:1\"", "\"3\""), invalid("ref `g` at: expected `line:col`")},
      {ref + "roles = []", "ok"},
      {ref + "roles = [\"Read\"]", invalid("role `Read`")},
      {ref + "qualifier = \"a\"\nno_qualifier = true", invalid("`g` declares both `qualifier` and `no_qualifier`")},
      {ref + "receiver = \"a\"\nno_receiver = true", invalid("`g` declares both `receiver` and `no_receiver`")},
      {ref + "qualified = false\nno_qualifier = true", "ok"},
      {ref + "qualified = false\nqualifier = \"a\"",
       invalid("ref `g` asserts a qualifier on an unqualified ref; `fact.qualifier_contradiction` makes "
               "that undecodable")},
      {ref + "qualified = true\nreceiver = \"a\"",
       invalid("ref `g` asserts a receiver on a qualified ref; `fact.qualifier_contradiction` makes "
               "that undecodable")},
      {imp, "ok"},
      {testing::replaced(imp, "[\"os\", \"path\"]", "[]"), invalid("an import with no module segments")},
      {testing::replaced(imp, "[\"os\", \"path\"]", "[\"\"]"), "ok"},
      {testing::replaced(imp, "\"1:1\"", "\"1\""), invalid("import `os::path` at: expected `line:col`")},
      {imp + "alias = \"p\"\nno_alias = true", invalid("`os::path` declares both `alias` and `no_alias`")},
      {diag, "ok"},
      {testing::replaced(diag, "extract.parse_error", "extract.other"), invalid("diagnostic code `extract.other`")},
      {diag + "at = \"0:1\"", invalid("diagnostic `extract.parse_error` at: line and col are 1-based")},
      {diag + "at = \"1:1\"\nno_span = true",
       invalid("`extract.parse_error` declares both `span` and `no_span`")},
      {decoy, "ok"},
      {testing::replaced(decoy, "name = \"x\"", "name = \"\""), invalid("a decoy with an empty name")},
      {testing::replaced(decoy, "\"because\"", "\"   \""),
       invalid("decoy `x` states no reason; a negative assertion nobody can review is not one")},
      {decoy + "kinds = [\"ref\", \"ref\"]", "ok"},
      {decoy + "kinds = []", invalid("decoy `x` names no fact table, so it forbids nothing")},
      {decoy + "kinds = [\"refs\"]", invalid("decoy kind `refs`")},
      {kHead + "malformed_source = true\nsymbols = []", "ok"},
      {kHead + "malformed_source = true\nrefs = []",
       invalid("`malformed_source` is declared but neither `symbols` nor `diagnostics` is present, so "
               "nothing about the malformed input is graded")},
      // Tables are checked in the order symbols, refs, imports, diagnostics, absent.
      {kHead + "[[refs]]\nkind = \"bad\"\nname = \"g\"\nat = \"1:1\"\n[[symbols]]\nkind = \"bad\"\nname = \"f\"\nat = \"1:1\"\n",
       invalid("symbol kind `bad`")},
  };
  // An empty list means different things by field: `roles = []` and an empty `symbols` table are
  // valid statements, while an empty `module` or `kinds` is refused. For `malformed_source` it is
  // presence that counts, so `symbols = []` satisfies it and `refs = []` does not.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// Absence has to survive parsing, since grading treats a table that was not written differently
// from an empty one. `absent` is the exception: it is a plain list, empty when nothing is given.
TEST(Expectation, ReadAsWritten) {
  const auto only_format = parse_expectation(kHead, kLabel);
  // Stops the test on a refusal, since the lines below read through the result.
  ASSERT_TRUE(only_format.ok());
  EXPECT_FALSE(only_format->symbols.has_value());
  EXPECT_TRUE(only_format->absent.empty());
  EXPECT_FALSE(only_format->malformed_source);

  // The import row gives three of its four values; the last one, `no_alias`, falls back to false.
  // Its empty alias is a stated value and is kept as such. The top-level keys come before the
  // first table header because TOML would otherwise assign them to that table.
  const auto given = parse_expectation(
      kHead + "symbols = []\nimports = [[[\"a\", \"b\"], \"1:1\", \"\"]]\n"
              "[[refs]]\nkind = \"call\"\nname = \"f\"\nat = \"1:1\"\nqualified = false\nroles = []\n"
              "[[diagnostics]]\ncode = \"extract.parse_error\"\n",
      kLabel);
  ASSERT_TRUE(given.ok()) << refusal_text(given.error());
  EXPECT_TRUE(given->symbols.has_value() && given->symbols->empty());
  // The parentheses around the vector keep the preprocessor from splitting the macro arguments at
  // the comma inside the braces.
  EXPECT_EQ(given->imports->at(0).module, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(given->imports->at(0).alias, "");
  EXPECT_FALSE(given->imports->at(0).no_alias);
  EXPECT_EQ(given->refs->at(0).qualified, false);
  EXPECT_TRUE(given->refs->at(0).roles.has_value());
  EXPECT_FALSE(given->diagnostics->at(0).at.has_value());

  // The name ends at the `@`, so the colons of `a::B` are not mistaken for a position. A reference
  // without `@` has no position.
  EXPECT_EQ(parse_parent_ref("a::B@4:1")->name, "a::B");
  EXPECT_EQ(parse_parent_ref("a::B@4:1")->position, (abi::LineCol{4, 1}));
  EXPECT_FALSE(parse_parent_ref("Outer")->position.has_value());
}

}  // namespace
}  // namespace vossik::package
