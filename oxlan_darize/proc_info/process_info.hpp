#pragma once
// The optional process-information facility: questions about one process by its id, for the
// monitors that have no reader of their own for them, the runner and the quarantine. Every
// question may fail, with a ProcInfoError code: kNoSuchProcess, kAccessDenied or kOtherFailure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "proc_info/proc_files.hpp"

namespace oxlan::proc_info {

struct Endpoint {
  std::string ip;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct TcpConnection {
  std::optional<Endpoint> local;
  std::optional<Endpoint> remote;  // none when the socket has no peer
  std::string status;              // "ESTABLISHED", "LISTEN", ...
};

struct ProcessDescription {
  int pid = 0;
  std::string name;                  // the short process name
  std::vector<std::string> cmdline;  // possibly empty (kernel threads, zombies)
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // The TCP sockets the process holds.
  virtual common::Expected<std::vector<TcpConnection>> tcp_connections(int pid) = 0;
  // Ids of every process below `pid`, parents before their children, at most kMaxTreeProcesses.
  virtual common::Expected<std::vector<int>> descendants(int pid) = 0;
  virtual common::Expected<ProcessDescription> describe(int pid) = 0;
  // CPU use in per cent over `interval_seconds` of waiting (on the facility's clock).
  virtual common::Expected<double> cpu_percent(int pid, double interval_seconds) = 0;
  // Resident memory in bytes.
  virtual common::Expected<std::uint64_t> resident_bytes(int pid) = 0;
};

// Whether this build has the facility for the system it runs on (Linux and Windows).
#if defined(__linux__) || defined(_WIN32)
inline constexpr bool kProcessInfoAvailable = true;
#else
inline constexpr bool kProcessInfoAvailable = false;
#endif

// The facility of the running system over `context` (its /proc root and clock); nullptr
// where this build has none.
std::shared_ptr<ProcessInfo> make_system_process_info(const common::Context& context);

}  // namespace oxlan::proc_info
