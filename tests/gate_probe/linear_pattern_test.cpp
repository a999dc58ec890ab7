#include "gate_probe/linear_pattern.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/regex.hpp"
#include "gate_probe/encoded_tables.hpp"

namespace oxlan::gate_probe {
namespace {

// The chained search must agree with a plain search of the whole expression on every text.
TEST(LinearPatternTest, AgreesWithTheWholeExpressionOnRandomTexts) {
  const std::vector<std::string> patterns = {
      "a.*b",           "a.*b.*c",         R"(ab.*\|\s*(ba)?sh)", R"(a\s+b.*c)",
      "x|a.*b|c.*a",    R"(a.*\.(?!b|c))", R"(b.*-c.*a\s+s)",     R"(>\s*/.*0>&1)",
      R"([ab]{2,}.*c)", R"(a.*[^b]c)",     R"(\|.*\|.*&\s*;)",
      // Pieces that open with letters, some of them quantified.
      "ab?c.*sh", "abc+.*x", "ca{2}b.*a", "sh.*cab|bb", "x1.*0a*", "ba(?=c)",
  };
  const std::string alphabet = "abc \n|sh.-/>0&1;x";
  const std::vector<std::string> chunks = {"ab", "abc", "caab", "sh", "cab", "x1", "bb", "ac"};
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  for (const auto& source : patterns) {
    const LinearPattern linear = LinearPattern::must(source);
    const common::Regex whole = common::Regex::must(source);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const std::size_t n = length(random);
      for (std::size_t i = 0; i < n; ++i) {
        text += random() % 4 == 0 ? chunks[random() % chunks.size()] : std::string(1, alphabet[letter(random)]);
      }
      ASSERT_EQ(linear.search(text), whole.search(text).has_value()) << source << " on \"" << text << "\"";
    }
  }
}

// The same for the screening rules themselves, on texts made of the words they look for.
TEST(LinearPatternTest, ScreeningRulesAgreeWithTheWholeExpression) {
  const std::vector<std::string> words = {
      "curl", "wget",      "|",         "sh",   "zsh", "python3", "-m",       "-",      "sudo",     "/bin/", "rm",
      "-rf",  "-r",        "-f",        "/",    "--",  "--force", "nc",       "-l",     "-nvl",     "-i",    ">&",
      "&>",   "/dev/tcp/", "/dev/udp/", "0>&1", ">",   ";",       "\n",       "base64", "--decode", "-d",    "echo",
      "x",    "import",    "socket",    "-c",   "dd",  "if=",     "of=/dev/", "miner",  "login",    "."};
  std::mt19937 random(2024);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> gap(0, 2);
  for (const auto& rule : detail::command_rules()) {
    const common::Regex whole = common::Regex::must(rule.pattern, rule.ignore_case ? common::Regex::kIgnoreCase : 0u);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (int i = length(random); i > 0; --i) {
        text += words[pick(random)];
        text += std::string(static_cast<std::size_t>(gap(random)), ' ');
      }
      ASSERT_EQ(rule.matcher.search(text), whole.search(text).has_value()) << rule.pattern << " on \"" << text << "\"";
    }
  }
}

TEST(LinearPatternTest, EveryTablePatternCompilesAndFindsItsOwnLetters) {
  // Searching a rule's own text gets past every piece's screen by letters, so every piece is
  // compiled (a table with a bad piece fails here, not in a user's scan).
  for (const auto& rule : detail::command_rules()) {
    const common::Regex whole = common::Regex::must(rule.pattern, rule.ignore_case ? common::Regex::kIgnoreCase : 0u);
    EXPECT_EQ(rule.matcher.search(rule.pattern), whole.search(rule.pattern).has_value()) << rule.pattern;
  }
  for (const auto& rule : detail::phishing_rules()) {
    const common::Regex whole = common::Regex::must(rule.pattern, common::Regex::kIgnoreCase);
    EXPECT_EQ(rule.matcher.search(rule.pattern), whole.search(rule.pattern).has_value()) << rule.pattern;
  }
}

TEST(LinearPatternTest, KeepsItsSourceAndFlags) {
  const LinearPattern pattern = LinearPattern::must("curl.*-X\\s+POST", common::Regex::kIgnoreCase);
  EXPECT_EQ(pattern.source(), "curl.*-X\\s+POST");
  EXPECT_TRUE(pattern.search("CURL -x post"));
  EXPECT_FALSE(pattern.search("curl\n-X POST"));
}

}  // namespace
}  // namespace oxlan::gate_probe
