// The envelope appended to a typed reply's text must give the bytes of the
// parsed path: the scan accepts exactly the texts that read and write back
// unchanged, and a call answers alike whether its tool hands the pipeline a
// reply object or that object's text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encoding/reply/reply_text_scan_internal.hpp"
#include "navigation/navigation_test_support.hpp"
#include "server/serve_internal.hpp"
#include "tool_calls/pipeline_test_support.hpp"
#include "tools/framework/tool_handler_internal.hpp"
#include "vossik/core/json_reader.hpp"
#include "vossik/core/json_writer.hpp"

namespace vossik::mcp_server {
namespace {

using namespace testing_pipeline;

// A reply text as the parsed path reads it; none when it is no object.
std::optional<Json> scan_case_read(std::string_view text) {
  // The depth limit equals the 512 passed to scan_reply_text below. With different limits the two
  // sides would disagree on scan_case_nested(512) or scan_case_nested(513) for a reason that has
  // nothing to do with the scan.
  core::JsonReadOptions options;
  options.max_depth = 512;
  // A repeated key is read without an error and the last value wins. So {"a":1,"a":2} reads as an
  // object holding only 2, is written back as {"a":2}, and therefore counts as changed.
  options.on_repeated_key = [](auto, auto) { return core::RepeatedKey::kKeepLast; };
  auto read = core::read_json(text, options);
  if (!read.ok() || !read.value().is_object()) return std::nullopt;
  return std::move(read.value());
}

// The outer object is the first level, which is why both loops start at 1 and add depth - 1
// arrays. A depth of 3 gives {"a":[[1]]}.
std::string scan_case_nested(std::size_t depth) {
  std::string text = "{\"a\":";
  for (std::size_t i = 1; i < depth; ++i) text += '[';
  text += '1';
  for (std::size_t i = 1; i < depth; ++i) text += ']';
  return text + "}";
}

// No case carries a hand-written verdict. The expected answer comes from reading the text and
// writing it back, so a case added to the list needs nothing else.
TEST(ReplyTextScan, AcceptsExactlyTheTextsThatReadAndWriteBackUnchanged) {
  const std::vector<std::string> cases = {
      R"({})",
      R"({"results":[{"file":"a.py","line":3,"snippet":null,"target_id":-4,"in_test":false}],"total":1})",
      R"({"u":18446744073709551615,"i":-9223372036854775808,"z":0})",
      R"({"u":18446744073709551616})",
      R"({"i":-9223372036854775809})",
      R"({"f":1.5,"w":2.0,"e":1e+16,"s":1.5e-7,"n":-0.25})",
      R"({"s":1.5e-07})",
      R"({"f":1.50})",
      R"({"f":1e16})",
      R"({"f":1E+16})",
      R"({"z":-0})",
      R"({"z":-0.0})",
      R"({"z":01})",
      R"({"z":.5})",
      R"({"z":1.})",
      "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \xC3\xA9 /\x7F\"}",
      R"({"s":"\/"})",
      R"({"s":"\u0041"})",
      R"({"s":"\u000a"})",
      R"({"s":"\u001F"})",
      R"({"s":"\u00e9"})",
      R"({"s":"\ud83d\ude00"})",
      "{\"s\":\"raw\ncontrol\"}",
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"c":{"b":2},"b":3}})",
      R"({"a":[{"k":1},{"k":1}]})",
      R"({"t":true,"f":false,"n":null,"e":[],"o":{}})",
      R"({ "a":1})",
      R"({"a": 1})",
      "{\"a\":1}\n",
      R"({"a":1}x)",
      R"({"a":tru})",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a":[1,]})",
      R"([1,2])",
      R"("text")",
      R"({"a":1)",
      R"({"a":"open)",
      "",
      scan_case_nested(512),
      scan_case_nested(513),
  };
  // Past 32 keys one object's repeats are looked up another way.
  std::string wide = "{";
  // Builds k0 to k39 without the closing brace, so that each variant below can still append a
  // member before closing the object.
  for (int i = 0; i < 40; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  std::vector<std::string> all = cases;
  // One wide text has no repeat, one repeats k35, which lies past the first 32 keys, and one
  // repeats k3, which lies within them. The lookup for large objects has to know both the early
  // and the late keys.
  all.push_back(wide + "}");
  all.push_back(wide + ",\"k35\":0}");
  all.push_back(wide + ",\"k3\":0}");

  for (const std::string& text : all) {
    const auto object = scan_case_read(text);
    // The test for an object comes first, so a text that could not be read is never dereferenced
    // and simply counts as changed.
    const bool unchanged = object && core::to_json_text(*object) == text;
    const auto scan = scan_reply_text(text, 512);
    EXPECT_EQ(scan.has_value(), unchanged) << text;
    // The member comparison needs both a scan and a parsed object. A correctly refused text ends
    // here, and so does a mismatch that the line above has already reported.
    if (!scan || !unchanged) continue;
    // The members: each key with its value's own text.
    ASSERT_EQ(scan->members.size(), object->size()) << text;
    // Members are compared by position, so the scan must list them in the order in which the
    // parsed object iterates.
    std::size_t i = 0;
    for (auto it = object->begin(); it != object->end(); ++it, ++i) {
      EXPECT_EQ(scan->members[i].key, it.key()) << text;
      EXPECT_EQ(scan->members[i].value, core::to_json_text(it.value())) << text;
    }
  }
}

// Every string value of a parsed value with the key it is the value of.
void scan_case_strings(const Json& value, const std::string& key, std::vector<std::pair<std::string, std::string>>& out) {
  // The walk is depth first and in document order. Array elements are passed an empty key, even
  // when the array itself is a member's value: "a":["x"] yields the pair of an empty key and x,
  // not a and x.
  if (value.is_string()) out.emplace_back(key, value.get<std::string>());
  if (value.is_array())
    for (const Json& element : value) scan_case_strings(element, "", out);
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) scan_case_strings(it.value(), it.key(), out);
}

TEST(ReplyTextScan, VisitsEveryStringValueWithItsMemberKey) {
  // The text mixes escapes in a key and in a value, strings inside arrays, an object inside an
  // array, a number to be skipped and an empty string that still counts as a value.
  const std::string text =
      R"({"graph_semantics":"resolved_dependencies","q\"k":"v\"\\\n","a":["x",{"graph_semantics":["y"],)"
      R"("file":"src/a.py","n":1}],"e":""})";
  std::vector<std::pair<std::string, std::string>> visited;
  // Both views are copied into strings, so the comparison does not depend on how long they stay
  // valid after the callback returns.
  for_each_reply_string(text, [&](std::string_view key, std::string_view value) {
    visited.emplace_back(std::string(key), std::string(value));
  });
  std::vector<std::pair<std::string, std::string>> expected;
  scan_case_strings(core::read_json(text).value(), "", expected);
  EXPECT_EQ(visited, expected);
  // The fixed count keeps the test from passing if both walks missed the same strings. The six
  // values belong to graph_semantics, q"k, two array elements with an empty key, file and e.
  EXPECT_EQ(visited.size(), 6u);
}

// The scripted primary: partial sources that the replies below name, and a
// symbol row whose population is unmeasured and has name-fallback rows.
class AppendedEnvelopeBackend : public testing::ScriptedBackend {
 public:
  Result<std::optional<daemon::PartialSources>> partial_sources() override {
    return std::optional<daemon::PartialSources>(
        daemon::PartialSources{2, {{"src/a.py", {"parse timeout"}}, {"src/b.py", {}}}});
  }
};

class AppendedEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<AppendedEnvelopeBackend>();
    backend_->version = daemon::DaemonDiffers{"0.32.2 (a)", "0.31.0 (b)", 77};
    // Every id resolves to a row with name-fallback rows, but only id 7 is also marked unmeasured.
    // The argument set with ids 7 and 8 therefore covers both kinds in one call.
    backend_->on_get_symbol = [](std::int64_t id) -> Result<std::optional<daemon::SymbolRow>> {
      daemon::SymbolRow row;
      row.id = id;
      row.name = "helper";
      row.kind = "function";
      row.name_fallback_count = 3;
      if (id == 7) row.name_fallback_unmeasured = "withheld";
      return std::optional<daemon::SymbolRow>(std::move(row));
    };
    fill_server(server_, "/nonexistent/vossik-appended-root", backend_);
  }
  // The behaviour is reached through a function and is not a member of the fixture, so the one
  // that answered() installed would otherwise outlast the test.
  void TearDown() override { probe_behaviour() = nullptr; }

  // The call's result with the probe answering `outcome`.
  std::string answered(ToolOutcome outcome, const Json& arguments) {
    // The shared pointer lets a lambda that is not mutable move the outcome out. That empties it,
    // so each installed behaviour serves a single call and answered() installs a new one every
    // time.
    auto kept = std::make_shared<ToolOutcome>(std::move(outcome));
    probe_behaviour() = [kept](const ToolCall&) { return std::move(*kept); };
    Answer answer = handle_request(server_, session_, tools_call("probe", arguments));
    EXPECT_FALSE(answer.is_error) << answer.message;
    // The serialized result is returned, so callers compare bytes, member order included, and not
    // just equal values.
    return answer.result.dump();
  }

  std::shared_ptr<AppendedEnvelopeBackend> backend_;
  IndexServer server_;
  SessionState session_;
};

TEST_F(AppendedEnvelope, ATypedReplyTextAnswersAsItsObjectWould) {
  const std::vector<const char*> replies = {
      R"({})",
      R"({"items":[{"path":"src/a.py"}],"total":1,"next_cursor":"c1"})",
      R"({"results":[],"total":0,"next_cursor":null})",
      R"({"found":false})",
      R"({"resolved_symbol":{"id":7,"project":"primary"},"rows":["src/b.py"],"total":2})",
      R"({"x":[{"graph_semantics":"resolved_dependencies over calls"}],"total":4})",
      R"({"reasons":["clean","other"],"total":1})",
      R"({"evidence_gaps":"own","items":["src/a.py"]})",
      R"({"budget":{"tokens_used":0,"token_budget":10,"budget_exceeded":false},"total":1})",
      R"({"s":"q\"\\\u0001","f":1.5,"semantics":"prose","rows":[{"kind_semantics":"more"}]})",
  };
  // Every reply is tried without arguments, with symbol ids that the scripted backend answers, and
  // with the minimal envelope.
  const std::vector<Json> argument_sets = {
      Json::object(),
      Json{{"symbol_ids", Json::array({7, 8})}},
      Json{{"envelope", "minimal"}},
  };
  for (const char* reply : replies) {
    const Json object = core::read_json(reply).value();
    const std::string text = core::to_json_text(object);
    // A literal that is not in the writer's own spelling would be refused by the scan and take the
    // parsed path, and the first comparison below would no longer exercise the appended envelope.
    ASSERT_EQ(text, reply);
    for (const Json& arguments : argument_sets) {
      // The object's answer is the reference that both text forms are held against.
      const std::string from_object = answered(object, arguments);
      EXPECT_EQ(answered(reply_outcome(tool_text_reply(text)), arguments), from_object)
          << reply << " " << arguments.dump();
      // A text in another spelling takes the parsed path to the same bytes.
      EXPECT_EQ(answered(reply_outcome(tool_text_reply(std::string("{ ") + (text.c_str() + 1))), arguments),
                from_object)
          << reply << " " << arguments.dump();
    }
  }
}

}  // namespace
}  // namespace vossik::mcp_server
