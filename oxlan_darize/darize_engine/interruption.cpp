/*
 * Gives an interrupted run its wording and exit status, both read through callbacks that may be
 * unset.
 */
#include "darize_engine/interruption.hpp"

#include <signal.h>

#include "proc_control/interrupt_watch.hpp"

namespace oxlan::darize {

Interruption Interruption::of(proc_control::InterruptWatch& watch) {
  return {watch.token(), [&watch] { return watch.signal(); }, [&watch] { return watch.why(); },
          [&watch] { watch.settle(); }};
}

std::string Interruption::reason() const {
  if (why) {
    if (std::string text = why(); !text.empty()) return text;
  }
  const int number = signal ? signal() : 0;
  return number > 0 ? "Interrupted by " + proc_control::signal_name(number) : std::string("Interrupted");
}

int Interruption::exit_status() const {
  const int number = signal ? signal() : 0;
  // SIGTERM (15) gives 143; an unset callback or a 0 counts as SIGINT (2) and gives 130.
  return 128 + (number > 0 ? number : SIGINT);
}

}  // namespace oxlan::darize
