#include "common/text.hpp"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"

namespace oxlan::common::text {
namespace {

using Lines = std::vector<std::string>;

TEST(TextCase, FullUnicodeMappingAsPython) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},  // İ lowers to i + combining dot
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},  // ß uppers to SS
      // Final sigma: Σ at the end of a word lowers to ς, elsewhere to σ.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.in), c.lower) << c.in;
    EXPECT_EQ(upper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(ascii_lower("\xC3\x84"
                        "BC-Def"),
            "\xC3\x84"
            "bc-def");
  // Bytes that are not UTF-8 survive case mapping untouched.
  EXPECT_EQ(lower("A\xFF\xC3\x84"), "a\xFF\xC3\xA4");
}

// The case mapper's own answer: each well-formed stretch mapped whole, ill-formed bytes kept.
enum class MapperCase { kLower, kUpper };
std::string mapper_case(std::string_view text, MapperCase which) {
  std::string out;
  const auto map = [&](std::string_view run) {
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    const icu::StringPiece piece(run.data(), static_cast<int32_t>(run.size()));
    if (which == MapperCase::kLower) {
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    } else {
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
    }
    EXPECT_FALSE(U_FAILURE(status));
  };
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (decode_next(text, pos) == kMalformed) {
      map(text.substr(run, start - run));
      out.append(text.substr(start, pos - start));
      run = pos;
    }
  }
  map(text.substr(run));
  return out;
}

std::string mapper_lower(std::string_view text) {
  return mapper_case(text, MapperCase::kLower);
}

TEST(TextCase, LowerMatchesTheCaseMapperForEveryCodePointAndSigmaContext) {
  std::string every;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) append_utf8(every, cp);
  }
  EXPECT_EQ(lower(every), mapper_lower(every));

  // Capital sigma among cased letters, case-ignorable marks (U+0345 is both cased and
  // ignorable), other characters, ill-formed bytes and characters whose lower case is longer.
  const std::vector<std::string> pieces = {
      "\xCE\xA3", "\xCE\xA3", "A",    "\xCE\x91", "'",        ".",        "\xCD\x85",     "\xCC\x81",
      " ",        "1",        "\xFF", "\xE2\x82", "\xC4\xB0", "\xC8\xBA", "\xE2\x84\xAA", "\xF0\x90\x90\x80"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(lower(text), mapper_lower(text)) << escape_control(text);
  }
}

// Upper-casing has its own table of the characters that upper to more than one: each code point
// alone, and every one of them next to the others, to marks and to ill-formed bytes.
TEST(TextCase, UpperMatchesTheCaseMapperForEveryCodePointAndNeighbour) {
  std::string every;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) append_utf8(every, cp);
  }
  if (upper(every) != mapper_case(every, MapperCase::kUpper)) {
    for (std::size_t pos = 0; pos < every.size();) {  // name the first character that differs
      const std::size_t start = pos;
      decode_next(every, pos);
      const std::string one = every.substr(start, pos - start);
      ASSERT_EQ(upper(one), mapper_case(one, MapperCase::kUpper)) << escape_control(one);
    }
    FAIL() << "each character uppers alike alone, but not among the others";
  }

  const std::vector<std::string> pieces = {
      "\xC3\x9F", "\xC5\x89", "\xCE\x90", "\xE1\xBE\x80", "\xEF\xAC\x80", "\xCD\x85", "\xCC\x88",
      "i",        "\xC4\xB1", "\xCF\x82", "\xFF",         "\xE2\x82",     " ",        "a"};
  std::mt19937 random(9);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(upper(text), mapper_case(text, MapperCase::kUpper)) << escape_control(text);
  }
}

// The runs of ASCII bytes of a text, in order: where any text of ASCII characters may occur.
std::vector<std::string> ascii_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

// lower_for_ascii_search of the whole text, made in pieces of at most `piece` bytes.
std::string ascii_search_text(std::string_view text, std::size_t piece) {
  std::string out(text.size(), '\0');
  std::size_t from = 0;
  std::size_t made = 0;
  while (from < text.size()) {
    const std::size_t wrote = lower_for_ascii_search(text, from, out.data() + made, std::min(piece, out.size() - made));
    EXPECT_GT(wrote, 0u);
    if (wrote == 0) break;
    made += wrote;
  }
  out.resize(made);
  return out;
}

TEST(TextCase, AsciiSearchTextHoldsTheAsciiRunsOfTheFullLowerCase) {
  std::string every;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) append_utf8(every, cp);
  }
  const std::string lowered = lower(every);
  const std::string searched = ascii_search_text(every, every.size());
  EXPECT_EQ(ascii_runs(searched), ascii_runs(lowered));
  EXPECT_EQ(ascii_search_text(every, 37), searched);

  // Each character between plain letters, in blocks of sixteen and sixty-four and across their
  // edges, with ill-formed bytes and the two characters' own bytes cut short.
  const std::vector<std::string> pieces = {
      "A",    "z",        "Q",    "\xC4\xB0", "\xE2\x84\xAA", "\xCE\xA3", "\xC3\x84", "\xC4",
      "\xB0", "\xE2\x84", "\xFF", " ",        "\xC8\xBA",     "KELVIN",   "\x84\xAA", std::string(61, 'M')};
  std::mt19937 random(23);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    const std::string whole = ascii_search_text(text, text.size());
    ASSERT_EQ(ascii_runs(whole), ascii_runs(lower(text))) << escape_control(text);
    // Made in pieces (two bytes at the least), the text is the same.
    ASSERT_EQ(ascii_search_text(text, 2 + random() % 90), whole) << escape_control(text);
  }
}

TEST(TextDecode, DropKeepsExactlyTheWellFormedSequencesOfAnyBytes) {
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    // Runs of plain text long enough for the word-at-a-time copy, among arbitrary bytes.
    std::string bytes;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      if (random() % 3 == 0) {
        bytes.append(random() % 20, 'a');
      } else {
        bytes += static_cast<char>(random() % 256);
      }
    }
    std::string walked;
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t start = pos;
      if (decode_next(bytes, pos) != kMalformed) walked.append(bytes, start, pos - start);
    }
    ASSERT_EQ(decode_utf8_drop(bytes), walked) << escape_control(bytes);
  }
}

// The ways of gathering the kept bytes this processor can run.
std::vector<detail::Gathering> gatherings_here() {
  std::vector<detail::Gathering> ways = {detail::Gathering::kOneByOne};
  if (cpu::has_byte_shuffles()) ways.push_back(detail::Gathering::kShuffles);
  if (cpu::has_byte_compress()) ways.push_back(detail::Gathering::kCompress);
  return ways;
}

TEST(TextDecode, DropOfLongTextsMatchesTheWalkAndMayWriteOverItsInput) {
  // Lead bytes at the edges of their ranges, each followed by bytes that may or may not
  // continue it, among plain runs: blocks of sixteen bytes and the sequences that cross them.
  const unsigned char leads[] = {0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const unsigned char followers[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  std::mt19937 random(17);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const std::size_t size = random() % 300;
    while (bytes.size() < size) {
      switch (random() % 4) {
        case 0:
          bytes.append(random() % 40, 'x');
          break;
        case 1:
          bytes += static_cast<char>(random() % 256);
          break;
        default:
          bytes += static_cast<char>(leads[random() % std::size(leads)]);
          for (std::size_t k = random() % 4; k > 0; --k) {
            bytes += static_cast<char>(followers[random() % std::size(followers)]);
          }
      }
    }
    std::string walked;
    for (std::size_t pos = 0; pos < bytes.size();) {
      const std::size_t start = pos;
      if (decode_next(bytes, pos) != kMalformed) walked.append(bytes, start, pos - start);
    }
    ASSERT_EQ(decode_utf8_drop(bytes), walked) << escape_control(bytes);
    std::string in_place = bytes;
    in_place.resize(static_cast<std::size_t>(decode_utf8_drop_to(in_place, in_place.data()) - in_place.data()));
    ASSERT_EQ(in_place, walked) << escape_control(bytes);
    // Whichever way the processor lets the kept bytes be gathered.
    for (const detail::Gathering way : gatherings_here()) {
      in_place = bytes;
      in_place.resize(
          static_cast<std::size_t>(detail::decode_utf8_drop_to(in_place, in_place.data(), way) - in_place.data()));
      ASSERT_EQ(in_place, walked) << escape_control(bytes) << " gathered the way numbered " << static_cast<int>(way);
    }
  }
}

TEST(TextCodePoints, LengthHeadSliceNeverSplitACodePoint) {
  const std::string s =
      "a\xE2\x80\x94"
      "b\xF0\x9F\x98\x80"
      "c";  // a — b 😀 c
  EXPECT_EQ(length(s), 5u);
  EXPECT_EQ(head(s, 2), "a\xE2\x80\x94");
  EXPECT_EQ(head(s, 100), s);
  EXPECT_EQ(head(s, 0), "");
  EXPECT_EQ(slice(s, 3, 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(slice(s, 1),
            "\xE2\x80\x94"
            "b\xF0\x9F\x98\x80"
            "c");
  EXPECT_EQ(slice(s, 9, 2), "");
  // Each ill-formed byte is one code point, so a truncated emoji counts three.
  EXPECT_EQ(length("x\xF0\x9F\x98"), 4u);
  EXPECT_EQ(head("\xFF\xFE"
                 "ab",
                 1),
            "\xFF");
  EXPECT_EQ(head("x\xF0\x9F\x98", 2), "x\xF0");
  EXPECT_EQ(slice("x\xF0\x9F\x98", 2, 1), "\x9F");
}

TEST(TextCodePoints, DisplayWidthCountsTerminalColumns) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"Mode: balanced", 14},
      {"\u2551\u2550\u2554", 3},                          // box drawing: one column each
      {"Setup Complete! \u2705", 18},                     // ✅ is wide
      {"\u26A0\uFE0F  Docker", 10},                       // ⚠ asked to show as an emoji
      {"\u26A0 x", 3},                                    // ⚠ as text
      {"\U0001F6E1\uFE0F", 2},                            // 🛡️
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // one family emoji
      {"e\u0301", 1},                                     // a combining accent takes no column
      {"\u65E5\u672C\u8A9E", 6},                          // 日本語
      {"\uFF21", 2},                                      // fullwidth A
      {"a\x1b[31mb", 6},                                  // the escape character takes none, the rest is text
      {"\xFF", 1},                                        // an ill-formed byte shows as one replacement mark
  };
  for (const auto& [text, columns] : cases) EXPECT_EQ(display_width(text), columns) << text;
}

TEST(TextWhitespace, StripAndSplitOnUnicodeSpace) {
  const std::string padded = "\xC2\xA0 \t\xE3\x80\x80word one\xE3\x80\x80\n\x1f\xC2\xA0";
  EXPECT_EQ(strip(padded), "word one");
  EXPECT_EQ(lstrip(padded), "word one\xE3\x80\x80\n\x1f\xC2\xA0");
  EXPECT_EQ(rstrip(padded), "\xC2\xA0 \t\xE3\x80\x80word one");
  EXPECT_EQ(strip(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_EQ(strip("   "), "");
  // One character at a place: its length when it is white space.
  const std::string marks = "a\xC2\xA0\xE2\x80\xAF\xE3\x80\x80\xE2\x80\x8D\xC2\xFF";
  EXPECT_EQ((std::vector<std::size_t>{space_at(marks, 0), space_at(marks, 1), space_at(marks, 3), space_at(marks, 6),
                                      space_at(marks, 9), space_at(marks, 12), space_at(" ", 0)}),
            (std::vector<std::size_t>{0, 2, 3, 3, 0, 0, 1}));
  EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
  EXPECT_EQ(strip_chars("---", "-"), "");

  EXPECT_EQ(split("  a\xE2\x80\x83"
                  "b\n\n c  "),
            (Lines{"a", "b", "c"}));
  EXPECT_EQ(split(" \xC2\xA0 "), Lines{});
  EXPECT_EQ(split("a,,b,", ","), (Lines{"a", "", "b", ""}));
  EXPECT_EQ(split("a::b", "::"), (Lines{"a", "b"}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_TRUE(starts_with("oxlan.regex", "oxlan."));
  EXPECT_FALSE(ends_with("a", "ba"));
}

TEST(TextSplitlines, PythonLineBoundaries) {
  struct Case {
    std::string in;
    Lines out;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"\n", {""}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c"
       "d\x1e"
       "e\x1f"
       "f",
       {"a", "b", "c", "d",
        "e\x1f"
        "f"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9",
       {"a", "b", "c"}},
      {"a\r\r\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitlines(c.in), c.out) << c.in;
}

TEST(TextClasses, DigitAlnumPrintable) {
  EXPECT_TRUE(is_digit("0123"));
  EXPECT_TRUE(is_digit("\xC2\xB2"));   // ² is a digit but not a decimal
  EXPECT_TRUE(is_digit("\xD9\xA3"));   // Arabic-Indic three
  EXPECT_FALSE(is_digit("\xC2\xBD"));  // ½ is numeric only
  EXPECT_FALSE(is_digit(""));
  EXPECT_FALSE(is_digit("1a"));
  EXPECT_TRUE(
      is_alnum("abc\xC3\xA9\xC2\xBD\xC2\xB2"
               "9"));
  EXPECT_FALSE(is_alnum("a b"));
  EXPECT_FALSE(is_alnum("a_b"));
  EXPECT_FALSE(is_alnum("a\xFF"));
  // An ASCII character that is neither, after letters beyond ASCII or before bytes that are no
  // UTF-8.
  EXPECT_FALSE(is_alnum("\xC3\xA9\xD9\xA3+"));
  EXPECT_FALSE(is_alnum("\xFF\xFE-"));
  EXPECT_FALSE(is_alnum("\xC3\xA9\xC2\xB7\xC3\xA9"));  // a middle dot
  EXPECT_TRUE(is_printable(""));
  EXPECT_TRUE(is_printable("hello world \xE2\x80\x94 \xF0\x9F\x98\x80"));
  for (const char* bad : {"a\tb", "\x1b[31m", "\x7f",
                          "a\xC2\xA0"
                          "b",
                          "\xE2\x80\x8B", "\xE2\x80\xA8", "\xC2\x85", "\xEE\x80\x80", "\xFF"}) {
    EXPECT_FALSE(is_printable(bad)) << escape_control(bad);
  }
}

TEST(TextNormalize, Nfkc) {
  EXPECT_EQ(nfkc("\xEF\xBD\x86\xEF\xBD\x95\xEF\xBD\x8C\xEF\xBD\x8C"), "full");  // ｆｕｌｌ
  EXPECT_EQ(nfkc("\xEF\xAC\x81le"), "file");                                    // ﬁ ligature
  EXPECT_EQ(nfkc("e\xCC\x81"), "\xC3\xA9");                                     // composed
  EXPECT_EQ(nfkc("plain"), "plain");
  EXPECT_EQ(nfkc("\xEF\xAC\x81\xFF"), "fi\xFF");
}

TEST(TextUtf8, ValidateAndDecode) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
    std::string dropped;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain", "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       false, "a" + r + "b", "ab"},
      {"a\xE2\x82"
       "b",
       false, "a" + r + "b", "ab"},                    // truncated sequence: one U+FFFD
      {"\xC0\xAF", false, r + r, ""},                  // overlong '/'
      {"\xED\xA0\x80", false, r + r + r, ""},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r, ""},  // beyond U+10FFFF
      {"\xF0\x9F\x98", false, r, ""},                  // truncated at the end
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << escape_control(c.in);
    EXPECT_EQ(decode_utf8_replace(c.in), c.replaced) << escape_control(c.in);
    EXPECT_EQ(decode_utf8_drop(c.in), c.dropped) << escape_control(c.in);
    // Walking code point by code point reads the same text as the whole-string decoder.
    std::string walked;
    for (std::size_t pos = 0; pos < c.in.size();) append_utf8(walked, next_code_point(c.in, pos));
    EXPECT_EQ(walked, c.replaced) << escape_control(c.in);
    EXPECT_EQ(is_ascii(c.in), c.in == "plain");
  }
}

TEST(TextEscape, ControlCharactersBecomeVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"c1\xC2\x9B"
       "2J \xC2\x85",
       "c1\\x9b2J \\x85"},
      {"bad\xFF\xC3", "bad\\xff\\xc3"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xC2\xA0", "caf\xC3\xA9 \xE2\x80\x94 \xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out);
}

TEST(TextEscape, MarksThatReorderOrSplitALineBecomeVisible) {
  // Each one is escaped in either form; the neighbours U+200D, U+202F, U+2065 and U+206A are
  // ordinary text.
  const char32_t escaped[] = {0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                              0x2066, 0x2067, 0x2068, 0x2069, 0x2028, 0x2029};
  for (const char32_t code_point : escaped) {
    std::string in = "a";
    append_utf8(in, code_point);
    in += "b";
    char expected[16];
    std::snprintf(expected, sizeof expected, "a\\u%04xb", static_cast<unsigned>(code_point));
    EXPECT_EQ(escape_control(in), expected);
    EXPECT_EQ(escape_control(in, Escape::kKeepTabAndLineFeed), expected);
  }
  for (const char32_t code_point : {char32_t{0x200D}, char32_t{0x202F}, char32_t{0x2065}, char32_t{0x206A}}) {
    std::string in;
    append_utf8(in, code_point);
    EXPECT_EQ(escape_control(in), in);
  }
  // A file name that would show as "exe.jpg".
  EXPECT_EQ(escape_control("\xE2\x80\xAEgpj.exe"), "\\u202egpj.exe");
}

TEST(TextEscape, BlockLayoutKeepsOnlyTabsAndLineFeeds) {
  EXPECT_EQ(escape_control("line 1\n\tline 2\r\n\x1b]0;title\x07\xC2\x9B"
                           "2J\xFF\x0b\x0c",
                           Escape::kKeepTabAndLineFeed),
            "line 1\n\tline 2\\r\n\\x1b]0;title\\x07\\x9b2J\\xff\\x0b\\x0c");
}

}  // namespace
}  // namespace oxlan::common::text
