#include "proc_info/sock_diag.hpp"

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proc_info/owned_fd.hpp"
#endif

namespace oxlan::proc_info {

std::string_view ss_state_name(int state) {
  static constexpr std::string_view kNames[] = {"UNKNOWN",    "ESTAB",      "SYN-SENT",  "SYN-RECV",
                                                "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT", "UNCONN",
                                                "CLOSE-WAIT", "LAST-ACK",   "LISTEN",    "CLOSING"};
  if (state < 0 || state >= static_cast<int>(std::size(kNames))) return kNames[0];
  return kNames[state];
}

#ifdef __linux__
namespace {

constexpr int kClose = 7;
constexpr unsigned kAllStates = (1u << 12) - 1;

common::Error failure(std::string_view what, int error) {
  const bool refused = error == EPERM || error == EACCES || error == EAFNOSUPPORT || error == EPROTONOSUPPORT ||
                       error == EINVAL || error == ENOENT;
  return common::Error{std::string(what) + ": " + std::strerror(error), refused ? kRefused : 3};
}

std::string address_text(int family, const __be32* words) {
  char buffer[INET6_ADDRSTRLEN];
  if (inet_ntop(family, words, buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

// One dump request for one address family; appends what the kernel answers.
common::Expected<void> dump_family(int fd, int family, std::vector<DiagSocket>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = static_cast<__u32>(family);
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = kAllStates & ~(1u << kClose);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return failure("sock_diag request", errno);
  }
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure("sock_diag answer", errno);
    }
    if (got == 0) return common::Error{"sock_diag answer: closed", 3};
    int remaining = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return failure("sock_diag", error->error < 0 ? -error->error : EINVAL);
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      DiagSocket row;
      row.local_ip = address_text(socket->idiag_family, socket->id.idiag_src);
      row.remote_ip = address_text(socket->idiag_family, socket->id.idiag_dst);
      row.local_port = ntohs(socket->id.idiag_sport);
      row.remote_port = ntohs(socket->id.idiag_dport);
      row.state = socket->idiag_state;
      row.inode = socket->idiag_inode;
      out.push_back(std::move(row));
    }
  }
}

class NetlinkTcpSource : public TcpSocketSource {
 public:
  common::Expected<std::vector<DiagSocket>> tcp_sockets() override {
    const OwnedFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) return failure("sock_diag socket", errno);
    std::vector<DiagSocket> rows;
    for (const int family : {AF_INET, AF_INET6}) {
      const common::Expected<void> done = dump_family(socket.get(), family, rows);
      // A kernel without IPv6 answers that family with an error; IPv4 rows still stand.
      if (!done && !(family == AF_INET6 && done.error_code() == kRefused)) return done.take_error();
    }
    return rows;
  }
};

}  // namespace

std::unique_ptr<TcpSocketSource> make_netlink_tcp_source() {
  return std::make_unique<NetlinkTcpSource>();
}

#else

namespace {
class NoNetlink : public TcpSocketSource {
 public:
  common::Expected<std::vector<DiagSocket>> tcp_sockets() override {
    return common::Error{"sock_diag: not on this system", kRefused};
  }
};
}  // namespace

std::unique_ptr<TcpSocketSource> make_netlink_tcp_source() {
  return std::make_unique<NoNetlink>();
}

#endif

}  // namespace oxlan::proc_info
