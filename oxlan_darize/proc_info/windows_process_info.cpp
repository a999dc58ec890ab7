/*
 * Answers questions about a Windows process: its TCP connections, descendants, name, CPU share and
 * resident memory. Each public query first opens the process, so a missing or forbidden pid
 * becomes a typed error before other work starts, and then reads fresh system data, since nothing
 * is cached between calls. Connections come from system-wide tables filtered by owner, while names
 * and parentage come from a snapshot of all processes. The held handle also keeps the pid from
 * being reused while a query runs. The only state kept is a reference to the clock that CPU
 * measurement uses.
 */
#ifdef _WIN32
// Windows only (compile-checked with the mingw-w64 cross compiler): the process-information
// facility over the Tool Help snapshot, the IP helper's TCP tables and the process times.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "proc_info/process_info.hpp"
#include "proc_info/process_table.hpp"

namespace oxlan::proc_info {

namespace {

// Closes its handle exactly once, which is why copying is deleted. Both null and
// INVALID_HANDLE_VALUE count as invalid because the system calls used here differ: OpenProcess
// fails with null, CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// Must run straight after the failed open: GetLastError holds the thread's latest error, and
// another system call in between could replace it. An id that names no process is reported by
// OpenProcess as an invalid parameter.
common::Error open_failure(int pid) {
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED)
    return common::Error{"access denied to process " + std::to_string(pid), ProcInfoError::kAccessDenied};
  if (error == ERROR_INVALID_PARAMETER)
    return common::Error{"no process " + std::to_string(pid), ProcInfoError::kNoSuchProcess};
  return common::Error{"process " + std::to_string(pid) + ": error " + std::to_string(error),
                       ProcInfoError::kOtherFailure};
}

common::Expected<std::shared_ptr<Handle>> open_process(int pid) {
  // SYNCHRONIZE is what permits the wait below, whose zero timeout makes it a poll rather than a
  // pause. Handle can be neither copied nor moved, so a shared pointer carries it out through the
  // Expected.
  auto process = std::make_shared<Handle>(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process->valid()) return open_failure(pid);
  // A process that has ended but whose handle someone keeps is no longer running.
  if (WaitForSingleObject(process->get(), 0) == WAIT_OBJECT_0) {
    return common::Error{"no process " + std::to_string(pid), ProcInfoError::kNoSuchProcess};
  }
  return process;
}

// Joins the two halves into one count of 100-nanosecond units: high 1 and low 5 give 4294967301.
std::uint64_t file_time(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string narrow(const wchar_t* text) {
  // Length -1 makes the count include the terminating null, so "a.exe" gives 6 and a string of 5
  // characters. A size of 1 is an empty text and 0 a failed conversion; both return an empty
  // string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// The state number is the index, so the order of the names must not change: 2 gives "LISTEN". A
// number past the end is returned as digits, 13 as "13".
std::string state_text(DWORD state) {
  static const char* const kNames[] = {"",          "CLOSED",    "LISTEN",     "SYN_SENT", "SYN_RECV", "ESTABLISHED",
                                       "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK", "TIME_WAIT",
                                       "DELETE_TCB"};
  return state < std::size(kNames) ? kNames[state] : std::to_string(state);
}

std::string address_text(int family, const void* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (InetNtopA(family, const_cast<void*>(address), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

int port_of(DWORD network_order) {
  // The port sits in the low 16 bits in network byte order, and the mask drops the upper half.
  // Port 80 is stored as bytes 00 50, which a little-endian machine reads as 20480 until ntohs
  // swaps them.
  return ntohs(static_cast<u_short>(network_order & 0xFFFF));
}

// The whole owner-tagged TCP table of one address family.
common::Expected<std::string> tcp_table(ULONG family) {
  std::string buffer;
  DWORD size = 0;
  // The first pass offers no buffer and only learns the needed size. The table can grow between
  // two calls, so a buffer of the size just reported may already be too small; five attempts bound
  // the chase.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const DWORD status =
        GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) {
      return common::Error{"TCP table: error " + std::to_string(status), ProcInfoError::kOtherFailure};
    }
    buffer.assign(size, '\0');
  }
  return common::Error{"TCP table: keeps growing", ProcInfoError::kOtherFailure};
}

struct Snapshot {
  struct Row {
    int pid;
    int ppid;
    std::string name;
  };
  std::vector<Row> rows;
};

common::Expected<Snapshot> snapshot() {
  Handle handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!handle.valid()) return common::Error{"process snapshot failed", ProcInfoError::kOtherFailure};
  Snapshot out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(handle.get(), &entry); more; more = Process32NextW(handle.get(), &entry)) {
    out.rows.push_back(Snapshot::Row{static_cast<int>(entry.th32ProcessID), static_cast<int>(entry.th32ParentProcessID),
                                     narrow(entry.szExeFile)});
  }
  return out;
}

// Gives nothing when the process cannot be opened or its times cannot be read; the descendant walk
// then leaves such a child out.
std::optional<std::uint64_t> creation_time(int pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return file_time(created);
}

// Keeps the clock by reference, so the clock must outlive this object.
class WindowsProcessInfo : public ProcessInfo {
 public:
  explicit WindowsProcessInfo(common::Clock& clock) : clock_(clock) {}

  common::Expected<std::vector<TcpConnection>> tcp_connections(int pid) override {
    common::Expected<std::shared_ptr<Handle>> process = open_process(pid);
    if (!process) return process.take_error();
    std::vector<TcpConnection> out;
    common::Expected<std::string> v4 = tcp_table(AF_INET);
    if (!v4) return v4.take_error();
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table4->table[i];
      if (static_cast<int>(row.dwOwningPid) != pid) continue;
      TcpConnection connection;
      connection.local = Endpoint{address_text(AF_INET, &row.dwLocalAddr), port_of(row.dwLocalPort)};
      // A listener has no peer, and neither does a row whose remote address and port are both
      // zero; remote then stays unset. One nonzero part is enough to record it.
      if (row.dwState != MIB_TCP_STATE_LISTEN && (row.dwRemoteAddr != 0 || port_of(row.dwRemotePort) != 0)) {
        connection.remote = Endpoint{address_text(AF_INET, &row.dwRemoteAddr), port_of(row.dwRemotePort)};
      }
      connection.status = state_text(row.dwState);
      out.push_back(std::move(connection));
    }
    // A failed IPv6 table does not fail the call: the IPv4 rows gathered so far are returned
    // alone. A failed IPv4 table, by contrast, ends it with an error.
    if (common::Expected<std::string> v6 = tcp_table(AF_INET6)) {
      const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
      for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
        if (static_cast<int>(row.dwOwningPid) != pid) continue;
        TcpConnection connection;
        connection.local = Endpoint{address_text(AF_INET6, row.ucLocalAddr), port_of(row.dwLocalPort)};
        const std::string remote = address_text(AF_INET6, row.ucRemoteAddr);
        // The unspecified IPv6 address is recognised by its text form, "::", the counterpart of
        // the zero test for IPv4.
        if (row.dwState != MIB_TCP_STATE_LISTEN && (remote != "::" || port_of(row.dwRemotePort) != 0)) {
          connection.remote = Endpoint{remote, port_of(row.dwRemotePort)};
        }
        connection.status = state_text(row.dwState);
        out.push_back(std::move(connection));
      }
    }
    return out;
  }

  // Walks the tree breadth first over one snapshot, so nearer descendants come first and are the
  // ones kept when kMaxTreeProcesses cuts the list short. The pid itself is not in the result.
  common::Expected<std::vector<int>> descendants(int pid) override {
    common::Expected<std::shared_ptr<Handle>> process = open_process(pid);
    if (!process) return process.take_error();
    common::Expected<Snapshot> listing = snapshot();
    if (!listing) return listing.take_error();
    std::unordered_map<int, std::vector<int>> by_parent;
    for (const Snapshot::Row& row : listing->rows) {
      if (row.pid != row.ppid) by_parent[row.ppid].push_back(row.pid);
    }
    // Windows keeps a parent id after the parent has ended, and ids are reused: a child must
    // have started after the process it names as its parent.
    std::vector<int> out;
    std::unordered_set<int> seen{pid};
    // If the root's creation time cannot be read, 0 stands in and no direct child is rejected for
    // its age.
    std::deque<std::pair<int, std::uint64_t>> pending{{pid, creation_time(pid).value_or(0)}};
    while (!pending.empty() && out.size() < kMaxTreeProcesses) {
      const auto [parent, parent_created] = pending.front();
      pending.pop_front();
      for (const int child : by_parent[parent]) {
        // The seen set stops a loop of reused parent ids from being walked forever.
        if (out.size() >= kMaxTreeProcesses || !seen.insert(child).second) continue;
        const std::optional<std::uint64_t> created = creation_time(child);
        // With a parent created at 500, a child from 400 is rejected and one from 500 accepted. A
        // rejected child is not queued, so its own children are not reached through it.
        if (!created || *created < parent_created) continue;
        out.push_back(child);
        pending.emplace_back(child, *created);
      }
    }
    return out;
  }

  // The name comes from the snapshot, and the command line is left empty. A process absent from
  // the snapshot is reported as not existing, even though it could be opened.
  common::Expected<ProcessDescription> describe(int pid) override {
    common::Expected<std::shared_ptr<Handle>> process = open_process(pid);
    if (!process) return process.take_error();
    common::Expected<Snapshot> listing = snapshot();
    if (!listing) return listing.take_error();
    for (const Snapshot::Row& row : listing->rows) {
      if (row.pid == pid) return ProcessDescription{pid, row.name, {}};
    }
    return common::Error{"no process " + std::to_string(pid), ProcInfoError::kNoSuchProcess};
  }

  common::Expected<double> cpu_percent(int pid, double interval_seconds) override {
    common::Expected<std::shared_ptr<Handle>> process = open_process(pid);
    if (!process) return process.take_error();
    // Sums kernel and user time since the process started, over all its threads. Both readings use
    // the same handle, so they concern the same process even if it ends during the sleep.
    const auto busy = [&]() -> std::optional<std::uint64_t> {
      FILETIME created, exited, kernel, user;
      if (!GetProcessTimes((*process)->get(), &created, &exited, &kernel, &user)) return std::nullopt;
      return file_time(kernel) + file_time(user);
    };
    const std::optional<std::uint64_t> before = busy();
    const double started = clock_.monotonic();
    if (interval_seconds > 0.0) clock_.sleep(interval_seconds);
    const std::optional<std::uint64_t> after = busy();
    if (!before || !after) return common::Error{"process times unreadable", ProcInfoError::kAccessDenied};
    const double span = clock_.monotonic() - started;
    // With a zero interval the clock may not have advanced, and this avoids dividing by zero.
    if (span <= 0.0) return 0.0;
    // 1e7 units of 100 nanoseconds make a second: 5000000 units over 0.5 seconds give 100 percent.
    // The result is not divided by the number of processors, so several busy threads can exceed
    // 100.
    return static_cast<double>(*after - *before) / 1e7 / span * 100.0;
  }

  common::Expected<std::uint64_t> resident_bytes(int pid) override {
    common::Expected<std::shared_ptr<Handle>> process = open_process(pid);
    if (!process) return process.take_error();
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo((*process)->get(), &counters, sizeof counters)) {
      return common::Error{"memory counters unreadable", ProcInfoError::kAccessDenied};
    }
    return static_cast<std::uint64_t>(counters.WorkingSetSize);
  }

 private:
  common::Clock& clock_;
};

}  // namespace

std::shared_ptr<ProcessInfo> make_system_process_info(const common::Context& context) {
  return std::make_shared<WindowsProcessInfo>(context.clock);
}

}  // namespace oxlan::proc_info

#endif  // _WIN32
