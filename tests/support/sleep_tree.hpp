#pragma once
// A live tree of `sleep` processes for tests and benchmarks of the monitors: every process
// holds its own loopback connection (IPv4, and IPv6 where the machine has it) to a listener of
// this program, and the files it was asked to open; nothing of its parent's. Once built, every
// process of it is `sleep` already (a forked copy of this program was not yet). The whole tree
// is killed when the object goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"

namespace oxlan::testing {

class SleepTree {
 public:
  // `parents[i]` is the index of node i's parent (node 0, the root, has -1). Every node opens
  // each of `files` read-only ("/proc/self/status" gives each its own) before it becomes
  // `sleep`.
  explicit SleepTree(const std::vector<int>& parents, const std::vector<std::string>& files = {}) {
    const auto sleep_path = proc_control::PathLookup().find("sleep");
    if (!sleep_path) throw std::runtime_error("no sleep program");
    listener_ = listen_on(AF_INET);
    listener6_ = listen_on(AF_INET6);
    // Each process's copy of the writing end closes with its exec: the end of the reading is the
    // end of the tree's execs.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string program = sleep_path->string();
    root_ = ::fork();
    if (root_ == 0) {
      ::close(pipe_fds[0]);
      ::setpgid(0, 0);
      become(0, parents, files, program, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    pids_.assign(parents.size(), 0);
    for (;;) {
      int message[2];
      const ssize_t size = ::read(pipe_fds[0], message, sizeof message);
      if (size < 0 && errno == EINTR) continue;
      if (size != sizeof message) break;
      pids_[static_cast<std::size_t>(message[0])] = message[1];
    }
    ::close(pipe_fds[0]);
    // The kernel closes those copies just before it gives the process its new name.
    for (const pid_t pid : pids_) {
      if (pid > 0 && !named_sleep(pid)) throw std::runtime_error("a process of the tree did not become sleep");
    }
  }
  ~SleepTree() {
    if (root_ > 0) {
      ::kill(-root_, SIGKILL);
      ::waitpid(root_, nullptr, 0);
    }
    for (const int fd : {listener_, listener6_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SleepTree(const SleepTree&) = delete;
  SleepTree& operator=(const SleepTree&) = delete;

  pid_t root() const { return root_; }
  // Every process, in the order of `parents`.
  const std::vector<pid_t>& pids() const { return pids_; }
  int port() const { return port_; }
  int port6() const { return port6_; }
  bool has_ipv6() const { return listener6_ >= 0; }

  // A chain five deep with side branches: 20 processes.
  static std::vector<int> twenty() { return {-1, 0, 0, 0, 1, 1, 2, 4, 4, 7, 7, 9, 3, 12, 12, 13, 6, 16, 16, 17}; }

 private:
  // The loopback address of `family` with `port`, and its size.
  static socklen_t loopback(int family, int port, sockaddr_storage& address) {
    address = {};
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(static_cast<uint16_t>(port));
      return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }

  int listen_on(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t size = loopback(family, 0, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(fd);
      if (family == AF_INET) throw std::runtime_error("no loopback listener");
      return -1;
    }
    (family == AF_INET ? port_ : port6_) =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
  }

  void connect_to(int family, int port) const {
    const int fd = ::socket(family, SOCK_STREAM, 0);  // no CLOEXEC: `sleep` keeps it
    sockaddr_storage address{};
    const socklen_t size = loopback(family, port, address);
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
  }

  // Whether the process is named "sleep" within a few seconds; false when it ends or stays
  // another.
  static bool named_sleep(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    for (int tries = 0; tries < 10000; ++tries) {
      char name[32] = {};
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const ssize_t size = ::read(fd, name, sizeof name - 1);
      ::close(fd);
      if (size > 0 && std::string_view(name, static_cast<std::size_t>(size)) == "sleep\n") return true;
      ::usleep(1000);
    }
    return false;
  }

  // In the forked child: drop what the parent held (as a program started with its descriptors
  // closed would), connect, open, start the children, report, become `sleep`.
  [[noreturn]] void become(int index, const std::vector<int>& parents, const std::vector<std::string>& files,
                           const std::string& program, int report) const {
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    connect_to(AF_INET, port_);
    if (listener6_ >= 0) connect_to(AF_INET6, port6_);
    for (const std::string& file : files) (void)::open(file.c_str(), O_RDONLY);
    for (std::size_t child = 0; child < parents.size(); ++child) {
      if (parents[child] != index) continue;
      if (::fork() == 0) become(static_cast<int>(child), parents, files, program, report);
    }
    const int message[2] = {index, static_cast<int>(::getpid())};
    (void)::write(report, message, sizeof message);
    ::execl(program.c_str(), "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  int listener_ = -1;
  int listener6_ = -1;
  int port_ = 0;
  int port6_ = 0;
  pid_t root_ = -1;
  std::vector<pid_t> pids_;
};

}  // namespace oxlan::testing
