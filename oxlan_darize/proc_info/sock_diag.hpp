#pragma once
// The TCP sockets of this network namespace, asked of the kernel through netlink sock_diag
// (what `ss` asks) instead of starting a program.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "proc_info/errors.hpp"

namespace oxlan::proc_info {

struct DiagSocket {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
  int state = 0;  // the kernel's TCP state number (1 established ... 11 closing)
  std::uint64_t inode = 0;
  std::uint32_t interface = 0;  // the device a socket is bound to (0: none)
};

inline constexpr int kTcpListen = 10;  // the kernel's state number of a listening socket

class TcpSocketSource {
 public:
  virtual ~TcpSocketSource() = default;
  // Every TCP socket of the namespace except closed ones (listeners included), IPv4 first,
  // then IPv6.
  virtual common::Expected<std::vector<DiagSocket>> tcp_sockets() = 0;
  // For each row (a socket as a dump showed it), whether the socket with both those ends is
  // still the one of that inode: one exact look-up each, far cheaper than a dump. Nothing when
  // the source cannot ask so (the caller then dumps).
  virtual std::optional<std::vector<bool>> still_connected(const std::vector<DiagSocket>& rows);
};

// The netlink reader (on systems without netlink every answer is ProcInfoError::kRefused).
std::unique_ptr<TcpSocketSource> make_netlink_tcp_source();

// The state word `ss` prints for a TCP state number ("ESTAB", "SYN-SENT", ...).
std::string_view ss_state_name(int state);

}  // namespace oxlan::proc_info
