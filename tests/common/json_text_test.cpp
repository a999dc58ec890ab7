#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace oxlan::common {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

// Expectations taken from Python 3's json.dumps / repr.
TEST(JsonTextTest, FloatsAreWrittenInPythonReprLayout) {
  const FloatCase cases[] = {
      {80.0, "80.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.001, "0.001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.0, "123456789012345.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1700000000.5, "1700000000.5"},
      {1.5e-07, "1.5e-07"},
      {-1.5e-10, "-1.5e-10"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.14, "3.14"},
      {-100.0, "-100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(Json(c.value)), c.text) << c.text;
  }
}

TEST(JsonTextTest, NonFiniteNumbersAsPythonWritesThem) {
  const Json list = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(dumps(list), "[NaN, Infinity, -Infinity]");
}

TEST(JsonTextTest, ScalarsAndIntegers) {
  EXPECT_EQ(dumps(Json(nullptr)), "null");
  EXPECT_EQ(dumps(Json(true)), "true");
  EXPECT_EQ(dumps(Json(false)), "false");
  EXPECT_EQ(dumps(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dumps(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dumps(Json(0)), "0");
  EXPECT_EQ(dumps(Json::parse("-0")), "0");
}

TEST(JsonTextTest, CompactFormUsesPythonSeparators) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({1, "x", nullptr, Json::array(), Json::object()});
  value["c"] = {{"d", 2.5}};
  EXPECT_EQ(dumps(value), R"({"b": 1, "a": [1, "x", null, [], {}], "c": {"d": 2.5}})");
  EXPECT_EQ(dumps(value, {.sort_keys = true}), R"({"a": [1, "x", null, [], {}], "b": 1, "c": {"d": 2.5}})");
}

TEST(JsonTextTest, SortKeysOrdersByCodePointAtEveryLevel) {
  Json value = Json::object();
  value["\xC3\xA9"] = 1;  // U+00E9 sorts after every ASCII key
  value["Z"] = 2;
  value["a"] = {{"y", 1}, {"b", 2}};
  value["_"] = 3;
  EXPECT_EQ(dumps(value, {.sort_keys = true}), R"({"Z": 2, "_": 3, "a": {"b": 2, "y": 1}, "\u00e9": 1})");
  // Without sort_keys the insertion order stays.
  EXPECT_EQ(dumps(value), R"({"\u00e9": 1, "Z": 2, "a": {"y": 1, "b": 2}, "_": 3})");
}

TEST(JsonTextTest, IndentedLayoutMatchesPythonIndent2) {
  // json.dumps({"a": [], "b": {}, "c": [1, {"d": None, "e": [True, False]}], "f": 1.5, "g": "x"}, indent=2)
  const Json value =
      Json::parse(R"({"a": [], "b": {}, "c": [1, {"d": null, "e": [true, false]}], "f": 1.5, "g": "x"})");
  const std::string expected =
      "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null,\n      \"e\": [\n        true,\n"
      "        false\n      ]\n    }\n  ],\n  \"f\": 1.5,\n  \"g\": \"x\"\n}";
  EXPECT_EQ(dumps(value, {.indent = 2}), expected);
  EXPECT_EQ(dumps_indented(value), expected);
}

TEST(JsonTextTest, IndentEdgeCases) {
  EXPECT_EQ(dumps(Json::array(), {.indent = 2}), "[]");
  EXPECT_EQ(dumps(Json::object(), {.indent = 2}), "{}");
  // indent=0 still breaks lines, with no spaces.
  EXPECT_EQ(dumps(Json::parse("[1, [2]]"), {.indent = 0}), "[\n1,\n[\n2\n]\n]");
  EXPECT_EQ(dumps(Json::parse(R"({"k": [1]})"), {.indent = 4}), "{\n    \"k\": [\n        1\n    ]\n}");
}

TEST(JsonTextTest, StringEscapesMatchPython) {
  // json.dumps('\x7f\u00e9\U0001F600\u2028/"\\\b\f\n\r\t\x00\x1f')
  const std::string text = std::string("\x7f\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8/\"\\\b\f\n\r\t") + '\0' + "\x1f";
  EXPECT_EQ(dumps(Json(text)), R"("\u007f\u00e9\ud83d\ude00\u2028/\"\\\b\f\n\r\t\u0000\u001f")");
  // ensure_ascii=False keeps UTF-8 and DEL raw, and still escapes controls.
  EXPECT_EQ(dumps(Json(text), {.ensure_ascii = false}),
            std::string("\"\x7f\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\""));
  // Keys are escaped the same way.
  EXPECT_EQ(dumps(Json{{"\xF0\x9F\x98\x80", 1}}), R"({"\ud83d\ude00": 1})");
}

TEST(JsonTextTest, MalformedUtf8IsWrittenAsReplacementCharacter) {
  // A lone continuation byte, a truncated sequence and an encoded surrogate.
  const std::string text =
      "a\x80"
      "b\xE2\x82"
      "c\xED\xA0\x80";
  EXPECT_EQ(dumps(Json(text)), R"("a\ufffdb\ufffdc\ufffd\ufffd\ufffd")");
  const auto back = parse_json(dumps(Json(text), {.ensure_ascii = false}));
  ASSERT_TRUE(back.has_value());
}

TEST(JsonTextTest, ParseReadsWhatDumpsWrites) {
  const std::string text = R"({"b": [1, -2, 18446744073709551615, 2.5, "\u00e9\ud83d\ude00", null, true], "a": {}})";
  const auto value = parse_json(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(dumps(*value), text);
  EXPECT_TRUE((*value)["b"][0].is_number_integer());
  EXPECT_EQ((*value)["b"][4].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  // Key order is kept; a repeated key keeps its first place and its last value, as a dict does.
  const auto repeated = parse_json(R"({"x": 1, "y": 2, "x": 3})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(dumps(*repeated), R"({"x": 3, "y": 2})");
}

TEST(JsonTextTest, ParseAcceptsPythonNonFiniteWords) {
  std::string error;
  const auto value = parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "NaN": "NaN -Infinity"})", &error);
  ASSERT_TRUE(value.has_value()) << error;
  EXPECT_TRUE(std::isnan((*value)["a"].get<double>()));
  EXPECT_EQ((*value)["b"][0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*value)["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
  // The words inside strings stay text.
  EXPECT_EQ((*value)["NaN"].get<std::string>(), "NaN -Infinity");
  EXPECT_EQ(dumps(*value), R"({"a": NaN, "b": [Infinity, -Infinity], "NaN": "NaN -Infinity"})");

  // A string that holds escaped control characters is never taken for a number.
  const auto tricky = parse_json(R"(["\u0001NaN", NaN, "\\u0001"])");
  ASSERT_TRUE(tricky.has_value());
  EXPECT_EQ((*tricky)[0].get<std::string>(), "\x01NaN");
  EXPECT_TRUE(std::isnan((*tricky)[1].get<double>()));
}

TEST(JsonTextTest, ParseRefusesBadTextWithAReason) {
  const char* bad[] = {"",         "[1, 2",        "{\"a\": }", "nan",       "-NaN", "[NaN",
                       "{NaN: 1}", "[1] trailing", "\"\x01\"",  "Infinityx", "'a'"};
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(parse_json(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  EXPECT_FALSE(parse_json("{").has_value());  // no error text wanted
}

TEST(JsonTextTest, ParseRefusesDeepNestingInsteadOfCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string error;
  EXPECT_FALSE(parse_json(deep, &error).has_value());
  EXPECT_NE(error.find("deep"), std::string::npos) << error;

  const std::string fine = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_json(fine).has_value());
}

}  // namespace
}  // namespace oxlan::common
