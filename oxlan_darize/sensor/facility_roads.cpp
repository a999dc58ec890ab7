/*
 * Turns what the process-information facility answers into the sensor's own records, through three
 * independent functions that share no state. The facility is borrowed and may be null; a null one
 * gives an empty list or an untouched `usage`, so callers cannot tell "no facility" or "refused"
 * from "nothing there".
 */
#include "sensor/facility_roads.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace oxlan::sensor {

std::vector<NetworkConnection> facility_connections(proc_info::ProcessInfo* facility, int pid, bool with_local_port) {
  std::vector<NetworkConnection> out;
  if (facility == nullptr) return out;
  const common::Expected<std::vector<proc_info::TcpConnection>> connections = facility->tcp_connections(pid);
  if (!connections) return out;
  for (const proc_info::TcpConnection& connection : *connections) {
    // A socket with no peer address is skipped; this check also has to precede the dereferences of
    // `remote` below.
    if (!connection.remote || connection.remote->ip.empty()) continue;
    // 0 stands for a local port that was not asked for or is not known.
    const int local_port = with_local_port && connection.local ? connection.local->port : 0;
    out.push_back(
        NetworkConnection{connection.remote->ip, connection.remote->port, local_port, connection.status, pid});
  }
  return out;
}

std::vector<ChildProcess> facility_children(proc_info::ProcessInfo* facility, int pid, CommandForm form) {
  std::vector<ChildProcess> out;
  if (facility == nullptr) return out;
  const common::Expected<std::vector<int>> descendants = facility->descendants(pid);
  if (!descendants) return out;
  for (const int descendant : *descendants) {
    const common::Expected<proc_info::ProcessDescription> description = facility->describe(descendant);
    if (!description) break;  // gone or refused: what was gathered stands
    std::string command = description->name;
    if (form == CommandForm::kArgumentsOrName && !description->cmdline.empty()) {
      // The bound keeps `end` within a shorter list: `python -m http.server 8000` gives `python -m
      // http.server`, while a lone `bash` gives `bash`. The explicit type is needed because 3 and
      // `size()` differ in type.
      const auto end = description->cmdline.begin() + std::min<std::ptrdiff_t>(3, description->cmdline.size());
      command = common::text::join(std::vector<std::string>(description->cmdline.begin(), end), " ");
    }
    out.push_back(ChildProcess{descendant, pid, std::move(command)});
  }
  return out;
}

void facility_usage(proc_info::ProcessInfo* facility, int pid, ResourceUsage& usage) {
  if (facility == nullptr) return;
  const common::Expected<double> cpu = facility->cpu_percent(pid, 0.1);
  // Without a CPU figure memory is not asked for either, so both fields keep the caller's values.
  if (!cpu) return;
  usage.cpu_percent = *cpu;
  const common::Expected<std::uint64_t> bytes = facility->resident_bytes(pid);
  // Bytes to units of 1024 * 1024: 52428800 becomes 50.0. On failure the CPU figure just set
  // stays.
  if (bytes) usage.memory_mb = static_cast<double>(*bytes) / 1048576.0;
}

}  // namespace oxlan::sensor
