#include "darize_cli/interrupt_watch.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace oxlan::darize {

namespace {

// How often the watching thread looks at its own stop request.
constexpr long kWatchTickNanoseconds = 50'000'000;
// A pause notices a stop request within this many seconds.
constexpr double kPauseStepSeconds = 0.05;

// Takes a pending signal of `set` within `nanoseconds`; answers it, or 0 when none came.
int take_signal(const sigset_t& set, long nanoseconds) {
  const timespec wait{0, nanoseconds};
  for (;;) {
    const int taken = ::sigtimedwait(&set, nullptr, &wait);
    if (taken > 0) return taken;
    if (errno != EINTR) return 0;
  }
}

}  // namespace

InterruptWatch::InterruptWatch(const std::vector<int>& signals) {
  sigemptyset(&watched_);
  for (const int signal : signals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    sigaddset(&watched_, signal);
    active_ = true;
  }
  if (!active_) return;
  ::pthread_sigmask(SIG_BLOCK, &watched_, &old_mask_);
  watcher_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (const int signal = take_signal(watched_, kWatchTickNanoseconds)) take(signal);
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  watcher_.request_stop();
  watcher_.join();
  // One that came in after the watcher stopped would end the program once unblocked.
  while (const int signal = take_signal(watched_, 0)) take(signal);
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void InterruptWatch::take(int signal) {
  int none = 0;
  signal_.compare_exchange_strong(none, signal);
  interrupted_.request_stop();
}

std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO};
#ifdef __linux__
  signals.push_back(SIGPWR);
  signals.push_back(SIGSTKFLT);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
#endif
  return signals;
}

bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop) {
  double left = seconds;
  while (left > 0 && !stop.stop_requested()) {
    const double step = left < kPauseStepSeconds ? left : kPauseStepSeconds;
    clock.sleep(step);
    left -= step;
  }
  return !stop.stop_requested();
}

}  // namespace oxlan::darize
