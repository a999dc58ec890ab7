// A relay endpoint taken apart from its URL: what is taken, and what is refused.

#include "hive_link/relay_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oxlan::hive_link {
namespace {

TEST(RelayUrlTest, TakesWsAndWssEndpoints) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  for (const Case& c :
       {Case{"wss://relay.example.com:8443/colony?v=2", true, "relay.example.com", "8443", "/colony?v=2"},
        Case{"WSS://Relay.Example.COM", true, "Relay.Example.COM", "443", "/"},
        Case{"ws://[::1]:9000/", false, "::1", "9000", "/"},
        Case{"ws://127.0.0.1?x=1", false, "127.0.0.1", "80", "/?x=1"},
        Case{"ws://rel%61y.example/", false, "relay.example", "80", "/"}}) {
    SCOPED_TRACE(c.url);
    const common::Expected<RelayEndpoint> endpoint = parse_relay_url(c.url);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error();
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->target, c.target);
  }
}

// A port with more after it than digits was read as its leading digits ("99!999" as 99), and a
// host name's escapes were decoded into blanks, line breaks, quotes, colons and bytes beyond
// ASCII (which the same URL could not hold written out): all are refused.
TEST(RelayUrlTest, RefusesWhatNamesNoOneEndpoint) {
  for (const char* url :
       {"https://relay.example.com/", "wss://user:pw@relay.example.com/", "ws://10.0.0.5:99999/x", "ws://10.0.0.5:0/",
        "ws://10.0.0.5:99!999/x", "ws://10.0.0.5!x/y", "ws://evil%0d%0aHost:%20x/", "wss://a%20b/", "wss://a%2Fb/",
        "ws://d%e0aIoy", "wss://r%C3%A9lay.example/", "ws://key%22t%21y%21t%21s", "ws://a%3A99/", "ws://a%25b/",
        "ws:relay/x", "not a url"}) {
    SCOPED_TRACE(url);
    const common::Expected<RelayEndpoint> endpoint = parse_relay_url(url);
    EXPECT_FALSE(endpoint.ok()) << endpoint->host << " " << endpoint->port << " " << endpoint->target;
    if (!endpoint.ok()) {
      EXPECT_FALSE(endpoint.error().empty());
    }
  }
}

}  // namespace
}  // namespace oxlan::hive_link
