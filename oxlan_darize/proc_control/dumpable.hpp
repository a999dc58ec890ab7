#pragma once
// Keeping other processes of the same user out of this one: a process that is not dumpable
// cannot be traced, and its memory, environment, descriptors and mappings under /proc are
// closed to them (only root may read them). A program that holds a secret, or steers an agent
// that runs as the same user, makes itself so before the agent starts.

#include "common/expected.hpp"

namespace oxlan::proc_control {

// PR_SET_DUMPABLE 0 for this process (no core dump either). Children get their own setting
// back when they start a program. Elsewhere than Linux: nothing, and no failure.
common::Expected<void> make_non_dumpable();

}  // namespace oxlan::proc_control
