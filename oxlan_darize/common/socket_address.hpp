#pragma once
// A numeric address as the socket calls take it.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace oxlan::common {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;  // of the family's own address structure

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sa_family_t family() const { return storage.ss_family; }
};

// The IPv4 or IPv6 address that `text` writes out ("192.0.2.1", "::1"), with `port`;
// std::nullopt for text that is no numeric address (a host name included).
std::optional<SocketAddress> socket_address(std::string_view text, std::uint16_t port = 0);

}  // namespace oxlan::common
