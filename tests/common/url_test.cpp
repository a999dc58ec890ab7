#include "common/url.hpp"

#include <gtest/gtest.h>

namespace oxlan::common {
namespace {

TEST(SplitUrl, SchemeAndHostOfEveryShape) {
  struct Case {
    const char* url;
    bool valid;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"https://Example.COM/path", true, "https", "example.com"},
      {"https://user:secret@api.example.com:8443/x?q#f", true, "https", "api.example.com"},
      {"http://a@b@Evil.example/", true, "http", "evil.example"},  // the last "@" ends the user part
      {"http://[::1]:8080/", true, "http", "::1"},
      {"http://[FE80::1%25eth0]/", true, "http", "fe80::1%25eth0"},
      {"http://example.com?x=//y", true, "http", "example.com"},
      {"\t\n https://ex\tample.org", true, "https", "example.org"},  // blanks and tabs dropped
      {"https://\xC3\x89XAMPLE.com/", true, "https", "\xC3\xA9xample.com"},
      {"example.com/login", true, "", ""},  // no "//": no authority
      {"file:report.html", true, "file", ""},
      {"https:///path", true, "https", ""},
      {"", true, "", ""},
      // Malformed authorities: an unclosed or stray bracket, a bracket that is no address, and
      // a compatibility character that would turn into a separator.
      {"http://[::1/", false, "http", ""},
      {"http://::1]/", false, "http", ""},
      {"http://[example.com]/", false, "http", ""},
      {"http://a\xE2\x84\x80"
       "b.com/",
       false, "http", ""},
  };
  for (const auto& c : cases) {
    const UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.valid, c.valid) << c.url;
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
  }
}

}  // namespace
}  // namespace oxlan::common
