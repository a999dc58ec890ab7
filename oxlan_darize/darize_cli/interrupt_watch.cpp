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

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// Takes a pending SIGINT within `nanoseconds`; true when one was taken.
bool take_interrupt(long nanoseconds) {
  const sigset_t set = interrupt_set();
  const timespec wait{0, nanoseconds};
  for (;;) {
    if (::sigtimedwait(&set, nullptr, &wait) == SIGINT) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  active_ = current.sa_handler != SIG_IGN;
  if (!active_) return;
  const sigset_t set = interrupt_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  watcher_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (take_interrupt(kWatchTickNanoseconds)) interrupted_.request_stop();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (!active_) return;
  watcher_.request_stop();
  watcher_.join();
  // One that came in after the watcher stopped would end the program once unblocked.
  while (take_interrupt(0)) interrupted_.request_stop();
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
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
