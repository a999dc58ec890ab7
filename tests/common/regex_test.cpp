#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace oxlan::common {
namespace {

std::vector<std::string> texts(const Regex& re, std::string_view subject) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(subject)) out.emplace_back(m.text(subject));
  return out;
}

TEST(Regex, CompileErrorsAreReported) {
  const auto unclosed = Regex::compile("(unclosed");
  ASSERT_FALSE(unclosed);
  EXPECT_NE(unclosed.error().find(" at position "), std::string::npos) << unclosed.error();
  EXPECT_DEATH(Regex::must("[z-a]"), "bad built-in regular expression");
}

TEST(Regex, SearchMatchFullmatchAndGroups) {
  const auto re = Regex::must(R"((?P<cmd>rm|curl)\s+(-\w+)?\s*(\S+))");
  EXPECT_EQ(re.group_count(), 3u);
  const std::string subject = "please curl   http://x.test now";
  const auto m = re.search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(subject), "curl   http://x.test");
  EXPECT_EQ(m->group(subject, 1), "curl");
  EXPECT_FALSE(m->groups[1].has_value());  // the optional flag group did not take part
  EXPECT_EQ(m->group(subject, 2), "");
  EXPECT_EQ(m->group(subject, 3), "http://x.test");

  EXPECT_FALSE(re.match(subject));
  EXPECT_TRUE(re.match(subject, 7));
  EXPECT_FALSE(re.search(subject, 100));
  // fullmatch backtracks into alternatives to reach the end, as Python does.
  EXPECT_TRUE(Regex::must("a|ab").fullmatch("ab"));
  EXPECT_FALSE(Regex::must("a|ab").fullmatch("abc"));
  EXPECT_EQ(Regex::must("a|ab").match("ab")->end, 1u);
}

TEST(Regex, SearchWhereTriesEveryWayThePatternMatches) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::size_t begin, end;  // the only span allowed
    std::optional<std::pair<std::size_t, std::size_t>> found;
  };
  const std::vector<Case> cases = {
      {"a|ab", "abc", 0, 2, {{0, 2}}},                     // another end from the same start
      {"ab", "ab ab", 3, 5, {{3, 5}}},                     // a later start
      {"a+", "aaaa", 1, 3, {{1, 3}}},                      // a repeat gives back what it took
      {".*x", "axbx", 2, 4, {{2, 4}}},                     // a leading .* is tried at every start
      {"(?>ab|a)c", "abc", 0, 3, {{0, 3}}},                //
      {"(?>a|ab)c", "abc", 0, 3, std::nullopt},            // an atomic group keeps its choice
      {"b$", "ab c", 1, 2, std::nullopt},                  // anchors see the whole subject
      {"b(?= )", "ab c", 1, 2, {{1, 2}}},                  //
      {"(*ACCEPT)x", "yy", 1, 2, std::nullopt},            // an early end is checked as well
      {"a(*ACCEPT)|ab", "ab", 0, 2, std::nullopt},         // and, not fitting, stops that start
      {"a(*ACCEPT)|ab", "ab", 0, 1, {{0, 1}}},             //
      {"\xC3\xA9.", "\xC3\xA9\xC3\xA9x", 2, 5, {{2, 5}}},  // spans count bytes
      {"", "abc", 1, 1, {{1, 1}}},
      {"(*UCP)a|ab", "abc", 0, 2, {{0, 2}}},  // settings stay in front
      {"a\\Qb|c", "ab|c", 0, 4, {{0, 4}}},    // a quote left open
  };
  // Extended syntax with a comment left open.
  const Regex verbose = Regex::must("a | ab  # two ways", Regex::kVerbose);
  EXPECT_TRUE(verbose.search_where("ab", [](std::size_t b, std::size_t e) { return b == 0 && e == 2; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " in " + c.subject);
    const Regex re = Regex::must(c.pattern);
    const auto found =
        re.search_where(c.subject, [&c](std::size_t b, std::size_t e) { return b == c.begin && e == c.end; });
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(std::make_pair(found->begin, found->end), *c.found);
    }
  }
  // The plain search is unchanged afterwards on the same thread.
  EXPECT_EQ(Regex::must("a|ab").search("abc")->end, 1u);
}

TEST(Regex, UnicodeAwareFlagsAndLookaround) {
  EXPECT_TRUE(Regex::must("stra\xC3\x9F"
                          "e",
                          Regex::kIgnoreCase)
                  .matches_anywhere("STRA\xE1\xBA\x9E"
                                    "E"));
  EXPECT_TRUE(Regex::must("\xCF\x83", Regex::kIgnoreCase).matches_anywhere("\xCE\xA3"));  // σ ~ Σ
  EXPECT_TRUE(Regex::must(R"(^\w+$)").matches_anywhere("\xC3\xA9t\xC3\xA9"));             // \w is Unicode
  EXPECT_TRUE(Regex::must(R"(\d)").matches_anywhere("\xD9\xA3"));
  EXPECT_TRUE(Regex::must(R"(^b)", Regex::kMultiline).matches_anywhere("a\nb"));
  EXPECT_FALSE(Regex::must(R"(^b)").matches_anywhere("a\nb"));
  EXPECT_TRUE(Regex::must("a.b", Regex::kDotAll).matches_anywhere("a\nb"));
  EXPECT_TRUE(Regex::must(" a  b # comment", Regex::kVerbose).matches_anywhere("ab"));
  EXPECT_TRUE(Regex::must(R"(curl(?=.*\|\s*sh))").matches_anywhere("curl x | sh"));
  EXPECT_FALSE(Regex::must(R"(curl(?!.*\|\s*sh))").matches_anywhere("curl x | sh"));
  EXPECT_TRUE(Regex::must(R"((?<=sudo )rm)").matches_anywhere("sudo rm -rf"));
}

TEST(Regex, PythonOnlySyntaxIsTranslated) {
  // Python's \Z is the very end: no match before a final newline.
  const auto end = Regex::must(R"(done\Z)");
  EXPECT_TRUE(end.matches_anywhere("all done"));
  EXPECT_FALSE(end.matches_anywhere("all done\n"));
  EXPECT_TRUE(Regex::must(R"(x\\Z)").matches_anywhere("x\\Z"));  // an escaped backslash stays literal
  EXPECT_TRUE(Regex::must(R"([\]Z]+)").fullmatch("]Z"));
  EXPECT_TRUE(Regex::must(R"(\u00e9\U0001F600)").matches_anywhere("\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_TRUE(Regex::must("^a{,2}$").matches_anywhere("aa"));
  EXPECT_FALSE(Regex::must("^a{,2}$").matches_anywhere("aaa"));
  EXPECT_TRUE(Regex::must(R"((?P<w>ab)(?P=w))").matches_anywhere("abab"));
  EXPECT_EQ(Regex::must(R"(done\Z)").pattern(), R"(done\Z)");
}

TEST(Regex, FindAllAndReplaceHandleEmptyMatchesAsPython) {
  EXPECT_EQ(texts(Regex::must(R"(\w*)"), "ab cd"), (std::vector<std::string>{"ab", "", "cd", ""}));
  EXPECT_EQ(texts(Regex::must("|a"), "a"), (std::vector<std::string>{"", "a", ""}));
  // An empty match steps over a whole code point, never into one.
  EXPECT_EQ(Regex::must("x*").replace_all("\xC3\xA9x", "-"), "-\xC3\xA9--");
  EXPECT_EQ(Regex::must("x*").replace_all("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(Regex::must(R"(\d+)").replace_all("a1b22c", "#"), "a#b#c");
  EXPECT_EQ(Regex::must("z").replace_all("abc", "#"), "abc");
  EXPECT_EQ(Regex::must(R"(\d)").replace_all("1", R"(\1$0)"), R"(\1$0)");  // replacement is literal
}

TEST(Regex, InvalidUtf8SubjectsStillSearch) {
  const std::string subject = "\xFF\xFE rm -rf / \xC3(";
  const auto m = Regex::must(R"(rm\s+-\w+)").search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 3u);
  EXPECT_TRUE(Regex::must(R"(\()").matches_anywhere(subject));
  EXPECT_EQ(texts(Regex::must("."),
                  "a\xFF"
                  "b")
                .size(),
            2u);  // invalid bytes match nothing
}

TEST(Regex, MatchLimitMeansNoMatchAndAWarning) {
  LogCapture capture;
  const std::string subject = std::string(100'000, 'a') + "b";
  const auto re = Regex::must("(a+)+$");
  EXPECT_FALSE(re.search(subject));
  EXPECT_TRUE(capture.contains("WARNING:oxlan.regex:"));
  EXPECT_TRUE(capture.contains("(a+)+$"));
  EXPECT_FALSE(capture.contains("aaaa"));  // the subject is never logged

  // Found only after some backtracking: a low limit turns it into no match.
  const auto backtracking = Regex::must("(x+x+)+y");
  const std::string found_late = std::string(14, 'x') + "z xxy";
  Regex::set_match_limit(1000);
  EXPECT_FALSE(backtracking.search(found_late));
  // The checked searches tell a search that gave up from one that found nothing.
  const auto gave_up = backtracking.search_checked(found_late);
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error(), "match limit reached");
  EXPECT_FALSE(backtracking.match_checked(found_late).ok());
  EXPECT_FALSE(Regex::must("(x+x+)+y|.*").fullmatch_checked(found_late).ok());
  Regex::set_match_limit(1'000'000);
  EXPECT_TRUE(backtracking.search(found_late));
  const auto found = backtracking.search_checked(found_late, 3);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->begin, 16u);
  const auto anchored = backtracking.match_checked(found_late, 15);
  ASSERT_TRUE(anchored.ok());
  EXPECT_FALSE(anchored->has_value()) << "no match begins at the blank";
  const auto whole = Regex::must("x+y|x+z xxy").fullmatch_checked(found_late);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->has_value());
  EXPECT_FALSE(backtracking.fullmatch_checked(found_late)->has_value()) << "no match covers the whole subject";
}

// Short subjects run on the interpreter until a pattern has been used often; long ones go to
// the JIT at once. Both must answer alike, limits included.
TEST(Regex, InterpreterAndJitAgree) {
  const auto re = Regex::must("(?i)curl\\s+[^|]*\\|\\s*(ba)?sh\\b");
  const std::string hit = "curl -s http://x.test/a.sh | bash";
  const std::string miss = "curl -s http://x.test/a.sh > a.sh";
  const std::string long_hit = std::string(8192, ' ') + hit;
  for (int round = 0; round < 100; ++round) {  // crosses the point where the JIT takes over
    ASSERT_TRUE(re.search(hit)) << round;
    ASSERT_FALSE(re.search(miss)) << round;
  }
  EXPECT_TRUE(re.search(long_hit));

  LogCapture capture;
  const auto runaway = Regex::must("(a+)+$");
  EXPECT_FALSE(runaway.search(std::string(40, 'a') + "b"));  // interpreter, short subject
  EXPECT_TRUE(capture.contains("WARNING:oxlan.regex:"));
}

TEST(Regex, EscapeRoundTrips) {
  const std::string literals[] = {"a.b*c",          "(x)[y]{z}",         "^$|\\",   "1+1=2?",  "-&~#",
                                  " tab\tnl\nvt\v", "\xC3\xA9t\xC3\xA9", "\\Z{,3}", "\\u0041", std::string("nul\0", 4)};
  for (const auto& literal : literals) {
    for (const unsigned flags : {0u, Regex::kVerbose | Regex::kIgnoreCase}) {
      const auto re = Regex::compile(regex_escape(literal), flags);
      ASSERT_TRUE(re) << literal;
      EXPECT_TRUE(re->fullmatch(literal)) << literal;
    }
  }
  EXPECT_EQ(regex_escape("a.b c_d"), "a\\.b\\ c_d");
}

TEST(Regex, OneRegexServesManyThreads) {
  const auto re = Regex::must(R"((\d+)-(\d+))");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string subject = "id " + std::to_string(t) + "-" + std::to_string(i) + " end";
        const auto m = re.search(subject);
        if (!m || m->group(subject, 1) != std::to_string(t) || m->group(subject, 2) != std::to_string(i)) ++failures;
        if (!re.fullmatch(std::to_string(i) + "-" + std::to_string(t))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace oxlan::common
