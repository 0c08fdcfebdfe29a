// The writer's number and string forms, and that it keeps member order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "vossik/core/json_writer.hpp"

namespace vossik::core {
namespace {

// The writer appends to the string it is given, so each call starts from a fresh one to get the
// number's text alone.
std::string number(double v) {
  std::string out;
  append_json_number(out, v);
  return out;
}

TEST(JsonWriter, FloatsInTheWireLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // A finite value keeps a ".0" or an exponent, so it reads back as a float and not an integer.
  // Plain digits run from 0.00001 up to just below 1e16; 0.000001 and 1e16 already take an
  // exponent, with its sign written out. JSON has no spelling for NaN or infinity, hence null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {200.0 / 3.0, "66.66666666666667"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {-2.5e-7, "-2.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.25e300, "1.25e+300"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatsReadBackToTheSameDouble) {
  // The comparison is exact on purpose: the digits written must identify the double. The list
  // includes the smallest subnormal, 5e-324, and the largest finite value.
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-5, 5e-324, 1.7976931348623157e308, 12345678.125}) {
    EXPECT_EQ(std::strtod(number(v).c_str(), nullptr), v) << number(v);
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
  std::string out;
  append_json_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f \xc3\xa9\xe2\x82\xac/", 19));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\xe2\x82\xac/\"");
}

// Long text is scanned a word at a time: a character to escape must be
// found at every place in a word and at either end of the text, and bytes
// above 0x7f never mistaken for one.
TEST(JsonWriter, StringsEscapeAtEveryPlaceInLongText) {
  const std::pair<char, std::string> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x00', "\\u0000"}, {'\x1f', "\\u001f"}};
  // With words of eight bytes, 26 bytes make three words and a tail of two, so the moving position
  // visits both. Space is the lowest byte that needs no escape, and 0xa0 is a space with the top
  // bit set, which a careless word test could confuse.
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz", std::string(26, '\xa0'), std::string(26, '\x7f'),
                                 std::string(26, ' ')};
  for (const std::string& filler : fillers) {
    for (const auto& [special, escaped] : specials) {
      for (std::size_t at = 0; at < filler.size(); ++at) {
        std::string text = filler;
        text[at] = special;
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, "\"" + filler.substr(0, at) + escaped + filler.substr(at + 1) + "\"")
            << int(special) << " at " << at;
      }
    }
    // Without a special character the filler must come out unchanged, which catches escapes added
    // where none belong.
    std::string out;
    append_json_string(out, filler);
    EXPECT_EQ(out, "\"" + filler + "\"");
  }
}

TEST(JsonWriter, ValuesCompactInStoredOrder) {
  // The ordered type keeps insertion order, so z stays ahead of a; a sorting map would fail the
  // comparison below.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  v["a"] = nlohmann::ordered_json::array({-3, 2.0, nullptr, true, "x"});
  v["m"] = nlohmann::ordered_json::object();
  v["big"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(to_json_text(v), R"({"z":1,"a":[-3,2.0,null,true,"x"],"m":{},"big":18446744073709551615})");
}

TEST(JsonTextWriter, NumbersStringsAndNesting) {
  std::string text;
  // The caller never writes a comma: the writer puts them between members and elements, also after
  // an empty object or array has closed. A key call must be followed by one value, while the
  // member calls write both; inside an array, values go in without a key.
  JsonTextWriter w(text);
  w.begin_object();
  w.member_number("nan", std::nan(""));
  w.member_number("inf", -std::numeric_limits<double>::infinity());
  w.member_number("one", 1.0);
  w.member_number("zero", 0.0);
  w.member_number("half", 12.5);
  w.member_uint("u64", std::numeric_limits<std::uint64_t>::max());
  w.member_int("i64", std::numeric_limits<std::int64_t>::min());
  w.member("text", "a\nb\tc\x01\xC3\xA9/\x7F\"\\");
  w.key("empty_object");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.integer(-1);
  w.null();
  w.end_array();
  w.member("last", true);
  w.end_object();
  EXPECT_EQ(text,
            "{\"nan\":null,\"inf\":null,\"one\":1.0,\"zero\":0.0,\"half\":12.5,\"u64\":18446744073709551615,"
            "\"i64\":-9223372036854775808,\"text\":\"a\\nb\\tc\\u0001\xC3\xA9/\x7F\\\"\\\\\",\"empty_object\":{},"
            "\"list\":[{},-1,null],\"last\":true}");
}

}  // namespace
}  // namespace vossik::core
