#include "common/web_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace oxlan::common {
namespace {

// The host a browser reaches for each host text of an address; nullptr where it refuses one.
TEST(WebHost, HostsReadAsBrowsersReadThem) {
  struct Case {
    const char* written;
    const char* reached;
    WebHost::Kind kind = WebHost::Kind::kDomain;
  };
  constexpr auto kIpv4 = WebHost::Kind::kIpv4;
  constexpr auto kIpv6 = WebHost::Kind::kIpv6;
  const Case cases[] = {
      {"EXAMPLE.com", "example.com"},
      {"example.com.", "example.com."},
      {"ex%41mple.com", "example.com"},
      {"a_b.com", "a_b.com"},
      // Every form of one IPv4 address that clients take.
      {"169.254.169.254", "169.254.169.254", kIpv4},
      {"2852039166", "169.254.169.254", kIpv4},
      {"0xa9fea9fe", "169.254.169.254", kIpv4},
      {"0XA9FEA9FE", "169.254.169.254", kIpv4},
      {"169.254.43518", "169.254.169.254", kIpv4},
      {"169.16689662", "169.254.169.254", kIpv4},
      {"0251.0376.0251.0376", "169.254.169.254", kIpv4},
      {"169.254.169.254.", "169.254.169.254", kIpv4},
      {"%31%36%39.254.169.254", "169.254.169.254", kIpv4},
      {"\xEF\xBC\x91\xEF\xBC\x96\xEF\xBC\x99.254.169.254", "169.254.169.254", kIpv4},  // full-width digits
      {"169\343\200\202254\343\200\202169\343\200\202254", "169.254.169.254", kIpv4},  // ideographic stops
      {"0x7f.1", "127.0.0.1", kIpv4},
      {"127.1", "127.0.0.1", kIpv4},
      {"0.0.1", "0.0.0.1", kIpv4},
      {"0", "0.0.0.0", kIpv4},
      {"0x", "0.0.0.0", kIpv4},
      {"4294967295", "255.255.255.255", kIpv4},
      {"00000000000000000000000000000001", "0.0.0.1", kIpv4},
      // IPv6, compressed at the first longest run of zero groups.
      {"[::ffff:a9fe:a9fe]", "[::ffff:a9fe:a9fe]", kIpv6},
      {"[::FFFF:169.254.169.254]", "[::ffff:a9fe:a9fe]", kIpv6},
      {"[0:0:0:0:0:0:0:1]", "[::1]", kIpv6},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]", kIpv6},
      {"[1:0:0:0:2:0:0:3]", "[1::2:0:0:3]", kIpv6},
      {"[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]", kIpv6},
      {"[2001:DB8::]", "[2001:db8::]", kIpv6},
      {"[::]", "[::]", kIpv6},
      // IDNA, non-transitional: "ß" stays itself.
      {"b\303\274cher.de", "xn--bcher-kva.de"},
      {"XN--BCHER-KVA.de", "xn--bcher-kva.de"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xEF\xBC\xA5XAMPLE.com", "example.com"},  // a full-width letter
      {"exa\xC2\xADmple.com", "example.com"},     // a soft hyphen is dropped
      // Refused.
      {"", nullptr},
      {"1.2.3.256", nullptr},
      {"256.1.1.1", nullptr},
      {"4294967296", nullptr},
      {"0x100000000", nullptr},
      {"1.2.3.4.5", nullptr},
      {"09", nullptr},
      {"evil.09", nullptr},
      {"ev il.com", nullptr},
      {"ex%00ample.com", nullptr},
      {"%zz.com", nullptr},
      {"evil.com:80", nullptr},
      {"evil.com\\", nullptr},
      {"\xFF.com", nullptr},
      {"a\342\200\215b.com", nullptr},  // a joiner out of context
      {"xn--a.com", nullptr},           // no Punycode
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"[1::2::3]", nullptr},
      {"[:1]", nullptr},
      {"[1:2:3:4:5:6:7:8:9]", nullptr},
      {"[::1.2.3.4.5]", nullptr},
      {"[::01.2.3.4]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::optional<WebHost> host = read_web_host(c.written);
    if (c.reached == nullptr) {
      EXPECT_FALSE(host) << host->text;
      continue;
    }
    ASSERT_TRUE(host);
    EXPECT_EQ(host->text, c.reached);
    EXPECT_EQ(host->kind, c.kind);
    // What is read reads again as itself.
    const std::optional<WebHost> again = read_web_host(host->text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, host->text);
  }
}

TEST(WebHost, AnIpv6AddressThatMapsAnIpv4OneIsThatAddress) {
  EXPECT_EQ(read_web_host("[::ffff:169.254.169.254]")->mapped_ipv4(), 0xa9fea9feu);
  EXPECT_EQ(ipv4_text(*read_web_host("[::ffff:7f00:1]")->mapped_ipv4()), "127.0.0.1");
  for (const char* other : {"[::a9fe:a9fe]", "[64:ff9b::a9fe:a9fe]", "[::1]", "169.254.169.254", "ffff.example"}) {
    EXPECT_FALSE(read_web_host(other)->mapped_ipv4()) << other;
  }
}

TEST(WebHost, TheUsualHostReadsAsItselfAndDomainsHaveAUnicodeForm) {
  for (const char* name : {"example.com", "a-b.example.com", "example.com.", "x0.example"}) {
    EXPECT_TRUE(reads_as_itself(name)) << name;
    EXPECT_EQ(read_web_host(name)->text, name);
  }
  for (const char* name : {"", "Example.com", "1.2", "a.0x1f", "a.09", "xn--bcher-kva.de", "a_b.com", "%41.com"}) {
    EXPECT_FALSE(reads_as_itself(name)) << name;
  }
  EXPECT_EQ(web_domain_unicode("www.xn--bcher-kva.de"), "www.b\303\274cher.de");
  EXPECT_FALSE(web_domain_unicode("example.com"));
  EXPECT_FALSE(web_domain_unicode("xn--a.com"));
}

}  // namespace
}  // namespace oxlan::common
