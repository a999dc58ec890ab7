#pragma once
// A file descriptor closed when it goes out of scope, whichever way the scope is left.

#include <unistd.h>

namespace oxlan::proc_info {

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace oxlan::proc_info
