#pragma once
// The end of a run: everything of it stopped, and what it leaves counted (see spawn.hpp). The
// launcher's own (spawn.cpp), not for callers, who end a run through its Subprocess handle.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "proc_control/run_registry.hpp"

namespace oxlan::proc_control {

// Leftovers killed with SIGKILL normally end within milliseconds; one stuck in the kernel
// (uninterruptible sleep) is not waited for longer than this.
constexpr std::chrono::milliseconds kLeftoverReapLimit{2000};
// How long the end of a run goes on stopping what keeps coming (a process it may not signal that
// keeps starting others) before it counts what may be left.
constexpr std::chrono::milliseconds kEndLimit{10000};

// The cgroup a run started in, as its end uses it; -1 where there is none.
struct RunCgroup {
  int kill = -1;   // cgroup.kill; -1 where the cgroup cannot kill (the v1 freezer's, a kernel before 5.14)
  int procs = -1;  // cgroup.procs, to read
};

// What the end of a run did.
struct RunEnd {
  std::size_t killed = 0;  // processes killed, the run's child left out
  std::size_t left = 0;    // processes of the run that may still run
  bool blind = false;      // this program could not read its processes: nothing can be said
};

// Ends everything of the run (its child too, when it still runs: it is killed, not reaped):
// everything in its cgroup at once when it has one (`cgroup`), then, pass after pass over
// this program's own children, each one of the run is killed the moment it is found (a kill,
// unlike a stop, ends a fork under way, and no SIGCONT of another member undoes it) and each one
// that ended is reaped. What a killed process had started comes back to us as it dies, and is met
// at a later pass; so is what a process that ended by itself had started. A pass costs what is
// new since the last one: a child of ours keeps its number until we reap it, so one met before
// is known by its number, and is killed or reaped without being read again. That keeps the
// passes ahead of processes that fork and end at once (each end brings its child back to us,
// to be killed before it forks in turn). The run is settled once a pass meets no process of the
// run alive, none that ended, and nothing new. Processes of the run that this program may not
// signal, and what they hold below them, are killed as far as the rule lets us. Then what was
// killed is waited for, and reaped as it comes back to us. A run that does not settle within
// kEndLimit may still run: it counts as one process left at least. Called with the registry's
// lock held.
RunEnd end_run(const RunRegistry& registry, const RunRecord& run, const std::filesystem::path& proc_root,
               RunCgroup cgroup);

}  // namespace oxlan::proc_control
