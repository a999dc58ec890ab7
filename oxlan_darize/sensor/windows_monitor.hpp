#pragma once
// The Windows monitor: process listings from wmic or PowerShell, connections from
// `netstat -ano`, open files from the handle-listing program, CPU and memory from wmic, with
// the optional process-information facility as the last source.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "proc_info/cpu_tracker.hpp"
#include "proc_info/process_info.hpp"
#include "sensor/platform_monitor.hpp"
#include "sensor/windows_readers.hpp"

namespace oxlan::sensor {

class WindowsMonitor : public PlatformMonitor {
 public:
  // `facility`: nullptr when the process-information facility is not available.
  WindowsMonitor(const common::Context& context, std::shared_ptr<proc_info::ProcessInfo> facility);

  void detect_capabilities() override;

  // Connections of the process and every descendant (netstat), else of the process alone
  // (the facility).
  std::vector<NetworkConnection> get_network_connections(int pid) override;
  PidSet _get_pid_tree_set(int root_pid);
  std::vector<NetworkConnection> _parse_netstat_windows(const PidSet& pids) const;
  std::vector<NetworkConnection> _psutil_connections(int pid) const;

  std::vector<FileActivity> get_open_files(int pid) override;

  // Direct children, from the first source that names any.
  std::vector<ChildProcess> get_child_processes(int pid) override;
  std::vector<ChildProcess> _wmic_children(int pid) const;
  std::vector<ChildProcess> _powershell_children(int pid) const;
  // Every descendant, each with the asked pid as its parent.
  std::vector<ChildProcess> _psutil_children(int pid) const;

  ResourceUsage get_resource_usage(int pid) override;

  std::vector<ChildProcess> get_descendants(int pid) override;

  bool _has_netstat = false;
  bool _has_wmic = false;
  bool _has_powershell = false;
  bool _has_handle = false;

 private:
  // Processes (all, or the children of `parent`) with their parents and, when asked, command
  // lines; nothing when the source cannot be run.
  std::optional<std::vector<ListedProcess>> wmic_listing(std::optional<int> parent, bool with_commands) const;
  std::optional<std::vector<ListedProcess>> powershell_listing(std::optional<int> parent, bool with_commands) const;
  std::optional<std::vector<ListedProcess>> any_listing(bool with_commands) const;

  std::shared_ptr<proc_info::ProcessInfo> facility_;
  std::optional<std::filesystem::path> netstat_path_;
  std::optional<std::filesystem::path> wmic_path_;
  std::optional<std::filesystem::path> powershell_path_;
  std::optional<std::filesystem::path> handle_path_;
  proc_info::CpuTracker cpu_;
};

}  // namespace oxlan::sensor
