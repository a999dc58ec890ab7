#pragma once
// A stop asked from outside a run: a signal to this program (Ctrl+C, a kill, a closed
// terminal), which must not leave the task it runs behind. The run ends the task's whole tree
// (and its container), as at its time-out, says why, and the program ends with the signal's
// status.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "proc_control/watch_reasons.hpp"

namespace oxlan::proc_control {
class InterruptWatch;
}  // namespace oxlan::proc_control

namespace oxlan::darize {

// How the reason begins when this program itself was stopped, and how often a run looks at what
// it watches: the signal watch's own (proc_control/watch_reasons.hpp).
using proc_control::kLookSeconds;
using proc_control::kWatchStopped;

struct Interruption {
  // The stops that `watch` asks, with their signal and reason, settled on the caller's thread:
  // what a command that made the watch hands on. The watch outlives what it is handed to.
  static Interruption of(proc_control::InterruptWatch& watch);

  std::stop_token token;
  std::function<int()> signal;  // the signal that asked; none or 0: not known
  // Why, where the signal alone does not say it (a stop of this program, whose gap it names);
  // none or empty: the signal says it.
  std::function<std::string()> why{};
  // Takes every signal that has come in by now, on the calling thread, where the thread that
  // takes them may not have run yet (a loaded machine); none: nothing to take.
  std::function<void()> settle{};

  bool requested() const { return token.stop_requested(); }
  // requested(), once every signal that has come in by now has been taken: what decides the
  // end of a run, so that a stop is never lost to the order in which threads ran.
  bool requested_by_now() const {
    if (settle) settle();
    return requested();
  }
  // `why`'s text when it has one; else "Interrupted by SIGTERM", or "Interrupted" when the
  // signal is not known.
  std::string reason() const;
  // The program's exit status after it: 128 and the signal's number (SIGINT's when not known).
  int exit_status() const;
};

}  // namespace oxlan::darize
