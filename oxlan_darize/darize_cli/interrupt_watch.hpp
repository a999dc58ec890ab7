#pragma once
// Signals that would end the program as stop requests: while an InterruptWatch lives, the
// signals it watches (Ctrl+C's SIGINT by default; a run every signal another process can send to
// end it) are taken by a thread of its own instead of ending the program, and turn into a
// request on its stop source, so a command that waits (on the network, on a child, on the
// user) can end its wait, tidy up (stop what it started) and say so.

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace oxlan::darize {

class InterruptWatch {
 public:
  // Blocks the signals on the calling thread (threads started later inherit that) and starts
  // the thread that takes them. Made before the program starts any other thread: a thread that
  // does not block them would take them, and end the program. Only signals left to their
  // default action are watched: one that is ignored (SIGINT of a background job, SIGHUP under
  // nohup) stays ignored, one with a handler keeps it.
  InterruptWatch() : InterruptWatch({SIGINT}) {}
  explicit InterruptWatch(const std::vector<int>& signals);
  // Stops the watching thread, takes a signal still pending, and puts the mask back.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return interrupted_.get_token(); }
  bool interrupted() const { return interrupted_.stop_requested(); }
  // The first signal taken; 0 before any.
  int signal() const { return signal_.load(); }

 private:
  void take(int signal);

  sigset_t watched_{};
  bool active_ = false;
  sigset_t old_mask_{};
  std::atomic<int> signal_{0};
  std::stop_source interrupted_;
  std::jthread watcher_;
};

// Every signal that ends the program by default and that another process can send (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, the real-time signals ...): the ones a run takes, so that
// nothing it started is left behind unwatched. Not SIGKILL, which cannot be taken, nor those
// the system raises for the program's own faults and limits (SIGSEGV, SIGPIPE, SIGXCPU ...).
std::vector<int> ending_signals();

// Sleeps `seconds` on `clock`, in short steps, or until `stop` is requested, whichever comes
// first; false when stopped.
bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop);

}  // namespace oxlan::darize
