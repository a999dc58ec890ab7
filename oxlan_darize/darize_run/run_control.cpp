#include "darize_run/run_control.hpp"

#include <signal.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "darize_run/run_container.hpp"
#include "proc_control/process_tree.hpp"
#include "proc_control/shared_memory.hpp"
#include "proc_control/signals.hpp"
#include "proc_control/windows_suspend.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::darize {

namespace {

// Every `docker` command of a stop or freeze.
constexpr std::chrono::seconds kDockerCommandTimeout{5};
// How long a hold goes on taking what the agent's trees started since its last look before it
// gives up on trees that keep growing.
constexpr std::chrono::seconds kHoldGrowth{10};
// Past any hold's own longest wait: a deadline further off changes nothing.
constexpr double kLongestHoldSeconds = 3600.0;

common::ProcessOptions docker_options() {
  common::ProcessOptions options;
  options.timeout = kDockerCommandTimeout;
  return options;
}

// Whether the engine refused a pause because the container is paused already.
bool already_paused(const common::ProcessResult& answer) {
  if (answer.status != common::ProcessStatus::kExited) return false;
  return common::text::lower(common::text::decode_utf8_replace(answer.err)).find("is already paused") !=
         std::string::npos;
}

}  // namespace

std::vector<proc_control::FrozenProcess> TreeControl::roots_of(AgentProcess& proc) const {
  std::vector<proc_control::FrozenProcess> roots{{proc.pid(), proc.start_time()}};
  // What the agent started and left behind (a daemon that forked twice) is the agent's too: left
  // running, it would do the work the freeze holds back, or send the rest SIGCONT.
  for (const int root : proc.process_roots()) {
    if (root == proc.pid() || root <= 0) continue;
    if (const auto entry = proc_info::read_proc_stat(context_.proc_root, root)) {
      roots.push_back({root, entry->start_time});
    }
  }
  return roots;
}

FrozenList TreeControl::freeze_tree(AgentProcess& proc) const {
  // An agent that has ended may already be reaped, and its number someone else's.
  if (proc.returncode()) return {};
  // A hold by ptrace takes each process for good as it comes (no SIGCONT undoes it), round after
  // round: the freeze need not wait for every stop to take, which processes that send each other
  // SIGCONT may put off for as long as the freeze would wait.
  const bool settle = hold_ == nullptr || hold_->means() != proc_control::HoldMeans::kPtrace;
  const common::Expected<FrozenList> frozen = proc_control::freeze_run(
      {proc.pid(), proc.start_time()}, [&] { return roots_of(proc); }, context_.proc_root, settle);
  return frozen ? *frozen : FrozenList{};
}

common::Expected<void> TreeControl::hold(AgentProcess& proc, const std::string& /*container_name*/,
                                         FrozenList& frozen) {
  // A paused container stays paused whatever its processes are sent: the local trees are held.
  if (frozen.empty() || hold_ == nullptr) return {};
  // A process may have run between the freeze's last look and the hold (a SIGCONT came) and
  // started another: the hold takes the trees as they then stand.
  proc_control::HoldDeadline until = proc_control::HoldDeadline::max();
  if (seconds_left_) {
    const double left = std::clamp(seconds_left_(), 0.0, kLongestHoldSeconds);
    until = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left));
  }
  // Held, what the hold took starts nothing new: what the freeze had missed is taken in turn,
  // until nothing new comes.
  const auto growth_until = std::min(until, std::chrono::steady_clock::now() + kHoldGrowth);
  FrozenList joining = frozen;
  for (;;) {
    if (common::Expected<void> held = hold_->hold(joining, until); !held) return held;
    common::Expected<FrozenList> joined =
        proc_control::freeze_run_joiners([&] { return roots_of(proc); }, frozen, context_.proc_root);
    if (!joined) return joined.take_error();
    if (joined->empty()) {
      // Held whole: from now on, a process that leaves the trees ran while they were held.
      roots_met_at_hold_ = proc.roots_met().count;
      return {};
    }
    frozen.insert(frozen.end(), joined->begin(), joined->end());
    joining = std::move(*joined);
    if (std::chrono::steady_clock::now() >= growth_until) {
      return common::Error{"the agent's tree keeps growing while it is being held"};
    }
  }
}

std::optional<std::string> TreeControl::hold_broken(AgentProcess& proc, const std::string& container_name,
                                                    const FrozenList& frozen) {
  if (frozen.empty()) return std::nullopt;
  if (hold_ != nullptr) {
    const common::Expected<FrozenList> started =
        proc_control::run_beyond([&] { return roots_of(proc); }, frozen, context_.proc_root);
    if (!started) return "cannot look at the agent's processes: " + started.error();
    if (!started->empty()) {
      return "process " + std::to_string(started->front().pid) + " started while the agent was held";
    }
    // One that left the trees and ended before this look met it is seen only as one that left
    // (it came back to this program): a chain that keeps forking and ending shows that way.
    if (const common::RootsMet met = proc.roots_met(); met.count > roots_met_at_hold_) {
      return "process " + std::to_string(met.last) + " left the agent's tree while the agent was held";
    }
    if (std::optional<std::string> broken = hold_->broken(frozen)) return broken;
  }
  if (container_name.empty()) return std::nullopt;
  // The pause is the engine's: anyone the engine obeys may undo it (`docker unpause`), and only
  // the engine can tell. An engine that cannot say leaves the hold unvouched for.
  if (!context_.containers.command_available()) return "cannot ask the engine about container " + container_name;
  const common::Expected<std::string> status = container_status(context_, container_name);
  if (!status) return "cannot ask the engine about container " + container_name + ": " + status.error();
  if (*status == "paused") return std::nullopt;
  if (*status == "running" || *status == "restarting") {
    return "container " + container_name + " ran while the agent was held";
  }
  // A paused container does not end by itself: it was ended, or let run and ended since.
  return "container " + container_name + " ended while the agent was held (" +
         (status->empty() ? std::string("removed") : *status) + ")";
}

FrozenList TreeControl::freeze(AgentProcess& proc, const std::string& container_name) {
  if (container_name.empty()) return freeze_tree(proc);
  // The container's processes live in its own cgroup: pausing it holds every one of them. The
  // local client is suspended first, so an empty answer still means that nothing is held.
  if (!context_.containers.command_available()) return {};
  FrozenList frozen = freeze_tree(proc);
  if (frozen.empty()) return {};
  const common::ProcessResult paused = context_.containers.run({"pause", container_name}, docker_options());
  // A container a question holds is paused already: it is frozen all the same.
  if (!paused.succeeded() && !already_paused(paused)) {
    static_cast<void>(proc_control::resume_frozen(frozen, context_.proc_root));
    return {};
  }
  return frozen;
}

bool TreeControl::resume(AgentProcess& proc, const std::string& container_name, const FrozenList& frozen) {
  if (hold_ != nullptr) hold_->release(frozen);
  bool resumed = true;
  if (!container_name.empty()) {
    resumed = context_.containers.command_available() &&
              context_.containers.run({"unpause", container_name}, docker_options()).succeeded();
  }
  if (!frozen.empty()) return proc_control::resume_frozen(frozen, context_.proc_root) && resumed;
  // Nothing to go by but the agent itself, while it has not ended.
  if (proc.returncode()) return false;
  std::uint64_t start_time = proc.start_time();
  if (start_time == 0) {
    const auto entry = proc_info::read_proc_stat(context_.proc_root, proc.pid());
    if (!entry) return false;
    start_time = entry->start_time;
  }
  return proc_control::resume_frozen({proc_control::FrozenProcess{proc.pid(), start_time}}, context_.proc_root) &&
         resumed;
}

void TreeControl::kill_pids(const FrozenList& pids) {
  static_cast<void>(proc_control::kill_frozen(pids, context_.proc_root));
}

StopReport TreeControl::stop(AgentProcess& proc, const std::string& container_name) {
  // What is held dies where it stands: a process of a frozen cgroup ends only once it thaws, and
  // none of them may run before it is killed.
  if (hold_ != nullptr) hold_->kill_held();
  StopReport report;
  if (!container_name.empty()) {
    // Killing the client alone would leave the container running: the container goes first. A
    // kill refused because the engine had already ended it (for memory, say) is no failure.
    report.container_killed = end_container(context_, container_name, false) != ContainerEnd::kMayStillRun;
  }
  report.processes_left = proc.kill();
  return report;
}

std::size_t TreeControl::remove_shared_memory(const std::vector<int>& ids) {
  std::size_t kept = 0;
  for (const int id : ids) {
    if (!proc_control::remove_shared_memory(id)) ++kept;
  }
  return kept;
}

bool suspend_pid(pid_t pid, const std::filesystem::path& proc_root, bool resume) {
#ifdef _WIN32
  static_cast<void>(proc_root);
  if (pid <= 0 || static_cast<unsigned long>(pid) == ::GetCurrentProcessId()) return false;
  return proc_control::win_suspend_resume(static_cast<unsigned long>(pid), resume);
#else
  return proc_control::send_signal(pid, resume ? SIGCONT : SIGSTOP, proc_root);
#endif
}

}  // namespace oxlan::darize
