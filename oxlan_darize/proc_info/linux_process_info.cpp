/*
 * Answers questions about one process from its files under a given proc root. The methods that
 * read a single process begin with stat, whose entry, through process_folder, also settles which
 * folder the further files are read from. Nothing is cached between calls here, so each answer
 * reflects the moment of its reads, and a process may end between two of them; failed reads are
 * passed on as errors.
 */
#include "proc_info/linux_process_info.hpp"

#include <unordered_set>
#include <utility>

namespace oxlan::proc_info {

namespace fs = std::filesystem;

// processes_ is built from the member because the parameter has been moved from by then, so
// proc_root_ must stay declared before it.
LinuxProcessInfo::LinuxProcessInfo(fs::path proc_root, common::Clock& clock)
    : proc_root_(std::move(proc_root)), clock_(clock), processes_(proc_root_) {}

common::Expected<ProcessEntry> LinuxProcessInfo::stat(int pid) const {
  const fs::path path = proc_root_ / std::to_string(pid) / "stat";
  common::Expected<std::string> text = read_proc_file(path);
  if (!text) return text.take_error();
  std::optional<ProcessEntry> fields = parse_proc_stat(*text);
  if (!fields) return common::Error{path.string() + ": unreadable", ProcInfoError::kOtherFailure};
  // A main thread that has ended while others run on: one of those speaks for the process.
  if ((fields->ended() || fields->exiting()) && fields->threads > 1) {
    // The same start time shows that the second read still concerns the same process and not a
    // later one given its number; otherwise the first reading is answered.
    if (std::optional<ProcessEntry> spoken = read_proc_stat(proc_root_, pid);
        spoken && spoken->start_time == fields->start_time) {
      return std::move(*spoken);
    }
  }
  return std::move(*fields);
}

common::Expected<std::vector<TcpConnection>> LinuxProcessInfo::tcp_connections(int pid) {
  common::Expected<ProcessEntry> fields = stat(pid);
  if (!fields) return fields.take_error();
  const ProcessFolder folder = process_folder(proc_root_, *fields);
  common::Expected<std::vector<FdLink>> links = read_fd_links(folder.root, folder.id);
  if (!links) return links.take_error();
  // As a set, a socket open under several descriptors still yields one connection.
  std::unordered_set<std::uint64_t> inodes;
  for (const FdLink& link : *links) {
    if (const auto inode = socket_inode(link.target)) inodes.insert(*inode);
  }
  std::vector<TcpConnection> connections;
  // Without sockets there is nothing to match, so the tables, which can be large, are not read.
  if (inodes.empty()) return connections;
  const fs::path net = folder.path() / "net";
  for (const auto& [file, ipv6] : {std::pair{"tcp", false}, std::pair{"tcp6", true}}) {
    const common::Expected<std::string> table = read_proc_file(net / file, 64u << 20);
    if (!table) {
      if (table.error_code() == ProcInfoError::kNoSuchProcess && ipv6) continue;  // a kernel without IPv6
      return table.take_error();
    }
    for (KernelTcpRow& row : parse_net_tcp(*table, ipv6)) {
      // The kernel's table covers the whole network namespace; the socket inode picks out the rows
      // this process holds.
      if (!inodes.contains(row.inode)) continue;
      TcpConnection connection;
      connection.local = Endpoint{std::move(row.local_ip), row.local_port};
      // A listening socket has an all-zero remote address and port 0, so its remote stays unset.
      if (!is_unspecified_address(row.remote_ip) || row.remote_port != 0) {
        connection.remote = Endpoint{std::move(row.remote_ip), row.remote_port};
      }
      connection.status = kernel_tcp_state_name(row.state_code);
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

common::Expected<std::vector<int>> LinuxProcessInfo::descendants(int pid) {
  const ProcessTable table = processes_.scan_tree(pid);
  // Checked first so that a missing process is an error, while one without children answers an
  // empty list.
  if (table.find(pid) == nullptr)
    return common::Error{"no process " + std::to_string(pid), ProcInfoError::kNoSuchProcess};
  const std::vector<pid_t> below = table.descendants(pid);
  return std::vector<int>(below.begin(), below.end());
}

common::Expected<ProcessDescription> LinuxProcessInfo::describe(int pid) {
  common::Expected<ProcessEntry> fields = stat(pid);
  if (!fields) return fields.take_error();
  ProcessDescription description;
  description.pid = pid;
  description.name = outside_text(fields->name);
  common::Expected<std::string> cmdline = read_proc_file(process_folder(proc_root_, *fields).path() / "cmdline");
  if (!cmdline) return cmdline.take_error();
  std::string_view rest = *cmdline;
  // Arguments are separated by NUL bytes: "ls\0-l\0" gives "ls" and "-l", and the final NUL adds
  // no empty third. An empty argument in the middle is kept, text without a closing NUL ends at
  // the break, and an empty file gives an empty list.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    description.cmdline.push_back(outside_text(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return description;
}

// Blocks the caller for the interval between two readings. The result is not capped: at 100 ticks
// a second, 100 ticks over 0.5 seconds is 200, two processors' worth.
common::Expected<double> LinuxProcessInfo::cpu_percent(int pid, double interval_seconds) {
  common::Expected<ProcessEntry> before = stat(pid);
  if (!before) return before.take_error();
  const double started = clock_.monotonic();
  if (interval_seconds > 0.0) clock_.sleep(interval_seconds);
  common::Expected<ProcessEntry> after = stat(pid);
  if (!after) return after.take_error();
  // Tick counts of two different processes must not be subtracted, so a reused number counts as
  // the first one having ended.
  if (after->start_time != before->start_time) return common::Error{"process ended", ProcInfoError::kNoSuchProcess};
  const double span = clock_.monotonic() - started;
  // Avoids dividing by zero when the clock did not advance, as with an interval of 0.
  if (span <= 0.0) return 0.0;
  const double ticks = static_cast<double>((after->utime + after->stime) - (before->utime + before->stime));
  return ticks / clock_ticks_per_second() / span * 100.0;
}

// The status file gives kibibytes, so 2048 there becomes 2097152; a missing line answers 0, not an
// error.
common::Expected<std::uint64_t> LinuxProcessInfo::resident_bytes(int pid) {
  common::Expected<ProcessEntry> fields = stat(pid);
  if (!fields) return fields.take_error();
  common::Expected<std::string> status = read_proc_file(process_folder(proc_root_, *fields).path() / "status");
  if (!status) return status.take_error();
  // Kernel threads and zombies have no resident set line.
  return parse_status_number(*status, "VmRSS:").value_or(0) * 1024;
}

}  // namespace oxlan::proc_info
