#pragma once
// The options a program that this program starts for an agent begins with, and watches, holds
// and ends while it runs: an orchestrator's task, a dashboard run, the engine's task on the host
// and its container engine's client, a darize run's agent.

#include "common/process.hpp"
#include "proc_control/tree_hold.hpp"

namespace oxlan::proc_control {

// Options with which the child
// - is given none of the secrets this program keeps to itself (common/withheld_variables.hpp);
// - dies with the thread that starts it, and so with this program however it ends (SIGKILL
//   too): started from the thread that waits for its end, it never runs on unwatched;
// - given the run's hold (none: the machine let this program make no cgroup), starts inside its
//   cgroups from its first instruction, with everything it starts (start_inside): a hold freezes
//   all of it at once, its end kills all of it, and so does the cgroup's keeper should this
//   program end first; its memory is counted in the cgroup that counts it.
common::ProcessOptions held_run_options(const TreeHold* hold);

}  // namespace oxlan::proc_control
