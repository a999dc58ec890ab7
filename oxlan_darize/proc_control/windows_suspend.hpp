#pragma once
// Suspending and resuming a whole Windows process (every thread of it) through the native
// NtSuspendProcess / NtResumeProcess routines, found at run time. Defined on Windows only.

namespace oxlan::proc_control {

// True only when the routine reported success; a process that cannot be opened with the
// suspend-resume right, or a routine that cannot be found, answers false.
bool win_suspend_resume(unsigned long pid, bool resume);

}  // namespace oxlan::proc_control
