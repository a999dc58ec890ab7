#pragma once
// The roads of the Windows and macOS monitors through the optional process-information
// facility. Every failure of the facility ends its road quietly with what was gathered.

#include <vector>

#include "proc_info/process_info.hpp"
#include "sensor/monitor_records.hpp"

namespace oxlan::sensor {

// The process's TCP connections that have a peer, all credited to `pid`; the local port only
// when `with_local_port`.
std::vector<NetworkConnection> facility_connections(proc_info::ProcessInfo* facility, int pid, bool with_local_port);

enum class CommandForm {
  kArgumentsOrName,  // the first three arguments joined by blanks, the name when there are none
  kName,
};
// Every descendant of `pid`, each with `pid` as its parent.
std::vector<ChildProcess> facility_children(proc_info::ProcessInfo* facility, int pid, CommandForm form);

// CPU over a 0.1 s sample and resident memory into `usage`; what fails leaves its figure.
void facility_usage(proc_info::ProcessInfo* facility, int pid, ResourceUsage& usage);

}  // namespace oxlan::sensor
