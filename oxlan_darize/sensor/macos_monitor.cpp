/*
 * Answers questions about one process on macOS by running lsof and ps and passing their output to
 * the macOS readers. detect_capabilities records which tools exist, and the queries branch on
 * those flags, so it has to run before them. Where a tool is absent, connections, children and
 * resource usage come from the process facility, while open files come back empty.
 */
#include "sensor/macos_monitor.hpp"

#include <utility>

#include "sensor/facility_roads.hpp"
#include "sensor/macos_readers.hpp"

namespace oxlan::sensor {

MacOSMonitor::MacOSMonitor(const common::Context& context, std::shared_ptr<proc_info::ProcessInfo> facility)
    : PlatformMonitor(context), facility_(std::move(facility)) {}

void MacOSMonitor::detect_capabilities() {
  std::vector<std::string> words;
  if ((lsof_path_ = find_program("lsof"))) {
    _has_lsof = true;
    words.emplace_back("lsof");
  }
  if ((ps_path_ = find_program("ps"))) {
    _has_ps = true;
    words.emplace_back("ps");
  }
  // The facility was handed in at construction and may be null, so it is listed only when present.
  if (facility_) words.emplace_back("psutil");
  finish_probe("macOS", std::move(words));
}

std::vector<NetworkConnection> MacOSMonitor::get_network_connections(int pid) {
  if (!_has_lsof) return _psutil_connections(pid);
  // -a: the selections are ANDed (this process's Internet files), not every Internet file of
  // the machine beside every file of this process.
  const std::optional<std::string> output =
      _run_cmd({program(lsof_path_, "lsof"), "-a", "-i", "-n", "-P", "-p", std::to_string(pid)});
  // A failed or silent lsof run gives an empty list; the facility is used only when lsof was not
  // found.
  if (!output || output->empty()) return {};
  return read_lsof_connections(*output, pid);
}

std::vector<FileActivity> MacOSMonitor::get_open_files(int pid) {
  if (!_has_lsof) return {};
  const std::optional<std::string> output =
      _run_cmd({program(lsof_path_, "lsof"), "-a", "-p", std::to_string(pid), "-Fn"});
  if (!output || output->empty()) return {};
  return read_lsof_files(*output, pid);
}

std::vector<ChildProcess> MacOSMonitor::get_child_processes(int pid) {
  if (!_has_ps) return _psutil_children(pid);
  // All processes are listed because descendants are found through parent links; command comes
  // last as it can contain spaces.
  const std::optional<std::string> output = _run_cmd({program(ps_path_, "ps"), "-axo", "ppid,pid,command"});
  if (!output || output->empty()) return {};
  return read_ps_descendants(*output, pid);
}

ResourceUsage MacOSMonitor::get_resource_usage(int pid) {
  ResourceUsage usage;
  if (_has_ps) {
    const std::optional<std::string> output =
        _run_cmd({program(ps_path_, "ps"), "-o", "%cpu,rss", "-p", std::to_string(pid)});
    if (const std::optional<PsUsage> row = output ? read_ps_usage(*output) : std::nullopt) {
      usage.cpu_percent = row->cpu_percent;
      if (row->rss_kib) {
        // ps reports rss in KiB, so 51200 becomes 50.0.
        usage.memory_mb = static_cast<double>(*row->rss_kib) / 1024.0;
        return usage;
      }
    }
  }
  // Reached without ps, without a readable row, or when the row lacks rss; in that last case usage
  // already carries the CPU figure from ps.
  facility_usage(facility_.get(), pid, usage);
  return usage;
}

std::vector<NetworkConnection> MacOSMonitor::_psutil_connections(int pid) const {
  return facility_connections(facility_.get(), pid, false);
}

std::vector<ChildProcess> MacOSMonitor::_psutil_children(int pid) const {
  return facility_children(facility_.get(), pid, CommandForm::kName);
}

}  // namespace oxlan::sensor
