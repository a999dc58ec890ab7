#pragma once
// Readers of what the Linux monitor's sources print: `ss -tnp`, `netstat -tnp`, the kernel's
// TCP tables and its list of SysV shared memory segments. Pure text in, records out; a malformed
// line is skipped by itself.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proc_info/sock_diag.hpp"
#include "sensor/monitor_records.hpp"

namespace oxlan::sensor {

using PidSet = std::unordered_set<int>;
// Socket inode -> the watched process that holds it.
using SocketOwners = std::unordered_map<std::uint64_t, int>;

// Rows of `ss -tnp` owned by a process in `pids`. The owners are the pid= entries of the
// users:((...)) tuples; a row is kept when any of them is watched, and credited to the first
// watched one.
std::vector<NetworkConnection> read_ss_output(std::string_view text, const PidSet& pids);

// Rows of `netstat -tnp` owned by a process in `pids`.
std::vector<NetworkConnection> read_netstat_output(std::string_view text, const PidSet& pids);

// Connected rows of a kernel TCP table (/proc/<pid>/net/tcp or tcp6) whose socket a watched
// process holds, credited to that process.
std::vector<NetworkConnection> read_kernel_tcp_table(std::string_view table, bool ipv6, const SocketOwners& owners);

// Sockets of a sock_diag dump that a watched process holds, worded as `ss` words them.
std::vector<NetworkConnection> read_diag_sockets(const std::vector<proc_info::DiagSocket>& sockets,
                                                 const SocketOwners& owners);

// The segments of a /proc/sysvipc/shm listing, its columns found by the names of its first line.
std::vector<SharedSegment> read_shared_segments(std::string_view text);

}  // namespace oxlan::sensor
