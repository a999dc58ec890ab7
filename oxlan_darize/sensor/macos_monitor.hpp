#pragma once
// The macOS monitor: `ps` for descendants and CPU/memory, `lsof` for connections and open
// files, with the optional process-information facility where a program is missing.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "proc_info/process_info.hpp"
#include "sensor/platform_monitor.hpp"

namespace oxlan::sensor {

class MacOSMonitor : public PlatformMonitor {
 public:
  // `facility`: nullptr when the process-information facility is not available.
  MacOSMonitor(const common::Context& context, std::shared_ptr<proc_info::ProcessInfo> facility);

  void detect_capabilities() override;
  std::vector<NetworkConnection> get_network_connections(int pid) override;
  std::vector<FileActivity> get_open_files(int pid) override;
  // Every descendant (the `ps` road gives each its own parent).
  std::vector<ChildProcess> get_child_processes(int pid) override;
  ResourceUsage get_resource_usage(int pid) override;
  std::vector<NetworkConnection> _psutil_connections(int pid) const;
  std::vector<ChildProcess> _psutil_children(int pid) const;

  std::vector<ChildProcess> get_descendants(int pid) override { return get_child_processes(pid); }

  bool _has_lsof = false;
  bool _has_ps = false;

 private:
  std::shared_ptr<proc_info::ProcessInfo> facility_;
  std::optional<std::filesystem::path> lsof_path_;
  std::optional<std::filesystem::path> ps_path_;
};

}  // namespace oxlan::sensor
