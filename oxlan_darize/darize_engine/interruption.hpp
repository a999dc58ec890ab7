#pragma once
// A stop asked from outside a run: a signal to this program (Ctrl+C, a kill, a closed
// terminal), which must not leave the task it runs behind. The run ends the task's whole tree
// (and its container), as at its time-out, says why, and the program ends with the signal's
// status.

#include <functional>
#include <stop_token>
#include <string>

namespace oxlan::darize {

struct Interruption {
  std::stop_token token;
  std::function<int()> signal;  // the signal that asked; none or 0: not known

  bool requested() const { return token.stop_requested(); }
  // "Interrupted by SIGTERM", or "Interrupted" when the signal is not known.
  std::string reason() const;
  // The program's exit status after it: 128 and the signal's number (SIGINT's when not known).
  int exit_status() const;
};

}  // namespace oxlan::darize
