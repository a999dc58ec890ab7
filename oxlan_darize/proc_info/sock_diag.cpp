/*
 * Asks the kernel for its TCP sockets over netlink and turns the binary answers into DiagSocket
 * rows. A dump sends one request per address family and reads datagrams until the kernel marks the
 * end. Rows from a dump can be handed back to still_connected, which turns their address texts
 * into kernel words again and looks up each pair of ends. Each such call opens its own netlink
 * socket, so leftover answers of one call cannot reach another. A failed dump is told as an error,
 * while a look-up that cannot be completed gives std::nullopt. Off Linux, the source refuses
 * dumps.
 */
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

#include "common/owned_fd.hpp"
#endif

namespace oxlan::proc_info {

std::string_view ss_state_name(int state) {
  // Indexed by the state number, so the order is fixed: 7 gives "UNCONN", 10 gives "LISTEN".
  // Numbers below 0 or above 11 fall back to entry 0.
  static constexpr std::string_view kNames[] = {"UNKNOWN",    "ESTAB",      "SYN-SENT",  "SYN-RECV",
                                                "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT", "UNCONN",
                                                "CLOSE-WAIT", "LAST-ACK",   "LISTEN",    "CLOSING"};
  if (state < 0 || state >= static_cast<int>(std::size(kNames))) return kNames[0];
  return kNames[state];
}

// The answer of a source that has no look-up of its own, as NoNetlink; it differs from a vector of
// false, which says the sockets were asked about.
std::optional<std::vector<bool>> TcpSocketSource::still_connected(const std::vector<DiagSocket>&) {
  return std::nullopt;
}

#ifdef __linux__
namespace {

constexpr int kClose = 7;
// One bit for each state number from 0 to 11, so 0xFFF; the dump clears bit 7 and asks with 0xF7F.
constexpr unsigned kAllStates = (1u << 12) - 1;

// Sorts an errno into kRefused or kOtherFailure. The choice matters to tcp_sockets, which goes on
// without IPv6 rows only when that family was refused.
common::Error failure(std::string_view what, int error) {
  const bool refused = error == EPERM || error == EACCES || error == EAFNOSUPPORT || error == EPROTONOSUPPORT ||
                       error == EINVAL || error == ENOENT;
  return common::Error{std::string(what) + ": " + std::strerror(error),
                       refused ? ProcInfoError::kRefused : ProcInfoError::kOtherFailure};
}

// The buffer has room for the longest IPv6 text, so IPv4 fits too; a family inet_ntop does not
// know gives an empty text.
std::string address_text(int family, const __be32* words) {
  char buffer[INET6_ADDRSTRLEN];
  if (inet_ntop(family, words, buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

// One dump request for one address family; appends what the kernel answers.
common::Expected<void> dump_family(int fd, int family, std::vector<DiagSocket>& out) {
  // Header and request go out as one block, and the empty braces zero the fields not set below, so
  // no port or address is named.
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
    if (got == 0) return common::Error{"sock_diag answer: closed", ProcInfoError::kOtherFailure};
    // Signed on purpose: NLMSG_NEXT subtracts the length rounded up to the alignment, which may
    // take this below zero, and NLMSG_OK then ends the loop.
    int remaining = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      // The one successful way out: a dump may span many datagrams, each with several messages, so
      // an exhausted buffer only leads to the next recv.
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel sends the errno negated: -2 becomes 2 (ENOENT), which failure() counts as
        // refused.
        return failure("sock_diag", error->error < 0 ? -error->error : EINVAL);
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      DiagSocket row;
      row.local_ip = address_text(socket->idiag_family, socket->id.idiag_src);
      row.remote_ip = address_text(socket->idiag_family, socket->id.idiag_dst);
      // Ports arrive in network byte order and are swapped here; state, inode and interface are
      // already in the host's.
      row.local_port = ntohs(socket->id.idiag_sport);
      row.remote_port = ntohs(socket->id.idiag_dport);
      row.state = socket->idiag_state;
      row.inode = socket->idiag_inode;
      row.interface = socket->id.idiag_if;
      out.push_back(std::move(row));
    }
  }
}

// An address text of a dump row as the kernel's words, with its family (IPv6 texts hold ':').
bool address_words(std::string_view text, int& family, __be32* words) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  family = copy.find(':') == std::string::npos ? AF_INET : AF_INET6;
  return inet_pton(family, copy.c_str(), words) == 1;
}

// Sends one exact look-up for each row, all in one message, and reads one answer for each:
// the socket found at those two ends (nothing found is an error answer). The kernel answers
// while it takes the request in, so every answer is queued once the send returns.
std::optional<std::vector<bool>> look_up_each(int fd, const std::vector<DiagSocket>& rows) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 request;
  };
  // The vector's storage is itself the message sent, one request directly after another.
  std::vector<Request> requests(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Request& message = requests[i];
    message = Request{};
    int family = 0;
    int remote_family = 0;
    // One row whose texts do not parse, or whose ends differ in family, gives up the whole batch
    // before anything is sent.
    if (!address_words(rows[i].local_ip, family, message.request.id.idiag_src) ||
        !address_words(rows[i].remote_ip, remote_family, message.request.id.idiag_dst) || family != remote_family) {
      return std::nullopt;
    }
    message.header.nlmsg_len = sizeof(Request);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    // Row 0 is sent as 1, row 1 as 2, so an answer's sequence number minus one is its row's index,
    // and 0 belongs to no row.
    message.header.nlmsg_seq = static_cast<__u32>(i + 1);
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = kAllStates;
    message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(rows[i].local_port));
    message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(rows[i].remote_port));
    message.request.id.idiag_if = rows[i].interface;
    // A row keeps no cookie, so the kernel is told not to compare one; the inode check on the
    // answer tells a reused pair of ends apart.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
  // The kernel steps from header to header by aligned lengths; a size off that alignment would put
  // each later request at the wrong offset.
  static_assert(sizeof(Request) % NLMSG_ALIGNTO == 0);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const std::size_t bytes = requests.size() * sizeof(Request);
  if (::sendto(fd, requests.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(bytes)) {
    return std::nullopt;
  }
  std::vector<bool> same(rows.size(), false);
  std::size_t answered = 0;
  alignas(nlmsghdr) char buffer[8192];
  while (answered < rows.size()) {
    // Never waits: an answer that is not queued by now will not come (dropped for want of room).
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // This includes an empty queue (EAGAIN): answers already read are dropped too, and the caller
    // gets nothing instead of a partial result.
    if (got <= 0) return std::nullopt;
    int remaining = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_seq == 0 || header->nlmsg_seq > rows.size()) continue;
      const std::size_t index = header->nlmsg_seq - 1;
      if (header->nlmsg_type == NLMSG_ERROR) {
        ++answered;  // nothing there any more (or it could not be asked): not confirmed
        continue;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A new socket may have the same two ends, hence the inode. A changed state, such as 1
      // (ESTAB) to 8 (CLOSE-WAIT), also counts as not the same, since the caller's row would be
      // out of date.
      same[index] = socket->idiag_inode == rows[index].inode && socket->idiag_state == rows[index].state;
      ++answered;
    }
  }
  return same;
}

class NetlinkTcpSource : public TcpSocketSource {
 public:
  // Both families use one socket in turn and append to one vector, IPv4 first. An IPv4 failure of
  // either kind, or an IPv6 one that is not a refusal, discards the rows gathered so far.
  common::Expected<std::vector<DiagSocket>> tcp_sockets() override {
    const common::OwnedFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) return failure("sock_diag socket", errno);
    std::vector<DiagSocket> rows;
    for (const int family : {AF_INET, AF_INET6}) {
      const common::Expected<void> done = dump_family(socket.get(), family, rows);
      // A kernel without IPv6 answers that family with an error; IPv4 rows still stand.
      if (!done && !(family == AF_INET6 && done.error_code() == ProcInfoError::kRefused)) return done.take_error();
    }
    return rows;
  }

  std::optional<std::vector<bool>> still_connected(const std::vector<DiagSocket>& rows) override {
    // With no rows there is nothing to confirm, so no socket is opened.
    if (rows.empty()) return std::vector<bool>{};
    const common::OwnedFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) return std::nullopt;
    return look_up_each(socket.get(), rows);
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
    return common::Error{"sock_diag: not on this system", ProcInfoError::kRefused};
  }
};
}  // namespace

std::unique_ptr<TcpSocketSource> make_netlink_tcp_source() {
  return std::make_unique<NoNetlink>();
}

#endif

}  // namespace oxlan::proc_info
