// The strict reader: what it refuses (with where), what it keeps, and the
// caller's say over repeated keys.
#include <gtest/gtest.h>

#include <string>

#include "vossik/core/json_reader.hpp"
#include "vossik/platform/gcc12_string_warnings.hpp"

namespace vossik::core {
namespace {

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonReader, RefusesWhatTheWireFormatsForbid) {
  struct Case {
    std::string text;
    std::string detail_part;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"", "unexpected end of input", 1, 0},
      {"{\"a\":1} x", "trailing characters", 1, 9},
      {"{\"a\":1}{}", "trailing characters", 1, 8},
      {"{\"a\":1,\n \"a\":2}", "duplicate field `a`", 2, 4},
      {"\"\xff\"", "ill-formed UTF-8", 1, 2},
      {"\"\xed\xa0\x80\"", "ill-formed UTF-8", 1, 3},
      {"\"\\ud800\"", "surrogate", 1, 8},
      {"\xEF\xBB\xBF{}", "byte-order mark", 1, 1},
      {"[1,]", "syntax error", 1, 4},
      {"{\"a\" 1}", "syntax error", 1, 6},
      {"// c\n{}", "syntax error", 1, 1},
      {nested(128), "recursion limit exceeded", 1, 128},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << c.text << " -> " << r.error().detail;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

TEST(JsonReader, AcceptsTheDeepestLevelAndSurroundingWhiteSpace) {
  EXPECT_TRUE(read_json(nested(127)).ok());
  EXPECT_TRUE(read_json(" \t\r\n{\"a\":[1,{\"b\":null}]}\n ").ok());
  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(read_json("[[1]]", shallow).ok());
  EXPECT_FALSE(read_json("[[[1]]]", shallow).ok());
}

TEST(JsonReader, KeepsMemberOrderAndNumberKinds) {
  auto r = read_json(R"({"z":1,"a":-1,"m":1.0,"big":18446744073709551615,"over":18446744073709551616,"s":"\u00e9\n"})");
  ASSERT_TRUE(r.ok());
  const auto& v = r.value();
  std::string keys;
  for (const auto& [k, _] : v.items()) keys += k + ",";
  EXPECT_EQ(keys, "z,a,m,big,over,s,");
  EXPECT_TRUE(v["z"].is_number_unsigned());
  EXPECT_TRUE(v["a"].is_number_integer() && !v["a"].is_number_unsigned());
  EXPECT_TRUE(v["m"].is_number_float());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v["over"].is_number_float());
  EXPECT_EQ(v["s"].get<std::string>(), "\xc3\xa9\n");
}

TEST(JsonReader, TheCallerDecidesAboutRepeatedKeys) {
  JsonReadOptions options;
  std::string asked;
  options.on_repeated_key = [&](std::span<const JsonPathStep> path, std::string_view key) {
    for (const auto& step : path) asked += step.index ? "#" + std::to_string(*step.index) : std::string(step.member);
    asked += ":" + std::string(key) + " ";
    return path.empty() && key == "id" ? RepeatedKey::kRefuse : RepeatedKey::kKeepLast;
  };
  auto kept = read_json(R"({"x":1,"p":{"k":[1],"q":0,"k":{"n":2}},"l":[0,{"a":1,"a":2}],"x":3})", options);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(asked, "p:k l#1:a :x ");
  EXPECT_EQ(kept.value().dump(), R"({"x":3,"p":{"k":{"n":2},"q":0},"l":[0,{"a":2}]})");

  auto refused = read_json(R"({"id":1,"id":2})", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "duplicate field `id` at line 1 column 12");

  // An object too wide for a short scan of its members finds a repeated key
  // as well, and growing keeps every value and its place.
  std::string wide = "{", expected = "{";
  for (int i = 0; i < 20; ++i) {
    const std::string member = "\"k" + std::to_string(i) + "\":";
    wide += member + "[" + std::to_string(i) + "],";
    expected += member + (i == 3 ? std::string("{\"n\":3}") : i == 19 ? "7" : "[" + std::to_string(i) + "]") + ",";
  }
  wide += R"("k3":{"n":3},"k19":7})";
  expected.back() = '}';
  asked.clear();
  auto wide_kept = read_json(wide, options);
  ASSERT_TRUE(wide_kept.ok());
  EXPECT_EQ(asked, ":k3 :k19 ");
  EXPECT_EQ(wide_kept.value().dump(), expected);
}

TEST(JsonReader, ManyKeysInOneObjectStayCheap) {
  // A hostile object of many members must not turn the reader quadratic.
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  text += "}";
  auto r = read_json(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 50000u);
}

// Long string literals are decoded apart from nlohmann's lexer; what comes
// out must be exactly what the lexer makes of the same text.
TEST(JsonReader, LongStringsReadAsTheLexerReadsThem) {
  const std::string pad(70 * 1024, 'a');
  const std::string bodies[] = {
      pad,
      pad + "\\\"\\\\\\/\\b\\f\\n\\r\\t",
      "\\u00e9\\u20ac\\ud83d\\ude00\\u0000" + pad,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80" + pad + "\\\\",
  };
  for (const auto& body : bodies) {
    const std::string quoted = "\"" + body + "\"";
    const std::string texts[] = {
        quoted,
        "[" + quoted + ", " + quoted + "]",
        "{\"k\": " + quoted + ",\n\"n\":1}",
        "{" + quoted + ":[1]}",
        "{\"a\":\"short\"," + quoted + ":" + quoted + "}",
    };
    for (const auto& text : texts) {
      auto r = read_json(text);
      ASSERT_TRUE(r.ok()) << text.substr(0, 80) << " -> " << r.error().to_string();
      EXPECT_EQ(r.value(), nlohmann::ordered_json::parse(text)) << text.substr(0, 80);
    }
  }
  // A literal not in a place that takes a string is left to the lexer,
  // which refuses it once it has read it whole.
  auto misplaced = read_json("[1 \"" + pad + "\"]");
  ASSERT_FALSE(misplaced.ok());
  EXPECT_EQ(misplaced.error().column, pad.size() + 5);
}

TEST(JsonReader, ErrorsAroundLongStringsNameTheirPlaceInTheText) {
  const std::string pad(70 * 1024, 'b');
  const std::size_t n = pad.size();
  struct Case {
    std::string text;
    std::string detail_part;
    std::size_t line, column;
  };
  const Case cases[] = {
      // after the literal: the column counts every byte of it
      {"[\"" + pad + "\" x]", "syntax error", 1, n + 5},
      {"[\"" + pad + "\",\n 1,]", "syntax error", 2, 4},
      {"{\"" + pad + "\":1,\"" + pad + "\":2}", "duplicate field", 1, 2 * n + 8},
      {"\"" + pad + "\" 1", "trailing characters", 1, n + 4},
      // inside the literal: the lexer reads it and words the error itself
      {"[\"" + pad + "\x01\"]", "control character", 1, n + 3},
      {"[\"" + pad + "\\x\"]", "invalid string", 1, n + 4},
      {"[\"" + pad + "\xff\"]", "ill-formed UTF-8", 1, n + 3},
      {"[\"" + pad + "\\udc00\"]", "surrogate", 1, n + 8},
      {"[\"" + pad, "missing closing quote", 1, n + 2},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r.ok()) << c.detail_part;
    EXPECT_NE(r.error().detail.find(c.detail_part), std::string::npos) << r.error().detail.substr(0, 200);
    EXPECT_EQ(r.error().line, c.line) << c.detail_part;
    EXPECT_EQ(r.error().column, c.column) << c.detail_part;
  }
}

}  // namespace
}  // namespace vossik::core
