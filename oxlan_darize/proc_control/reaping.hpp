#pragma once
// The subreaper's reaping of the processes a run leaves (see spawn.hpp): the launcher's own
// (spawn.cpp, run_end.cpp), not for callers. Only processes sure to be ours are reaped, each by
// its number: never a wait for any child, which would steal another part of the program's.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "proc_control/run_registry.hpp"

namespace oxlan::proc_control {

// How often the ended orphans of the runs are reaped while the runs go on.
constexpr std::chrono::milliseconds kOrphanReapPeriod{50};

// Reaps `pid`, a child of ours that belongs to a run and has ended, without waiting.
void reap_if_ended(pid_t pid);

// Reaps the children of ours that `members` says belong to the run and that have ended, but
// `child` (the run's child, which its own wait reaps). Such a zombie holds its number until it
// is reaped, and nobody but this program waits for an orphan.
void reap_ended_members(const RunMembers& members, pid_t child);

// Reaps, at most once a kOrphanReapPeriod across the program, the ended children of ours that a
// run left (orphans that came back to us and ended since): a run whose processes keep leaving it
// and ending would otherwise fill the process table with zombies while it goes on. A child that
// some run started is left to its own wait, and one of our own process group to the host program.
void reap_ended_orphans(const std::filesystem::path& proc_root);

}  // namespace oxlan::proc_control
