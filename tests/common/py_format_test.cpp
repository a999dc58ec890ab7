/*
 * Holds text and rounding helpers to Python's results by comparing them with literal expectations.
 * The cases run from single floats and strings to nested JSON values, then on to fixed-point text
 * and rounding that yields a number again. Text is compared character by character, so the sign of
 * a zero or a missing ".0" fails a case. The tests share two constants and no changing state, so
 * their order does not matter.
 */
#include "common/py_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace oxlan::common {
namespace {

// NaN is unequal even to itself, so the tests compare its text or ask std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PyFormatTest, FloatReprMatchesPython) {
  EXPECT_EQ(float_repr(80.0), "80.0");
  // Python's repr leaves positional notation below 1e-4 and from 1e16 on, and writes at least two
  // exponent digits.
  EXPECT_EQ(float_repr(1e-05), "1e-05");
  EXPECT_EQ(float_repr(1e16), "1e+16");
  // The sum is not the double nearest to 0.3, so it takes 17 digits to read back as the same
  // value.
  EXPECT_EQ(float_repr(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(float_repr(-0.0), "-0.0");
  EXPECT_EQ(float_repr(kNaN), "nan");
  // NaN drops its sign, while zero and infinity keep theirs.
  EXPECT_EQ(float_repr(-kNaN), "nan");
  EXPECT_EQ(float_repr(kInf), "inf");
  EXPECT_EQ(float_repr(-kInf), "-inf");
}

// Double quotes are chosen when the text holds a single quote and no double quote. With both
// present, single quotes stay and the inner one is escaped.
TEST(PyFormatTest, StrReprChoosesQuotesAndEscapes) {
  struct Case {
    std::string text;
    std::string repr;
  };
  // Expectations from Python 3's repr(str).
  const Case cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' \"", "'both \\' \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("nul") + '\0' + "\x1b[31m", "'nul\\x00\\x1b[31m'"},
      {"\x7f", "'\\x7f'"},
      // U+0085, U+00A0, U+00AD, U+2028, U+200B, U+E000, U+E0001: not printable.
      {"\xC2\x85\xC2\xA0\xC2\xAD\xE2\x80\xA8\xE2\x80\x8B\xEE\x80\x80\xF3\xA0\x80\x81",
       "'\\x85\\xa0\\xad\\u2028\\u200b\\ue000\\U000e0001'"},
      // Printable non-ASCII stays as it is.
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD", "'caf\xC3\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD'"},
      // Malformed UTF-8 shows as U+FFFD, never as raw bytes.
      {"a\xFF"
       "b",
       "'a\xEF\xBF\xBD"
       "b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str_repr(c.text), c.repr) << c.repr;
}

TEST(PyFormatTest, ReprAndStrOfValues) {
  EXPECT_EQ(py_repr(Json(nullptr)), "None");
  EXPECT_EQ(py_repr(Json(true)), "True");
  EXPECT_EQ(py_repr(Json(false)), "False");
  EXPECT_EQ(py_repr(Json(-3)), "-3");
  // Passing this value through a signed 64-bit integer would print -1.
  EXPECT_EQ(py_repr(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(py_repr(Json(1.0)), "1.0");
  EXPECT_EQ(py_repr(Json(kNaN)), "nan");
  EXPECT_EQ(py_repr(Json("it's")), "\"it's\"");
  EXPECT_EQ(py_repr(Json::array()), "[]");
  EXPECT_EQ(py_repr(Json::object()), "{}");
  EXPECT_EQ(py_repr(Json::array({"a", "b"})), "['a', 'b']");

  // Keys are added in alphabetical order, so the expected text fits both sorted and
  // insertion-ordered objects.
  Json nested = Json::object();
  nested["k"] = 1.0;
  nested["list"] = Json::array({1, nullptr, true, Json::array({2.5}), Json::object()});
  nested["s"] = "x\ny";
  EXPECT_EQ(py_repr(nested), "{'k': 1.0, 'list': [1, None, True, [2.5], {}], 's': 'x\\ny'}");

  EXPECT_EQ(py_str(Json("bare text")), "bare text");
  // A string inside a list keeps its quotes even under py_str, unlike the bare one above.
  EXPECT_EQ(py_str(Json::array({"a"})), "['a']");
  EXPECT_EQ(py_str(Json(2.0)), "2.0");
  EXPECT_EQ(py_str(Json(nullptr)), "None");
  EXPECT_EQ(py_repr(Json::binary({'a', '\'', 0xFF})), "b\"a'\\xff\"");
}

TEST(PyFormatTest, BoolText) {
  EXPECT_EQ(py_bool(true), "True");
  EXPECT_EQ(py_bool(false), "False");
}

TEST(PyFormatTest, FormatFixed) {
  EXPECT_EQ(format_fixed(3.14159, 2), "3.14");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");  // exact binary tie: half to even
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");  // 2.67499999... in binary
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  EXPECT_EQ(format_fixed(-0.0, 1), "-0.0");
  EXPECT_EQ(format_fixed(1e20, 1), "100000000000000000000.0");
  EXPECT_EQ(format_fixed(kNaN, 2), "nan");
  EXPECT_EQ(format_fixed(-kNaN, 2), "nan");
  EXPECT_EQ(format_fixed(-kInf, 2), "-inf");
  EXPECT_EQ(format_fixed(1.5, -3), "2");  // a negative precision is taken as none
  // 309 integer digits, the point and two decimals make 312 characters, so a small fixed buffer
  // would not do.
  EXPECT_EQ(format_fixed(1e308, 2).size(), 312u);
}

TEST(PyFormatTest, RoundMatchesPythonTiesAndSigns) {
  struct Case {
    double value;
    int ndigits;
    double expected;
  };
  // Expectations from Python 3's round(x, n).
  const Case cases[] = {
      {2.5, 0, 2.0},           {3.5, 0, 4.0},           {-2.5, 0, -2.0},      {0.5, 0, 0.0},
      {0.125, 2, 0.12},        {0.375, 2, 0.38},        {2.675, 2, 2.67},     {1.005, 2, 1.0},
      {0.1 + 0.2, 10, 0.3},    {1234.5678, 2, 1234.57}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
      {1234.5678, -1, 1230.0}, {15.0, -1, 20.0},        {25.0, -1, 20.0},     {25.000001, -1, 30.0},
      {-25.0, -1, -20.0},      {50.0, -2, 0.0},         {150.0, -2, 200.0},   {999.0, -1, 1000.0},
      {5e-324, 400, 5e-324},   {1e300, -299, 1e300},
  };
  for (const auto& c : cases) {
    // The comparison has no tolerance, but -0.0 equals 0.0 here, hence the separate signbit checks
    // below.
    EXPECT_EQ(py_round(c.value, c.ndigits), c.expected) << c.value << " " << c.ndigits;
  }
  // Signs of zero survive as in Python: round(-0.4) -> -0.0, round(-123.0, -400) -> -0.0.
  EXPECT_TRUE(std::signbit(py_round(-0.4)));
  // The rounding unit is 10000 and 123 is under half of it, so the result is zero with the sign
  // kept.
  EXPECT_TRUE(std::signbit(py_round(-123.0, -4)));
  EXPECT_TRUE(std::signbit(py_round(-123.0, -400)));
  EXPECT_FALSE(std::signbit(py_round(123.0, -400)));
  EXPECT_TRUE(std::isnan(py_round(kNaN, 2)));
  EXPECT_EQ(py_round(-kInf, -2), -kInf);
  // Rounding to a multiple of 1e308 takes 1.79...e308 up to 2e308, which is beyond the range of a
  // double.
  EXPECT_EQ(py_round(1.7976931348623157e308, -308), kInf);  // Python raises OverflowError here
}

}  // namespace
}  // namespace oxlan::common
