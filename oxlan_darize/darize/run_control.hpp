#pragma once
// How a monitored run freezes, resumes and ends the agent it watches. A real agent is a tree
// (the interpreter starts runtimes and browsers that do the work), so every primitive acts on
// the whole tree, parent first, through the tree primitives of common; in a container run the
// container itself is paused or killed by its name, since the local `docker` client is not
// the workload. None of them prints or throws: the answer is the report.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "darize/agent_process.hpp"

namespace oxlan::darize {

// What one stop achieved: whether the container was killed (none when there was no container to
// kill) and how many processes of the agent's tree are still alive.
struct StopReport {
  std::optional<bool> container_killed;
  std::size_t processes_left = 0;

  // The real target is gone: the container when there is one, and every process of the tree.
  bool stopped() const { return processes_left == 0 && container_killed.value_or(true); }
};

// The stops and freezes a run uses; tests hand in fakes.
class RunControl {
 public:
  virtual ~RunControl() = default;
  // Suspends the agent's whole tree, parent first (in a container run: pauses the container);
  // answers how many processes were suspended, 0 when nothing could be.
  virtual std::size_t freeze(AgentProcess& proc, const std::string& container_name) = 0;
  // Ends the real workload: the named container first (when there is a name), then the
  // process tree of `proc`.
  virtual StopReport stop(AgentProcess& proc, const std::string& container_name) = 0;
};

// The real primitives over the container engine and the /proc root of a context.
class TreeControl final : public RunControl {
 public:
  explicit TreeControl(const common::Context& context) : context_(context) {}
  std::size_t freeze(AgentProcess& proc, const std::string& container_name) override;
  StopReport stop(AgentProcess& proc, const std::string& container_name) override;

 private:
  common::Context context_;
};

// The single-process primitives, for callers that hold a list of process ids. Each refuses
// pid <= 1 and this program's own pid.
// SIGSTOP (or SIGCONT when `resume`) to one process; false when it could not be signalled.
bool suspend_pid(pid_t pid, bool resume = false);
// SIGCONT to the whole tree of `pid`; false when nothing of it could be resumed.
bool resume_process(pid_t pid, const std::filesystem::path& proc_root);
// SIGKILL to each, independently; failures are ignored.
void kill_pids(const std::vector<pid_t>& pids);

}  // namespace oxlan::darize
