#pragma once
// Signals that would end the program as stop requests: while an InterruptWatch lives, the
// signals it watches (Ctrl+C's SIGINT by default; a run every signal that ends a program) are
// taken instead of ending the program, and turn into a request on its stop source, so a command
// that waits (on the network, on a child, on the user) can end its wait, tidy up (stop what it
// started) and say so.
//
// Most are taken by a thread of its own, with the signals blocked everywhere else. Those the
// system also raises for the program's own doing (a fault: SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGSYS, SIGABRT; a write: SIGPIPE, SIGXFSZ) cannot be blocked that way, and are taken
// by a handler that tells who sent them from the signal's information: one that another process
// sent is a stop request like the rest; one that a write of ours raised is left to that write,
// which fails; a fault of our own runs the watch's fault stop (async-signal-safe) and then ends
// the program as the signal's earlier handling says.

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace oxlan::darize {

class InterruptWatch {
 public:
  // Run in a fault of this program before it ends; must be async-signal-safe.
  using FaultStop = void (*)() noexcept;

  // Blocks the signals on the calling thread (threads started later inherit that) and starts
  // the thread that takes them. Made before the program starts any other thread: a thread that
  // does not block them would take them, and end the program. Only signals left to their
  // default action are watched: one that is ignored (SIGINT of a background job, SIGHUP under
  // nohup) stays ignored, one with a handler keeps it. Two exceptions: SIGXFSZ is taken even
  // when ignored (the program ignores it so that a write past the size limit fails instead of
  // ending it, which the watch keeps), and a fault signal with a handler (a sanitizer's) is taken
  // with that handler kept for the program's own faults. One watch at a time takes the
  // signals that need a handler; a watch made while another has them leaves them be.
  InterruptWatch() : InterruptWatch({SIGINT}) {}
  explicit InterruptWatch(const std::vector<int>& signals, FaultStop on_fault = nullptr);
  // Stops the watching thread, takes a signal still pending, and puts the mask and the
  // handling back.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return interrupted_.get_token(); }
  bool interrupted() const { return interrupted_.stop_requested(); }
  // The first signal taken; 0 before any.
  int signal() const { return signal_.load(); }

 private:
  void take(int signal);
  void take_handled();

  sigset_t watched_{};  // blocked, taken by the thread
  bool active_ = false;
  sigset_t old_mask_{};
  std::vector<std::pair<int, struct sigaction>> handled_;  // with the handling they had
  bool own_alternate_stack_ = false;
  std::atomic<int> signal_{0};
  std::stop_source interrupted_;
  std::jthread watcher_;
};

// Every signal that ends the program by default, but SIGKILL, which cannot be taken: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU, SIGPIPE, SIGSEGV, the real-time signals ...: the
// ones a run takes, so that nothing it started is left behind unwatched.
std::vector<int> ending_signals();

// Sleeps `seconds` on `clock`, in short steps, or until `stop` is requested, whichever comes
// first; false when stopped.
bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop);

}  // namespace oxlan::darize
