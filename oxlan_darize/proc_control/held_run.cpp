/*
 * Builds start options in steps: secrets withheld, the death signal set, then the hold's cgroups
 * when `hold` is given.
 */
#include "proc_control/held_run.hpp"

#include <signal.h>

#include "common/withheld_variables.hpp"

namespace oxlan::proc_control {

common::ProcessOptions held_run_options(const TreeHold* hold) {
  common::ProcessOptions options;
  common::withhold_secrets(options);
  options.parent_death_signal = SIGKILL;
  if (hold != nullptr) start_inside(*hold, options);
  return options;
}

}  // namespace oxlan::proc_control
