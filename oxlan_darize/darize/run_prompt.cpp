#include "darize/run_prompt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

namespace oxlan::darize {

namespace {

using rule_forge::SupervisedDecision;
using SteadyClock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Copies the person's keystrokes, one byte at a time so nothing past the answer is taken, from
// `input` into `relay` until the input ends, `wake` is written or `seconds` have passed. Closes
// `relay` at the end, which the prompt reads as end of input (block). Answers whether the time
// ran out.
bool forward_until(int input, int& relay, int wake, double seconds) {
  // Ctrl+C belongs to the prompt's own thread, which answers it with block.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(static_cast<long long>(
                                                 std::clamp(seconds, 0.0, 7.0 * 24 * 3600) * 1000.0));
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{input, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) break;
    if (fds[0].revents == 0) continue;
    char byte = 0;
    const ssize_t got = ::read(input, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || !write_all(relay, std::string_view(&byte, 1))) break;
  }
  close_fd(relay);
  return timed_out;
}

}  // namespace

rule_forge::PromptHandler timed_terminal_prompt(rule_forge::TerminalStreams streams,
                                                std::function<double()> seconds_left) {
  return [streams, seconds_left = std::move(seconds_left)](
             const rule_forge::SupervisedPrompt& prompt) -> std::optional<SupervisedDecision> {
    int relay[2] = {-1, -1};
    int wake[2] = {-1, -1};
    if (::pipe2(relay, O_CLOEXEC) != 0) return SupervisedDecision::BLOCK;
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close_fd(relay[0]);
      close_fd(relay[1]);
      return SupervisedDecision::BLOCK;
    }
    std::atomic<bool> timed_out{false};
    std::thread forwarder(
        [&] { timed_out = forward_until(streams.input_fd, relay[1], wake[0], seconds_left ? seconds_left() : 0.0); });
    const auto answer = rule_forge::cli_supervised_prompt(prompt, {relay[0], streams.output_fd});
    write_all(wake[1], "x");
    forwarder.join();
    close_fd(relay[0]);
    close_fd(wake[0]);
    close_fd(wake[1]);
    if (timed_out) write_all(streams.output_fd, "\n    No answer before the run's time-out: blocked.\n");
    if (!answer.ok()) return SupervisedDecision::BLOCK;
    return *answer;
  };
}

}  // namespace oxlan::darize
