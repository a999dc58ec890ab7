#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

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

TEST(SplitUrl, NetlocPathParamsQueryAndFragment) {
  struct Case {
    const char* url;
    const char* netloc;
    const char* path;
    const char* params;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"HTTPS://User@API.Example.com:8443/V1/items?page=2#top", "User@API.Example.com:8443", "/V1/items", "", "page=2",
       "top"},
      {"http://h/a;b/c;type=i?q#f?g", "h", "/a;b/c", "type=i", "q", "f?g"},
      {"http://h/c;x;y", "h", "/c", "x;y", "", ""},
      {"svn://h/c;keep", "h", "/c;keep", "", "", ""},  // a scheme without parameters keeps the ";"
      {"example.com:8080/api", "", "8080/api", "", "", ""},
      {"notes;v=1", "", "notes", "v=1", "", ""},
      {"//host:9/p", "host:9", "/p", "", "", ""},
      {"http://h#a?b", "h", "", "", "", "a?b"},
      {"http://[::1/x", "", "", "", "", ""},  // malformed authority: nothing past it
  };
  for (const auto& c : cases) {
    const UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.netloc, c.netloc) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.params, c.params) << c.url;
    EXPECT_EQ(parts.query, c.query) << c.url;
    EXPECT_EQ(parts.fragment, c.fragment) << c.url;
  }
}

// Bytes as they are spelled, whatever they are; a "%" that spells none stays, and so does "+".
TEST(PercentDecode, SpelledBytesAndWhatStays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My%20Policy", "My Policy"},
      {"%41%7a%7A", "Azz"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"%4g%g4", "%4g%g4"},
      {"%%41", "%A"},
      {"%ff%00x", std::string_view("\xff\0x", 3)},
      {"end%2", "end%2"},
      {"end%2e", "end."},
      {"", ""},
  };
  for (const auto& [written, bytes] : cases) EXPECT_EQ(percent_decode(written), bytes) << written;
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('B'), 11);
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace oxlan::common
