#include "darize_cli/line_input.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace oxlan::darize {

namespace {

// How long one wait for input lasts before the stop request is looked at again.
constexpr int kInputTickMs = 50;
// Longest answer kept; the rest of an overlong line is read and dropped.
constexpr std::size_t kLongestAnswer = 4096;

// Terminal echo off for the life of the object, when `fd` is a terminal; put back after.
class EchoOff {
 public:
  EchoOff(int fd, bool wanted) : fd_(fd) {
    if (!wanted || ::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

}  // namespace

std::optional<std::string> StandardInput::read_line(std::ostream& out, std::string_view prompt, bool hidden,
                                                    std::stop_token stop) {
  const EchoOff echo(STDIN_FILENO, hidden);
  out << prompt << std::flush;
  return read_standard_input_line([&stop] {
    for (;;) {
      if (stop.stop_requested()) return false;
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&input, 1, kInputTickMs);
      if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // a poll error: the read reports it
    }
  });
}

std::optional<std::string> read_standard_input_line(const std::function<bool()>& wait_readable) {
  std::string line;
  for (;;) {
    if (!wait_readable()) return std::nullopt;
    char byte = 0;
    const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (count == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (byte == '\n') return line;
    if (line.size() < kLongestAnswer) line += byte;
  }
}

std::optional<std::string> StreamInput::read_line(std::ostream& out, std::string_view prompt, bool,
                                                  std::stop_token stop) {
  out << prompt << std::flush;
  if (stop.stop_requested()) return std::nullopt;
  std::string line;
  if (!std::getline(in_, line)) {
    if (line.empty()) return std::nullopt;
  }
  return line;
}

}  // namespace oxlan::darize
