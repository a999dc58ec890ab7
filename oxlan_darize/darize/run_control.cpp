#include "darize/run_control.hpp"

#include <signal.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>

#include "common/process.hpp"
#include "common/process_tree.hpp"
#include "common/windows_suspend.hpp"

namespace oxlan::darize {

namespace {

// Every `docker` command of a stop or freeze.
constexpr std::chrono::seconds kDockerCommandTimeout{5};

common::ProcessOptions docker_options() {
  common::ProcessOptions options;
  options.timeout = kDockerCommandTimeout;
  return options;
}

}  // namespace

std::size_t TreeControl::freeze(AgentProcess& proc, const std::string& container_name) {
  if (!container_name.empty()) {
    // The container's processes live in its own cgroup: pausing it holds every one of them.
    if (!context_.containers.command_available()) return 0;
    return context_.containers.run({"pause", container_name}, docker_options()).succeeded() ? 1 : 0;
  }
  const common::Expected<std::size_t> frozen = common::freeze_tree(proc.pid(), context_.proc_root);
  return frozen ? *frozen : 0;
}

StopReport TreeControl::stop(AgentProcess& proc, const std::string& container_name) {
  StopReport report;
  if (!container_name.empty()) {
    // Killing the client alone would leave the container running: the container goes first.
    report.container_killed = context_.containers.command_available() &&
                              context_.containers.run({"kill", container_name}, docker_options()).succeeded();
  }
  report.processes_left = proc.kill();
  return report;
}

bool suspend_pid(pid_t pid, bool resume) {
#ifdef _WIN32
  if (pid <= 0 || static_cast<unsigned long>(pid) == ::GetCurrentProcessId()) return false;
  return common::win_suspend_resume(static_cast<unsigned long>(pid), resume);
#else
  return common::send_signal(pid, resume ? SIGCONT : SIGSTOP);
#endif
}

bool resume_process(pid_t pid, const std::filesystem::path& proc_root) {
  const common::Expected<std::size_t> resumed = common::resume_tree(pid, proc_root);
  return resumed && *resumed > 0;
}

void kill_pids(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) common::send_signal(pid, SIGKILL);
}

}  // namespace oxlan::darize
