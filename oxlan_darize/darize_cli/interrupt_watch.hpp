#pragma once
// Signals that would end the program as stop requests: while an InterruptWatch lives, the
// signals it watches (Ctrl+C's SIGINT by default; a run also SIGTERM and SIGHUP) are taken by a
// thread of its own instead of ending the program, and turn into a request on its stop source,
// so a command that waits (on the network, on a child, on the user) can end its wait, tidy up
// (stop what it started) and say so.

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <stop_token>
#include <thread>

#include "common/clock.hpp"

namespace oxlan::darize {

class InterruptWatch {
 public:
  // Blocks the signals on the calling thread (threads started later inherit that) and starts
  // the thread that takes them. Made before the program starts any other thread: a thread that
  // does not block them would take them, and end the program. A signal that is ignored (SIGINT
  // of a background job, SIGHUP under nohup) stays ignored.
  InterruptWatch() : InterruptWatch({SIGINT}) {}
  explicit InterruptWatch(std::initializer_list<int> signals);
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

// Sleeps `seconds` on `clock`, in short steps, or until `stop` is requested, whichever comes
// first; false when stopped.
bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop);

}  // namespace oxlan::darize
