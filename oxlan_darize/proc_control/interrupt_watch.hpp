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
//
// A watch that takes the terminal's stop signals (SIGTSTP, SIGTTIN, SIGTTOU) tells a stop of its
// own terminal's job control (the kernel sends it: Ctrl+Z, a read from the terminal in the
// background) from the same signal sent by another process. The terminal's stop holds
// everything the program started (hold_while_stopped), stops the program as the terminal asked,
// and lets it go again once the program is resumed (`fg`); the same signal sent by another
// process is a stop request like the rest. Such a watch also takes SIGCONT: this program
// resumed after a stop that was not its own (SIGSTOP, which no program can take) cannot vouch
// for what happened while it was stopped, and that gap is a stop request too, named by its
// length ("Watch stopped for 2.1 s"). The gap is the time on the monotonic clock since the
// signals were last looked for, less the time the kernel says the watching thread spent running
// and (up to half a look) waiting for a processor: a stop of the whole program is neither, so
// the gap holds it, while a busy machine's delays are left out. A SIGCONT after a gap no longer
// than two of the watching thread's ticks followed no stop, and asks nothing; the gaps of the
// others add up over the watch's whole life, and a stop request comes once they come to more
// than one look, naming their sum: a single stop no longer than a look is forgiven, stops that
// together leave the program blind for longer are not. A tick is a twentieth of a second, and
// a five-hundredth for ten seconds after each SIGCONT: a stop ends with one, and the next stops
// are told apart down to a few thousandths of a second.
//
// The signals are taken in rounds, each under one lock; settle() runs a round on its caller's
// thread, so that a stop asked before it is known once it returns, however the threads ran.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "proc_control/held_time.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_control/watch_reasons.hpp"

namespace oxlan::proc_control {

// How an InterruptWatch tells the end of a stop from a SIGCONT that followed none.
struct ResumeCheck {
  // The longest the stops of the program may leave it blind, together.
  double look_seconds = kLookSeconds;
  // Where the kernel's account of the watching thread's time is read (its processor time and
  // its wait for a processor); none, or unreadable: every moment it did not run is a gap.
  std::optional<std::filesystem::path> proc_root;
};

class InterruptWatch {
 public:
  // Run in a fault of this program before it ends; must be async-signal-safe.
  using FaultStop = void (*)() noexcept;

  // Blocks the signals on the calling thread (threads started later inherit that) and starts
  // the thread that takes them. Made before the program starts any other thread: a thread that
  // does not block them would take them, and end the program. Only signals left to their
  // default action are watched: one that is ignored (SIGINT of a background job, SIGHUP under
  // nohup) stays ignored, one with a handler keeps it. Two exceptions: SIGXFSZ and SIGPIPE are
  // taken even when ignored (the program ignores them so that a write past the size limit or to
  // a reader that has gone fails instead of ending it, which the watch keeps), and a fault signal
  // with a handler (a sanitizer's) is taken with that handler kept for the program's own faults. One watch at a time
  // takes the signals that need a handler; a watch made while another has them leaves them be.
  InterruptWatch() : InterruptWatch({SIGINT}) {}
  explicit InterruptWatch(const std::vector<int>& signals, FaultStop on_fault = nullptr, ResumeCheck resume = {});
  // Stops the watching thread, takes a signal still pending, and puts the mask and the
  // handling back.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return interrupted_.get_token(); }
  bool interrupted() const { return interrupted_.stop_requested(); }
  // The first signal taken; 0 before any. SIGSTOP for a stop this program could not take.
  int signal() const { return signal_.load(); }
  // Why the stop was requested where the signal alone does not say it ("Watch stopped for
  // 2.1 s"); empty when it does.
  std::string why() const;
  // Takes every watched signal that has come in by now, on the calling thread, after any the
  // watching thread has taken and not yet acted on: the decision that ends a run waits for it.
  void settle();

  // From now on every signal taken writes a byte to `fd` (the writing end of a pipe that does
  // not block), so that a loop waiting on descriptors wakes for each; for the first one too when
  // it came before the call. -1: no more. The descriptor must stay open until then, or until the
  // watch is gone.
  void wake_on_each(int fd);

  // What a stop at the terminal holds while the program stays stopped: `hold` before it stops
  // (an error: nothing must run unwatched meanwhile, and the stop is a stop request instead,
  // naming it), `release` once it goes on. Either may be empty.
  void hold_while_stopped(std::function<common::Expected<void>()> hold, std::function<void()> release);
  // The account of the time the run's agent was held (none: no more): a stop of this program
  // while the agent was held left it blind to nothing, and the gap of a SIGCONT leaves that time
  // out. It must outlive the watch, or be taken back first.
  void count_held(const HeldTime* held);

 private:
  void take(int signal);
  void take(int signal, std::string why);
  void take_handled();
  // A byte to the descriptor of wake_on_each, when there is one; under mutex_.
  void wake();
  // Takes every watched signal pending now, and acts on each; under `rounds_`.
  void round();
  // A SIGCONT: a stop request when it ends a gap longer than a look.
  void resumed();
  // The terminal's own stop: hold, stop as `signal` says, go on.
  void stop_at_terminal(int signal);

  sigset_t watched_{};  // blocked, taken by the thread
  bool active_ = false;
  sigset_t old_mask_{};
  std::vector<std::pair<int, struct sigaction>> handled_;  // with the handling they had
  bool own_alternate_stack_ = false;
  std::atomic<int> signal_{0};
  bool job_control_ = false;  // the terminal's stop signals (and SIGCONT) are watched
  // A moment the program ran, with the watching thread's running and waiting time by then, and
  // the account of the time the agent was held then (where there is one).
  struct Stamp {
    std::chrono::steady_clock::time_point at;
    // Both or neither.
    std::optional<std::chrono::nanoseconds> running;
    std::optional<std::chrono::nanoseconds> waiting;
    const HeldTime* account = nullptr;
    HeldTime::Reading held;
  };
  Stamp stamp() const;

  ResumeCheck resume_;
  std::atomic<int> account_{-1};  // the watching thread's schedstat, once it has opened it
  std::atomic<const HeldTime*> held_{nullptr};
  std::mutex rounds_;
  // When the last round began to look for signals.
  Stamp ran_;
  // The gaps of the stops so far, added up.
  std::chrono::duration<double> blind_{0};
  // The longest the watching thread sleeps between rounds now, in milliseconds.
  std::atomic<std::int64_t> napping_{0};
  // Until when (the monotonic clock's count) it sleeps only briefly: SIGCONTs come in.
  std::atomic<std::int64_t> watchful_until_{0};
  std::mutex nap_;
  std::condition_variable_any woken_;
  mutable std::mutex mutex_;
  std::string why_;
  int wake_ = -1;  // under mutex_
  std::mutex hooks_;
  std::function<common::Expected<void>()> hold_;
  std::function<void()> release_;
  std::stop_source interrupted_;
  std::jthread watcher_;
};

// The hold of what a run starts (tree_hold.hpp), made once `watch` takes the
// signals and before the run starts anything; the watch's stop at the terminal holds everything
// the program started with it while the program stays stopped. The means are the strongest the
// machine allows; a test build takes them from OXLAN_TEST_HOLD ("ptrace", "cgroup2", "freezer")
// when the environment sets it.
class RunHold {
 public:
  RunHold(InterruptWatch& watch, const common::Context& context);
  // The watch's stop at the terminal no longer holds anything.
  ~RunHold();
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;

  TreeHold& hold() { return *hold_; }
  // The run's account of the time the agent was held, to which the stop at the terminal adds its
  // own and which the watch's gaps leave out; the run's other holds add theirs (on the context's
  // clock).
  HeldTime& held_time() { return held_time_; }

 private:
  InterruptWatch& watch_;
  std::unique_ptr<TreeHold> hold_;
  OwnTreesHold own_;
  HeldTime held_time_;
  bool stop_counted_ = false;  // the stop at the terminal holds, and the account counts it
};

// Every signal that ends the program by default, but SIGKILL, which cannot be taken: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGPIPE, SIGSEGV, the real-time signals
// ...: the ones a command that starts something takes, so that none ends it with what it
// started left running and its scratch folders left on disk. The terminal's stop signals are
// not among them: the command stops and goes on with `fg`.
std::vector<int> terminating_signals();

// terminating_signals() and the terminal's stop signals, which another process may send too: the
// ones a run takes, so that nothing it started is left behind unwatched.
std::vector<int> ending_signals();

// "SIGTERM", "SIGRTMIN+1", or "signal 99" for a number without a name.
std::string signal_name(int number);

// Sleeps `seconds` on `clock`, in short steps, or until `stop` is requested, whichever comes
// first; false when stopped.
bool pause_unless_stopped(common::Clock& clock, double seconds, std::stop_token stop);

}  // namespace oxlan::proc_control
