#pragma once
// The process-information facility over a Linux /proc tree.

#include <filesystem>

#include "common/clock.hpp"
#include "proc_info/process_cache.hpp"
#include "proc_info/process_info.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

class LinuxProcessInfo : public ProcessInfo {
 public:
  LinuxProcessInfo(std::filesystem::path proc_root, common::Clock& clock);

  // The process's sockets matched by inode against its network namespace's tables
  // (/proc/<pid>/net/tcp and tcp6).
  common::Expected<std::vector<TcpConnection>> tcp_connections(int pid) override;
  common::Expected<std::vector<int>> descendants(int pid) override;
  common::Expected<ProcessDescription> describe(int pid) override;
  common::Expected<double> cpu_percent(int pid, double interval_seconds) override;
  common::Expected<std::uint64_t> resident_bytes(int pid) override;

 private:
  common::Expected<ProcessEntry> stat(int pid) const;

  std::filesystem::path proc_root_;
  common::Clock& clock_;
  ProcessCache processes_;
};

}  // namespace oxlan::proc_info
