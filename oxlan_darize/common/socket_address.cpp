/*
 * Tries the text as IPv4, then as IPv6, and fills the storage in the layout of whichever family
 * parsed.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace oxlan::common {

std::optional<SocketAddress> socket_address(std::string_view text, std::uint16_t port) {
  // inet_pton stops at the first NUL, so without this check "::1" followed by a NUL and more text
  // would pass.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, terminated.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Network byte order: port 80 is stored as bytes 00 50.
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET6, terminated.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

}  // namespace oxlan::common
