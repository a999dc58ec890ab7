#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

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
  ASSERT_TRUE(back.ok());
}

TEST(JsonTextTest, ParseReadsWhatDumpsWrites) {
  const std::string text = R"({"b": [1, -2, 18446744073709551615, 2.5, "\u00e9\ud83d\ude00", null, true], "a": {}})";
  const auto value = parse_json(text);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(dumps(*value), text);
  EXPECT_TRUE((*value)["b"][0].is_number_integer());
  EXPECT_EQ((*value)["b"][4].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  // Key order is kept; a repeated key keeps its first place and its last value, as a dict does.
  const auto repeated = parse_json(R"({"x": 1, "y": 2, "x": 3})");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(dumps(*repeated), R"({"x": 3, "y": 2})");
}

TEST(JsonTextTest, ParseAcceptsPythonNonFiniteWords) {
  const auto value = parse_json(R"({"a": NaN, "b": [Infinity, -Infinity], "NaN": "NaN -Infinity"})");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_TRUE(std::isnan((*value)["a"].get<double>()));
  EXPECT_EQ((*value)["b"][0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*value)["b"][1].get<double>(), -std::numeric_limits<double>::infinity());
  // The words inside strings stay text.
  EXPECT_EQ((*value)["NaN"].get<std::string>(), "NaN -Infinity");
  EXPECT_EQ(dumps(*value), R"({"a": NaN, "b": [Infinity, -Infinity], "NaN": "NaN -Infinity"})");

  // A string that holds escaped control characters is never taken for a number.
  const auto tricky = parse_json(R"(["\u0001NaN", NaN, "\\u0001"])");
  ASSERT_TRUE(tricky.ok());
  EXPECT_EQ((*tricky)[0].get<std::string>(), "\x01NaN");
  EXPECT_TRUE(std::isnan((*tricky)[1].get<double>()));
}

TEST(JsonTextTest, StringsReadWhateverWhereTheirSpecialBytesFall) {
  // Each special piece (as it stands in the JSON text, and what it reads as) at every offset of
  // a run of plain bytes, around the eight-byte windows the reader skips at once; the blanks
  // before the string vary likewise.
  const std::pair<std::string, std::string> pieces[] = {
      {"\\\"", "\""},           {"\\\\", "\\"},
      {"\\u0001", "\x01"},      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"}, {" ", " "}};
  for (const auto& [written, read] : pieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string document = std::string(before, ' ') + "[\n" + std::string(before, ' ') + "\"" +
                                   std::string(before, 'a') + written + std::string(17 - before, 'b') + "\"]";
      const auto parsed = parse_json(document, JsonReading::kLenient);
      ASSERT_TRUE(parsed.ok()) << document;
      EXPECT_EQ((*parsed)[0].get<std::string>(), std::string(before, 'a') + read + std::string(17 - before, 'b'))
          << document;
    }
  }
  // A raw control byte or an unfinished string is refused wherever it falls.
  for (std::size_t before = 0; before <= 17; ++before) {
    EXPECT_FALSE(parse_json("\"" + std::string(before, 'a') + "\x01\"").ok()) << before;
    EXPECT_FALSE(parse_json("\"" + std::string(before, 'a')).ok()) << before;
  }
}

TEST(JsonTextTest, DecimalsReadAsTheNearestDouble) {
  // Short decimals take a quicker road than long ones; both must land on the nearest double.
  std::mt19937_64 random(3);
  const char* const signs[] = {"", "-"};
  const char* const exponents[] = {"", "e", "E+", "e-"};
  for (int round = 0; round < 20000; ++round) {
    std::string text = signs[random() % 2];
    const std::size_t whole = 1 + random() % 12;
    const std::size_t fraction = random() % 12;
    for (std::size_t i = 0; i < whole; ++i)
      text += static_cast<char>('0' + (i == 0 && whole > 1 ? 1 + random() % 9 : random() % 10));
    if (fraction > 0 || random() % 2 == 0) {
      text += '.';
      for (std::size_t i = 0; i <= fraction; ++i) text += static_cast<char>('0' + random() % 10);
    }
    if (const char* exponent = exponents[random() % 4]; *exponent != '\0') {
      text += exponent;
      text += std::to_string(random() % 30);
    }
    // Whole numbers are read as integers ("-0" as 0, as Python does): floats only here.
    if (text.find_first_of(".eE") == std::string::npos) continue;
    double expected = 0.0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const double read = parsed->get<double>();
    ASSERT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << text;
  }
}

TEST(JsonTextTest, ParseRefusesBadTextWithAReason) {
  const char* bad[] = {"",         "[1, 2",        "{\"a\": }", "nan",       "-NaN", "[NaN",
                       "{NaN: 1}", "[1] trailing", "\"\x01\"",  "Infinityx", "'a'"};
  for (const char* text : bad) {
    const auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(parsed.error().empty()) << text;
  }
}

TEST(JsonTextTest, ParseRefusesDeepNestingInsteadOfCrashing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto parsed = parse_json(deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("deep"), std::string::npos) << parsed.error();

  const std::string fine = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_json(fine).ok());
}

TEST(JsonTextTest, LargeObjectsKeepOrderAndTheLastValueOfARepeatedKey) {
  // Past a few members the repeated-key test goes through a hash index: both sides of that
  // switch must behave as a dict does.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k3": "early again", "k30": "late again", "k40": 40})";
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), 41u);
  EXPECT_EQ((*parsed)["k3"], "early again");
  EXPECT_EQ((*parsed)["k30"], "late again");
  std::size_t position = 0;
  for (const auto& [key, value] : parsed->items()) {
    EXPECT_EQ(key, "k" + std::to_string(position++));
  }
}

TEST(JsonTextTest, LenientReadingKeepsWhatPythonsReaderKeeps) {
  const double infinity = std::numeric_limits<double>::infinity();
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    Json lenient;  // what the lenient reading gives; the strict one refuses
  };
  const Case cases[] = {
      {"[1e999, -1e999, 1E+400]", Json::array({infinity, -infinity, infinity})},
      {R"(["\ud800"])", Json::array({fffd})},
      {R"(["a\udc00b"])", Json::array({"a" + fffd + "b"})},
      {R"(["\ud800\u0041"])", Json::array({fffd + "A"})},                       // a high half with no low half
      {R"(["\ud800\ud800\udc00"])", Json::array({fffd + "\xF0\x90\x80\x80"})},  // then a whole pair
      {"[\"a\xFF"
       "b\"]",
       Json::array({"a" + fffd + "b"})},
      {"[\"\xE2\x82\"]", Json::array({fffd})},  // a truncated sequence is one replacement
      {"{\"k\xC0\xAF\": 1}", Json::object({{"k" + fffd + fffd, 1}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_json(c.text).ok()) << c.text;
    const auto lenient = parse_json(c.text, JsonReading::kLenient);
    ASSERT_TRUE(lenient.ok()) << c.text << ": " << lenient.error();
    EXPECT_EQ(*lenient, c.lenient) << c.text;
  }
  // Both readings take what is only tiny, and both refuse what is no JSON at all.
  for (const JsonReading reading : {JsonReading::kStrict, JsonReading::kLenient}) {
    const auto tiny = parse_json("[1e-400, -0.0, 123456789012345678901234567890]", reading);
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit((*tiny)[1].get<double>()));
    EXPECT_TRUE((*tiny)[2].is_number_float());
    for (const char* bad : {"[\xFF]", "[1e]", "{\"a\" 1}", "[\"\\x\"]", "[\"\\ud800\\u12\"]", "[01]", "[.5]"}) {
      EXPECT_FALSE(parse_json(bad, reading).ok()) << bad;
    }
  }
}

// Read with WideIntegers::kExact, a whole number of any width is written back digit for digit,
// as Python gives it back; floats and 64-bit integers read as before.
TEST(JsonTextTest, WideIntegersKeepTheirDigitsWhenAskedTo) {
  const std::string text =
      "[9007199254740993, 100000000000000000000, -100000000000000000000, 18446744073709551615, "
      "-9223372036854775808, 1e20, 0, -0]";
  const auto exact = parse_json(text, JsonReading::kStrict, WideIntegers::kExact);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(dumps(*exact),
            "[9007199254740993, 100000000000000000000, -100000000000000000000, 18446744073709551615, "
            "-9223372036854775808, 1e+20, 0, 0]");
  EXPECT_EQ(integer_text((*exact)[0]), "9007199254740993");
  EXPECT_EQ(integer_text((*exact)[1]), "100000000000000000000");
  EXPECT_TRUE(is_wide_integer((*exact)[1]));
  EXPECT_FALSE((*exact)[1].is_number());
  EXPECT_EQ(number_value((*exact)[1]), 1e20);
  EXPECT_EQ(number_value((*exact)[2]), -1e20);
  EXPECT_EQ(integer_text((*exact)[5]), std::nullopt);  // a float
  EXPECT_NE(dumps_indented(*exact).find("\n  100000000000000000000,\n"), std::string::npos);

  // By default wide ones are the nearest double, as before.
  const auto by_default = parse_json(text);
  ASSERT_TRUE(by_default.ok());
  EXPECT_TRUE((*by_default)[1].is_number_float());

  // What no double comes near: refused by a strict reading, kept by a lenient one.
  const std::string huge = "[1" + std::string(400, '0') + "]";
  EXPECT_FALSE(parse_json(huge, JsonReading::kStrict, WideIntegers::kExact).ok());
  const auto lenient = parse_json(huge, JsonReading::kLenient, WideIntegers::kExact);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(dumps(*lenient), huge);

  // Only canonical integer texts become values; a hand-made binary value stays a byte list.
  EXPECT_EQ(integer_value("12"), Json(12));
  for (const char* bad : {"", "-", "01", "1.0", "1e5", "+1", " 1"}) EXPECT_TRUE(integer_value(bad).is_null()) << bad;
  EXPECT_EQ(dumps(Json::binary({'1', '2'}, 1)), "[49, 50]");
}

TEST(JsonTextTest, ParseErrorsSayWhere) {
  const auto parsed = parse_json("{\n  \"a\": 1,\n  \"b\" 2\n}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "expected ':' after an object key (line 3, column 7)");
}

TEST(JsonTextTest, ReaderPartsAnswerValuesAndKeepTheFirstFailure) {
  JsonReader reader("{\"name\": \"x\\u00e9\", \"n\": 12345678901234567890123, \"rest\": [1, {}]}", JsonReading::kStrict,
                    WideIntegers::kExact);
  ASSERT_TRUE(reader.take('{'));
  EXPECT_EQ(reader.read_string().value(), "name");
  ASSERT_TRUE(reader.take(':'));
  EXPECT_EQ(reader.read_string().value(), "x\u00e9");
  ASSERT_TRUE(reader.take(','));
  EXPECT_EQ(reader.read_string().value(), "n");
  ASSERT_TRUE(reader.take(':'));
  const Expected<Json> wide = reader.read_number();
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(integer_text(*wide), "12345678901234567890123");
  ASSERT_TRUE(reader.take(','));
  // A value of the wrong shape: the reader names the place, and is done after it.
  const Expected<Json> number = reader.read_number();
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error(), "expected a JSON value (line 1, column 51)");
  EXPECT_EQ(reader.read_value().error(), number.error());
  EXPECT_EQ(reader.fail("a later complaint").message, number.error());
  EXPECT_TRUE(reader.at_end());

  JsonReader shaped("[1]");
  EXPECT_EQ(shaped.fail("expected an object").message, "expected an object (line 1, column 1)");
  EXPECT_FALSE(shaped.read_value().ok());
}

}  // namespace
}  // namespace oxlan::common
