#pragma once
// The options a program that this program starts for an agent begins with, and watches, holds
// and ends while it runs: an orchestrator's task, a dashboard run, the engine's task on the host
// and its container engine's client, a darize run's agent.

#include "common/process.hpp"

namespace oxlan::proc_control {

// Options with which the child
// - is given none of the secrets this program keeps to itself (common/withheld_variables.hpp);
// - dies with the thread that starts it, and so with this program however it ends (SIGKILL
//   too): started from the thread that waits for its end, it never runs on unwatched;
// - given the open folder of the run's cgroup (TreeHold::cgroup_folder(); -1: none), starts
//   inside it from its first instruction, with everything it starts: a hold freezes all of it at
//   once, its end kills all of it, and so does the cgroup's keeper should this program end first.
common::ProcessOptions held_run_options(int cgroup_folder);

}  // namespace oxlan::proc_control
