#pragma once
// A write to a pipe or socket whose reader has gone raises SIGPIPE, which ends the whole
// program. While a SigpipeHold lives, the signal is held for the thread that made it, so such a
// write fails with EPIPE instead; one that came meanwhile is taken back when it goes (unless one
// was pending before).

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace oxlan::common {

class SigpipeHold {
 public:
  SigpipeHold() {
    const sigset_t pipe_only = only_sigpipe();
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before_) == 0;
  }
  ~SigpipeHold() {
    if (!held_) return;
    const sigset_t pipe_only = only_sigpipe();
    if (!was_pending_) {
      const timespec none{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  static sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }

  sigset_t before_{};
  bool held_ = false;
  bool was_pending_ = false;
};

}  // namespace oxlan::common
