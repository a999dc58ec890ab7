/*
 * Checks that numeric IPv4 and IPv6 text becomes a socket address of the matching family, length
 * and port, and that a host name, brackets or an attached port give none.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

namespace oxlan::common {
namespace {

TEST(SocketAddress, NumericAddressesOnlyWithTheirPort) {
  const std::optional<SocketAddress> v4 = socket_address("192.0.2.7", 2525);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family(), AF_INET);
  EXPECT_EQ(v4->length, sizeof(sockaddr_in));
  const auto* in = reinterpret_cast<const sockaddr_in*>(v4->get());
  EXPECT_EQ(ntohs(in->sin_port), 2525);
  // The octets 192, 0, 2, 7 are C0, 00, 02, 07 once in host order.
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), 0xC0000207u);

  const std::optional<SocketAddress> v6 = socket_address("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family(), AF_INET6);
  EXPECT_EQ(v6->length, sizeof(sockaddr_in6));
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(v6->get());
  EXPECT_EQ(ntohs(in6->sin6_port), 0);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));

  // The explicit length 18 keeps the NUL and the tail in the view; a parser that stopped at the
  // NUL would accept 192.0.2.7.
  for (const std::string_view text : {std::string_view(""), std::string_view("localhost"), std::string_view("[::1]"),
                                      std::string_view("192.0.2.7:25"), std::string_view("192.0.2.7\0.example", 18)}) {
    EXPECT_FALSE(socket_address(text, 25)) << std::string(text);
  }
}

}  // namespace
}  // namespace oxlan::common
