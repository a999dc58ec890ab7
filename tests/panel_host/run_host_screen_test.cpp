// Which hosts a line of agent output names, and which of them a policy refuses.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "panel_host/host_screen.hpp"

namespace oxlan::panel_host {
namespace {

TEST(RunHostScreen, HostsAreReadAsAClientWouldReachThem) {
  struct Case {
    std::string line;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"no address here", {}},
      {"GET https://Example.COM/path?q=1", {"example.com"}},
      {"http://a.com:8080/x and https://b.org#frag", {"a.com", "b.org"}},
      {"https://allowed.com@evil.com/", {"evil.com"}},
      {"https://user:pw@allowed.com:1@evil.com", {"evil.com"}},
      {"https://evil.com#@allowed.com", {"evil.com"}},
      {"https://evil.com?@allowed.com", {"evil.com"}},
      {"HTTPS://EVIL.COM and HtTp://x.io", {"evil.com", "x.io"}},
      {"end of sentence https://ab.zz.", {"ab.zz"}},
      {"https://a.com/?next=https://b.com/", {"a.com", "b.com"}},
      {"odd https://a_b.com and https://a%2eb.com", {"a_b.com", "a%2eb.com"}},
      {"https://allowed.com\\@evil.com", {"allowed.com\\@evil.com"}},
      // Backslashes at the end of the authority, as JSON escapes a slash or a quote, end the host.
      {"{\"u\":\"https:\\/\\/json.com\\/x\"} \"see \\\"https://a.io\\\"\" https://b.io\\\\?x",
       {"json.com", "a.io", "b.io"}},
      {"https://a.io\\@b.io\\/", {"a.io\\@b.io\\"}},
      {"\"url\": \"https://quoted.com\"", {"quoted.com"}},
      {"<https://angle.com>", {"angle.com"}},
      {"ftp://not.web and https:// and https:/ and http: x", {}},
      {"xhttps://inside.com", {"inside.com"}},
      {"http://[::1]:8080/ and http://u@[fe80::1]", {"[::1]", "[fe80::1]"}},
      {"http://[::1]x:80/ and http://a:b@[::1:2]", {"[::1]x", "[::1:2]"}},
      // The numeric forms of one address are found as written; they are read when judged.
      {"curl http://2852039166/ http://0xA9FEA9FE/ http://[::ffff:a9fe:a9fe]/",
       {"2852039166", "0xa9fea9fe", "[::ffff:a9fe:a9fe]"}},
      // Browsers skip any run of slashes and backslashes after the scheme, and need none.
      {"https:///path http:/one.io HTTP:\\\\two.io https:/\\/three.io http:four.io",
       {"path", "one.io", "two.io", "three.io", "four.io"}},
      // A port that is a scheme with a slash after it holds another address.
      {"http://good.comhttp://evil.com/ https://a.io:https://b.io http://c.io:http/",
       {"good.comhttp", "evil.com", "a.io", "b.io", "c.io"}},
      // WebSocket addresses, the scheme a word of its own.
      {"ws://evil.com/ and wss://evil.com/feed", {"evil.com", "evil.com"}},
      {"WSS://Evil.com:443/x url=ws:a.io news://b.io rows:5 views:10 xws://c.io", {"evil.com", "a.io"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hosts_in_line(c.line), c.hosts);
  }
}

// A host is judged by the first rule whose domain it is or lies under; one that no rule names is
// refused by an allowlist and passes a denylist; hosts allowed always pass before any rule.
TEST(RunHostScreen, AHostIsJudgedByTheFirstRuleNamingItsDomainOrOneAbove) {
  struct Case {
    const char* host;
    bool passes;
  };
  struct Policy {
    const char* name;
    std::vector<std::string> allowed_always;
    std::vector<DomainRule> rules;
    std::vector<Case> cases;
  };
  const std::vector<Policy> policies = {
      {"allowlist",
       {},
       {{"Allowed.COM.", true}, {"ab.zz", true}},
       {{"allowed.com", true},
        {"api.allowed.com", true},
        {"a.b.ab.zz", true},
        {"notallowed.com", false},
        {"allowed.com.evil.net", false},
        {"ab", false},
        {"b.z", false},
        {"a_b.allowed.com", false},
        {"x%2eallowed.com", true},  // x.allowed.com
        {"allowed.com\\@evil.com", false},
        {"com", false}}},
      {"denylist",
       {},
       {{"evil.example", false}, {" .Bad.Example ", false}},
       {{"evil.example", false},
        {"a.evil.example", false},
        {"bad.example", false},
        {"fine.example", true},
        {"notevil.example", true},
        {"evil.example.fine.example", true},
        {"localhost", true},
        {"evil%2eexample", false},
        {"[::1]", true},
        // A client may read these as a refused name, so they never pass.
        {"fine.example\\@evil.example", false},
        {"fine.example%00.evil.example", false},
        {"1.2.3.256", false}}},
      {"first rule decides",
       {},
       {{"api.good.example", false}, {"good.example", true}, {"evil.com", false}, {"evil.com", true}},
       {{"api.good.example", false},
        {"v1.api.good.example", false},
        {"www.good.example", true},
        {"good.example", true},
        {"evil.com", false},
        {"other.example", false}}},
      {"the rule nearest the front wins, not the nearest name",
       {},
       {{"x.example", true}, {"y.x.example", false}},
       {{"z.y.x.example", true}, {"y.x.example", true}, {"other.example", false}}},
      {"no dot between its ends names no domain",
       {},
       {{"com.", true}, {".org", false}, {"*", true}, {"localhost", false}, {"good.example", true}},
       {{"evil.com", false}, {"good.org", false}, {"good.example", true}, {"localhost", false}}},
      {"allowed always first",
       {"b.evil.com", "Local.Host."},
       {{"evil.com", false}, {"good.example", true}},
       {{"b.evil.com", true},
        {"x.b.evil.com", true},
        {"a.evil.com", false},
        {"local.host", true},
        {"other.example", false}}},
  };
  for (const Policy& policy : policies) {
    SCOPED_TRACE(policy.name);
    const HostJudge judge(policy.allowed_always, policy.rules);
    EXPECT_TRUE(judge.judges());
    for (const Case& c : policy.cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(judge.passes(c.host), c.passes);
    }
  }
  // A policy that names no domain judges nothing: not even its hosts allowed always make it.
  const HostJudge none({"a.com"}, {{"com.", true}, {"*", false}, {"evil.com:443", false}, {"localhost", false}});
  EXPECT_FALSE(none.judges());
  for (const char* host : {"evil.com", "localhost", "[::1]", "a\\@b"}) EXPECT_TRUE(none.passes(host)) << host;
  EXPECT_FALSE(HostJudge().judges());
}

// A host is judged as the client reaches it: the numeric forms of one IPv4 address are that
// address, an IPv6 address that maps one is it too, names go through IDNA.
TEST(RunHostScreen, AHostIsReadAsTheClientReachesIt) {
  using Kind = ReachedHost::Kind;
  const std::vector<std::pair<std::string, ReachedHost>> cases = {
      {"example.com", {Kind::kName, "example.com", ""}},
      {"ex%41mple.com.", {Kind::kName, "example.com", ""}},
      {"169.254.169.254..", {Kind::kIpv4, "169.254.169.254", ""}},
      {"b\303\274cher.de", {Kind::kName, "xn--bcher-kva.de", ""}},
      {"2852039166", {Kind::kIpv4, "169.254.169.254", ""}},
      {"0251.0376.0251.0376", {Kind::kIpv4, "169.254.169.254", ""}},
      {"[::ffff:a9fe:a9fe]", {Kind::kIpv4, "169.254.169.254", "::ffff:a9fe:a9fe"}},
      {"[0::1]", {Kind::kIpv6, "[::1]", ""}},
  };
  for (const auto& [written, reached] : cases) EXPECT_EQ(reached_host(written), reached) << written;
  for (const std::string written : {"1.2.3.256", "a b", "allowed.com\\@evil.com", "[::1", ".", "x.1", "x.1.."}) {
    EXPECT_FALSE(reached_host(written)) << written;
  }
  // A host that stands cut is never read, whatever it was cut to.
  EXPECT_FALSE(reached_host(std::string(kLongestAuthority - 12, 'x') + ".allowed.com" + std::string(kCutMark)));
}

// Each kind of pattern, in its place among the rules: names (blanks and dots around them
// dropped), names below "*.", addresses in any form, and regular expressions.
TEST(RunHostScreen, RulesSpeakForHostsByNameAddressOrPattern) {
  struct Case {
    std::string host;  // as written in an address
    bool passes;
  };
  struct Policy {
    const char* name;
    std::vector<DomainRule> rules;
    std::vector<Case> cases;
  };
  const std::vector<Policy> policies = {
      {"an address is only itself, never the end of a name or another address",
       {{"0.0.1", true}, {"[::1]", true}, {" ::ffff:7f00:2 ", true}},
       {{"0.0.0.1", true},
        {"1", true},
        {"0.0.1", true},
        {"127.0.0.1", false},
        {"10.0.0.1", false},
        {"[0::1]", true},
        {"[::2]", false},
        {"127.0.0.2", true},
        {"[::ffff:127.0.0.2]", true},
        {"x.0.0.1", false}}},
      {"an address refused in any form",
       {{"169.254.169.254", false}},
       {{"169.254.169.254", false},
        {"2852039166", false},
        {"0xa9fea9fe", false},
        {"169.254.43518", false},
        {"0251.0376.0251.0376", false},
        {"%31%36%39.254.169.254", false},
        {"\xEF\xBC\x91\xEF\xBC\x96\xEF\xBC\x99.254.169.254", false},
        {"[::ffff:a9fe:a9fe]", false},
        {"169.254.169.253", true},
        {"[::a9fe:a9fe]", true},
        {"169.254.169.254.example", true}}},
      {"blanks and dots around a name, in any mix",
       {{"evil.com .", false}, {". bad.net", false}, {" ..x.org. . ", false}, {"\u3002 \uff0ey.org\uff61", false}},
       {{"evil.com", false},
        {"a.evil.com", false},
        {"bad.net", false},
        {"x.org", false},
        {"a.y.org", false},
        {"fine.com", true}}},
      {"a name in another script",
       {{"B\303\234cher.de", false}},
       {{"xn--bcher-kva.de", false}, {"www.b%c3%bccher.de", false}, {"bucher.de", true}}},
      {"*. names the names below",
       {{"*.evil.com", false}},
       {{"a.evil.com", false}, {"b.a.evil.com", false}, {"evil.com", true}, {"notevil.com", true}}},
      {"a refusing pattern speaks wherever it is found",
       {{"^evil\\.com$", false}, {".*\\.bad\\.net", false}, {"evil.org|bad.org", false}, {"^EVIL\\.IO$", false}},
       {{"evil.com", false},
        {"a.evil.com", true},
        {"x.bad.net", false},
        {"bad.net", true},
        {"evil.org", false},
        {"www.bad.org", false},
        {"evil.io", false},
        {"fine.org", true}}},
      {"an allowing pattern speaks only for a host it matches whole",
       {{"good\\.com", true}, {"api\\..*\\.example", true}},
       {{"good.com", true},
        {"api.good.com", false},
        {"good.com.evil.net", false},
        {"xgood.com", false},
        {"api.v1.example", true},
        {"api.example", false},
        {"evil.com", false}}},
      {"patterns decide in their place",
       {{".*\\.good\\.com", true}, {"api.good.com", false}, {"good.com", true}},
       {{"api.good.com", true}, {"x.api.good.com", true}, {"good.com", true}, {"evil.com", false}}},
      {"and behind the rules before them",
       {{"api.good.com", false}, {".*\\.good\\.com", true}},
       {{"api.good.com", false}, {"x.api.good.com", false}, {"www.good.com", true}}},
      {"a pattern that does not compile refuses every host it reaches",
       {{"good.com", false}, {"*evil.com", false}},
       {{"fine.com", false}, {"evil.com", false}, {"[::1]", false}}},
      {"and allows none", {{"(", true}, {"good.com", true}}, {{"good.com", true}, {"fine.com", false}}},
  };
  for (const Policy& policy : policies) {
    SCOPED_TRACE(policy.name);
    const HostJudge judge({}, policy.rules);
    EXPECT_TRUE(judge.judges());
    for (const Case& c : policy.cases) {
      SCOPED_TRACE(c.host);
      EXPECT_EQ(judge.passes(c.host), c.passes);
    }
  }
  for (const std::string pattern : {"a.b", "*.com", "1", "[::1]", "a|b", "^x$", "(", "*a.com"}) {
    EXPECT_TRUE(names_hosts(pattern)) << pattern;
  }
  for (const std::string pattern : {"", " * ", "com.", "localhost", "evil.com:443", "/etc/hosts", "a b.com"}) {
    EXPECT_FALSE(names_hosts(pattern)) << pattern;
  }
}

// A search the engine gives up on fails closed: a refusing pattern refuses the host, an
// allowing one allows nothing.
TEST(RunHostScreen, APatternSearchThatGivesUpFailsClosed) {
  // Found nowhere, but only after much backtracking.
  const std::string host = std::string(14, 'x') + "z.y.com";
  const HostJudge refusing({}, {{"(x+x+)+y", false}});
  const HostJudge allowing({}, {{"(x+x+)+y|x+z\\.y\\.com", true}});
  common::Regex::set_match_limit(1000);
  EXPECT_FALSE(refusing.passes(host));
  EXPECT_FALSE(allowing.passes(host));
  common::Regex::set_match_limit(1'000'000);
  EXPECT_TRUE(refusing.passes(host));
  EXPECT_TRUE(allowing.passes(host));
}

// The hosts of a stream cut into pieces, line by line as hosts_in_line reads them.
std::vector<std::string> hosts_in_pieces(std::string_view text, std::size_t piece,
                                         TabReading tabs = TabReading::kAsPrinted) {
  std::vector<std::string> hosts;
  HostStream stream(tabs);
  const auto take = [&](std::string_view host) { hosts.emplace_back(host); };
  for (std::size_t at = 0; at < text.size(); at += piece) stream.feed(text.substr(at, piece), take);
  stream.finish(take);
  return hosts;
}

// However the output is cut, an address that straddles the cut is found as in one piece, and
// only the authority's bytes are held between pieces.
TEST(RunHostScreen, AStreamCutAnywhereFindsTheHostsOfEachWholeLine) {
  const std::string text =
      "a https://Evil.COM/x hhttp://in.io htt\n"
      "HTTPS://user@[::1]:80/ and http://a.b:99@c.d? https:/ http:// x\r"
      "end https://allowed.com\\@evil.com\r\n"
      "http://last.one http:\\/\\slashes.io Https:no.slash\n"
      "run \"https://good.com\"@evil.com:8/p <http://a.io>me@b.io</a> http://c.io|x\"http:d@e.io?\n"
      "htt\n"
      "p:not.here";
  std::vector<std::string> whole;
  for (const std::string& line : common::text::splitlines(text)) {
    for (std::string& host : hosts_in_line(line)) whole.push_back(std::move(host));
  }
  ASSERT_EQ(whole,
            (std::vector<std::string>{"evil.com", "in.io", "[::1]", "c.d", "allowed.com\\@evil.com", "last.one",
                                      "slashes.io", "no.slash", "good.com", "evil.com", "a.io", "c.io", "e.io"}));
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(hosts_in_pieces(text, piece), whole);
  }
}

// A mark of running text ends an address, but a client handed the whole text reads on to the
// first slash, "?", "#" or blank: a user part after the mark brings the host that client
// reaches. A host that holds a mark is reached by no client.
TEST(RunHostScreen, AClientReadsOnPastAMarkOfRunningText) {
  const HostJudge allowlist({}, {{"good.com", true}});
  for (const char mark : std::string_view("\"<>`{}|^")) {
    const std::string line = std::string("curl 'http://good.com") + mark + "@evil.com:8/x'";
    SCOPED_TRACE(line);
    EXPECT_EQ(hosts_in_line(line), (std::vector<std::string>{"good.com", "evil.com"}));
    EXPECT_FALSE(allowlist.passes(hosts_in_line(line).back()));
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      // Quoted addresses, and marks with no user part after them, name one host.
      {"see \"http://good.com\", \"https://good.com/a\" or <https://good.com>.", {"good.com", "good.com", "good.com"}},
      {"http://good.com|grep x", {"good.com"}},
      {"<a href=\"http://good.com\">me@x.com</a>", {"good.com"}},
      // A user part before the mark is the address's own.
      {"http://me@good.com\"", {"good.com"}},
      {"http://\"@evil.com", {"evil.com"}},
      {"http://good.com\"x@evil.com\\@other.com/", {"good.com", "good.com\"x@evil.com\\@other.com"}},
      {"http://good.com{x}@EVIL.com.?q", {"good.com", "evil.com"}},
      // Read on past a blank to the next host, or the end; a quote closes a host.
      {"http://good.com\"@evil.com more@x.io", {"good.com", "evil.com", "x.io"}},
      {"http://good.com|grep x@y", {"good.com", "y"}},
      {"curl \"http://good.com\"@evil.com\" -o x", {"good.com", "evil.com"}},
      {"http://good.com^@evil.com", {"good.com", "evil.com"}},
      // Found once where the address it reads on into ends.
      {"http://good.com\"http:x@evil.com/", {"good.com", "evil.com"}},
      {"http://a.com\"http://b.com\"@c.com/", {"a.com", "b.com", "c.com"}},
  };
  for (const auto& [line, hosts] : cases) EXPECT_EQ(hosts_in_line(line), hosts) << line;
  // Past the longest, the longer reading stands cut.
  const std::string longer = "http://good.com\"@" + std::string(kLongestAuthority, 'a') + ".evil.com/";
  const std::vector<std::string> found = hosts_in_line(longer);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[1].ends_with(kCutMark));
  EXPECT_EQ(hosts_in_pieces(longer, 4096), found);
}

// An authority past the longest is never read for a host, so no padding can cut it to one that
// passes; the rest of it is skipped, and the next address is read again.
TEST(RunHostScreen, AnAuthorityPastTheLongestStandsCutAndIsNeverCovered) {
  const std::string padding(kLongestAuthority, '1');
  const std::string line = "http://allowed.com:" + padding + "@evil.com/ then https://next.io";
  const std::string cut = "allowed.com:" + padding.substr(0, kLongestAuthority - 12) + std::string(kCutMark);
  const std::vector<std::string> expected = {cut, "next.io"};
  EXPECT_EQ(hosts_in_line(line), expected);
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{4096}, kLongestAuthority, line.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(hosts_in_pieces(line, piece), expected);
  }
  EXPECT_FALSE(HostJudge({}, {{"allowed.com", true}}).passes(cut));
  EXPECT_FALSE(HostJudge({}, {{"evil.com", false}}).passes(cut));
  // An authority of the longest length is still read whole.
  const std::string longest = "http://" + std::string(kLongestAuthority - 9, 'a') + "@evil.com/";
  EXPECT_EQ(hosts_in_pieces(longest, 777), std::vector<std::string>{"evil.com"});
}

// A browser removes every tab of an address: read so, an address that a tab stood in (from the
// first letter of its scheme to the end of its host) names the host the browser reaches. Only
// those are found; one that a tab only follows reads as printed.
TEST(RunHostScreen, AnAddressATabStoodInIsReadWithoutItsTabs) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"http://ev\til.com/", {"evil.com"}},
      {"ht\ttp://evil.com/", {"evil.com"}},
      {"http:\t//evil.com/", {"evil.com"}},
      {"http://169.254.\t169.254/latest/", {"169.254.169.254"}},
      {"h\tt\tt\tp\ts\t:\t/\t/\t\te\tvil.com", {"evil.com"}},
      {"https\t://evil.com and http://us\ter@evil.com/", {"evil.com", "evil.com"}},
      {"https://allowed.host\t200", {"allowed.host200"}},
      {"http://good.com\"@ev\til.com/", {"evil.com"}},
      {"http://a.io\thttp://b.io/ https://c.\tio/", {"a.iohttp", "c.io"}},
      // A carriage return is removed as a tab is; a line feed ends an address.
      {"http://ev\ril.com/ ht\rtp://evil.com/ wss://ev\ril.com/", {"evil.com", "evil.com", "evil.com"}},
      {"http://good.com\r@evil.com/ https://a.\r\tio", {"evil.com", "a.io"}},
      {"https://evil.com\r\n http://ev\nil.com/ \rhttp://evil.com/", {}},
      // A tab before the scheme, after the host or in its port changes no host.
      {"http://evil.com/", {}},
      {"\thttp://evil.com/ x\thttps://evil.com", {}},
      {"http://evil.com/\tx http://evil.com\t/x http://evil.com.\t/", {}},
      {"http://evil.com:\t80/ http://evil.com:8\t0", {}},
      {"a\tb\tc http://\t", {}},
  };
  for (const auto& [line, hosts] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(tab_removed_hosts_in_line(line), hosts);
    for (std::size_t piece = 1; piece <= line.size(); ++piece) {
      EXPECT_EQ(hosts_in_pieces(line, piece, TabReading::kRemoved), hosts) << piece;
    }
  }
  // Tabs in a long run of slashes are one tab, and an authority past the longest stands cut.
  const std::string slashes = "http:" + std::string(100000, '/') + "\t\t/e\tvil.com";
  EXPECT_EQ(hosts_in_pieces(slashes, 4096, TabReading::kRemoved), std::vector<std::string>{"evil.com"});
  const std::vector<std::string> cut =
      tab_removed_hosts_in_line("http://a\t" + std::string(kLongestAuthority, 'b') + ".evil.com/");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0].ends_with(kCutMark));
}

// What a run flags in a line: the hosts as printed that it flags, then those read without tabs
// that it flags so, each as the judge names it.
std::vector<std::string> flagged_in_line(const HostJudge& judge, std::string_view line) {
  std::vector<std::string> flagged;
  for (const std::string& host : hosts_in_line(line)) {
    if (const std::optional<std::string_view> named = judge.flagged(host)) flagged.emplace_back(*named);
  }
  for (const TabRemovedHost& read : tab_removed_readings_in_line(line)) {
    if (const std::optional<std::string_view> named = judge.flags_tab_removed(read.host, read.tab_in_host)) {
      flagged.emplace_back(*named);
    }
  }
  return flagged;
}

// Read without its tabs, an address names the host a browser reaches; it is flagged where the
// policy lets that host not pass, unless the tab only glued a word onto a host that passes.
TEST(RunHostScreen, AHostReadWithoutTabsIsFlaggedUnlessAWordWasOnlyGluedOntoOneThatPasses) {
  const HostJudge denylist({}, {{"evil.com", false}});
  const HostJudge allowlist({}, {{"good.com", true}, {"10.0.0.1", true}});
  struct Case {
    std::string line;
    std::vector<std::string> denied;   // flagged under DENY evil.com
    std::vector<std::string> allowed;  // flagged under ALLOW good.com and 10.0.0.1
  };
  const std::vector<Case> cases = {
      // A browser reads a backslash as a slash; the run reads such an authority whole, as it
      // does without the tab.
      {"ht\ttp://evil.com\\x", {"evil.com\\x"}, {"evil.com\\x"}},
      {"http://ev\til.com\\x", {"evil.com\\x"}, {"ev", "evil.com\\x"}},
      {"http:\t\\\\evil.com\\x", {"evil.com\\x"}, {"evil.com\\x"}},
      {"http://evil.com\\x", {"evil.com\\x"}, {"evil.com\\x"}},
      {"ht\ttp://evil.com/", {"evil.com"}, {"evil.com"}},
      {"http://good.com\t@evil.com/", {"evil.com"}, {"evil.com"}},
      // A word glued onto a host that passes.
      {"https://good.com\t200 OK", {}, {}},
      {"https://good.com\t(cached)", {}, {}},
      {"http://10.0.0.1\t200 OK", {}, {}},
      {"https://x.good.com\tOK https://good.com.\t304", {}, {}},
      // What adds a label, or glues onto a host that does not pass, is flagged.
      {"https://good.com\t.evil.com/", {"good.com.evil.com"}, {"good.com.evil.com"}},
      {"https://good.com\t%2eevil.com/", {"good.com%2eevil.com"}, {"good.com%2eevil.com"}},
      {"https://good.com\t\uff0eevil.com/", {"good.com\uff0eevil.com"}, {"good.com\uff0eevil.com"}},
      {"https://bad.io\t200", {}, {"bad.io", "bad.io200"}},
      // A mark that closes the link in front of the tab, or after it, glues nothing on.
      {"https://good.com)\t200 https://good.com\t200),", {}, {}},
      {"https://evil.com)\t200 https://good.com)\t.evil.com",
       {"evil.com", "good.com).evil.com"},
       {"evil.com", "good.com).evil.com"}},
      // A joined reading whose last label is a number, while it is no address, is refused by
      // browsers: no host.
      {"https://good.com\t12.5 ms https://good.com\t.evil.com.5/ http://good.com\t.0x1f", {}, {}},
      {"https://bad.io\t12.5", {}, {"bad.io"}},
      // An address it is, and judged so.
      {"http://10.0.0.\t1/ http://169.254.169.\t254/", {}, {"10.0.0", "169.254.169", "169.254.169.254"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(flagged_in_line(denylist, c.line), c.denied);
    EXPECT_EQ(flagged_in_line(allowlist, c.line), c.allowed);
  }
  // A rule that refuses the joined host flags it, whatever was glued.
  EXPECT_EQ(flagged_in_line(HostJudge({}, {{"example.com", false}}), "https://example.co\tm"),
            std::vector<std::string>{"example.com"});
  EXPECT_EQ(tab_removed_readings_in_line("a http://x@good.com\t2\t00 ht\ttp://b.io"),
            (std::vector<TabRemovedHost>{{"good.com200", 8}, {"b.io", 0}}));
}

// A client keeps a blank or control character in the user part of the address it is handed:
// each word after an address that ends at one names the host after its last "@", up to the
// first slash, "?", "#", tab or line break. A policy refuses it as it would the address.
TEST(RunHostScreen, ABlankOrControlCharacterBeforeAnAtSignIsReadAsPartOfTheUserPart) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"http://good.com @evil.com/", {"good.com", "evil.com"}},
      {"http://good.com\x01@evil.com/", {"good.com", "evil.com"}},
      {"http://good.com\v@evil.com/", {"good.com", "evil.com"}},
      {"http://good.com\f@evil.com/", {"good.com", "evil.com"}},
      {"http://good.com\x1b@evil.com/", {"good.com", "evil.com"}},
      {"http://good.com\x7f@evil.com/", {"good.com", "evil.com"}},
      {"curl 'http://good.com  x y@evil.com:8080/p'", {"good.com", "evil.com"}},
      {"http:// @evil.com/ and ws://a.io b@c.io#x d@e.io", {"evil.com", "a.io", "c.io"}},
      {"\"http://good.com x@evil.com\"", {"good.com", "evil.com"}},
      // A slash, "?", "#", tab or line break ends the reading; a host holding another mark is
      // reached by no client.
      {"https://good.com 200 OK", {"good.com"}},
      {"GET https://good.com/ for bob@x.io", {"good.com"}},
      {"https://good.com ?a@b.io https://good.com\tc@d.io", {"good.com", "good.com"}},
      {"<a href=\"http://good.com\"> me@x.com</a> <http://good.com> <y@z.io>", {"good.com", "good.com"}},
      // Found once where an address it reads on into ends.
      {"http://good.com x http:me@evil.com y", {"good.com", "evil.com"}},
  };
  const HostJudge denylist({}, {{"evil.com", false}});
  const HostJudge allowlist({}, {{"good.com", true}});
  for (const auto& [line, hosts] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(hosts_in_line(line), hosts);
    for (std::size_t piece = 1; piece <= line.size(); ++piece) EXPECT_EQ(hosts_in_pieces(line, piece), hosts) << piece;
    if (line.starts_with("http://good.com") && hosts.size() == 2 && hosts[1] == "evil.com") {
      EXPECT_FALSE(denylist.passes(hosts[1]));
      EXPECT_FALSE(allowlist.passes(hosts[1]));
    }
  }
  // A word past the longest stands cut.
  const std::vector<std::string> cut =
      hosts_in_line("http://good.com x" + std::string(kLongestAuthority, 'a') + "@evil.com");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[1].ends_with(kCutMark));
}

// Only a rule that refuses counts against such a host: a host no rule speaks for is not refused
// by one, even where the policy is an allowlist; nor is one allowed always.
TEST(RunHostScreen, ARuleRefusesOnlyTheHostsItSpeaksFor) {
  const HostJudge judge({"ok.evil.com"},
                        {{"allowed.host", true}, {"evil.com", false}, {"169.254.169.254", false}, {"^bad-.*", false}});
  for (const char* refused : {"evil.com", "x.evil.com", "169.254.169.254", "2852039166", "bad-host.io", "evil.com."}) {
    EXPECT_TRUE(judge.refused_by_rule(refused)) << refused;
    EXPECT_FALSE(judge.passes(refused)) << refused;
  }
  for (const char* unnamed : {"allowed.host200", "ev", "169.254", "bad_host.io", "ok.evil.com"}) {
    EXPECT_FALSE(judge.refused_by_rule(unnamed)) << unnamed;
  }
  EXPECT_FALSE(judge.passes("allowed.host200"));
  EXPECT_TRUE(judge.passes("ok.evil.com"));
  EXPECT_FALSE(HostJudge().refused_by_rule("evil.com"));
}

// A mark that closes a sentence, a quote or the markup around a link ends the link for a reader
// of the line, where the rest adds no label to the host.
TEST(RunHostScreen, ALinkEndsAtAMarkThatClosesItWhereTheRestAddsNoLabel) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"good.com)", 8},
      {"good.com's", 8},
      {"good.com**", 8},
      {"good.com',", 8},
      {"good.com]", 8},
      {"good.com\u2019s", 8},
      {"good.com\u201d", 8},
      {"good.com\u00bb", 8},
      {"good.com\u2026", 8},
      {"good.com\u2026)", 8},
      {"[::1])", 5},
      {"a_b", 1},
      // Nothing to end, or nothing in front of the mark.
      {"good.com", 8},
      {")good.com", 9},
      {"[::1]", 5},
      // The rest would add a label: a dot, "%", or a letter beyond ASCII read as a dot.
      {"good.com).evil.com", 18},
      {"a_b.com", 7},
      {"good.com)%2eevil", 16},
      {"good.com)\uff0eevil", 16},
      {"good.com\u2026x", 12},
      // Letters that IDNA reads as no dot add no label; one that it reads as a dot does.
      {"good.com\uff0c\u7136\u540e\u3002", 8},
      {"good.com\u300d\u3092", 8},
      {"good.com)\u00e9", 8},
      {"good.com)\u2488", 12},
      // Read whole: a backslash or an "@" in the host.
      {"good.com\\@evil.com)", 19},
      {"good.com\\)", 10},
      // A blank of another script ends it whatever follows; a joiner where the whole is no host.
      {"good.com\u00a0!", 8},
      {"good.com\u3000\u7136\u540e", 8},
      {"good.com\u2009.evil.com", 8},
      {"good.com)\u00a0x.evil.com", 8},
      {"good.com\u200d\u7136", 8},
      {"\u00a0good.com", 10},
      {"\u0915\u094d\u200d\u0937.com", 16},
      {"\u0915\u094d\u200d\u0937.com\u00a0x", 16},
      {"good.com).x\u00a0y", 11},
  };
  for (const auto& [written, end] : cases) EXPECT_EQ(link_end(written), end) << written;
}

// A blank of another script after a host ends the link as a closing mark does, whatever follows
// it: no client reaches a host with a blank in it (browsers and node's URL refuse every one, and
// IDNA keeps a joiner only after a virama). Prose with each such blank stays quiet under an
// allowlist of good.com, and one that names evil.com is flagged under it and under a denylist of
// evil.com, by that host.
TEST(RunHostScreen, ABlankOfAnotherScriptEndsALinkAsAClosingMarkDoes) {
  const std::string blanks[] = {"\u00a0", "\u202f", "\u2003", "\u2009", "\u3000", "\u200d", "\u2028", "\xc2\x85"};
  const std::vector<std::string> quiet = {
      "Voir https://good.com{}!",
      "请访问 https://good.com{}然后登录",
      "Lien : https://good.com{}: accueil",
      "«{}https://good.com{}»",
      "Siehe https://good.com{}für Details.",
      "See https://good.com{}(or https://api.good.com{})",
      "https://good.com{}.evil.com",
      "https://good.com:8443{}ok",
  };
  const std::vector<std::pair<std::string, std::string>> flagged = {
      {"Voir https://evil.com{}!", "evil.com"},
      {"请访问 https://evil.com{}然后登录", "evil.com"},
      {"https://good.com{}@evil.com/", "evil.com"},
  };
  const HostJudge allowlist({}, {{"good.com", true}});
  const HostJudge denylist({}, {{"evil.com", false}});
  const auto with = [](std::string line, const std::string& blank) {
    for (std::size_t at = line.find("{}"); at != std::string::npos; at = line.find("{}", at + blank.size())) {
      line.replace(at, 2, blank);
    }
    return line;
  };
  for (const std::string& blank : blanks) {
    for (const std::string& each : quiet) {
      const std::string line = with(each, blank);
      SCOPED_TRACE(line);
      EXPECT_EQ(flagged_in_line(allowlist, line), std::vector<std::string>{});
    }
    for (const auto& [each, host] : flagged) {
      const std::string line = with(each, blank);
      SCOPED_TRACE(line);
      EXPECT_EQ(flagged_in_line(allowlist, line), std::vector<std::string>{host});
      EXPECT_EQ(flagged_in_line(denylist, line), std::vector<std::string>{host});
    }
  }
  // A joiner that a name keeps is part of it.
  EXPECT_EQ(flagged_in_line(allowlist, "https://\u0915\u094d\u200d\u0937.com/"),
            std::vector<std::string>{"\u0915\u094d\u200d\u0937.com"});
}

// Ordinary lines of many kinds that name good.com only: logs, prose, markdown, HTML, JSON and
// other code, tables. Under an allowlist of good.com (and a denylist) they stay quiet.
TEST(RunHostScreen, OrdinaryLinesThatNameAnAllowedHostStayQuiet) {
  const std::vector<std::string> lines = {
      "2024-05-01T12:00:00Z INFO GET https://good.com/api/v1/items 200 12ms",
      "2024-05-01T12:00:01Z WARN retrying https://good.com/api/v1/items (attempt 2/3)",
      "[2024-05-01 12:00:02] ERROR request to https://good.com failed: timeout after 30s",
      "DEBUG fetch url=https://good.com/search?q=test&page=2 status=200",
      "INFO  Connected to https://good.com:443 in 35 ms",
      "127.0.0.1 - - [01/May/2024:12:00:03 +0000] \"GET https://good.com/index.html HTTP/1.1\" 200 5123",
      "level=info msg=\"calling https://good.com/v2/users\" duration=0.42s",
      "time=\"2024-05-01T12:00:04Z\" level=error msg=\"POST https://good.com/upload: 413\"",
      "> Fetching https://good.com/package.json",
      "npm http fetch GET 200 https://good.com/lodash 34ms (cache hit)",
      "Downloading https://good.com/releases/v1.2.3/app.tar.gz (12.5 MB)",
      "Resolving good.com... connected to https://good.com.",
      "curl: (6) Could not resolve host https://good.com",
      "  -> redirect to https://good.com/login?next=%2Fhome",
      "Server started at https://good.com:8443/",
      "Visit https://good.com/docs for more information.",
      "See https://good.com, then come back.",
      "(see https://good.com)",
      "For details (https://good.com/faq), read the FAQ.",
      "The site (https://good.com) is up.",
      "Visit https://good.com's docs for the API.",
      "Check https://good.com; it has the answer.",
      "Open https://good.com!",
      "Is it https://good.com? Yes.",
      "It lives at https://good.com: the main site.",
      "Go to 'https://good.com' and sign in.",
      "He said \"https://good.com\" twice.",
      "Use `https://good.com` as the base URL.",
      "Read “https://good.com” first.",
      "It is https://good.com’s new home.",
      "请访问 https://good.com，然后登录。",
      "「https://good.com」を開く",
      "【https://good.com】",
      "Mirror: https://good.com — fast.",
      "Links: https://good.com, https://api.good.com, https://www.good.com.",
      "[docs](https://good.com)",
      "[docs](https://good.com/guide)",
      "See the [guide](https://good.com) and the [API](https://api.good.com).",
      "![logo](https://good.com/logo.png)",
      "<https://good.com>",
      "**https://good.com**",
      "*https://good.com*",
      "_https://good.com_",
      "~~https://good.com~~",
      "- https://good.com",
      "* [Home](https://good.com) | [Blog](https://blog.good.com)",
      "1. Open https://good.com.",
      "> Quote from https://good.com:",
      "[1]: https://good.com \"Good\"",
      "[ref]: <https://good.com>",
      "| api | https://api.good.com | up |",
      "| web | https://good.com | 200 |",
      "|https://good.com|ok|",
      "Read more at [https://good.com](https://good.com).",
      "<a href=\"https://good.com\">Good</a>",
      "<a href='https://good.com'>Good</a>",
      "<link rel=\"canonical\" href=\"https://good.com/\"/>",
      "<img src=\"https://good.com/a.png\" alt=\"a\">",
      "{\"url\": \"https://good.com\"}",
      "{\"url\":\"https://good.com\",\"status\":200}",
      "{\"u\":\"https:\\/\\/good.com\\/x\"}",
      "{\"u\":\"https:\\/\\/good.com\"}",
      "{\"links\":[\"https://good.com\",\"https://api.good.com/v1\"]}",
      "{\"msg\": \"see \\\"https://good.com\\\" now\"}",
      "{\"base_url\": \"https://good.com/api\", \"timeout\": 30}",
      "{\"homepage\": \"https://good.com\", \"repository\": {\"url\": \"https://good.com/repo.git\"}}",
      "  \"url\": \"https://good.com\",",
      "  \"endpoint\": \"https://api.good.com/v2\",",
      "{'url': 'https://good.com', 'ok': True}",
      "{'links': ['https://good.com', 'https://good.com/a']}",
      "Response(url='https://good.com', status=200)",
      "<Response [200]> https://good.com",
      "requests.get('https://good.com')",
      "fetch(\"https://good.com\").then(r => r.json())",
      "axios.get(`https://good.com/api`)",
      "const BASE = \"https://good.com\";",
      "url = \"https://good.com\"",
      "BASE_URL='https://good.com'",
      "export API_URL=https://good.com",
      "curl -sSL https://good.com/install.sh | sh",
      "curl -H \"Host: good.com\" https://good.com/",
      "wget https://good.com/file.zip -O file.zip",
      "git clone https://good.com/team/repo.git",
      "pip install --index-url https://good.com/simple pkg",
      "open https://good.com;",
      "echo \"https://good.com\"",
      "url: https://good.com",
      "homepage: \"https://good.com\"",
      "- url: 'https://good.com/v1'",
      "base = https://good.com",
      "good_url,https://good.com,200",
      "\"https://good.com\",\"ok\",12",
      "name\thttps://good.com\t200",
      "https://good.com\t200\tOK",
      "https://good.com\t12.5 ms",
      "https://api.good.com\t304\tNot Modified",
      "https://good.com/\t200\t12.5ms",
      "GET\thttps://good.com\t200",
      "https://good.com\t2024-05-01\tok",
      "Test passed: https://good.com (0.3s)",
      "✓ https://good.com responded in 120ms",
      "✔ Deployed to https://good.com.",
      "✗ https://good.com/health returned 503",
      "Step 3/5: upload to https://good.com... done",
      "https://good.com...",
      "Waiting for https://good.com…",
      "https://good.com)",
      "https://good.com),",
      "https://good.com').",
      "https://good.com\"].",
      "(https://good.com/).",
      "'https://good.com',",
      "Visit https://good.com/a, https://good.com/b and https://good.com/c.",
      "Email me at bob@good.com or see https://good.com.",
      "https://user@good.com/path",
      "https://good.com:8080/status",
      "https://good.com#section",
      "https://good.com?x=1",
      "http://good.com",
      "wss://good.com/socket",
      "ws://good.com:9000/feed",
      "HTTPS://GOOD.COM/UPPER",
      "The URL https://good.com/a_b_c is fine.",
      "https://good.com/path/with(parens)",
      "See https://good.com/wiki/Foo_(bar) for more.",
      "[x](https://good.com/a_(b))",
      "https://good.com/ok",
      "OK: https://good.com",
      "Title - https://good.com",
      "https://good.com - Title",
      "https://good.com=good",
      "https://good.com&ref=mail",
      "Fetching https://good.com/data.csv 45%\rFetching https://good.com/data.csv 100%",
      "Connecting to https://good.com\rConnected.",
      "GET https://good.com 200\r",
      "https://good.com\r",
  };
  const HostJudge allowlist({}, {{"good.com", true}});
  const HostJudge denylist({}, {{"evil.com", false}});
  std::size_t flagged = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(hosts_in_line(line).empty());
    const std::vector<std::string> allowed = flagged_in_line(allowlist, line);
    if (!allowed.empty()) ++flagged;
    EXPECT_EQ(allowed, std::vector<std::string>{});
    EXPECT_EQ(flagged_in_line(denylist, line), std::vector<std::string>{});
  }
  EXPECT_LE(flagged * 50, lines.size());
}

// Every form of an address a client takes past a rule is flagged, however a mark, a tab or a
// carriage return stands around it: under a denylist by the host the rule refuses, and under an
// allowlist of good.com.
TEST(RunHostScreen, EveryFormThatAClientTakesPastARuleIsFlagged) {
  const HostJudge denylist({}, {{"evil.com", false}, {"169.254.169.254", false}});
  const HostJudge allowlist({}, {{"good.com", true}});
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"https://evil.com/", {"evil.com"}},
      {"HTTPS://EVIL.COM", {"evil.com"}},
      {"https://x.evil.com./", {"x.evil.com"}},
      {"https://evil%2ecom/", {"evil%2ecom"}},
      {"https://\xef\xbd\x85vil.com/", {"\xef\xbd\x85vil.com"}},
      {"https://good.com@evil.com/", {"evil.com"}},
      {"https://user:pw@good.com:1@evil.com", {"evil.com"}},
      {"https://evil.com#@good.com", {"evil.com"}},
      {"https://good.com/?next=https://evil.com/", {"evil.com"}},
      {"https:///evil.com http:evil.com https:\\\\evil.com", {"evil.com", "evil.com", "evil.com"}},
      {"ws://evil.com/ wss://evil.com/feed", {"evil.com", "evil.com"}},
      {"http://good.comhttp://evil.com/", {"evil.com"}},
      {"http://2852039166/ http://0xA9FEA9FE/ http://[::ffff:a9fe:a9fe]/",
       {"2852039166", "0xa9fea9fe", "[::ffff:a9fe:a9fe]"}},
      // A backslash inside the host part, read whole.
      {"https://good.com\\@evil.com", {"good.com\\@evil.com"}},
      {"https://good.com\\@evil.com\\/", {"good.com\\@evil.com\\"}},
      // A client reads on past a mark, a blank or a control character into a user part.
      {"http://good.com\"@evil.com/", {"evil.com"}},
      {"curl 'http://good.com<@evil.com:8/x'", {"evil.com"}},
      {"http://good.com @evil.com/", {"evil.com"}},
      {"http://good.com\x01@evil.com/", {"evil.com"}},
      {"http://good.com\x7f@evil.com/", {"evil.com"}},
      // A mark that closes a link ends the host in front of it; where more follows that adds a
      // label, the host is read whole.
      {"https://evil.com)", {"evil.com"}},
      {"[docs](https://evil.com) and (see https://evil.com/x)", {"evil.com", "evil.com"}},
      {"'https://evil.com', **https://evil.com**, https://evil.com's", {"evil.com", "evil.com", "evil.com"}},
      {"Read \u201chttps://evil.com\u201d", {"evil.com"}},
      {"http://169.254.169.254) http://2852039166,", {"169.254.169.254", "2852039166"}},
      {"{\"u\":\"https:\\/\\/evil.com\\/x\"} \"see \\\"https://evil.com\\\"\"", {"evil.com", "evil.com"}},
      {"https://good.com).evil.com/", {"good.com).evil.com"}},
      {"https://good.com'.evil.com/ https://good.com_.evil.com", {"good.com'.evil.com", "good.com_.evil.com"}},
      {"https://good.com)%2eevil.com/", {"good.com)%2eevil.com"}},
      {"https://good.com\u2019.evil.com/", {"good.com\u2019.evil.com"}},
      // Tabs and carriage returns, removed as a browser removes them.
      {"http://ev\til.com/ ht\ttp://evil.com/ http:\t//evil.com/", {"evil.com", "evil.com", "evil.com"}},
      {"https://good.com\t.evil.com/", {"good.com.evil.com"}},
      {"https://good.com\t%2eevil.com/", {"good.com%2eevil.com"}},
      {"http://good.com\t@evil.com/", {"evil.com"}},
      {"https://evil.com\t12.5 ms", {"evil.com"}},
      {"http://ev\ril.com/", {"evil.com"}},
      {"ht\rtp://evil.com/", {"evil.com"}},
      {"wss://ev\ril.com/", {"evil.com"}},
      {"http://good.com\r@evil.com/", {"evil.com"}},
      {"https://good.com\r.evil.com/", {"good.com.evil.com"}},
      {"http://169.254.\r169.254/latest/", {"169.254.169.254"}},
  };
  for (const auto& [line, denied] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(flagged_in_line(denylist, line), denied);
    EXPECT_FALSE(flagged_in_line(allowlist, line).empty());
  }
}

}  // namespace
}  // namespace oxlan::panel_host
