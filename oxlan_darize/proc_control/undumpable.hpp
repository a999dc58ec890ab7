#pragma once
// Keeps the other processes of the same user (the agent a run watches, say) out of this one:
// a process that is not dumpable (PR_SET_DUMPABLE 0) cannot be attached to with ptrace nor have
// its memory read through /proc/<pid>/mem by them, and leaves no core dump. A program it starts
// is dumpable again, as exec makes it. What such a process can still do to this one is signal
// it (SIGSTOP, SIGKILL).

#include "common/expected.hpp"

namespace oxlan::proc_control {

// Makes this process non-dumpable; answers why not where the system refuses. Where the
// system has no such setting, there is nothing to do.
common::Expected<void> make_undumpable();

// Whether this process is dumpable (true where the system has no such setting).
bool dumpable();

}  // namespace oxlan::proc_control
