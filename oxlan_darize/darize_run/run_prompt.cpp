#include "darize_run/run_prompt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/files.hpp"

namespace oxlan::darize {

namespace {

using rule_forge::SupervisedDecision;

constexpr std::string_view kTimedOut = "\n    No answer before the run's time-out: blocked.\n";
// How often a freeze is looked at while its question waits.
constexpr std::chrono::milliseconds kHoldPeriod{100};

// Puts /dev/null in the place of `fd` (the prompt then reads the end of its input, which it
// answers with block) and keeps the original; restore() puts it back.
class InputSwap {
 public:
  explicit InputSwap(int fd) : fd_(fd) {}
  void swap_in_end_of_input() {
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (saved_ >= 0 && empty >= 0) ::dup2(empty, fd_);
    if (empty >= 0) ::close(empty);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
};

}  // namespace

rule_forge::PromptHandler timed_terminal_prompt(rule_forge::TerminalStreams streams,
                                                std::function<double()> seconds_left) {
  return [streams, seconds_left = std::move(seconds_left)](
             const rule_forge::SupervisedPrompt& prompt) -> std::optional<SupervisedDecision> {
    const double left = seconds_left ? seconds_left() : 0.0;
    if (!(left > 0)) {
      common::write_all(streams.output_fd, kTimedOut);
      return SupervisedDecision::BLOCK;
    }
    // The question reads the person's input directly, byte by byte, so answers a script gave
    // ahead for later questions stay where they are; a watchdog ends the wait at the time-out.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    bool timed_out = false;
    InputSwap input(streams.input_fd);
    std::thread watchdog([&] {
      // Ctrl+C belongs to the question's own thread, which answers it with block.
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
      std::unique_lock lock(mutex);
      const auto wait = std::chrono::milliseconds(static_cast<long long>(std::min(left, 7.0 * 24 * 3600) * 1000.0));
      if (!answered.wait_for(lock, wait, [&] { return done; })) {
        timed_out = true;
        input.swap_in_end_of_input();
      }
    });
    const auto answer = rule_forge::cli_supervised_prompt(prompt, streams);
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    answered.notify_all();
    watchdog.join();
    if (timed_out) {
      input.restore();
      common::write_all(streams.output_fd, kTimedOut);
      return SupervisedDecision::BLOCK;
    }
    if (!answer.ok()) return SupervisedDecision::BLOCK;
    return *answer;
  };
}

rule_forge::PromptHandler frozen_while_asked(rule_forge::PromptHandler ask, RunControl& control,
                                             std::function<AgentProcess*()> agent,
                                             std::function<std::string()> container_name) {
  return [ask = std::move(ask), &control, agent = std::move(agent), container_name = std::move(container_name)](
             const rule_forge::SupervisedPrompt& prompt) -> common::Expected<std::optional<SupervisedDecision>> {
    AgentProcess* const running = agent ? agent() : nullptr;
    if (running == nullptr) return ask(prompt);
    const std::string container = container_name ? container_name() : std::string();
    // Empty when the agent could not be held (it has ended): there is nothing to let go then.
    FrozenList frozen = control.freeze(*running, container);
    std::jthread holder;
    if (!frozen.empty()) {
      // A freeze is no lock: anyone may send its processes SIGCONT, a process the agent left
      // behind among them. While the person reads, the tree is looked at again and again, and
      // whatever runs is stopped again.
      holder = std::jthread([&](const std::stop_token& stop) {
        // Signals are for the threads that wait for them: Ctrl+C for the question's.
        sigset_t signals;
        sigfillset(&signals);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&signals, fault);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::mutex mutex;
        std::condition_variable_any tick;
        std::unique_lock lock(mutex);
        while (!tick.wait_for(lock, stop, kHoldPeriod, [] { return false; }) && !stop.stop_requested()) {
          control.hold(*running, container, frozen);
        }
      });
    }
    common::Expected<std::optional<SupervisedDecision>> answer = ask(prompt);
    holder.request_stop();
    if (holder.joinable()) holder.join();
    const bool refused = answer.ok() && (!*answer || **answer == SupervisedDecision::BLOCK);
    if (!frozen.empty() && !refused) static_cast<void>(control.resume(*running, container, frozen));
    return answer;
  };
}

}  // namespace oxlan::darize
