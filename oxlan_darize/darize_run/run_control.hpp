#pragma once
// How a monitored run freezes, resumes and ends the agent it watches. A real agent is a tree
// (the interpreter starts runtimes and browsers that do the work), so every primitive acts on
// the whole tree, parent first, through the tree primitives of proc_control; in a container
// run the container itself is paused or killed by its name, since the local `docker` client
// is not the workload. None of them prints or throws: the answer is the report.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_engine/interruption.hpp"
#include "darize_run/agent_process.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_control/watch_reasons.hpp"

namespace oxlan::darize {

// What one stop achieved: whether the container is stopped, killed now or found already ended
// (none when there was no container to kill), and how many processes of the agent's tree are
// still alive.
struct StopReport {
  std::optional<bool> container_killed;
  std::size_t processes_left = 0;

  // The real target is gone: the container when there is one, and every process of the tree.
  bool stopped() const { return processes_left == 0 && container_killed.value_or(true); }
};

// The processes a freeze suspended, the agent's own first, then the others in the order in which
// they were suspended; each with its start time, so a resume or kill later on never reaches a
// process that took over a number. The holder hands it, whole or in part, to resume or kill_pids.
using FrozenList = std::vector<proc_control::FrozenProcess>;

// How the reason of a stop begins when a freeze could not be held (the signal watch's own), or its
// hold broke (a process of it ran again).
using proc_control::kFreezeFailed;
inline constexpr std::string_view kFreezeBroken = "Freeze broken: ";

// The stops and freezes a run uses; tests hand in fakes.
class RunControl {
 public:
  virtual ~RunControl() = default;
  // Suspends the agent's whole tree, parent first, and the trees of what it left behind (its
  // process roots), and answers the frozen list. Empty when the agent itself could not be
  // suspended (it has ended, or may not be signalled): then nothing was. In a container run the
  // container is paused as well, once the local client's tree is suspended; when the pause
  // fails the client is resumed and the list is empty. A container the engine says is paused
  // already (a question holds it) is frozen.
  virtual FrozenList freeze(AgentProcess& proc, const std::string& container_name) = 0;
  // Holds a freeze so that no SIGCONT runs it again, whoever sends it (the run's hold means:
  // a frozen cgroup, or a ptrace stop), with whatever of the agent's trees it had missed (stopped
  // and added to `frozen`). An error names what could not be held: the freeze does not hold then.
  virtual common::Expected<void> hold(AgentProcess& proc, const std::string& container_name, FrozenList& frozen) = 0;
  // Why a held freeze no longer holds: a process of it ran again, or the trees hold a process
  // the freeze never stopped (something of them ran and started it); in a container run, the
  // engine says the container is no longer paused (it ran, or ended), or cannot say. Nothing
  // while it holds.
  virtual std::optional<std::string> hold_broken(AgentProcess& proc, const std::string& container_name,
                                                 const FrozenList& frozen) = 0;
  // Lets a freeze go: lets go of its hold, unpauses the container (in a container run), then
  // resumes every process of `frozen` in its order, or the agent alone when `frozen` is empty.
  // One failure does not stop the rest; true only when all of it took effect.
  virtual bool resume(AgentProcess& proc, const std::string& container_name, const FrozenList& frozen) = 0;
  // Force-kills each process of `pids` that is still the one the freeze suspended; a suspended
  // process dies without running again. Failures are ignored.
  virtual void kill_pids(const FrozenList& pids) = 0;
  // Ends the real workload: what the run's hold holds (killed where it stands), the named
  // container (when there is a name; see end_container), then the process tree of `proc`.
  virtual StopReport stop(AgentProcess& proc, const std::string& container_name) = 0;
  // Removes the SysV shared memory segments `ids` (each goes once nothing has it attached);
  // answers how many of them could not be removed.
  virtual std::size_t remove_shared_memory(const std::vector<int>& ids) = 0;
};

// The real primitives over the container engine and the /proc root of a context, holding
// freezes with `hold` (the run's, made before the agent starts); without one a freeze is its
// stops alone, and hold() adds nothing to them. A hold waits no longer than `seconds_left`
// says the run has left (when given): at the run's time-out it gives up.
class TreeControl final : public RunControl {
 public:
  explicit TreeControl(const common::Context& context) : context_(context) {}
  TreeControl(const common::Context& context, proc_control::TreeHold* hold) : context_(context), hold_(hold) {}
  TreeControl(const common::Context& context, proc_control::TreeHold* hold, std::function<double()> seconds_left)
      : context_(context), hold_(hold), seconds_left_(std::move(seconds_left)) {}
  FrozenList freeze(AgentProcess& proc, const std::string& container_name) override;
  common::Expected<void> hold(AgentProcess& proc, const std::string& container_name, FrozenList& frozen) override;
  std::optional<std::string> hold_broken(AgentProcess& proc, const std::string& container_name,
                                         const FrozenList& frozen) override;
  bool resume(AgentProcess& proc, const std::string& container_name, const FrozenList& frozen) override;
  void kill_pids(const FrozenList& pids) override;
  StopReport stop(AgentProcess& proc, const std::string& container_name) override;
  std::size_t remove_shared_memory(const std::vector<int>& ids) override;

 private:
  // The agent's own tree on the host (the local client's in a container run), with the trees
  // of what it left behind.
  FrozenList freeze_tree(AgentProcess& proc) const;
  // The roots of those trees: the agent first, then each process that left its tree and still
  // runs, with their start times.
  std::vector<proc_control::FrozenProcess> roots_of(AgentProcess& proc) const;

  common::Context context_;
  proc_control::TreeHold* hold_ = nullptr;
  std::function<double()> seconds_left_;
  // How many processes had left the agent's trees when the last hold took them whole.
  std::uint64_t roots_met_at_hold_ = 0;
};

// SIGSTOP (or SIGCONT when `resume`) to one process, for callers that hold a process id alone;
// false when it could not be signalled. Refuses what the signal rule refuses
// (proc_control/signals.hpp), read through `proc_root`.
bool suspend_pid(pid_t pid, const std::filesystem::path& proc_root, bool resume = false);

}  // namespace oxlan::darize
