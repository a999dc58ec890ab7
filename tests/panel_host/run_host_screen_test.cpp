// Which hosts a line of agent output names, and which of them a policy covers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(RunHostScreen, AHostIsCoveredByItsDomainOrADomainAboveIt) {
  HostSet domains;
  for (const char* domain : {"Allowed.COM.", "ab.zz"}) domains.insert(normalise_domain(domain));
  struct Case {
    const char* host;
    bool covered;
  };
  for (const Case& c : {Case{"allowed.com", true}, Case{"api.allowed.com", true}, Case{"a.b.ab.zz", true},
                        Case{"notallowed.com", false}, Case{"allowed.com.evil.net", false}, Case{"ab", false},
                        Case{"b.z", false}, Case{"a_b.allowed.com", false}, Case{"x%2eallowed.com", false},
                        Case{"allowed.com\\@evil.com", false}, Case{"com", false}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_covered(c.host, domains), c.covered);
  }
  EXPECT_FALSE(host_covered("allowed.com", HostSet{}));
}

}  // namespace
}  // namespace oxlan::panel_host
