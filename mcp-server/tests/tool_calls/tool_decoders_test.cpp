/*
 * Checks how the JSON `arguments` of a tool call become a typed record, and which fault text comes
 * back when they do not fit. Each tool's test passes a table of cases to one runner, which parses
 * the text, decodes it against that tool's definition and compares the result as exact text, so
 * the tables pin defaults, field order and wording. The last two tests work without a table: one
 * shows how removing a member changes the reported fault, the other follows a call through
 * `call_tool`. Each test builds its own input, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "support/json_edit_internal.hpp"
#include "tools/framework/tools_internal.hpp"

namespace vossik::mcp_server {
namespace {

// One decoding case: the `arguments` text ("" = absent), then either the
// decoded record as a JSON object of its fields or the fault text.
struct DecodeCase {
  // The empty string and `null` are separate inputs: the first reaches the decoder as a null
  // pointer, the second as a pointer to a JSON null.
  std::string arguments;
  // Matched character for character: a record is written without spaces, in the record's own field
  // order, with defaults and nulls spelled out.
  std::string expected;
  bool fault = false;
};

// Both helpers take the input first and the expected text second, and set the flag so that a table
// row reads as its outcome.
DecodeCase ok(std::string arguments, std::string record) { return {std::move(arguments), std::move(record), false}; }
DecodeCase fails(std::string arguments, std::string text) { return {std::move(arguments), std::move(text), true}; }

// Decodes each case and compares one of two alternatives, the record or the fault text. A record
// is turned back into JSON through the same tool definition, so a single text comparison covers
// every field, including those the caller left out.
void run_table(const ToolDefinition& tool, const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    // All cases share the assertions below, so a failure needs the tool name and the input to show
    // which row it came from.
    SCOPED_TRACE(std::string(tool.name) + " " + c.arguments);
    // Empty text is not valid JSON, so it is not parsed. The default value made here is not seen
    // by the decoder, which gets a null pointer in that case.
    Json arguments = c.arguments.empty() ? Json() : Json::parse(c.arguments);
    auto decoded = decode_arguments(tool, c.arguments.empty() ? nullptr : &arguments);
    if (c.fault) {
      // A fatal assertion returns from this function, so `std::get` below is not reached with the
      // wrong alternative. The price is that the remaining rows of the table are not run.
      ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
      EXPECT_EQ(std::get<std::string>(decoded), c.expected);
    } else {
      // The streamed part is evaluated only when the assertion fails, which is when the variant
      // holds the fault text; the unexpected fault is then printed.
      ASSERT_TRUE(std::holds_alternative<ToolRecord>(decoded)) << std::get<std::string>(decoded);
      EXPECT_EQ(record_json(tool, std::get<ToolRecord>(decoded)).dump(), c.expected);
    }
  }
}

// With no required field, absent arguments, an empty object and a JSON null all decode to the same
// record. An unknown member such as `other` is skipped, but a known one must have the right type.
TEST(ToolDecoders, ProjectOverview) {
  run_table(project_overview_tool(), {
                                         ok("", R"({"project":null})"),
                                         ok("{}", R"({"project":null})"),
                                         ok("null", R"({"project":null})"),
                                         ok(R"({"project":null,"other":[1]})", R"({"project":null})"),
                                         ok(R"({"project":"dep"})", R"({"project":"dep"})"),
                                         fails(R"({"project":3})", "invalid type: integer `3`, expected a string"),
                                         fails(R"({"project":true})", "invalid type: boolean `true`, expected a string"),
                                     });
}

// Faults separate kind from range: -1 is an integer outside u64, so it is an invalid value, while
// 5.0 is a floating point number and so an invalid type, although it is whole. An empty `focus`
// list stays distinct from an omitted one, and a bad element is named itself, not the list around
// it.
TEST(ToolDecoders, RepoMap) {
  run_table(repo_map_tool(), {
                                 ok("{}", R"({"focus":null,"token_budget":null,"project":null})"),
                                 ok(R"({"focus":["a","b"],"token_budget":0})",
                                    R"({"focus":["a","b"],"token_budget":0,"project":null})"),
                                 ok(R"({"focus":[]})", R"({"focus":[],"token_budget":null,"project":null})"),
                                 fails(R"({"focus":"a"})", "invalid type: string \"a\", expected a sequence"),
                                 fails(R"({"focus":["a",1]})", "invalid type: integer `1`, expected a string"),
                                 fails(R"({"token_budget":-1})", "invalid value: integer `-1`, expected u64"),
                                 fails(R"({"token_budget":5.0})", "invalid type: floating point `5.0`, expected u64"),
                                 fails(R"({"token_budget":"1500"})", "invalid type: string \"1500\", expected u64"),
                             });
}

// An explicit `false` for `staged` is kept apart from null, which stands for not given. The second
// row passes `staged` before `base`, yet the record lists `base` first.
TEST(ToolDecoders, ChangedSymbols) {
  run_table(changed_symbols_tool(),
            {
                ok("{}", R"({"base":null,"staged":null,"project":null,"response_format":null})"),
                ok(R"({"staged":false,"base":"main"})",
                   R"({"base":"main","staged":false,"project":null,"response_format":null})"),
                fails(R"({"staged":"yes"})", "invalid type: string \"yes\", expected a boolean"),
                fails(R"({"staged":1})", "invalid type: integer `1`, expected a boolean"),
                // The first fault in object order wins.
                fails(R"({"response_format":7,"base":8})", "invalid type: integer `7`, expected a string"),
            });
}

// `query` takes a string or a list of strings, and any mismatch gives one general message that
// does not name the bad value. `limit` becomes 20 only when omitted: 0 is kept and null is a
// fault. The last row is 2^64, one past the largest u64; the parser holds it as floating point,
// which is why the message shows 1.8446744073709552e+19 and speaks of a type.
TEST(ToolDecoders, SearchSymbols) {
  run_table(
      search_symbols_tool(),
      {
          fails("", "missing field `query`"),
          fails("{}", "missing field `query`"),
          ok(R"({"query":""})",
             R"({"query":"","kind":null,"lang":null,"path_glob":null,"limit":20,"cursor":null,"project":null,"response_format":null})"),
          ok(R"({"query":["a"],"limit":0})",
             R"({"query":["a"],"kind":null,"lang":null,"path_glob":null,"limit":0,"cursor":null,"project":null,"response_format":null})"),
          ok(R"({"query":[]})",
             R"({"query":[],"kind":null,"lang":null,"path_glob":null,"limit":20,"cursor":null,"project":null,"response_format":null})"),
          fails(R"({"query":["a",1]})", "data did not match any variant of untagged enum QueryInput"),
          fails(R"({"query":5})", "data did not match any variant of untagged enum QueryInput"),
          fails(R"({"query":null})", "data did not match any variant of untagged enum QueryInput"),
          fails(R"({"query":{}})", "data did not match any variant of untagged enum QueryInput"),
          fails(R"({"limit":null,"query":"a"})", "invalid type: null, expected u64"),
          // A member fault is reported before the missing `query`.
          fails(R"({"kind":1})", "invalid type: integer `1`, expected a string"),
          fails(R"({"query":"a","limit":18446744073709551616})",
                "invalid type: floating point `1.8446744073709552e+19`, expected u64"),
      });
}

// The id is stored as text, so 42 and "42" give the same record. An integer is written out in
// decimal without loss, up to 18446744073709551615, the largest u64, and negative ids keep their
// sign.
TEST(ToolDecoders, GetSymbol) {
  // Type faults on `id` end with this longer text, since two input types are accepted. The
  // `project` row leaves it off because that field takes a plain string.
  const std::string tail = ", expected a string, or the integer symbol id `search_symbols` emits";
  run_table(get_symbol_tool(), {
                                   fails("", "missing field `id`"),
                                   fails("{}", "missing field `id`"),
                                   ok(R"({"id":42})", R"({"id":"42","project":null})"),
                                   ok(R"({"id":"42"})", R"({"id":"42","project":null})"),
                                   ok(R"({"id":-7})", R"({"id":"-7","project":null})"),
                                   ok(R"({"id":18446744073709551615})", R"({"id":"18446744073709551615","project":null})"),
                                   ok(R"({"id":"src/a.py:10","project":null})", R"({"id":"src/a.py:10","project":null})"),
                                   fails(R"({"id":1.5})", "invalid type: floating point `1.5`" + tail),
                                   fails(R"({"id":null})", "invalid type: null" + tail),
                                   fails(R"({"id":[]})", "invalid type: sequence" + tail),
                                   fails(R"({"id":{}})", "invalid type: map" + tail),
                                   fails(R"({"id":false})", "invalid type: boolean `false`" + tail),
                                   fails(R"({"project":3})", "invalid type: integer `3`, expected a string"),
                               });
}

// Two kinds of optional field meet here. `resolution` and `cursor` default to null, whereas
// `include_definition` defaults to false and `limit` to 50, and an explicit null for
// `include_definition` is refused.
TEST(ToolDecoders, FindReferences) {
  run_table(
      find_references_tool(),
      {
          ok(R"({"symbol_id":"a.py:3"})",
             R"({"symbol_id":"a.py:3","include_definition":false,"exclude_tests":false,"resolution":null,"limit":50,"cursor":null,"project":null,"response_format":null})"),
          ok(R"({"symbol_id":9,"include_definition":true,"limit":0,"cursor":"5"})",
             R"({"symbol_id":"9","include_definition":true,"exclude_tests":false,"resolution":null,"limit":0,"cursor":"5","project":null,"response_format":null})"),
          fails(R"({"symbol_id":9,"include_definition":null})", "invalid type: null, expected a boolean"),
          fails(R"({"symbol_id":9,"limit":-1})", "invalid value: integer `-1`, expected u64"),
          fails(R"({"include_definition":true})", "missing field `symbol_id`"),
      });
}

// `symbol_id` accepts a bare name such as "run" as well as an integer, which becomes "1" in the
// record. `resolution` is one string, so even a list holding a single string is refused.
TEST(ToolDecoders, FindCallers) {
  run_table(
      find_callers_tool(),
      {
          ok(R"({"symbol_id":"run","exclude_tests":true})",
             R"({"symbol_id":"run","exclude_tests":true,"resolution":null,"limit":50,"cursor":null,"project":null,"response_format":null})"),
          // Not a field of this record: skipped without looking at it.
          ok(R"({"symbol_id":1,"include_definition":{"x":1}})",
             R"({"symbol_id":"1","exclude_tests":false,"resolution":null,"limit":50,"cursor":null,"project":null,"response_format":null})"),
          fails(R"({"symbol_id":1,"resolution":["resolved"]})", "invalid type: sequence, expected a string"),
      });
}

// Here `symbol_id` is an i64 and stays a number in the record, so a location such as "a.py:3" is
// refused, unlike in the two tools before. 9223372036854775807 is the largest i64; one more still
// parses as an integer, so the fault is about its value, while 2.0 fails on its type.
TEST(ToolDecoders, FindCallees) {
  run_table(
      find_callees_tool(),
      {
          ok(R"({"symbol_id":-3})",
             R"({"symbol_id":-3,"include_unresolved":false,"limit":50,"cursor":null,"project":null,"response_format":null})"),
          ok(R"({"symbol_id":9223372036854775807})",
             R"({"symbol_id":9223372036854775807,"include_unresolved":false,"limit":50,"cursor":null,"project":null,"response_format":null})"),
          fails(R"({"symbol_id":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64"),
          fails(R"({"symbol_id":"a.py:3"})", "invalid type: string \"a.py:3\", expected i64"),
          fails(R"({"symbol_id":2.0})", "invalid type: floating point `2.0`, expected i64"),
          fails("{}", "missing field `symbol_id`"),
      });
}

// All four fields may be missing, so a call without arguments decodes. An explicit null for
// `staged` gives the same record as leaving it out.
TEST(ToolDecoders, ReviewDiff) {
  run_table(review_diff_tool(), {
                                    ok("", R"({"base":null,"staged":null,"project":null,"response_format":null})"),
                                    ok(R"({"staged":null,"project":"p"})",
                                       R"({"base":null,"staged":null,"project":"p","response_format":null})"),
                                    fails(R"({"base":["HEAD"]})", "invalid type: sequence, expected a string"),
                                });
}

// The lists default to empty rather than null, so a null list is a fault, while `diff_base`
// defaults to null. List elements are not converted: "1" is not accepted where an i64 is expected.
TEST(ToolDecoders, ContextPack) {
  run_table(
      context_pack_tool(),
      {
          ok("{}",
             R"({"symbol_ids":[],"handles":[],"paths":[],"diff_base":null,"task_terms":[],"token_budget":4000,"project":null})"),
          ok(R"({"symbol_ids":[1,-2],"token_budget":100000})",
             R"({"symbol_ids":[1,-2],"handles":[],"paths":[],"diff_base":null,"task_terms":[],"token_budget":100000,"project":null})"),
          fails(R"({"symbol_ids":null})", "invalid type: null, expected a sequence"),
          fails(R"({"symbol_ids":["1"]})", "invalid type: string \"1\", expected i64"),
          fails(R"({"handles":[null]})", "invalid type: null, expected a string"),
          fails(R"({"token_budget":null})", "invalid type: null, expected u64"),
      });
}

// A required field must be present and be a string, but it may be empty. In the last row both
// members are wrong and `project` is reported, because the arguments are walked in their own order
// although the record puts `path` first.
TEST(ToolDecoders, IndexCoverage) {
  run_table(index_coverage_tool(), {
                                       fails("{}", "missing field `path`"),
                                       fails(R"({"path":null})", "invalid type: null, expected a string"),
                                       ok(R"({"path":""})", R"({"path":"","project":null})"),
                                       fails(R"({"project":1,"path":2})", "invalid type: integer `1`, expected a string"),
                                   });
}

// This record has no `project` field, so `"project":5` is skipped as unknown and not refused for
// its type, as it is for the tools that declare it.
TEST(ToolDecoders, ResolveHandle) {
  run_table(resolve_handle_tool(), {
                                       fails("{}", "missing field `handle`"),
                                       ok(R"({"handle":"vsh3:x","project":5})", R"({"handle":"vsh3:x"})"),
                                       fails(R"({"handle":7})", "invalid type: integer `7`, expected a string"),
                                   });
}

// Zero is an ordinary id here, not a sign of absence. Digits in quotes are not turned into an
// integer, although `get_symbol` accepts the same text for its `id`.
TEST(ToolDecoders, SafeDelete) {
  run_table(safe_delete_tool(), {
                                    ok(R"({"symbol_id":0})", R"({"symbol_id":0,"project":null})"),
                                    fails(R"({"symbol_id":"12"})", "invalid type: string \"12\", expected i64"),
                                    fails(R"({"project":null})", "missing field `symbol_id`"),
                                });
}

// Missing fields are looked for in declared order, whatever order the members arrive in. The name
// "x y" passes: decoding checks that it is a string, not whether it would make a valid identifier.
TEST(ToolDecoders, CheckRename) {
  run_table(check_rename_tool(), {
                                     fails(R"({"symbol_id":1})", "missing field `new_name`"),
                                     // The first missing field in declared order.
                                     fails(R"({"project":"p"})", "missing field `symbol_id`"),
                                     ok(R"({"new_name":"x y","symbol_id":1})",
                                        R"({"symbol_id":1,"new_name":"x y","project":null})"),
                                 });
}

// `from` and `to` are both required, and `reverse` falls back to false. The text "true" is not
// taken for a boolean.
TEST(ToolDecoders, ExplainDependency) {
  run_table(explain_dependency_tool(), {
                                           fails(R"({"from":1})", "missing field `to`"),
                                           ok(R"({"from":1,"to":2})", R"({"from":1,"to":2,"reverse":false,"project":null})"),
                                           fails(R"({"from":1,"to":2,"reverse":"true"})",
                                                 "invalid type: string \"true\", expected a boolean"),
                                       });
}

// `max_depth` is a u32, so 4294967295 passes and 4294967296 is an invalid value, with the type
// named in the message. `symbol_ids` must be given, though it may be empty; `context_pack` fills
// in an empty list for a field of the same name.
TEST(ToolDecoders, ChangeImpact) {
  run_table(
      change_impact_tool(),
      {
          fails("{}", "missing field `symbol_ids`"),
          ok(R"({"symbol_ids":[]})",
             R"({"symbol_ids":[],"max_depth":null,"role_filter":null,"limit":200,"project":null,"response_format":null})"),
          ok(R"({"symbol_ids":[5],"max_depth":4294967295})",
             R"({"symbol_ids":[5],"max_depth":4294967295,"role_filter":null,"limit":200,"project":null,"response_format":null})"),
          fails(R"({"symbol_ids":[5],"max_depth":4294967296})", "invalid value: integer `4294967296`, expected u32"),
          fails(R"({"symbol_ids":[5],"max_depth":-1})", "invalid value: integer `-1`, expected u32"),
          fails(R"({"symbol_ids":7})", "invalid type: integer `7`, expected a sequence"),
      });
}

// An empty object is enough: the filters become null, `exclude_tests` false and `limit` 25. The
// second row shows that a field with a non-null default cannot be reset by passing null.
TEST(ToolDecoders, ResolutionGaps) {
  run_table(resolution_gaps_tool(),
            {
                ok("{}", R"({"lang":null,"path_glob":null,"exclude_tests":false,"limit":25,"project":null})"),
                fails(R"({"exclude_tests":null})", "invalid type: null, expected a boolean"),
            });
}

// A number written with an exponent is floating point to the parser, so 1e2 is refused for
// `limit`. The message prints the parsed value, 100.0, and not the text that was sent. The wrong
// type of `cursor` is reported ahead of the missing `path`.
TEST(ToolDecoders, FileOutline) {
  run_table(
      file_outline_tool(),
      {
          ok(R"({"path":"a.py"})",
             R"({"path":"a.py","top_level_only":false,"limit":100,"cursor":null,"project":null,"response_format":null})"),
          fails(R"({"path":"a.py","limit":1e2})", "invalid type: floating point `100.0`, expected u64"),
          fails(R"({"cursor":1})", "invalid type: integer `1`, expected a string"),
      });
}

// `limit` is a u64, so 1000000000000, which would not fit a u32, is kept as given. In the last row
// the parsed string holds a quote, a backslash and a newline; the message escapes them again, so
// the fault stays on one line.
TEST(ToolDecoders, ListFiles) {
  run_table(list_files_tool(),
            {
                ok(R"({"path_glob":"src/*"})", R"({"path_glob":"src/*","project":null,"limit":50,"cursor":null})"),
                ok(R"({"path_glob":"","limit":1000000000000})",
                   R"({"path_glob":"","project":null,"limit":1000000000000,"cursor":null})"),
                fails(R"({"path_glob":"*","limit":-1})", "invalid value: integer `-1`, expected u64"),
                fails(R"({"path_glob":"*","limit":10.0})", "invalid type: floating point `10.0`, expected u64"),
                fails(R"({"path_glob":"*","limit":null})", "invalid type: null, expected u64"),
                fails(R"({"path_glob":null})", "invalid type: null, expected a string"),
                // The member fault, not the missing `path_glob`.
                fails(R"({"project":1})", "invalid type: integer `1`, expected a string"),
                fails(R"({"path_glob":"*","limit":"a\"b\\c\n"})", "invalid type: string \"a\\\"b\\\\c\\n\", expected u64"),
            });
}

// `direction` defaults to "both" and is checked for type alone, so "sideways" decodes; a handler
// cannot assume a known word here. `target` takes one string or integer, and a list is refused,
// while `read_code` accepts one.
TEST(ToolDecoders, GetDependencies) {
  run_table(
      get_dependencies_tool(),
      {
          ok(R"({"target":12})",
             R"({"target":"12","direction":"both","limit":50,"cursor":null,"project":null})"),
          ok(R"({"target":"a.py","direction":"sideways"})",
             R"({"target":"a.py","direction":"sideways","limit":50,"cursor":null,"project":null})"),
          fails(R"({"target":"a.py","direction":null})", "invalid type: null, expected a string"),
          fails(R"({"target":["a.py"]})",
                "invalid type: sequence, expected a string, or the integer symbol id `search_symbols` emits"),
      });
}

// A lone integer target becomes text, 7 to "7", but a list is kept exactly as sent: 1 stays a
// number and even an object passes as an element. Code that reads the list must therefore check
// each element itself. The fault for a bad target quotes the rejected value as JSON.
TEST(ToolDecoders, ReadCode) {
  // The remainder of the expected record, from the comma after `target` to the closing brace. It
  // fixes the default of 3 for `context_lines`.
  const std::string tail = R"(,"context_lines":3,"project":null,"response_format":null})";
  run_table(read_code_tool(), {
                                  ok(R"({"target":7})", R"({"target":"7")" + tail),
                                  ok(R"({"target":"src/a.py:10-20"})", R"({"target":"src/a.py:10-20")" + tail),
                                  ok(R"({"target":[]})", R"({"target":[])" + tail),
                                  ok(R"({"target":[1,"a.py",{"x":1}]})", R"({"target":[1,"a.py",{"x":1}])" + tail),
                                  fails(R"({"target":true})", "a string, an integer symbol id, or a list of them; got true"),
                                  fails(R"({"target":{"path":"a"}})",
                                        R"(a string, an integer symbol id, or a list of them; got {"path":"a"})"),
                                  fails(R"({"target":null})", "a string, an integer symbol id, or a list of them; got null"),
                                  fails(R"({"target":"a","context_lines":-2})", "invalid value: integer `-2`, expected u32"),
                              });
}

// The second row sends all thirteen fields in reverse order and expects them back in declared
// order, so a field bound to the wrong key would show up. The first row gives only `query` and
// pins the remaining defaults, such as 20 for `limit` and 32 for `context_tokens`.
TEST(ToolDecoders, SearchText) {
  run_table(
      search_text_tool(),
      {
          ok(R"({"query":"TODO"})",
             R"({"query":"TODO","lang":null,"path_glob":null,"category":null,"limit":20,"cursor":null,"whole_word":false,"context_tokens":32,"project":null,"response_format":null,"line_text":false,"enclosing_symbol":false,"max_lines_per_file":null})"),
          ok(R"({"max_lines_per_file":5000,"enclosing_symbol":true,"line_text":true,"response_format":"concise","project":"p","context_tokens":64,"whole_word":true,"cursor":"2","limit":0,"category":"code","path_glob":"*.rs","lang":"rust","query":["a","b"]})",
             R"({"query":["a","b"],"lang":"rust","path_glob":"*.rs","category":"code","limit":0,"cursor":"2","whole_word":true,"context_tokens":64,"project":"p","response_format":"concise","line_text":true,"enclosing_symbol":true,"max_lines_per_file":5000})"),
          fails(R"({"query":"x","context_tokens":-1})", "invalid value: integer `-1`, expected u32"),
      });
}

// An omitted `grant` is null and an empty one is `[]`, so a handler can tell them apart. Repeated
// entries are kept, and `confirm` is dropped because the record has no such field. Naming no
// digest, file or package is not a decoding fault.
TEST(ToolDecoders, PluginAdd) {
  run_table(plugin_add_tool(),
            {
                ok("{}", R"({"digest":null,"file":null,"package":null,"grant":null,"project":null})"),
                ok(R"({"grant":[],"confirm":true})",
                   R"({"digest":null,"file":null,"package":null,"grant":[],"project":null})"),
                ok(R"({"grant":["a","a"],"digest":""})",
                   R"({"digest":"","file":null,"package":null,"grant":["a","a"],"project":null})"),
                fails(R"({"grant":"requested"})", "invalid type: string \"requested\", expected a sequence"),
                fails(R"({"grant":[1]})", "invalid type: integer `1`, expected a string"),
            });
}

// Taking `envelope` out moves the last member into its place, which changes
// which fault the decoder meets first.
TEST(ToolDecoders, EnvelopeRemovalReordersTheFirstFault) {
  // `kind` and `lang` are both wrong, with different numbers, so the integer in the message shows
  // which of them was met first: 1 for `kind` here.
  Json arguments = Json::parse(R"({"kind":1,"envelope":"minimal","query":"a","lang":2})");
  auto before = decode_arguments(search_symbols_tool(), &arguments);
  EXPECT_EQ(std::get<std::string>(before), "invalid type: integer `1`, expected a string");
  // `envelope` now stands first, so its removal leaves the front place open and `lang`, the last
  // member, moves there.
  Json swapped = Json::parse(R"({"envelope":"minimal","kind":1,"query":"a","lang":2})");
  ASSERT_TRUE(erase_moving_last(swapped, "envelope"));
  // Checks the new order itself before the decoder runs, so a failure below can be told apart from
  // a change in how the member is removed.
  EXPECT_EQ(swapped.dump(), R"({"lang":2,"kind":1,"query":"a"})");
  // The same two mistakes now yield 2, the value of `lang`, since that member is met before
  // `kind`.
  EXPECT_EQ(std::get<std::string>(decode_arguments(search_symbols_tool(), &swapped)),
            "invalid type: integer `2`, expected a string");
}

// Compares two ways a call can fail. Good arguments for a tool without a handler give a normal
// result marked as an error; bad arguments give a protocol error, and that check comes before the
// one for the handler.
TEST(ToolDecoders, ACallThatDecodesIsRefusedWhenTheToolHasNoHandler) {
  struct LookupArgs {
    std::int64_t id = 0;
  };
  // `required` ties the JSON key to the struct member, and the entry below stores a pointer to
  // this definition, so it has to outlive the calls.
  static const ToolDefinition lookup =
      define_tool<LookupArgs>("lookup", "Looks one thing up.", required<&LookupArgs::id>("id"));
  const ToolEntry entry{"lookup", "Looks one thing up.", input_schema(lookup), &lookup};
  IndexServer server;
  // One deadline serves both calls and lies a minute ahead, so that running out of time does not
  // decide either reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  Json arguments = Json::parse(R"({"id":42})");
  auto reply = call_tool(server, entry, &arguments, deadline);
  ASSERT_TRUE(std::holds_alternative<ToolResult>(reply));
  EXPECT_TRUE(std::get<ToolResult>(reply).is_error);
  // The body is JSON carried inside a text field, so it is compared as a string. Its `query`
  // member holds the tool's name, not the arguments that were sent.
  EXPECT_EQ(std::get<ToolResult>(reply).content[0]["text"],
            R"({"error":"tool_not_available","query":"lookup","hint":"`lookup` is not available in this build yet."})");
  // A null pointer means no arguments at all, so `id` is missing and the call stops at decoding,
  // without the `tool_not_available` reply.
  auto fault = call_tool(server, entry, nullptr, deadline);
  ASSERT_TRUE(std::holds_alternative<McpError>(fault));
  // -32602 is the JSON-RPC code for invalid parameters.
  EXPECT_EQ(std::get<McpError>(fault).code, -32602);
  // The decoder's own text, "missing field `id`", is kept whole after a fixed prefix.
  EXPECT_EQ(std::get<McpError>(fault).message, "failed to deserialize parameters: missing field `id`");
}

}  // namespace
}  // namespace vossik::mcp_server
