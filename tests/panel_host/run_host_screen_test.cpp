// Which hosts a line of agent output names, and which of them a policy refuses.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
      {"\"url\": \"https://quoted.com\"", {"quoted.com"}},
      {"<https://angle.com>", {"angle.com"}},
      {"ftp://not.web and https:// and https:///path", {}},
      {"xhttps://inside.com", {"inside.com"}},
      {"http://[::1]:8080/ and http://u@[fe80::1]", {"[::1]", "[fe80::1]"}},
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
        {"x%2eallowed.com", false},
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
        // A client may read these as a refused name, so they never pass.
        {"evil%2eexample", false},
        {"fine.example\\@evil.example", false},
        {"[::1]", false}}},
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
       {{"com.", true}, {".org", false}, {"*", true}, {"good.example|evil.example", true}, {"good.example", true}},
       {{"evil.com", false}, {"good.org", false}, {"good.example", true}, {"evil.example", false}}},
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
  const HostJudge none({"a.com"}, {{"com.", true}, {"*", false}, {"a.io|b.io", true}, {"localhost", false}});
  EXPECT_FALSE(none.judges());
  for (const char* host : {"evil.com", "localhost", "[::1]", "a\\@b"}) EXPECT_TRUE(none.passes(host)) << host;
  EXPECT_FALSE(HostJudge().judges());
}

// The hosts of a stream cut into pieces, line by line as hosts_in_line reads them.
std::vector<std::string> hosts_in_pieces(std::string_view text, std::size_t piece) {
  std::vector<std::string> hosts;
  HostStream stream;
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
      "end https://allowed.com\\@evil.com\r\nhttp://last.one";
  std::vector<std::string> whole;
  for (const std::string& line : common::text::splitlines(text)) {
    for (std::string& host : hosts_in_line(line)) whole.push_back(std::move(host));
  }
  ASSERT_EQ(whole,
            (std::vector<std::string>{"evil.com", "in.io", "[::1]", "c.d", "allowed.com\\@evil.com", "last.one"}));
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(hosts_in_pieces(text, piece), whole);
  }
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

}  // namespace
}  // namespace oxlan::panel_host
