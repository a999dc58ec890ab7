#include "proc_control/held_run.hpp"

#include <signal.h>

#include "common/withheld_variables.hpp"

namespace oxlan::proc_control {

common::ProcessOptions held_run_options(int cgroup_folder) {
  common::ProcessOptions options;
  common::withhold_secrets(options);
  options.parent_death_signal = SIGKILL;
  if (cgroup_folder >= 0) options.cgroup = cgroup_folder;
  return options;
}

}  // namespace oxlan::proc_control
