// A stand-in agent for whole-program tests of `oxlan darize run`, which opens no file of its
// own: `oxlan_test_agent PIDS_FILE CHILDREN PORT SECONDS` starts CHILDREN children, each in a
// session of its own, writes its own pid and theirs to PIDS_FILE (one per line, then "ready"),
// connects to 127.0.0.1:PORT when PORT is not 0, and sleeps SECONDS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int children = std::atoi(argv[2]);
  const int port = std::atoi(argv[3]);
  const unsigned seconds = static_cast<unsigned>(std::atoi(argv[4]));
  std::string pids = std::to_string(::getpid()) + "\n";
  for (int i = 0; i < children; ++i) {
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
      ::setsid();
      ::sleep(seconds);
      std::_Exit(0);
    }
    pids += std::to_string(child) + "\n";
  }
  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  write_all(out, pids + "ready\n");
  ::close(out);
  if (port != 0) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 4;
  }
  ::sleep(seconds);
  return 0;
}
