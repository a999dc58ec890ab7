#pragma once
// Ctrl+C as a stop request: while an InterruptWatch lives, SIGINT is taken by a thread of its
// own instead of ending the program, and turns into a request on its stop source, so a command
// that waits (on the network, on a child, on the user) can end its wait, tidy up and say so.

#include <signal.h>

#include <stop_token>
#include <thread>

#include "common/clock.hpp"

namespace oxlan::darize {

class InterruptWatch {
 public:
  // Blocks SIGINT on the calling thread (threads started later inherit that) and starts the
  // thread that takes it. A SIGINT that is ignored (a background job, nohup) stays ignored.
  InterruptWatch();
  // Stops the watching thread, takes a SIGINT still pending, and puts the mask back.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return interrupted_.get_token(); }
  bool interrupted() const { return interrupted_.stop_requested(); }

 private:
  bool active_ = false;
  sigset_t old_mask_{};
  std::stop_source interrupted_;
  std::jthread watcher_;
};

// Sleeps `seconds` on `clock`, in short steps, or until `stop` is requested, whichever comes
// first; false when stopped.
bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop);

}  // namespace oxlan::darize
