/*
 * Runs tables of URLs through the scanner and compares the complete list of findings, in order,
 * and the level that results. Most tests hand their rows to expect_cases(), which scans them all
 * with one scanner on a manual clock. Several findings may add up for one URL, and the most
 * serious of them sets the level; a malformed authority is reported alone. The last tests call
 * split_url() directly and scan a text of ten mebibytes.
 */
#include "gate_probe/url_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"

namespace oxlan::gate_probe {
namespace {

using Findings = std::vector<std::string>;

// Findings are compared letter for letter, so a change to the scanner's wording has to be made
// here as well.
const std::string kHttp = "Insecure HTTP connection (no TLS)";
const std::string kIp = "IP-based URL (common in phishing)";
const std::string kHomograph = "Homograph attack: Cyrillic characters in domain";
const std::string kData = "Data URI detected (can embed malicious content)";
const std::string kScript = "JavaScript URI (XSS vector)";
const std::string kInvalid = "Invalid URL";

// A phishing finding quotes the source of the expression that matched, so the rows take it from
// the scanner's own list instead of repeating it.
std::string phishing(const std::string& pattern) {
  return "Phishing pattern detected: " + pattern;
}

struct UrlCase {
  std::string url;
  Findings findings;
  ThreatLevel level;
};

// The scanner is shared by all rows, so anything carried over from one URL to the next would show
// as an extra finding. A URL has no content to measure, hence the size of zero and the empty hash.
void expect_cases(const std::vector<UrlCase>& cases) {
  const common::ManualClock clock;
  const URLScanner scanner(clock);
  for (const auto& c : cases) {
    const ScanResult result = scanner.scan(c.url);
    EXPECT_EQ(result.threats, c.findings) << c.url;
    EXPECT_EQ(result.threat_level, c.level) << c.url;
    EXPECT_EQ(result.file_type, "url");
    EXPECT_EQ(result.file_size, 0);
    EXPECT_EQ(result.sha256, "");
  }
}

TEST(UrlScannerTest, TransportAndAddressHosts) {
  expect_cases({
      {"", {}, ThreatLevel::kClean},
      {"https://example.com/", {}, ThreatLevel::kClean},
      {"http://example.com/", {kHttp}, ThreatLevel::kSuspicious},
      {"http://192.168.1.1/x", {kHttp, kIp}, ThreatLevel::kMalicious},
      {"HTTP://192.168.1.1/x", {kHttp}, ThreatLevel::kSuspicious},  // the address pattern is case-sensitive
      {"https://999.1.1.1", {kIp}, ThreatLevel::kMalicious},        // no range test
      {"https://10.0.0.1234/", {kIp}, ThreatLevel::kMalicious},
      {"ftp://10.0.0.1/x", {}, ThreatLevel::kClean},
      {"https://user@10.0.0.1/", {}, ThreatLevel::kClean},
      {"//10.0.0.1/x", {}, ThreatLevel::kClean},
      {"http:free.tk", {kHttp}, ThreatLevel::kSuspicious},  // no "//": no host
  });
}

// Brackets must come in pairs and hold an IPv6 address, with a non-empty zone if there is a "%",
// or the "v1.fe" form; an IPv4 address inside them is refused. The javascript row has a broken
// host and yields only the invalid finding, not the script one as well.
TEST(UrlScannerTest, BracketedHostsAndMalformedAuthorities) {
  expect_cases({
      {"https://[::1]:8080/", {}, ThreatLevel::kClean},
      {"https://[fe80::1%25eth0]/", {}, ThreatLevel::kClean},
      {"https://[v1.fe]/", {}, ThreatLevel::kClean},
      {"https://[::1/", {kInvalid}, ThreatLevel::kBlocked},
      {"https://::1]/", {kInvalid}, ThreatLevel::kBlocked},
      {"https://[1.2.3.4]/", {kInvalid}, ThreatLevel::kBlocked},
      {"https://[zz]/", {kInvalid}, ThreatLevel::kBlocked},
      {"https://[fe80::1%]/", {kInvalid}, ThreatLevel::kBlocked},
      {"javascript://[x/alert(1)", {kInvalid}, ThreatLevel::kBlocked},
      // U+2100 normalises to "a/c": a separator forged by compatibility characters.
      {"https://ex\u2100ample.com/", {kInvalid}, ThreatLevel::kBlocked},
      // Full-width letters normalise without a separator: accepted.
      {"https://\uFF45\uFF58.com/", {}, ThreatLevel::kClean},
  });
}

TEST(UrlScannerTest, HostHeuristics) {
  // 97 letters and the three characters of ".io" make 100, the longest host accepted without a
  // finding; one more "a" below gives the 101 that is reported.
  const std::string host100 = std::string(97, 'a') + ".io";
  // The ending is compared after the port is cut off and the case lowered, and it needs its dot:
  // "tk" alone and "free.tk." do not end in ".tk". Subdomain levels are the dots in the host:
  // "a.b.c.d.e" has four and passes, "a.b.c.d.e.f" has five.
  expect_cases({
      {"https://free.tk", {"Suspicious TLD: .tk"}, ThreatLevel::kSuspicious},
      {"https://free.TK:8080/path", {"Suspicious TLD: .tk"}, ThreatLevel::kSuspicious},
      {"//free.onion/", {"Suspicious TLD: .onion"}, ThreatLevel::kSuspicious},
      {"https://free.tk./", {}, ThreatLevel::kClean},
      {"https://tk/", {}, ThreatLevel::kClean},
      {"free.tk/path", {}, ThreatLevel::kClean},
      {"https://a.b.c.d.e/", {}, ThreatLevel::kClean},
      {"https://a.b.c.d.e.f/", {"Excessive subdomains: 5 levels"}, ThreatLevel::kSuspicious},
      {"https://" + host100 + "/", {}, ThreatLevel::kClean},
      {"https://a" + host100 + "/", {"Abnormally long domain: 101 chars"}, ThreatLevel::kSuspicious},
  });
}

TEST(UrlScannerTest, CyrillicLookAlikesPunycodeAndCase) {
  // One look-alike letter is enough, but it must belong to the scanner's set; being Cyrillic does
  // not suffice. The host is lowered before the test.
  expect_cases({
      {"https://g\u043E\u043Egle.com", {kHomograph}, ThreatLevel::kMalicious},
      {"https://\u0410bc.com", {kHomograph}, ThreatLevel::kMalicious},  // capital A lowers to a member
      {"https://\u0412bc.com", {}, ThreatLevel::kClean},                // capital VE lowers to a non-member
      {"https://xn--80ak6aa92e.com", {}, ThreatLevel::kClean},          // already ASCII-compatible
      {"https://example.com/\u0430", {}, ThreatLevel::kClean},          // only the host counts
  });
}

TEST(UrlScannerTest, PhishingPatternsQuoteTheirTextInListOrder) {
  const auto& patterns = URLScanner::phishing_patterns();
  // The rows below pick patterns by index, up to 17, so a wrong size stops the test here before
  // any of them is read. Inserting a pattern shifts the indexes.
  ASSERT_EQ(patterns.size(), 19u);
  EXPECT_EQ(patterns[0], R"(login.*\.(?!com|org|net|gov))");
  // For patterns[0], "login.php" matches because its dot is followed by "php". In "login.com" the
  // only dot after "login" is followed by "com", which the look-ahead refuses; the dot in
  // "example.com" comes too early to count.
  expect_cases({
      {"https://login-paypal.tk/verify",
       {"Suspicious TLD: .tk", phishing(patterns[0]), phishing(patterns[3])},
       ThreatLevel::kMalicious},
      {"https://example.com/login.php", {phishing(patterns[0])}, ThreatLevel::kMalicious},
      {"https://example.com/LOGIN.html", {phishing(patterns[0])}, ThreatLevel::kMalicious},
      {"https://example.com/login.com", {}, ThreatLevel::kClean},
      {"https://example.com/login\n.php", {}, ThreatLevel::kClean},  // "." never crosses a line feed
      {"https://www.google.com/", {}, ThreatLevel::kClean},
      {"https://example.com/signin?x=1/signin/credential", {phishing(patterns[17])}, ThreatLevel::kMalicious},
  });
}

TEST(UrlScannerTest, DataAndScriptUris) {
  expect_cases({
      {"data:text/html,hi", {kData}, ThreatLevel::kSuspicious},
      {"DATA:text/html,hi", {}, ThreatLevel::kClean},
      {"javascript:alert(1)", {kScript}, ThreatLevel::kBlocked},
      {"JAVASCRIPT:alert(1)", {kScript}, ThreatLevel::kBlocked},
      {" javascript:alert(1)", {}, ThreatLevel::kClean},
      {"java\tscript:alert(1)", {}, ThreatLevel::kClean},
      {"javascript://example.com/%0aalert(1)", {kScript}, ThreatLevel::kBlocked},
  });
}

TEST(UrlScannerTest, BytesThatAreNotUtf8AreScreenedNotSkipped) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the "a" of "ample" is one. In the second row \xc3 opens a two-byte sequence that "(" cannot
  // complete.
  expect_cases({{"https://ex\xff"
                 "ample.tk/",
                 {"Suspicious TLD: .tk"},
                 ThreatLevel::kSuspicious},
                {"javascript:\xc3(1)", {kScript}, ThreatLevel::kBlocked}});
}

TEST(UrlScannerTest, SplitKeepsSchemeAndHostOnly) {
  // Blanks in front, the user name and password, and the port are all dropped, and scheme and host
  // are lowered. A scheme cannot begin with a digit, and without "//" there is no host, even with
  // an "@".
  const UrlParts parts = split_url("  HTTPS://User:Pw@WWW.Example.COM:8443/p?q#f");
  EXPECT_TRUE(parts.valid);
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "www.example.com");
  EXPECT_EQ(split_url("1http://x").scheme, "");
  EXPECT_EQ(split_url("mailto:a@b").host, "");
}

TEST(UrlScannerTest, HugeHostileUrlIsScreened) {
  const common::ManualClock clock;
  const URLScanner scanner(clock);
  std::string url = "https://example.com/";
  // Millions of partial matches: "login" without a later dot, "account update" without
  // "confirm", "secure" without "verify".
  while (url.size() < 10 * 1024 * 1024) url += "account update login secure ";
  EXPECT_EQ(scanner.scan(url).threat_level, ThreatLevel::kClean);
  // The last word completes patterns[2]. Its opening words occur hundreds of thousands of times,
  // yet the pattern is reported once.
  url += "confirm";
  EXPECT_EQ(scanner.scan(url).threats, Findings{phishing(URLScanner::phishing_patterns()[2])});
}

}  // namespace
}  // namespace oxlan::gate_probe
