#include "common/standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace oxlan::common {

namespace {

// One line about lost output is enough: a command that said it in its own words (a run's
// verdicts) is not told again at the end.
std::atomic<bool> loss_said = false;

// Closes the file that standard output refers to, with /dev/null put on the descriptor first, so
// that the descriptor is never free for a file opened meanwhile; the error of that close, 0 when
// none.
int close_standard_output() {
  const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return errno == EBADF ? 0 : errno;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool replaced = false;
  if (null >= 0) {
    int moved = -1;
    while ((moved = ::dup2(null, STDOUT_FILENO)) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
    replaced = moved == STDOUT_FILENO;
    ::close(null);
  }
  // Not retried on EINTR: the descriptor is gone either way.
  if (::close(kept) != 0 && errno != EINTR) return errno;
  // Where /dev/null could not be put there, the descriptor itself is closed, still checked.
  if (!replaced && ::close(STDOUT_FILENO) != 0 && errno != EINTR) return errno;
  return 0;
}

}  // namespace

bool standard_output_flushed() {
  std::cout.flush();
  const bool stream_whole = static_cast<bool>(std::cout);
  const bool stdio_whole = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  return stream_whole && stdio_whole;
}

int standard_output_lost(std::string_view line, int status) {
  if (!loss_said.exchange(true)) std::cerr << line << std::endl;
  return status != 0 ? status : 1;
}

int finish_standard_output(std::string_view program, int status) {
  // The reason of a write that fails now is in errno; the reason of an earlier one is gone.
  int reason = 0;
  const bool stream_was_whole = static_cast<bool>(std::cout);
  errno = 0;
  std::cout.flush();
  if (stream_was_whole && !std::cout) reason = errno;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed && reason == 0) reason = errno;
  const bool whole = std::cout && flushed && std::ferror(stdout) == 0;
  const int closed = close_standard_output();
  if (whole && closed == 0) return status;
  if (reason == 0) reason = closed;
  std::string line = std::string(program) + ": error: the command's output could not be written in full";
  if (reason != 0) line += std::string(": ") + std::strerror(reason);
  return standard_output_lost(line, status);
}

}  // namespace oxlan::common
