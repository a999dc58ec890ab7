#include "gate_probe/match_starts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace oxlan::gate_probe {
namespace {

// Expressions made of the syntax the automaton handles, nested a few levels.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(unsigned seed) : random_(seed) {}

  std::string make(int depth = 0) {
    std::string out = sequence(depth);
    if (depth < 2 && pick(4) == 0) out += "|" + sequence(depth);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return random_() % n; }

  std::string sequence(int depth) {
    std::string out;
    for (std::size_t k = pick(4) + 1; k > 0; --k) out += part(depth);
    return out;
  }

  std::string part(int depth) {
    static const std::vector<std::string> items = {"a",   "b",   "k",      "\\s", "\\S", ".",         "[ab]", "[^a]",
                                                   "\\w", "\\d", "\u00e9", "\\|", "/",   "[;&|)\\n]", "[]a]", "-"};
    static const std::vector<std::string> anchors = {"^", "$", "\\b", "\\B"};
    static const std::vector<std::string> quantifiers = {"*", "+", "?", "{0,2}", "{1,3}?", "{2}", "{2,}", "*?"};
    std::string out;
    const std::size_t kind = pick(depth < 2 ? 10 : 7);
    if (kind < 5) {
      out = items[pick(items.size())];
    } else if (kind == 5) {
      return anchors[pick(anchors.size())];  // never quantified
    } else if (kind == 6) {
      out = "(?:" + items[pick(items.size())] + ")";
    } else if (kind == 7) {
      return std::string(pick(2) == 0 ? "(?=" : "(?!") + make(depth + 1) + ")";
    } else {
      out = (pick(2) == 0 ? "(?:" : "(") + make(depth + 1) + ")";
    }
    if (pick(3) == 0) out += quantifiers[pick(quantifiers.size())];
    return out;
  }

  std::mt19937 random_;
};

std::string random_text(std::mt19937& random, std::size_t length) {
  // ASCII, white space the engine knows beyond ASCII (no-break space, line separator), letters
  // with case partners outside ASCII (the Kelvin sign, the long s) and other letters.
  static const std::vector<std::string> pieces = {
      "a", "b", "A", "B", "k", "K",      " ",      "\n",     "\t",     "\r",     "/",      "|",
      "-", ";", ")", "_", "1", "\u212a", "\u017f", "\u00e9", "\u00c9", "\u00a0", "\u2028", "\u4e2d"};
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
  return text;
}

// The automaton's places are where the engine, anchored there, finds a match: on many
// expressions and texts, both as written and regardless of case.
TEST(MatchStartsTest, PlacesAreWhereTheEngineFindsAMatch) {
  ExpressionMaker maker(77);
  std::mt19937 random(78);
  for (int round = 0; round < 800; ++round) {
    std::string pattern = maker.make();
    // Many assertions: the automaton then works out its moves at every place.
    if (round % 4 == 1) pattern += "(?:\\b|\\B|^|$|(?=a)|(?!b))?";
    const unsigned flags = round % 3 == 0 ? common::Regex::kIgnoreCase : common::Regex::kNone;
    const std::optional<MatchStarts> starts = MatchStarts::compile(pattern, flags);
    ASSERT_TRUE(starts.has_value()) << pattern;
    const common::Regex whole = common::Regex::must(pattern, flags);
    for (int text_round = 0; text_round < 16; ++text_round) {
      const std::string text = random_text(random, random() % 14);
      const common::Expected<MatchStarts::Places> found = starts->find_all(text);
      ASSERT_TRUE(found) << pattern;
      const MatchStarts::Places& places = *found;
      bool any = false;
      for (std::size_t place = 0; place <= text.size(); ++place) {
        if (place < text.size() && (static_cast<unsigned char>(text[place]) & 0xC0) == 0x80) continue;
        const bool engine = whole.match(text, place).has_value();
        any = any || engine;
        ASSERT_EQ(places.contains(place), engine) << pattern << " at " << place << " of \"" << text << "\"";
      }
      const common::Expected<bool> found_any = starts->any(text);
      ASSERT_TRUE(found_any) << pattern;
      ASSERT_EQ(*found_any, any) << pattern << " in \"" << text << "\"";
    }
    // A long text, where the automaton keeps the moves it worked out: its first and last
    // places.
    if (round % 4 != 0) continue;
    const std::string text = random_text(random, 4000);
    ASSERT_GE(text.size(), 4096u);
    const common::Expected<MatchStarts::Places> found = starts->find_all(text);
    ASSERT_TRUE(found) << pattern;
    const MatchStarts::Places& places = *found;
    for (std::size_t place = 0; place <= text.size(); ++place) {
      if (place == 200) place = text.size() - 200;
      if (place < text.size() && (static_cast<unsigned char>(text[place]) & 0xC0) == 0x80) continue;
      ASSERT_EQ(places.contains(place), whole.match(text, place).has_value()) << pattern << " at " << place;
    }
  }
}

TEST(MatchStartsTest, ManySetsOfStatesAreWorkedOutAfresh) {
  // Read backwards, "a[ab]{10}b" keeps track of the last eleven letters: thousands of sets of
  // states, more than are kept at once.
  const std::string pattern = "a[ab]{10}b";
  const std::optional<MatchStarts> starts = MatchStarts::compile(pattern, common::Regex::kNone);
  ASSERT_TRUE(starts.has_value());
  const common::Regex whole = common::Regex::must(pattern);
  std::mt19937 random(5);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += random() % 2 == 0 ? 'a' : 'b';
  const common::Expected<MatchStarts::Places> found = starts->find_all(text);
  ASSERT_TRUE(found);
  const MatchStarts::Places& places = *found;
  for (std::size_t place = 0; place <= text.size(); ++place) {
    ASSERT_EQ(places.contains(place), whole.match(text, place).has_value()) << place;
  }
}

TEST(MatchStartsTest, SyntaxItDoesNotHandleIsLeftToTheEngine) {
  for (const std::string_view pattern : {"(?<=a)b", "(?<!a)b",     "(a)\\1",  "a*+",         "(?>a)",  "(?i)a", "\\x41",
                                         "a{,3}",   "[[:alpha:]]", "\\p{L}",  "a{2000}",     "(?=a)*", "a**",   "\\Z",
                                         "\\z",     "(?#note)",    "\\Qa\\E", "(?P<name>a)", "a)",     "(a",    "[a"}) {
    EXPECT_FALSE(MatchStarts::compile(pattern, common::Regex::kNone).has_value()) << pattern;
  }
  EXPECT_FALSE(MatchStarts::compile("a", common::Regex::kMultiline).has_value());
  EXPECT_TRUE(MatchStarts::compile("a{2,1000}", common::Regex::kNone).has_value());
}

// The engine's match limit at one for the life of the object: every search it makes gives up,
// those that decide which characters an item takes included.
class EngineGivingUp {
 public:
  EngineGivingUp() { common::Regex::set_match_limit(1); }
  ~EngineGivingUp() { common::Regex::set_match_limit(1'000'000); }
  EngineGivingUp(const EngineGivingUp&) = delete;
  EngineGivingUp& operator=(const EngineGivingUp&) = delete;
};

TEST(MatchStartsTest, AnItemTheEngineCouldNotDecideIsNoAnswerAndIsAskedAgain) {
  // Items no other test uses: the engine is first asked about them here. "[%#]" is first met
  // on ASCII text; "[\s%]" on ASCII, then beyond it (a line separator), in a later search.
  const std::optional<MatchStarts> ascii = MatchStarts::compile("[%#]+~", common::Regex::kNone);
  const std::optional<MatchStarts> wide = MatchStarts::compile("[\\s%]+~", common::Regex::kNone);
  ASSERT_TRUE(ascii && wide);
  ASSERT_TRUE(wide->any("x ~").value_or(false));
  const std::string line_separator = "x\u2028~";
  {
    const EngineGivingUp giving_up;
    EXPECT_FALSE(ascii->find_all("a %#~").ok());
    EXPECT_FALSE(ascii->any("a %#~").ok());
    EXPECT_FALSE(wide->find_all(line_separator).ok());
    EXPECT_FALSE(wide->any(line_separator).ok());
    EXPECT_TRUE(wide->any("x ~").value_or(false)) << "what was decided before stands";
  }
  // Nothing of the attempts that gave up was kept.
  const common::Expected<MatchStarts::Places> places = ascii->find_all("a %#~");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->next(0), 2u);
  EXPECT_EQ(places->next(3), 3u);
  EXPECT_EQ(places->next(4), std::string_view::npos);
  const common::Expected<MatchStarts::Places> wide_places = wide->find_all(line_separator);
  ASSERT_TRUE(wide_places);
  EXPECT_EQ(wide_places->next(0), 1u);
  EXPECT_EQ(wide_places->next(2), std::string_view::npos);
}

TEST(MatchStartsTest, FixedLengthMeansOneEndFromEachBeginning) {
  const struct {
    std::string_view pattern;
    bool fixed;
  } cases[] = {
      {"curl", true},     {"paypa[l1i|]", true}, {"\\.(?!com|org)", true}, {"/dev/(?:tcp|udp)/", true},
      {"a{3}\\b$", true}, {"(?:ab|cd)e", true},  {"a\\s+", false},         {"(?:ab|a)", false},
      {"a{2}b?", false},  {"a{1,2}", false},     {"a\\s*?", false},        {"(?:a|a\\s+)", false},
  };
  for (const auto& c : cases) {
    const std::optional<MatchStarts> starts = MatchStarts::compile(c.pattern, common::Regex::kNone);
    ASSERT_TRUE(starts.has_value()) << c.pattern;
    EXPECT_EQ(starts->fixed_length(), c.fixed) << c.pattern;
    EXPECT_EQ(MatchStarts::fixed_length_of(c.pattern, common::Regex::kNone), std::optional<bool>(c.fixed)) << c.pattern;
  }
  EXPECT_EQ(MatchStarts::fixed_length_of("(?<=a)b", common::Regex::kNone), std::nullopt);
  EXPECT_EQ(MatchStarts::fixed_length_of("a", common::Regex::kMultiline), std::nullopt);
}

TEST(MatchStartsTest, NextPlaceAcrossWordsAndSummaries) {
  MatchStarts::Places places(400000);
  for (const std::size_t place : {5, 63, 64, 4095, 4096, 300000, 400000}) places.add(place);
  std::vector<std::size_t> walked;
  for (std::size_t at = places.next(0); at != std::string_view::npos; at = places.next(at + 1)) walked.push_back(at);
  EXPECT_EQ(walked, (std::vector<std::size_t>{5, 63, 64, 4095, 4096, 300000, 400000}));
  EXPECT_EQ(places.next(400001), std::string_view::npos);
  EXPECT_EQ(MatchStarts::Places(10).next(0), std::string_view::npos);
}

}  // namespace
}  // namespace oxlan::gate_probe
