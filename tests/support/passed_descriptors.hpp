#pragma once
// Descriptors handed from one process to another over a Unix socket (SCM_RIGHTS): for tests in
// which a process outside a run takes the descriptors of the run's agent and holds them.

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace oxlan::testing {

// One byte with room for `count` descriptors beside it: a message to send, or to receive into.
class DescriptorMessage {
 public:
  explicit DescriptorMessage(std::size_t count) : control_(CMSG_SPACE(count * sizeof(int))) {
    message_.msg_iov = &data_;
    message_.msg_iovlen = 1;
    message_.msg_control = control_.data();
    message_.msg_controllen = control_.size();
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
  msghdr* get() { return &message_; }

 private:
  std::vector<char> control_;
  char byte_ = 'h';
  iovec data_{&byte_, 1};
  msghdr message_{};
};

// Sends `fds` with one byte; false when they could not be sent.
inline bool send_descriptors(int sock, const std::vector<int>& fds) {
  DescriptorMessage message(fds.size());
  cmsghdr* header = CMSG_FIRSTHDR(message.get());
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(header), fds.data(), fds.size() * sizeof(int));
  return ::sendmsg(sock, message.get(), 0) == 1;
}

// The descriptors (at most `most`) that one such message brought, close-on-exec; none when the
// message held none.
inline std::vector<int> receive_descriptors(int sock, std::size_t most) {
  DescriptorMessage message(most);
  if (::recvmsg(sock, message.get(), MSG_CMSG_CLOEXEC) != 1) return {};
  const cmsghdr* header = CMSG_FIRSTHDR(message.get());
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return {};
  std::vector<int> fds((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
  std::memcpy(fds.data(), CMSG_DATA(header), fds.size() * sizeof(int));
  return fds;
}

}  // namespace oxlan::testing
