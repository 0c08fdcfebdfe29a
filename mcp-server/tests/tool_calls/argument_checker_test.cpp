/*
 * Checks tool-call arguments against a tool's input schema, from the small text helpers up to the
 * full refusals. The helpers name JSON types, phrase what a schema expects and normalize or
 * suggest argument names; the later tests meet the same phrases inside complete hint strings.
 * Those strings are compared whole, so a change of wording, list order or punctuation in the
 * checker shows up here as a failure. The edge cases run against the tool catalogue, while the
 * tests of unreadable schemas and of trimming build small inputs of their own.
 */
#include <gtest/gtest.h>

#include "server/tool_registry_internal.hpp"
#include "tools/framework/argument_checker_internal.hpp"
#include "tools/framework/tools_internal.hpp"

namespace vossik::mcp_server {
namespace {

using Names = std::vector<std::string>;

// The spelling of a number decides its type name: `1` is an integer, but `1.0` and `1e3` are
// numbers even though their values are whole. The refusal of `symbol_id: 3.0` in the edge list
// rests on this.
TEST(ArgumentHelp, TypeNamesAndPhrases) {
  for (const auto& [value, name] : std::vector<std::pair<const char*, const char*>>{
           {"1", "integer"}, {"-3", "integer"}, {"1.0", "number"}, {"1e3", "number"}, {"{}", "object"},
           {"null", "null"}, {"true", "boolean"}, {"\"x\"", "string"}, {"[]", "array"}})
    EXPECT_EQ(json_type_name(Json::parse(value)), name) << value;

  // One element that is no string spoils the whole type list, and an empty list or a schema that
  // is not an object gives nothing either. A readable list comes back as written, with its repeats
  // and its `null`.
  EXPECT_EQ(schema_type_names(Json::parse(R"({"type":["string",5]})")), std::nullopt);
  EXPECT_EQ(schema_type_names(Json::parse(R"({"type":[]})")), std::nullopt);
  EXPECT_EQ(schema_type_names(Json(true)), std::nullopt);
  EXPECT_EQ(schema_type_names(Json::parse(R"({"type":["string","null","string"]})")),
            (Names{"string", "null", "string"}));
  // A list of one type counts as that type. A second type, or a combining keyword such as `anyOf`
  // or `not` beside a plain `type`, leaves no single answer.
  EXPECT_EQ(single_type_name(Json::parse(R"({"type":["integer"]})")), "integer");
  EXPECT_EQ(single_type_name(Json::parse(R"({"type":["string","integer"]})")), std::nullopt);
  EXPECT_EQ(single_type_name(Json::parse(R"({"anyOf":[]})")), std::nullopt);
  EXPECT_EQ(single_type_name(Json::parse(R"({"type":"string","not":{}})")), std::nullopt);

  struct Phrase {
    Names types;
    // The element type of a list. Without it the phrase falls back to "values" and a bare list
    // gets no example.
    std::optional<std::string> items;
    std::string phrase;
    std::optional<std::string> example;
  };
  // `null` is taken out of the types and returns as the suffix "(or null)", unless nothing else is
  // left. Repeats collapse just when they are neighbours: string, string reads "a string", but
  // string, integer, string keeps all three parts. The example follows the first type that is not
  // null, so string or list of strings shows `"alpha"` and not a list.
  for (const Phrase& c : std::vector<Phrase>{
           {{"null"}, std::nullopt, "null", std::nullopt},
           {{}, std::nullopt, "null", std::nullopt},
           {{"null", "string"}, std::nullopt, "a string (or null)", "\"alpha\""},
           {{"string", "string"}, std::nullopt, "a string", "\"alpha\""},
           {{"string", "integer", "string"}, std::nullopt, "a string or an integer or a string", "\"alpha\""},
           {{"array"}, std::nullopt, "a LIST of values", std::nullopt},
           {{"array"}, "object", "a LIST of objects", std::nullopt},
           {{"array"}, "number", "a LIST of numbers", "[123, 456]"},
           {{"array"}, "boolean", "a LIST of booleans", "[true, false]"},
           {{"array", "null"}, "string", "a LIST of strings (or null)", "[\"alpha\", \"beta\"]"},
           {{"object"}, std::nullopt, "an object", std::nullopt},
           {{"number"}, std::nullopt, "a number", "123"},
           {{"null", "integer"}, std::nullopt, "an integer (or null)", "123"},
           {{"string", "array"}, "string", "a string or a LIST of strings", "\"alpha\""},
           {{"string", "integer", "array"}, std::nullopt, "a string or an integer or a LIST of values", "\"alpha\""},
           {{"boolean"}, std::nullopt, "a boolean", "true"},
       }) {
    EXPECT_EQ(describe_expected_type(c.types, c.items), c.phrase);
    EXPECT_EQ(list_example_text(c.types, c.items), c.example) << c.phrase;
  }
}

TEST(ArgumentHelp, NormalizedNames) {
  for (const auto& [name, normal] : std::vector<std::pair<const char*, const char*>>{
           {"Symbol_ID", "symbolid"},
           {"max-results", "maxresults"},
           {"file.path", "filepath"},
           {"path glob", "pathglob"},
           {"symbolId", "symbolid"},
           {"Symbol-ID", "symbolid"},
           {"", ""},
           {" -._", ""},
           {"ÄÖÜ_Straße", "äöüstraße"},
           {"ΣΥΜΒΟΛΟ", "συμβολο"},
           {"ИМЯ", "имя"},
           {"İ", "i\xCC\x87"},
       })
    EXPECT_EQ(normalize_argument_name(name), normal) << name;
}

// `name` leads to `query` although the spellings hardly overlap, so closeness of spelling is not
// the whole rule. In the last case `ab_` normalizes to `ab`, the name asked for, and therefore
// beats the shorter `a` and `b`; `abc` is longer than those two and falls off the end, and `zz` is
// not offered.
TEST(ArgumentChecker, Suggestions) {
  Names properties{"cursor", "envelope", "kind", "lang", "limit", "path_glob", "project", "query", "response_format"};
  EXPECT_EQ(suggest_argument_names("quer", properties), (Names{"query"}));
  EXPECT_EQ(suggest_argument_names("name", properties), (Names{"query"}));
  EXPECT_EQ(suggest_argument_names("PathGlob", properties), (Names{"path_glob"}));
  EXPECT_EQ(suggest_argument_names("proj", properties), (Names{"project"}));
  Names reference{"cursor", "envelope", "symbol_id"};
  EXPECT_EQ(suggest_argument_names("symbolId", reference), (Names{"symbol_id"}));
  EXPECT_EQ(suggest_argument_names("sym_id", reference), (Names{"symbol_id"}));
  // Equal scores: shorter first, then bytes; never more than three.
  EXPECT_EQ(suggest_argument_names("ab", Names{"abc", "b", "ab_", "zz", "a"}), (Names{"ab_", "a", "b"}));
}

// Looks up a catalogue entry with the `envelope` property added, which is why `envelope` stands in
// the accepted lists below. The lookup result is dereferenced directly, so `name` has to be a tool
// of the catalogue.
const ToolEntry& published(const char* name) {
  // Built at the first call and kept for the rest of the run, so the references handed out stay
  // valid.
  static const std::vector<ToolEntry> tools = [] {
    auto t = tool_catalog();
    add_envelope_property(t);
    return t;
  }();
  return *find_tool(tools, name);
}

// Runs the three checks in a fixed order and returns the first refusal. With `{"nme":"x"}` for
// `check_rename`, two required arguments are missing as well, yet the unknown name is what gets
// reported. Nothing is returned when the arguments pass.
std::optional<ToolError> check_all(const char* tool, const std::string& arguments) {
  const ToolEntry& entry = published(tool);
  Json args = Json::parse(arguments);
  if (auto r = check_unknown_arguments(entry.name, entry.input_schema, args)) return r;
  if (auto r = check_required_arguments(entry.name, entry.input_schema, args)) return r;
  return check_argument_types(entry.name, entry.input_schema, args);
}

struct CheckCase {
  const char* tool;
  std::string arguments;
  const char* error;  // "" = passes
  // The argument the refusal is about; when several are at fault, the first in name order among
  // the cases here.
  std::string query;
  Names did_you_mean;
  std::string hint;
};

// Starts with a full stop because it closes the sentence before it, and ends open so that each
// case can append the tool's accepted names. The other two tails follow a finished sentence and so
// start with a space.
const std::string kUnknownTail =
    ". Unknown arguments are REJECTED, never ignored: a dropped filter would have returned the UNFILTERED answer, "
    "which looks exactly like a filtered one. Accepted: ";
const std::string kMissingTail =
    " A missing required argument is REJECTED, never defaulted: an argument the server chose for you would have "
    "answered a question you did not ask, which looks exactly like an answer to the one you did.";
const std::string kTypeTail =
    " A mistyped argument is REJECTED, never coerced or ignored: an argument that did not take effect would have "
    "returned the UNFILTERED answer, which looks exactly like a filtered one.";

TEST(ArgumentChecker, EdgeList) {
  // 70 characters against a limit of 64: the refusal shows the first 64 and an ellipsis, both in
  // `query` and in the hint.
  const std::string long_name(70, 'x');
  const std::string cut = std::string(64, 'x') + "\xE2\x80\xA6";
  const std::string search_accepted =
      "cursor, envelope, kind, lang, limit, path_glob, project, query, response_format.";
  // Seven unknown names given from `g` down to `a` are reported sorted, five by name and the other
  // two as a count. The sentence about a one-element list appears when a list is accepted and the
  // value given is neither null nor itself a list. `limit: -1` passes since the type is checked
  // and not the range; a negative limit is refused later, when the parameters are deserialized.
  std::vector<CheckCase> cases{
      {"get_symbol", R"({"symbol":1})", "unknown_argument", "symbol", {},
       "`get_symbol` has no `symbol` argument" + kUnknownTail + "envelope, id, project."},
      {"get_symbol", "{}", "missing_required_argument", "id", {},
       "`get_symbol` requires `id` (a string or an integer). It was not supplied. Example: `id: \"alpha\"`." +
           kMissingTail},
      {"search_symbols", R"({"query":5})", "invalid_argument_type", "query", {},
       "`search_symbols`'s `query` takes a string or a LIST of strings, not an integer. Example: `query: \"alpha\"`. "
       "A single value is still a one-element list." + kTypeTail},
      {"search_symbols", R"({"query":["a",5]})", "invalid_argument_type", "query", {},
       "`search_symbols`'s `query` takes a string or a LIST of strings; element 1 is an integer. Example: `query: "
       "\"alpha\"`." + kTypeTail},
      {"search_symbols", R"({"name":"x"})", "unknown_argument", "name", {"query"},
       "`search_symbols` has no `name` argument" + kUnknownTail + search_accepted},
      {"search_symbols", R"({"g":1,"f":1,"e":1,"d":1,"c":1,"b":1,"a":1})", "unknown_argument", "a", {},
       "`search_symbols` has no `a`, `b`, `c`, `d`, `e` arguments (and 2 more)" + kUnknownTail + search_accepted},
      {"search_symbols", R"({")" + long_name + R"(":1,"query":"q"})", "unknown_argument", cut, {},
       "`search_symbols` has no `" + cut + "` argument" + kUnknownTail + search_accepted},
      {"search_symbols", R"({"_meta_hint":5,"query":"q"})", "", "", {}, ""},
      // Unknown wins over missing.
      {"check_rename", R"({"nme":"x"})", "unknown_argument", "nme", {},
       "`check_rename` has no `nme` argument" + kUnknownTail + "envelope, new_name, project, symbol_id."},
      {"check_rename", "{}", "missing_required_argument", "new_name", {},
       "`check_rename` requires `new_name` (a string). It was not supplied. Example: `new_name: \"alpha\"`. Also "
       "missing: `symbol_id`." + kMissingTail},
      // Null is present: the type check then refuses it.
      {"index_coverage", R"({"path":null})", "invalid_argument_type", "path", {},
       "`index_coverage`'s `path` takes a string, not a null. Example: `path: \"alpha\"`." + kTypeTail},
      {"find_callees", R"({"symbol_id":3.0})", "invalid_argument_type", "symbol_id", {},
       "`find_callees`'s `symbol_id` takes an integer, not a number. Example: `symbol_id: 123`." + kTypeTail},
      {"change_impact", R"({"symbol_ids":5})", "invalid_argument_type", "symbol_ids", {},
       "`change_impact`'s `symbol_ids` takes a LIST of integers, not an integer. Example: `symbol_ids: [123, 456]`. "
       "A single value is still a one-element list." + kTypeTail},
      {"change_impact", R"({"symbol_ids":null})", "invalid_argument_type", "symbol_ids", {},
       "`change_impact`'s `symbol_ids` takes a LIST of integers, not a null. Example: `symbol_ids: [123, 456]`." +
           kTypeTail},
      {"read_code", R"({"target":{"a":1}})", "invalid_argument_type", "target", {},
       "`read_code`'s `target` takes a string or an integer or a LIST of values, not an object. Example: `target: "
       "\"alpha\"`. A single value is still a one-element list." + kTypeTail},
      // The first mistyped argument in name order.
      {"search_text", R"({"query":"q","whole_word":"yes","limit":"5"})", "invalid_argument_type", "limit", {},
       "`search_text`'s `limit` takes an integer, not a string. Example: `limit: 123`." + kTypeTail},
      {"list_files", R"({"path_glob":"*","limit":-1})", "", "", {}, ""},
      {"project_overview", R"({"envelope":"minimal"})", "", "", {}, ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto refusal = check_all(c.tool, c.arguments);
    if (std::string(c.error).empty()) {
      EXPECT_FALSE(refusal.has_value()) << (refusal ? *refusal->hint : "");
      continue;
    }
    // Stops the test here on a missing refusal, since the lines after it dereference the optional.
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->error, c.error);
    EXPECT_EQ(refusal->query, c.query);
    EXPECT_EQ(refusal->did_you_mean, c.did_you_mean);
    EXPECT_EQ(refusal->hint, c.hint);
  }
}

// A schema the checker cannot read fully leads to no refusal instead of a guess. A combining
// keyword, or one entry of `required` that is no string, switches off the check for that schema,
// even for the parts that could be read.
TEST(ArgumentChecker, SchemasItCannotReadAreNotChecked) {
  Json args = Json::parse(R"({"x":1})");
  EXPECT_FALSE(check_unknown_arguments("t", Json::parse(R"({"properties":{"a":{}},"additionalProperties":true})"), args));
  EXPECT_FALSE(check_unknown_arguments("t", Json::parse(R"({"properties":{}})"), args));
  EXPECT_TRUE(check_unknown_arguments("t", Json::parse(R"({"properties":{"a":{}},"additionalProperties":false})"), args));
  EXPECT_FALSE(check_required_arguments("t", Json::parse(R"({"required":["a"],"anyOf":[]})"), Json::object()));
  EXPECT_FALSE(check_required_arguments("t", Json::parse(R"({"required":["a",1]})"), Json::object()));
  EXPECT_FALSE(check_argument_types("t", Json::parse(R"({"properties":{"x":{"oneOf":[],"type":"string"}}})"), args));
  // An integer satisfies `number`; the reverse does not hold, as `symbol_id: 3.0` shows in the
  // edge list.
  EXPECT_FALSE(check_argument_types("t", Json::parse(R"({"properties":{"x":{"type":"number"}}})"), args));
  // No property describes `b`, so the hint has neither a type phrase nor an example.
  auto missing = check_required_arguments("t", Json::parse(R"({"required":["b"]})"), Json::object());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing->hint, "`t` requires `b`. It was not supplied." + kMissingTail);
}

struct TrimmedArgs {
  std::optional<std::string> project;
  std::string name;
  // Declared without trimming below, as the control: its spaces have to survive.
  std::optional<std::string> query;
  std::uint64_t limit = 1;
};

TEST(ArgumentChecker, OnlyTheTrimmedParametersAreTrimmed) {
  const ToolDefinition tool = define_tool<TrimmedArgs>(
      "t", "A tool of this test.", optional<&TrimmedArgs::project>("project").trimmed(),
      required<&TrimmedArgs::name>("name").trimmed(), optional<&TrimmedArgs::query>("query"),
      defaulted<&TrimmedArgs::limit>("limit", 1));
  // Trimming covers Unicode spaces such as U+3000 and U+00A0 besides tabs and newlines. A project
  // of blanks becomes an empty string and is not removed, null stays null, and absent members stay
  // absent: `{}` does not gain the default `limit`. The order of members is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"query\":\" q \",\"project\":\"\u3000 docs\\t\u00a0\",\"limit\":3,\"name\":\"\\nn \"}",
       R"({"query":" q ","project":"docs","limit":3,"name":"n"})"},
      {R"({"project":" \t "})", R"({"project":""})"},
      {R"({"project":null,"name":"n"})", R"({"project":null,"name":"n"})"},
      {"{}", "{}"},
  };
  for (const auto& [given, expected] : cases) {
    Json arguments = Json::parse(given);
    normalise_arguments(tool, arguments);
    EXPECT_EQ(arguments.dump(), expected) << given;
  }
}

}  // namespace
}  // namespace vossik::mcp_server
