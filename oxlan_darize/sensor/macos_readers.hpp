#pragma once
// Readers of what the macOS monitor's programs print: `ps` listings and `lsof`. Pure text in,
// records out; a malformed line is skipped by itself.

#include <optional>
#include <string_view>
#include <vector>

#include "sensor/monitor_records.hpp"

namespace oxlan::sensor {

// `ps -axo ppid,pid,command`: every descendant of `pid` (at most 1,000), each with its own
// parent, in passes over the listing until a pass finds nobody new: first the processes whose
// ancestors all stand earlier in the listing, then those found through them.
std::vector<ChildProcess> read_ps_descendants(std::string_view text, int pid);

// `lsof -a -i -n -P -p PID`: connections of the rows that belong to `pid`.
std::vector<NetworkConnection> read_lsof_connections(std::string_view text, int pid);

// `lsof -a -p PID -Fn`: the files named in the sections of `pid`.
std::vector<FileActivity> read_lsof_files(std::string_view text, int pid);

// `ps -o %cpu,rss -p PID`: the CPU figure and, when it reads, the resident size in KiB.
struct PsUsage {
  double cpu_percent = 0.0;
  std::optional<long long> rss_kib;
};
std::optional<PsUsage> read_ps_usage(std::string_view text);

}  // namespace oxlan::sensor
