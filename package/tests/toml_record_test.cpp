/*
 * Checks how TOML text is turned into typed records and what is reported when the text does not
 * fit. Small layouts bind each key to a struct member and a reader function, and the layout for
 * Doc nests the others. Many tests send text through read_doc, which parses it and applies that
 * layout to the root table, and then compare the record or the error. The rest call the parser,
 * the error rendering or the quoting helpers directly. The layouts are built once and then only
 * read, so the tests do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vossik/package/toml_record.hpp"

namespace vossik::package {
namespace {

// Records shaped like the manifest's, so that the expected messages can be
// taken from the record rules directly.
struct Dependency {
  std::string id;
  std::string digest;
};

// A function-local static is built on first use and lives until the program ends, so the reference
// can be kept by the readers made from it. The field order also fixes the order of names in
// messages, as in "expected `id` or `digest`".
const RecordLayout<Dependency>& dependency_layout() {
  static const RecordLayout<Dependency> layout{
      "Dependency",
      {field("id", Presence::kRequired, &Dependency::id, read_string),
       field("digest", Presence::kRequired, &Dependency::digest, read_string)}};
  return layout;
}

// The order must match the name list in read_tier, which casts an index straight to this type.
enum class Tier { declarative, executable };

// read_enum gives the position of the matched name, so "declarative" yields 0 and "executable"
// yields 1. A failed read is passed on before the cast, so an unknown name never becomes a Tier.
ReadResult<Tier> read_tier(const toml::node& node) {
  auto index = read_enum(node, {"declarative", "executable"});
  if (!index.ok()) return std::move(index).error();
  return static_cast<Tier>(index.value());
}

struct Abi {
  std::uint16_t fact_major = 0;
  std::uint16_t fact_minor_min = 0;
  std::uint16_t host_min = 0;
  std::uint16_t host_max = 0;
  // Optional, so that an absent bound stays distinct from an explicit 0. The same read_u16 fills
  // these and the plain members above.
  std::optional<std::uint16_t> guest_min;
  std::optional<std::uint16_t> guest_max;
  std::vector<std::string> features;
};

// The field order is also the positional order: abi = [1, 0, 1, 1] sets fact_major 1,
// fact_minor_min 0, host_min 1 and host_max 1. Moving a line here changes the meaning of the array
// form and the expected messages.
const RecordLayout<Abi>& abi_layout() {
  static const RecordLayout<Abi> layout{
      "Abi",
      {field("fact_major", Presence::kRequired, &Abi::fact_major, read_u16),
       field("fact_minor_min", Presence::kRequired, &Abi::fact_minor_min, read_u16),
       field("host_min", Presence::kRequired, &Abi::host_min, read_u16),
       field("host_max", Presence::kRequired, &Abi::host_max, read_u16),
       field("guest_min", Presence::kDefaulted, &Abi::guest_min, read_u16),
       field("guest_max", Presence::kDefaulted, &Abi::guest_max, read_u16),
       field("features", Presence::kDefaulted, &Abi::features, read_string_list)}};
  return layout;
}

// Optional (unset when absent from a table, but needed in the array form)
// between defaulted keys, as in an expected reference.
struct Mixed {
  std::string a;
  std::optional<std::string> b;
  std::string c;
  std::optional<std::string> d;
  std::optional<Tier> tier;
};

// In the array form a defaulted field may be missing but an optional one may not. For ['a', 'b'],
// a and b are filled, c at index 2 falls back to its default, and d at index 3 fails, which is why
// the message says length 3. For ['a'] the failure is already at b, so it says length 1.
const RecordLayout<Mixed>& mixed_layout() {
  static const RecordLayout<Mixed> layout{
      "Mixed",
      {field("a", Presence::kRequired, &Mixed::a, read_string),
       field("b", Presence::kOptional, &Mixed::b, read_string),
       field("c", Presence::kDefaulted, &Mixed::c, read_string),
       field("d", Presence::kOptional, &Mixed::d, read_string),
       field("tier", Presence::kDefaulted, &Mixed::tier, read_tier)}};
  return layout;
}

// Each field is defaulted in the layout, so a test can give a single key without tripping over the
// others.
struct Doc {
  std::optional<Abi> abi;
  std::vector<Dependency> dependencies;
  std::optional<Mixed> mixed;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> big;
  std::optional<bool> flag;
  std::optional<std::string> identity;
};

// The inner layouts are fetched while this one is being built, so they are complete before a
// reader is made from them.
const RecordLayout<Doc>& doc_layout() {
  static const RecordLayout<Doc> layout{
      "Doc",
      {field("abi", Presence::kDefaulted, &Doc::abi, record_reader(abi_layout())),
       field("dependencies", Presence::kDefaulted, &Doc::dependencies,
             record_list_reader(dependency_layout())),
       field("mixed", Presence::kDefaulted, &Doc::mixed, record_reader(mixed_layout())),
       field("limit", Presence::kDefaulted, &Doc::limit, read_u32),
       field("big", Presence::kDefaulted, &Doc::big, read_u64),
       field("flag", Presence::kDefaulted, &Doc::flag, read_bool),
       field("identity", Presence::kDefaulted, &Doc::identity, read_install_identity)}};
  return layout;
}

// Parse failures and misfits come back through the same result type, so one table of cases can
// cover both. The parsed document dies on return, which is fine because Doc owns its strings and
// holds no view into it.
ReadResult<Doc> read_doc(std::string_view text) {
  auto doc = TomlDocument::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  return read_record_table(doc.value().root(), doc_layout());
}

struct Case {
  const char* toml;
  const char* message;
};

// Whole messages are compared, so a change of wording, name order or quoting fails here. For abi =
// [1, 0, 1] the indices 0 to 2 are filled and the required host_max at index 3 is not, giving
// "invalid length 3". [[abi]] makes an array holding one table, so that table is taken as the
// first positional field and refused as a map where a u16 is wanted.
TEST(TomlRecord, RefusalsCarryTheExactMessage) {
  // A date counts as a map with one private key, so a record reports an unknown field and an
  // integer reader reports a map. Out-of-range integers are value errors: 65536 is one past the
  // largest u16 and 4294967296 one past the largest u32. A float is a type error even when whole,
  // as 1.0 is.
  const Case cases[] = {
      // undeclared keys, at every level
      {"nope = 1", "unknown field `nope`, expected one of `abi`, `dependencies`, `mixed`, `limit`, "
                   "`big`, `flag`, `identity`"},
      {"[[dependencies]]\nid = 'a'\ndigest = 'b'\nnote = 'c'",
       "unknown field `note`, expected `id` or `digest`"},
      {"[[dependencies]]\nid = 'a'", "missing field `digest`"},
      {"[abi]\nFact_major = 1", "unknown field `Fact_major`, expected one of `fact_major`, "
                                "`fact_minor_min`, `host_min`, `host_max`, `guest_min`, "
                                "`guest_max`, `features`"},
      // only the first missing key is reported
      {"[abi]\nhost_max = 1", "missing field `fact_major`"},
      // document order decides, not key order: a bad value before an unknown key...
      {"[abi]\nhost_min = 'x'\nzzz = 1", "invalid type: string \"x\", expected u16"},
      // ...and an unknown key before a bad value
      {"[abi]\nzzz = 1\nhost_min = 'x'", "unknown field `zzz`, expected one of `fact_major`, "
                                          "`fact_minor_min`, `host_min`, `host_max`, "
                                          "`guest_min`, `guest_max`, `features`"},
      {"[abi]\nb = 1\na = 2", "unknown field `b`, expected one of `fact_major`, "
                              "`fact_minor_min`, `host_min`, `host_max`, `guest_min`, "
                              "`guest_max`, `features`"},
      // positional form
      {"abi = [1, 0, 1]", "invalid length 3, expected struct Abi with 7 elements"},
      {"abi = []", "invalid length 0, expected struct Abi with 7 elements"},
      {"mixed = ['a', 'b']", "invalid length 3, expected struct Mixed with 5 elements"},
      {"mixed = ['a']", "invalid length 1, expected struct Mixed with 5 elements"},
      {"[[abi]]\nfact_major = 1", "invalid type: map, expected u16"},
      {"dependencies = [['a']]", "invalid length 1, expected struct Dependency with 2 elements"},
      // a record given as something else
      {"abi = 'g.wasm'", "invalid type: string \"g.wasm\", expected struct Abi"},
      {"abi = 5", "invalid type: integer `5`, expected struct Abi"},
      {"abi = 2.5", "invalid type: floating point `2.5`, expected struct Abi"},
      {"abi = true", "invalid type: boolean `true`, expected struct Abi"},
      {"abi = 1979-05-27", "unknown field `$__toml_private_datetime`, expected one of "
                           "`fact_major`, `fact_minor_min`, `host_min`, `host_max`, "
                           "`guest_min`, `guest_max`, `features`"},
      {"dependencies = { id = 'a' }", "invalid type: map, expected a sequence"},
      {"dependencies = 'a'", "invalid type: string \"a\", expected a sequence"},
      // integers of each width
      {"abi = [65536, 0, 0, 0]", "invalid value: integer `65536`, expected u16"},
      {"abi = [-1, 0, 0, 0]", "invalid value: integer `-1`, expected u16"},
      {"abi = [1.0, 0, 0, 0]", "invalid type: floating point `1.0`, expected u16"},
      {"limit = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"limit = -1", "invalid value: integer `-1`, expected u32"},
      {"big = -1", "invalid value: integer `-1`, expected u64"},
      {"big = '4'", "invalid type: string \"4\", expected u64"},
      {"big = 1e20", "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"big = inf", "invalid type: floating point `inf`, expected u64"},
      {"big = -inf", "invalid type: floating point `-inf`, expected u64"},
      {"big = nan", "invalid type: floating point `NaN`, expected u64"},
      {"big = [1]", "invalid type: sequence, expected u64"},
      {"big = 1979-05-27", "invalid type: map, expected u64"},
      {"flag = 'yes'", "invalid type: string \"yes\", expected a boolean"},
      {"abi = [1, 0, 1, 1, 0, 0, 'x']", "invalid type: string \"x\", expected a sequence"},
      {"abi = [1, 0, 1, 1, 0, 0, [3]]", "invalid type: integer `3`, expected a string"},
      // enumerations
      {"mixed = { a = 'x', tier = 'Executable' }",
       "unknown variant `Executable`, expected `declarative` or `executable`"},
      {"mixed = { a = 'x', tier = {} }", "wanted exactly 1 element, found 0 elements"},
      {"mixed = { a = 'x', tier = { executable = {}, declarative = {} } }",
       "wanted exactly 1 element, more than 1 element"},
      {"mixed = { a = 'x', tier = { executable = { x = 1 } } }", "expected empty table"},
      {"mixed = { a = 'x', tier = { executable = [1] } }", "expected empty array"},
      {"mixed = { a = 'x', tier = { executable = 1 } }", "expected table, found integer"},
      {"mixed = { a = 'x', tier = { executable = 'a' } }", "expected table, found string"},
      {"mixed = { a = 'x', tier = { Executable = {} } }",
       "unknown variant `Executable`, expected `declarative` or `executable`"},
      {"mixed = { a = 'x', tier = 2 }", "wanted string or table"},
      {"mixed = { a = 'x', tier = [] }", "wanted string or table"},
      // install identities
      {"identity = 'sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF'",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
       "\"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF\""},
      {"identity = \"sha1:\\t\\\"x\"",
       "not an install identity: expected `sha256:` and 64 lowercase hex digits, got "
       "\"sha1:\\t\\\"x\""},
      {"identity = 7", "invalid type: integer `7`, expected a string"},
      // the parser's own refusals
      {"big = 1\nbig = 2", "duplicate key `big`"},
      {"[abi]\n[abi]", "duplicate key `abi`"},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure in this round, since all rounds share the same source
    // lines.
    SCOPED_TRACE(c.toml);
    auto result = read_doc(c.toml);
    // Must be an ASSERT because error() is read next. It leaves the whole test, so later cases do
    // not run once one input is accepted, while a wrong message lets the loop go on.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(TomlRecord, AcceptedFormsReadTheSameRecord) {
  auto table = read_doc("[abi]\nfact_major = 1\nfact_minor_min = 0\nhost_min = 1\nhost_max = 1");
  // Four elements are enough because the fields after host_max are all defaulted.
  auto array = read_doc("abi = [1, 0, 1, 1]");
  // The seven fields take the first seven elements, so guest_max is 3 and features is ['f']. The
  // two left over are dropped unread, whereas in the table form an extra key is refused.
  auto surplus = read_doc("abi = [1, 0, 1, 1, 2, 3, ['f'], 'dropped', { unread = 1 }]");
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE(array.ok());
  ASSERT_TRUE(surplus.ok()) << surplus.error().message;
  for (const auto* r : {&table, &array}) {
    const Abi& abi = *r->value().abi;
    EXPECT_EQ(abi.fact_major, 1);
    EXPECT_EQ(abi.host_max, 1);
    EXPECT_FALSE(abi.guest_min.has_value());
    EXPECT_TRUE(abi.features.empty());
  }
  EXPECT_EQ(surplus.value().abi->guest_max, 3);
  EXPECT_EQ(surplus.value().abi->features, std::vector<std::string>{"f"});

  // A variant may be written as a table with one key and an empty payload instead of a string.
  // Both an empty table and, below, an empty array serve as the payload.
  auto tiers = read_doc("mixed = ['x', 'b', 'c', 'd', { executable = {} }]");
  ASSERT_TRUE(tiers.ok());
  EXPECT_EQ(tiers.value().mixed->tier, Tier::executable);
  auto tier_array = read_doc("mixed = { a = 'x', tier = { declarative = [] } }");
  ASSERT_TRUE(tier_array.ok());
  EXPECT_EQ(tier_array.value().mixed->tier, Tier::declarative);
  // In the table form b may be left out and stays unset, unlike in the array form.
  EXPECT_FALSE(tier_array.value().mixed->b.has_value());

  // The second entry gives its keys in reverse order, which must not matter, while the order of
  // the entries themselves is kept.
  auto deps = read_doc("[[dependencies]]\nid = 'a'\ndigest = 'b'\n[[dependencies]]\n"
                       "digest = 'd'\nid = 'c'\n");
  ASSERT_TRUE(deps.ok());
  ASSERT_EQ(deps.value().dependencies.size(), 2u);
  EXPECT_EQ(deps.value().dependencies[1].id, "c");

  // TOML integers are read as signed 64-bit values, so 9223372036854775807 is the largest one the
  // u64 field can get. 4294967295 is the largest u32.
  auto big = read_doc("big = 9223372036854775807\nlimit = 4294967295");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big.value().big, 9223372036854775807ULL);
  EXPECT_EQ(*big.value().limit, 4294967295U);
}

TEST(TomlRecord, SkippingRecordsPassUndeclaredKeysOver) {
  struct Approval {
    std::string id;
  };
  static const RecordLayout<Approval> layout{
      "Approval", {field("id", Presence::kRequired, &Approval::id, read_string)},
      UnknownKeys::kSkip};
  // The undeclared key comes first and holds nested, mixed values, so skipping has to pass over a
  // whole subtree and still find id.
  auto doc = TomlDocument::parse("later = { x = [1, 'two'] }\nid = 'p'\n");
  ASSERT_TRUE(doc.ok());
  auto record = read_record_table(doc.value().root(), layout);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record.value().id, "p");

  auto date = TomlDocument::parse("a = 1979-05-27T07:32:00Z");
  ASSERT_TRUE(date.ok());
  // The date again counts as a map, but this layout skips its private key, so the complaint moves
  // on to the missing id. The node belongs to the parsed document, which has to stay alive during
  // the read.
  auto from_date = read_record(*date.value().root().get("a"), layout);
  ASSERT_FALSE(from_date.ok());
  EXPECT_EQ(from_date.error().message, "missing field `id`");
}

TEST(TomlRecord, ErrorsCarryKeyPathAndPosition) {
  // fact_minor_min and host_max are missing too, yet the bad host_min is reported, since absent
  // keys are looked for only after the present ones are read.
  const std::string text = "[abi]\nfact_major = 1\nhost_min = \"x\"\n";
  auto result = read_doc(text);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().key_path, (std::vector<std::string>{"abi", "host_min"}));
  ASSERT_TRUE(result.error().span.has_value());
  EXPECT_EQ(result.error().span->begin.line, 3u);
  // Columns count from 1 and point at the value: host_min fills 1 to 8, the equals sign is at 10
  // and the opening quote at 12.
  EXPECT_EQ(result.error().span->begin.column, 12u);
  // The caller passes the source text in again so that the offending line can be quoted.
  EXPECT_EQ(result.error().render(text),
            "TOML parse error at line 3, column 12\n"
            "  |\n"
            "3 | host_min = \"x\"\n"
            "  |            ^^^\n"
            "invalid type: string \"x\", expected u16");

  // An undeclared key is marked at the key.
  // The carets stand under each byte of the key, quotes included.
  const std::string unknown = "[abi]\n  \"größe\" = 1\n";
  auto u = read_doc(unknown);
  ASSERT_FALSE(u.ok());
  // The key starts at column 3 after two spaces. ö and ß take two bytes each, so the name is 7
  // bytes and the quotes make it 9 carets.
  EXPECT_EQ(u.error().render(unknown),
            "TOML parse error at line 2, column 3\n"
            "  |\n"
            "2 |   \"größe\" = 1\n"
            "  |   ^^^^^^^^^\n"
            "unknown field `größe`, expected one of `fact_major`, `fact_minor_min`, `host_min`, "
            "`host_max`, `guest_min`, `guest_max`, `features`");
}

TEST(TomlRecord, RenderingWithoutPositionNamesTheKeyPath) {
  // Without a span there is no line to show, so the key path joined with dots takes its place.
  // With an empty path as well, only the message remains.
  ReadError e{"missing field `id`", {"package", "id"}, std::nullopt};
  EXPECT_EQ(e.render(""), "missing field `id`\nin `package.id`");
  ReadError bare{"boom", {}, std::nullopt};
  EXPECT_EQ(bare.render(""), "boom");
}

TEST(TomlRecord, SyntaxErrorsHaveLineAndColumn) {
  const std::string text = "a = 1\nb = = 2\n";
  auto doc = TomlDocument::parse(text);
  ASSERT_FALSE(doc.ok());
  ASSERT_TRUE(doc.error().span.has_value());
  EXPECT_EQ(doc.error().span->begin.line, 2u);
  // Only the line is pinned. The column is left open because it depends on where the parser gives
  // up within "b = = 2".
  EXPECT_NE(doc.error().render(text).find("TOML parse error at line 2, column"),
            std::string::npos);
}

TEST(TomlRecord, ByteOrderMarkIsSkipped) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the b of
  // "big" is one.
  auto doc = read_doc("\xEF\xBB\xBF" "big = 3\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(*doc.value().big, 3u);
}

TEST(TomlRecord, StringsAreQuotedWithEscapes) {
  EXPECT_EQ(quote_string("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  // The explicit length 3 keeps the zero byte and the y, since a plain C string would end after
  // the x.
  EXPECT_EQ(quote_string(std::string_view("x\0y", 3)), "\"x\\0y\"");
  // Control characters without a short escape are written in lowercase hex without padding.
  EXPECT_EQ(quote_string("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_string("e\xCC\x81"), "\"e\\u{301}\"");  // combining acute accent
  // Printable characters outside ASCII stay as they are; only the combining mark above is escaped.
  EXPECT_EQ(quote_string("größe ✓"), "\"größe ✓\"");
}

// The wording depends on the count: a bare name for one, "or" between two, and "one of" with
// commas from three on.
TEST(TomlRecord, ExpectedNameLists) {
  EXPECT_EQ(expected_names({"enabled"}), "`enabled`");
  EXPECT_EQ(expected_names({"id", "digest"}), "`id` or `digest`");
  EXPECT_EQ(expected_names({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

// Hostile nesting is refused before the parser can recurse on it.
TEST(TomlRecord, DeepNestingIsRefusedNotACrash) {
  // Each input reaches great depth by another route: a table header, a dotted key, arrays, and
  // inline tables combined with dotted keys. A depth check that knew only brackets would miss the
  // first two.
  std::string header = "[a";
  for (int i = 0; i < 200000; ++i) header += ".a";
  header += "]\n";
  std::string dotted = "a";
  for (int i = 0; i < 200000; ++i) dotted += ".a";
  dotted += " = 1\n";
  std::string arrays = "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string inline_tables = "x = ";
  for (int i = 0; i < 50000; ++i) inline_tables += "{ a.b = ";
  inline_tables += "1";
  for (int i = 0; i < 50000; ++i) inline_tables += " }";
  // Pointers avoid copying strings that are hundreds of kilobytes long.
  for (const auto* text : {&header, &dotted, &arrays, &inline_tables}) {
    auto doc = TomlDocument::parse(*text);
    ASSERT_FALSE(doc.ok());
    // The wording tells a refusal for depth from any other syntax error.
    EXPECT_NE(doc.error().message.find("nesting deeper than"), std::string::npos)
        << doc.error().message;
  }

  // Ordinary depth, strings that look like structure, and comments pass.
  auto fine = TomlDocument::parse(
      "[a.b.c]\nd.e = { f = [[1, 2], { g = \"[[[{{{.\" }] }\n"
      "s = '''\n[[[[[[[[[[\n''' # [[[[[[\nt = \"\"\"a.b.c.d\"\"\"\n");
  // Brackets and dots inside basic, literal and multi-line strings or after a comment sign are not
  // structure and must not add to the depth.
  EXPECT_TRUE(fine.ok()) << fine.error().message;

  // Pins the limit from both sides: kMaxNestingDepth - 1 arrays under one key are accepted and one
  // more is refused.
  std::string at_limit = "x = " + std::string(kMaxNestingDepth - 1, '[') +
                         std::string(kMaxNestingDepth - 1, ']');
  EXPECT_TRUE(TomlDocument::parse(at_limit).ok());
  std::string over = "x = " + std::string(kMaxNestingDepth, '[') +
                     std::string(kMaxNestingDepth, ']');
  EXPECT_FALSE(TomlDocument::parse(over).ok());
}

TEST(TomlRecord, DocumentOrderOfEntries) {
  auto doc = TomlDocument::parse("z = 1\n[m]\nx = 1\n[b.c]\n[a]\n");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  // The table itself iterates in sorted key order, which would give a, b, m, z. The header [b.c]
  // contributes only b, created implicitly, because just the root's own entries are listed.
  for (const auto& [key, node] : entries_in_document_order(doc.value().root()))
    keys.emplace_back(key->str());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "m", "b", "a"}));
}

}  // namespace
}  // namespace vossik::package
