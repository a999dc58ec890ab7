/*
 * Feeds page texts and addresses to the threat analyzer and checks the findings, their order and
 * the score. Phishing rows, download rows and the login check add to the threats, while bot
 * detection rows add to the indicators. Each finding adds a fixed weight to the score, which is
 * held at 1.0: 0.2 for a phishing row, 0.15 for a download row, 0.1 for a bot detection row and
 * 0.3 for a login form on a host outside the major domains. The tables themselves are pinned as
 * well, because their order decides the order of the findings and of the additions.
 */
#include "sight_pod/page_analyzer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxlan::sight_pod {
namespace {

using Texts = std::vector<std::string>;

// The host is appended to this text, so an empty host leaves it with its trailing space.
const std::string kLoginForm = "Login form on non-standard domain: ";

// Returns the keys in stored order. An indicator is present only when its row matched, so a false
// value counts as a failure.
std::vector<std::string> indicator_keys(const ScreenshotAnalysis& analysis) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : analysis.indicators) {
    EXPECT_TRUE(value) << key;
    keys.push_back(key);
  }
  return keys;
}

TEST(PageAnalyzer, RowsScoresAndLabels) {
  struct Case {
    // White space between words is not treated alike everywhere: two spaces after "account" still
    // match, two between "has" and "been" do not. A file ending must also end the word, so
    // "setup.exe2" is no finding.
    const char* text;
    // User name, password and port are dropped from the host, and it is lower-cased. A backslash
    // ends the authority part, so in "evil.tk\@accounts.google.com" the host is evil.tk and not
    // the major domain behind the at sign.
    const char* url;
    Texts threats;
    Texts indicators;
    double risk;
  };
  const Case cases[] = {
      {"", "", {}, {}, 0.0},
      // The login test runs only with an address.
      {"Please log in", "", {}, {}, 0.0},
      // Login words on a major sign-in domain or a host below one, in any case.
      {"password", "https://accounts.google.com/signin", {}, {}, 0.0},
      {"Sign in", "https://WWW.GITHUB.COM/login", {}, {}, 0.0},
      // A major domain's text elsewhere in a host does not make the host major.
      {"password", "https://google.com.evil.tk/", {kLoginForm + "google.com.evil.tk"}, {}, 0.3},
      {"password", "https://notgoogle.com/", {kLoginForm + "notgoogle.com"}, {}, 0.3},
      {"password", "https://evil.tk\\@accounts.google.com/", {kLoginForm + "evil.tk"}, {}, 0.3},
      {"LOG IN", "https://user:pw@Shop.Example.ORG:8443/x", {kLoginForm + "shop.example.org"}, {}, 0.3},
      // No authority part, or one that does not parse: the host is empty.
      {"signin", "report.html", {kLoginForm}, {}, 0.3},
      {"password", "http://[::1/login", {kLoginForm}, {}, 0.3},
      // "designing" holds "signin"; a hyphen is not white space.
      {"designing", "https://example.org", {kLoginForm + "example.org"}, {}, 0.3},
      {"sign-in", "https://example.org", {}, {}, 0.0},
      {"Your account has been suspended. Verify your identity immediately and enter your SSN.",
       "",
       {"Phishing: account verification prompt", "Phishing: account threat", "Urgency language",
        "Phishing: sensitive data request"},
       {},
       0.8},
      {"log in to confirm", "", {"Phishing: login prompt"}, {}, 0.2},
      {"your account  has been locked", "", {"Phishing: account threat"}, {}, 0.2},
      {"your account has  been locked", "", {}, {}, 0.0},
      {"your\naccount\thas been closed", "", {"Phishing: account threat"}, {}, 0.2},
      {"Checking via Cloudflare", "", {}, {"Bot detection: CAPTCHA", "Cloudflare protection"}, 0.2},
      {"403 Forbidden. Please enable JavaScript. Ray ID: 1",
       "",
       {},
       {"Access denied", "Anti-bot check", "Cloudflare protection"},
       0.3},
      {"get SETUP.EXE", "", {"Suspicious download: executable"}, {}, 0.15},
      {"get setup.exe2", "", {}, {}, 0.0},
      {"Install now", "", {"Download prompt"}, {}, 0.15},
  };
  const ScreenshotThreatAnalyzer analyzer;
  for (const Case& c : cases) {
    const ScreenshotAnalysis analysis = analyzer.analyze_text(c.text, c.url);
    EXPECT_EQ(analysis.threats, c.threats) << c.text << " @ " << c.url;
    EXPECT_EQ(indicator_keys(analysis), c.indicators) << c.text;
    // Compared with a tolerance of a few units in the last place, because three additions of 0.1
    // give 0.30000000000000004 and not 0.3.
    EXPECT_DOUBLE_EQ(analysis.risk_score, c.risk) << c.text << " @ " << c.url;
  }
}

// The first page sums to 0.2, 0.4, 0.6000000000000001 and then 0.8, so plain equality holds there.
// Its address contains "login" but adds nothing, since login words are looked for in the page
// text.
TEST(PageAnalyzer, ScoreIsExactAndCappedAtOne) {
  const ScreenshotThreatAnalyzer analyzer;
  // Four phishing rows add up to exactly 0.8.
  EXPECT_EQ(analyzer
                .analyze_text("Your account has been suspended! Verify your identity immediately. Enter your SSN.",
                              "https://paypa1-login.example/verify")
                .risk_score,
            0.8);
  const ScreenshotAnalysis everything = analyzer.analyze_text(
      "Password: sign in to verify. Update your billing urgently: your account will be closed. Enter your bank "
      "details. CAPTCHA, access denied, browser check, DDoS protection. Download now: tool.scr",
      "https://login.example.net/");
  // Five phishing rows, the login form and two download rows make eight threats. With the four
  // indicators the weights come to 1.0 + 0.3 + 0.3 + 0.4 = 2.0, which the cap brings down to 1.0.
  EXPECT_EQ(everything.threats.size(), 8u);
  EXPECT_EQ(everything.indicators.size(), 4u);
  EXPECT_EQ(everything.risk_score, 1.0);
}

TEST(PageAnalyzer, TablesHoldTheirRowsInOrder) {
  const auto descriptions = [](const std::vector<ScreenshotThreatAnalyzer::PatternRow>& rows) {
    Texts out;
    for (const auto& row : rows) {
      // Searching backwards from position 0 can match at the start only, so this is a prefix test:
      // each pattern has to ignore case by itself.
      EXPECT_EQ(row.pattern.rfind("(?i)", 0), 0u) << row.pattern;
      out.push_back(row.description);
    }
    return out;
  };
  EXPECT_EQ(descriptions(ScreenshotThreatAnalyzer::phishing_patterns()),
            (Texts{"Phishing: account verification prompt", "Phishing: account threat", "Urgency language",
                   "Phishing: sensitive data request", "Phishing: login prompt"}));
  EXPECT_EQ(descriptions(ScreenshotThreatAnalyzer::bot_detection_patterns()),
            (Texts{"Bot detection: CAPTCHA", "Access denied", "Anti-bot check", "Cloudflare protection"}));
  EXPECT_EQ(descriptions(ScreenshotThreatAnalyzer::download_patterns()),
            (Texts{"Suspicious download: executable", "Download prompt"}));
  // The optional white space accepts both "signin" and "sign in", but not "sign-in".
  EXPECT_EQ(ScreenshotThreatAnalyzer::login_pattern(), R"((?i)(sign\s*in|log\s*in|password))");
  EXPECT_EQ(ScreenshotThreatAnalyzer::major_domains(), (Texts{"google.com", "microsoft.com", "apple.com", "amazon.com",
                                                              "facebook.com", "github.com", "twitter.com"}));
}

TEST(PageAnalyzer, DictionaryForm) {
  EXPECT_EQ(ScreenshotAnalysis{}.to_dict().dump(), R"({"risk_score":0.0,"threats":[],"indicators":{}})");
  // One word may match two rows: "cloudflare" sets both the CAPTCHA and the Cloudflare indicator,
  // and "blocked" sets the third.
  const ScreenshotAnalysis analysis =
      ScreenshotThreatAnalyzer().analyze_text("cloudflare says: blocked. Download here", "");
  // The weights are added in table order in double precision: 0.1 + 0.1 + 0.1 + 0.15.
  EXPECT_EQ(analysis.to_dict().dump(),
            R"({"risk_score":0.45000000000000007,"threats":["Download prompt"],)"
            R"("indicators":{"Bot detection: CAPTCHA":true,"Access denied":true,"Cloudflare protection":true}})");
}

TEST(PageAnalyzer, HostileInputIsScoredNotFatal) {
  const ScreenshotThreatAnalyzer analyzer;
  // Bytes that are not UTF-8, control characters and a huge page full of near misses.
  std::string page = "pass\xff\xfeword \x1b[31m sign\xc3 in";
  while (page.size() < 4 * 1024 * 1024) page += "your account has been sign verify your enter your download ";
  // The stray bytes break up "password" and "sign in", and the repeated phrases start like table
  // rows but stop before the deciding word.
  const ScreenshotAnalysis analysis = analyzer.analyze_text(page, "https://\xff\xfe.example/\x1b]0;x\x07");
  EXPECT_EQ(analysis.threats, Texts{}) << analysis.to_dict().dump();
  // Covers the indicators too, since a single one would add 0.1.
  EXPECT_EQ(analysis.risk_score, 0.0);
  // The bracket is never closed, so the host is empty, yet the login form is still reported.
  EXPECT_EQ(analyzer.analyze_text("password", "https://[v1.x/").threats, Texts{kLoginForm});
}

}  // namespace
}  // namespace oxlan::sight_pod
