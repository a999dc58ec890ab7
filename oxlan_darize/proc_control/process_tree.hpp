#pragma once
// Control of whole process trees read from a /proc root (proc_info/process_table.hpp): freeze
// (SIGSTOP) a whole tree into a frozen list, resume (SIGCONT) or kill that list, and kill a
// whole tree. The root is always a parameter so tests can hand in a fake tree of files.
//
// Safety of the control primitives:
// - Whatever the signal rule refuses (signals.hpp: pid <= 1, ourselves, our own process
//   group, our ancestors) is never signalled.
// - A pid read from a scan may have ended and been handed to someone else before we signal it.
//   Each member is signalled through a pidfd opened on it and only when its start time (read
//   again after opening the pidfd, so the pidfd surely names that process) is the one the scan
//   saw. A process that ended in between is simply not counted. A frozen list keeps each
//   member's start time, so a resume or kill long after the freeze never reaches a stranger.
// - A freeze stops the root before anything else (a stopped process cannot fork), then every
//   member the moment a scan finds it, scan after scan until a scan finds nobody new, so no
//   member can slip out by forking or setsid. kill_tree freezes that way first, then kills.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/expected.hpp"
#include "proc_control/signals.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_control {

// One process that a freeze stopped: its number, and the start time that tells it from a later
// process given the same number.
struct FrozenProcess {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot

  bool operator==(const FrozenProcess&) const = default;
};

// The control primitives act on the root, every descendant, and the rest of the process group
// the root leads (members whose parent ended). Each answers an error when the signal rule
// refuses the target or the proc root cannot be read.
//
// freeze_tree answers the frozen list: the processes this call stopped, the root first, then the
// others in the order in which they were stopped, no pid twice. When the root cannot be stopped
// (gone, dying, not ours to signal, or, with a `start_time` other than 0, no longer the process
// that started then) the list is empty and no other process has been touched. The processes stay
// stopped until the holder of the list resumes or kills them.
common::Expected<std::vector<FrozenProcess>> freeze_tree(pid_t root, const std::filesystem::path& proc_root,
                                                         std::uint64_t start_time = 0);
// The same for several trees at once: the first root's, then those of `roots` after it (each
// with its start time, 0: any process of that number), whose stops are no condition; nothing is
// touched when the first root cannot be stopped.
common::Expected<std::vector<FrozenProcess>> freeze_trees(const std::vector<FrozenProcess>& roots,
                                                          const std::filesystem::path& proc_root);
// SIGCONT to each process of a frozen list (whole or in part), in its order; one failure does not
// stop the others. True only when every one was resumed: a member that has ended, or whose
// number now belongs to another process, counts as a failure. What the signal rule refuses is
// never signalled (and counts as a failure).
bool resume_frozen(const std::vector<FrozenProcess>& frozen, const std::filesystem::path& proc_root);
// SIGKILL to each process of a frozen list that is still the process the freeze stopped (a
// stopped process dies without running again); the others are skipped. The same refusals as
// resume_frozen. Answers how many were signalled.
std::size_t kill_frozen(const std::vector<FrozenProcess>& frozen, const std::filesystem::path& proc_root);
// Freezes the tree, SIGKILLs every member, then the root's process group when the root leads
// one. Answers how many processes were killed (the root included).
common::Expected<std::size_t> kill_tree(pid_t root, const std::filesystem::path& proc_root);

// The building block of kill_tree for callers whose set is more than one tree: scan after
// scan, `members` picks processes from the table and each new one is stopped, until a scan
// shows them all stopped and nobody new; then all of them get SIGKILL. What the signal rule
// refuses and members already dying are never signalled. Answers the processes killed (as seen in the
// scan that found them).
common::Expected<std::vector<proc_info::ProcessEntry>> freeze_and_kill(
    const std::filesystem::path& proc_root,
    const std::function<std::vector<pid_t>(const proc_info::ProcessTable&)>& members);
// The same over tables read by `scan` (a full scan, or scan_below of the roots that matter).
common::Expected<std::vector<proc_info::ProcessEntry>> freeze_and_kill(
    const std::filesystem::path& proc_root, const std::function<common::Expected<proc_info::ProcessTable>()>& scan,
    const std::function<std::vector<pid_t>(const proc_info::ProcessTable&)>& members);

// ---- A run's processes ----
//
// While a run goes on, this program is a child subreaper (spawn.hpp): what the run's processes
// leave behind comes back to it, so every process of a run is one of this program's own children
// that belongs to the run (a root of the run) or below one. A run is read from its roots down,
// through the kernel's lists of children, never by a scan of every process of the machine. A
// process is stopped the moment it is found, before its children are read: with a stop pending
// it finishes no fork (the kernel takes a pending stop before a new child is let in), so what
// its list holds then is all it has. Roots are asked for again at every pass: orphans keep
// coming back.
using RunRoots = std::function<std::vector<FrozenProcess>()>;

// Calls visit(entry) for every process of the trees of `roots` (a root only while it is the
// process of its start time; 0: any), each once, a parent before its children, and reads the
// children of a process only once visit has returned. Answers whether every list of children
// was read whole (false when a process or one of its threads ended while it was read); an error
// when a process could not be read for a reason of this program's own (no descriptor, no memory
// ...). Where the kernel keeps no lists of children, one scan of every process stands in.
common::Expected<bool> walk_run(const std::vector<FrozenProcess>& roots, const std::filesystem::path& proc_root,
                                const std::function<void(const proc_info::ProcessEntry&)>& visit);

// This program's own children as the kernel lists them now (as one scan of every process shows
// them, where it keeps no lists); an error when they cannot be read.
common::Expected<std::vector<pid_t>> own_children(const std::filesystem::path& proc_root);
// Whether this program has a child now that `before` (its children as listed before) did not
// hold: while a run's trees were read, a process of them may have come back to this program
// (its parent ended), out of the reach of that reading. True when they cannot be listed.
bool came_back(const std::vector<pid_t>& before, const std::filesystem::path& proc_root);

// Sends `signal` to the process `entry` names while it is still that process (its start time,
// through a pidfd) and `rule` allows it; false when it was not sent.
bool signal_same(const SignalRule& rule, const std::filesystem::path& proc_root, const proc_info::ProcessEntry& entry,
                 int signal);

// Stops `first` (a start time of 0: any process of that number), then every process of the trees
// of `roots`, pass after pass until one reads every list whole and finds nobody new, and every
// member has taken its stop (a process asleep in the kernel is waited for up to two seconds), and
// answers them, `first` first, in the order in which they were stopped. A member found running
// again (another member sent it SIGCONT) is stopped anew. When `first` cannot be stopped (gone, dying,
// not ours to signal) the list is empty and nothing else has been touched. A run that keeps
// bringing new processes for longer than a freeze may take is answered as far as it was stopped.
// Without `settle`, for a caller that holds what it is given for good and then takes what joined
// since (freeze_run_joiners): the first pass that stops anyone beside `first` ends the call.
common::Expected<std::vector<FrozenProcess>> freeze_run(const FrozenProcess& first, const RunRoots& roots,
                                                        const std::filesystem::path& proc_root, bool settle);
// The same for what the trees of `roots` hold besides `frozen`, whose members are not signalled
// (a hold may keep them in a state other than stopped); answers the processes the first pass that
// stopped anyone stopped, without waiting for their stops to take effect (the hold that takes
// them waits for its own): the caller holds them and asks again, until nothing is answered.
// With `frozen` empty: everything of the trees. Passes that keep finding processes come back to
// us (ended, or ending before they are met) and nobody to stop, for as long as a freeze may take,
// answer an error: what keeps coming cannot be held.
common::Expected<std::vector<FrozenProcess>> freeze_run_joiners(const RunRoots& roots,
                                                                const std::vector<FrozenProcess>& frozen,
                                                                const std::filesystem::path& proc_root);
// The processes of the trees of `roots` that `frozen` does not hold (by number and start time),
// alive and not on their way out: what a run that is held started since. Nothing is signalled.
common::Expected<std::vector<FrozenProcess>> run_beyond(const RunRoots& roots, const std::vector<FrozenProcess>& frozen,
                                                        const std::filesystem::path& proc_root);

}  // namespace oxlan::proc_control
