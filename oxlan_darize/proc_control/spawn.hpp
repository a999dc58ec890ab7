#pragma once
// Child processes without a shell: an argument list, posix_spawnp, the child in its own
// process group, pipes drained with a byte cap, and a deadline after which the whole run is
// killed. Outside programs (docker, ss, lsof, python3 ...) are started only through here, by
// way of the context's launcher (system_world.hpp).
//
// A run ends with nothing of it left running. While any run is active this program is a child
// subreaper (PR_SET_CHILD_SUBREAPER), so the orphans of a run, `setsid` ones included, come
// back to us instead of to init: every process of a run is one of our own children that belongs
// to it, or below one. Those that end meanwhile are reaped as the run goes on (a run whose
// processes keep leaving it and ending would otherwise fill the process table). When the child
// ends, is killed or times out (or stop_everything is asked), everything in the run's cgroup
// is killed at once where it started in one (ProcessOptions::cgroup), then the run's processes
// are read from our own children down (the kernel's lists of children; a full scan of the /proc
// root where it keeps none), each killed with SIGKILL the moment it is found (which ends a fork
// under way); what it had started comes back to us, and is read at the next pass; pass after
// pass, until one finds nobody alive, no process of the run it had not met, and nobody came back
// to us during it. What was killed is counted in ProcessResult::leftovers_stopped and reaped as
// it comes back to us; what may still run (not ours to signal, alive two seconds after its
// kill, or one at least of a run that did not settle within ten seconds) in leftovers_running.
// Processes already on their way out (killed with the child's group, or ended by themselves) are
// reaped but not counted.
//
// Which processes belong to a run. The subreaper setting is process-wide: orphans of every run
// (and of anything else this program started) come back to the same place, so a run must never
// take what is not its own. A process in the cgroup a run started in (ProcessOptions::cgroup)
// is that run's while its child is not reaped, and no other run's, whatever session it went
// to and whenever it started. Otherwise a process belongs to the run when it is
//   - the child or below it (while the child lives, everything the run started is below it,
//     except orphans that have already come back to us),
//   - in the run's process group (the child leads a group of its own),
//   - an orphan that came back to us (our child, but not one any run started) that started
//     during the run, is not in our own process group, nor in another run's group or session,
//     no run that keeps its leftovers and was active when it started could have left it, and
//     no other run still going that was active then started before this one,
//   - below such a process, or in a group or session whose leader is such a process.
// A `setsid` orphan carries no mark of the run it came from; when two runs overlap in time the
// elder takes it (both would leave it behind, so either way it is a leftover), and a helper
// started during an agent's run never ends what the agent left while the agent's run goes on.
// A process that moves itself into our own process group is never taken (it cannot be told from
// the host program's own children, and the signal rule of signals.hpp refuses it). A child that
// the host program starts without this runner in a group of its own, while a run is active,
// would look like an orphan of that run: in this program every child comes from here.
//
// Reaping. We reap only processes we are sure are ours: the run's child (waitpid on its pid,
// which no one else may reap), and the run's processes that came back to us, by number (waitid
// P_PID): a child of ours keeps its number until we reap it, so no number is reaped for a
// process that was handed it since. There is no
// waitpid(-1): another part of the program may wait for its own children, and a blind wait
// would steal their exit statuses. The child's end is first noticed without reaping it
// (waitid WNOWAIT) so that its pid, and its process group number, stay ours while its
// leftovers are stopped.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/process.hpp"

namespace oxlan::proc_control {

// Starts argv[0] (looked up on PATH) to be watched while it runs; its processes are read from
// `proc_root`. A failure's error_code() is the ProcessStatus (kNotFound or kStartFailed).
common::Expected<common::Subprocess> start_process(const std::vector<std::string>& argv,
                                                   const common::ProcessOptions& options,
                                                   const std::filesystem::path& proc_root);

// Runs argv[0] to its end, or to the deadline; a program that cannot start is a result with
// that status.
common::ProcessResult run_process(const std::vector<std::string>& argv, const common::ProcessOptions& options,
                                  const std::filesystem::path& proc_root);

// A process of this program's own that is none of any run's, whatever run it starts beside (a
// keeper that comes back to us when its parent ends): no run takes it, nor stops or ends it.
// Known by its number and start time, so a number handed on is taken again. Registered before
// it can become our child, so that no run ever meets it unregistered.
void keep_out_of_runs(pid_t pid, std::uint64_t start_time);
// The process kept out has ended (and is reaped, or was never ours to reap): it is forgotten.
void end_keep_out(pid_t pid, std::uint64_t start_time);
// Whether the process of that number and start time is kept out of runs.
bool kept_out_of_runs(pid_t pid, std::uint64_t start_time);

// shutil.which: the first executable of that name on `environment`'s PATH (the system's default
// search path when PATH is not set), or the path itself if it has a slash.
std::optional<std::filesystem::path> which(std::string_view program, const common::Environment& environment);

}  // namespace oxlan::proc_control
