// The value readers every reply record is built from, and the status and
// freshness records: each refusal with its exact text.
#include <gtest/gtest.h>

#include <string>

#include "status/record_reader_internal.hpp"
#include "status/status_readers_internal.hpp"
#include "vossik/core/json_reader.hpp"

namespace vossik::daemon::status {

// A record with a flattened group, as the reader of a symbol with its
// caller counts has it.
struct FlatProbe {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::optional<std::pair<std::string, std::uint64_t>> pair;
};

// Splits the record in two: `fields` is read first and `group` is read from what remains. The
// order shows in the errors: `{"count":"x"}` is refused for the missing `name`, not for the string
// in `count`.
template <>
struct FlattenedSpec<FlatProbe> {
  static constexpr std::string_view name = "FlatProbe";
  // No absence rule is given here, so a record without `name` is refused.
  static constexpr FieldSpec<FlatProbe> fields[] = {field<Text, &FlatProbe::name>("name")};
  // Each group member carries `Absence::kDefault`, which is why `{"name":"n"}` alone is a full
  // record. The default covers a member left out, not a null: `count` refuses null, while `note`
  // takes it through `Opt`.
  static constexpr FieldSpec<FlatProbe> group[] = {
      field<U64, &FlatProbe::count>("count", Absence::kDefault),
      field<Opt<Text>, &FlatProbe::note>("note", Absence::kDefault),
      field<Opt<TextCount>, &FlatProbe::pair>("pair", Absence::kDefault),
  };
};

namespace {

using Json = nlohmann::ordered_json;

// The ordered JSON type keeps members as written, and some expected errors depend on that order.
// EXPECT is used because ASSERT cannot return from a function with a result; after a failed parse
// the caller gets a null value and the test goes on.
Json parse(std::string_view text) {
  auto r = core::read_json(text, {});
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r.value()) : Json();
}

// Reduces a result to one string so that a table can compare success and failure alike. "ok" says
// only that the input was accepted; the value read is dropped, so tests that care about values
// read them again outside the tables.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().one_line();
}

struct ReaderCase {
  std::string json;
  // Either "ok" or the complete error text, compared as a whole.
  std::string expected;
};

// Parses each row afresh, so a reader may consume its input without touching the next row. EXPECT
// lets the remaining rows run after a mismatch, and the message names the table and the JSON at
// fault.
template <class Read>
void run_table(std::string_view what, const std::vector<ReaderCase>& cases, Read read) {
  for (const auto& c : cases) {
    EXPECT_EQ(read(parse(c.json)), c.expected) << what << ": " << c.json;
  }
}

// Two kinds of refusal are kept apart: "invalid value" is an integer outside the target's range,
// "invalid type" is JSON of another class. So 1.0 is refused for u32 although it is a whole
// number.
TEST(ReplyReaders, ScalarsByClassAndRange) {
  auto u32 = [](Json v) { return outcome(U32::read(v)); };
  run_table("u32", {{"4294967295", "ok"},
                    {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                    {"-1", "invalid value: integer `-1`, expected u32"},
                    {"1.0", "invalid type: floating point `1.0`, expected u32"},
                    {"null", "invalid type: null, expected u32"},
                    {"true", "invalid type: boolean `true`, expected u32"}},
            u32);
  // 18446744073709551615 is the largest u64. One more no longer fits an integer, arrives as a
  // floating point number and is therefore refused by type, not by range. The float rows fix the
  // printed form as well: `1.5e-7` has an exponent, `0.00001` does not.
  run_table("u64", {{"-1", "invalid value: integer `-1`, expected u64"},
                    {"18446744073709551615", "ok"},
                    {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
                    {"1e300", "invalid type: floating point `1e300`, expected u64"},
                    {"1.5e-7", "invalid type: floating point `1.5e-7`, expected u64"},
                    {"0.00001", "invalid type: floating point `0.00001`, expected u64"},
                    {"123.25", "invalid type: floating point `123.25`, expected u64"},
                    {"\"7\"", "invalid type: string \"7\", expected u64"},
                    {R"("a\"b\\c\n")", R"(invalid type: string "a\"b\\c\n", expected u64)"},
                    {"[]", "invalid type: sequence, expected u64"},
                    {"{}", "invalid type: map, expected u64"}},
            [](Json v) { return outcome(U64::read(v)); });
  run_table("u8", {{"255", "ok"}, {"256", "invalid value: integer `256`, expected u8"}},
            [](Json v) { return outcome(U8::read(v)); });
  // 9223372036854775808 is one past the largest i64 but still fits an unsigned 64-bit integer, so
  // here the refusal is by range.
  run_table("i64", {{"-5", "ok"},
                    {"9223372036854775807", "ok"},
                    {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
                    {"2.5", "invalid type: floating point `2.5`, expected i64"}},
            [](Json v) { return outcome(I64::read(v)); });
  run_table("bool", {{"false", "ok"}, {"0", "invalid type: integer `0`, expected a boolean"}},
            [](Json v) { return outcome(Flag::read(v)); });
  run_table("string", {{"\"x\"", "ok"}, {"null", "invalid type: null, expected a string"}},
            [](Json v) { return outcome(Text::read(v)); });
  // Null does not stand for an empty list. A bad element's error is passed on as it is, without
  // its position.
  run_table("list", {{"[]", "ok"},
                     {"null", "invalid type: null, expected a sequence"},
                     {"[1,-2,3]", "invalid value: integer `-2`, expected u64"}},
            [](Json v) { return outcome(List<U64>::read(v)); });
  // An integer is accepted where a double is wanted. Built from an int, this value is held as a
  // signed integer, while the parser stores 3 as unsigned.
  Json three = 3;
  auto f = F64::read(three);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), 3.0);
}

TEST(ReplyReaders, TuplesByExactLength) {
  auto tuple = [](Json v) { return outcome(Tuple<Text, U64, Flag>::read(v)); };
  // Elements are read in order before the length is judged: `[1]` fails on the type of its first
  // element, not on having one element. Too few and too many have different texts, and the length
  // for too many is the full count, 4.
  run_table("tuple", {{R"(["a",1,true])", "ok"},
                      {R"(["a",1])", "invalid length 2, expected a tuple of size 3"},
                      {"[]", "invalid length 0, expected a tuple of size 3"},
                      {R"(["a",1,true,4])", "invalid length 4, expected fewer elements in array"},
                      {R"([1])", "invalid type: integer `1`, expected a string"},
                      {R"({"a":1})", "invalid type: map, expected a tuple of size 3"}},
            tuple);
  Json v = parse(R"(["go",7,false])");
  auto read = Tuple<Text, U64, Flag>::read(v);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::get<0>(read.value()), "go");
  EXPECT_EQ(std::get<1>(read.value()), 7u);
}

TEST(ReplyReaders, RecordsInBothFormsWithTheirTexts) {
  // Null is accepted because the record is optional. In the object form, members present are
  // checked before missing ones are reported, so `revision` 1.5 wins over the absent
  // `incarnation`. With several missing, as in `{}`, the first declared one is named.
  run_table("ContentRevision",
            {{"null", "ok"},
             {R"({"incarnation":"i","commit_nonce":"n","revision":-1})", "ok"},
             {R"(["i","n",4])", "ok"},
             {R"({"incarnation":"i","commit_nonce":"n","revision":9223372036854775808})",
              "invalid value: integer `9223372036854775808`, expected i64"},
             {R"({"incarnation":"i","revision":1})", "missing field `commit_nonce`"},
             {R"({})", "missing field `incarnation`"},
             {R"({"revision":1.5,"other":[]})", "invalid type: floating point `1.5`, expected i64"},
             {R"(["i"])", "invalid length 1, expected struct ContentRevision with 3 elements"},
             {R"(["i","n",1,2])", "invalid length 4, expected fewer elements in array"},
             {R"("rev")", "invalid type: string \"rev\", expected struct ContentRevision"}},
            [](Json v) { return outcome(read_content_revision(std::move(v))); });
  // One list may mix positional and named entries. Named members may come in any order, and
  // unknown ones such as `extra` are ignored.
  run_table("LaggingPath",
            {{"null", "ok"},
             {"[]", "ok"},
             {R"([["a.go","renamed"],{"change":"added","path":"b","extra":{"x":1}}])", "ok"},
             {R"([{}])", "missing field `path`"},
             {R"([{"path":"a"}])", "missing field `change`"},
             {R"([["a"]])", "invalid length 1, expected struct LaggingPath with 2 elements"},
             {R"([[]])", "invalid length 0, expected struct LaggingPath with 2 elements"},
             {R"([7])", "invalid type: integer `7`, expected struct LaggingPath"},
             {R"([["a",1]])", "invalid type: integer `1`, expected a string"},
             {R"({"path":"a"})", "invalid type: map, expected a sequence"}},
            [](Json v) { return outcome(read_lagging_paths(std::move(v))); });
  // The object form may leave out everything, but the array form needs all five positions, with
  // null for what is absent.
  run_table("ActivationIdentity",
            {{"null", "ok"},
             {"{}", "ok"},
             {"[null,null,null,null,null]", "ok"},
             {"[1,\"d\",null,null]", "invalid length 4, expected struct ActivationIdentity with 5 elements"}},
            [](Json v) { return outcome(read_activation_identity(std::move(v))); });
  // Here trailing array positions may be left out, and null is refused both for the whole record
  // and for `schema_version`, though that member may be absent.
  run_table("Health",
            {{"{}", "ok"},
             {R"(["/r",71])", "ok"},
             {R"(["/r",71,null,"1",5])", "invalid length 5, expected fewer elements in array"},
             {R"({"schema_version":null})", "invalid type: null, expected u32"},
             {"null", "invalid type: null, expected struct Health"}},
            [](Json v) { return outcome(read_health(std::move(v))); });
  run_table("FileResolution",
            {{R"([["a",1,1,0,0,0,0]])", "ok"},
             {R"([["a",1,1,0,0,0]])", "invalid length 6, expected struct FileResolution with 7 elements"},
             {R"([{"path":"a","refs":1,"resolved":1,"no_candidate":0,"internal_missed":0,"unresolved_qualified":0}])",
              "missing field `unresolved_bare`"}},
            [](Json v) { return outcome(read_file_resolutions(std::move(v))); });
  // The first array position is the content revision, which the object form may omit but the array
  // form must fill, if only with null. Otherwise "fresh" is read as a revision and refused. Eight
  // of twelve positions are enough, since the last four may be absent; seven stop short of the
  // required `incomplete`.
  run_table("Freshness",
            {{R"({"state":"fresh","observed_at_ms":1,"compared":2,"changed":0,"added":0,"deleted":0,"incomplete":false})",
              "ok"},
             {R"({"state":"fresh","observed_at_ms":1,"compared":2,"changed":0,"added":0,"deleted":0})",
              "missing field `incomplete`"},
             {R"([null,"fresh",1,2,0,0,0,false])", "ok"},
             {R"([null,"fresh",1,2,0,0,0])", "invalid length 7, expected struct Freshness with 12 elements"},
             {R"(["fresh",1,2,0,0,0,false])", "invalid type: string \"fresh\", expected struct ContentRevision"}},
            [](Json v) { return outcome(read_freshness(std::move(v))); });
}

TEST(ReplyReaders, StatsArrayCountsTheDefaultedPosition) {
  // `[1,2,3]` is reported as length 4: the fourth position has a default, so it is counted
  // although absent, and reading stops at the fifth, which is required. With six entries the
  // seventh is the one missing, giving length 6.
  run_table("Stats",
            {{"[1,2,3,0,4,5,[]]", "ok"},
             {"[1,2,3,0,4,5]", "invalid length 6, expected struct Stats with 33 elements"},
             {"[1,2,3]", "invalid length 4, expected struct Stats with 33 elements"},
             {"[]", "invalid length 0, expected struct Stats with 33 elements"},
             {"\"s\"", "invalid type: string \"s\", expected struct Stats"},
             {"{\"symbols\":1}", "missing field `files`"}},
            [](Json v) { return outcome(read_stats(std::move(v))); });
}

TEST(ReplyReaders, InternallyTaggedEnumeration) {
  // The tag may stand anywhere in an object but must come first in an array. Array lengths are
  // counted after the tag, so `["accepted",1]` has length 1. An unlisted tag such as `Accepted` is
  // accepted, and extra object members are ignored.
  run_table("FactsState",
            {{"null", "ok"},
             {R"({"state":"accepted","x":[1,2,3]})", "ok"},
             {R"({"state":"Accepted"})", "ok"},
             {R"({"detail":"why","state":"refused"})", "ok"},
             {R"({"state":"refused"})", "missing field `detail`"},
             {R"({"detail":5,"state":"refused"})", "invalid type: integer `5`, expected a string"},
             {R"({"state":5})", "invalid type: integer `5`, expected variant identifier"},
             {R"({"detail":"d"})", "missing field `state`"},
             {"[]", "missing field `state`"},
             {R"(["accepted"])", "ok"},
             {R"(["accepted",1])", "invalid length 1, expected 0 elements in sequence"},
             {R"(["refused"])", "invalid length 0, expected struct variant FactsState::Refused with 1 elements"},
             {R"(["refused","a","b"])", "invalid length 2, expected 1 element in sequence"},
             {"7", "invalid type: integer `7`, expected internally tagged enum FactsState"}},
            [](Json v) { return outcome(read_facts_state(std::move(v))); });

  Json refused = parse(R"(["refused","bad facts"])");
  auto read = read_facts_state(std::move(refused));
  // Two layers must hold before the variant can be looked at: the read succeeded, and the optional
  // is filled, since null also reads as success. The `&&` keeps `value()` from being called on a
  // failed result.
  ASSERT_TRUE(read.ok() && read.value().has_value());
  ASSERT_TRUE(std::holds_alternative<FactsRefused>(*read.value()));
  EXPECT_EQ(std::get<FactsRefused>(*read.value()).detail, "bad facts");

  // Without a catch-all, an unknown tag names every variant; the tag is
  // judged before any other entry, wherever it stands.
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  // The wording depends on the number of names: one stands alone, two are joined by "or", three
  // become a "one of" list. The spans only point at the arrays above, which must outlive the loop.
  const struct {
    std::span<const std::string_view> names;
    std::string expected;
  } unknown[] = {{one, "unknown variant `A`, expected `a`"},
                 {two, "unknown variant `A`, expected `a` or `b`"},
                 {three, "unknown variant `A`, expected one of `a`, `b`, `c`"}};
  for (const auto& u : unknown) {
    TaggedEnumSpec spec{"Probe", "kind", u.names, false, u.names};
    // `A` differs from `a` only in case and is still unknown, so tags match exactly.
    Json v = parse(R"({"x":null,"kind":"A"})");
    EXPECT_EQ(outcome(read_tag(v, spec)), u.expected);
  }
}

TEST(ReplyReaders, FlattenedGroupReadsWhatTheRecordLeftOver) {
  // Unlike the records above, a flattened one has no array form. Members known to neither part,
  // such as `other`, are ignored.
  run_table("FlatProbe",
            {{R"({"name":"n"})", "ok"},
             {R"({"count":3,"name":"n","note":null,"other":{}})", "ok"},
             {R"({"count":"x"})", "missing field `name`"},
             {R"({"count":"x","name":"n"})", "invalid type: string \"x\", expected u64"},
             {R"({"count":null,"name":"n"})", "invalid type: null, expected u64"},
             {R"({"name":"n","pair":["a",1,2]})", "invalid length 3, expected 2 elements in sequence"},
             {R"(["n"])", "invalid type: sequence, expected struct FlatProbe"}},
            [](Json v) { return outcome(read_flattened<FlatProbe>(v)); });
  // `note` stands before `name` here, to show that group members are found wherever they are
  // written.
  Json v = parse(R"({"note":"why","name":"n","count":4})");
  auto read = read_flattened<FlatProbe>(v);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().count, 4u);
  // An empty optional never equals a string, so this checks both that the note is present and what
  // it says.
  EXPECT_EQ(read.value().note, "why");
}

}  // namespace
}  // namespace vossik::daemon::status
