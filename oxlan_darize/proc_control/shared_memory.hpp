#pragma once
// SysV shared memory segments outlive the processes that made them and every process that had
// them attached: what a run's agent made is removed when the run ends.

namespace oxlan::proc_control {

// Marks the segment `id` for removal: it goes at once, or once the last process that has it
// attached lets it go. True when it is marked or already gone; false when this program may not
// remove it (another user's), or where the system has no such segments.
bool remove_shared_memory(int id);

}  // namespace oxlan::proc_control
