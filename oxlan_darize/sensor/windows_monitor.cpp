/*
 * Finds the processes below a given one and their connections, open files and resource use, by
 * running Windows tools and reading what they print. detect_capabilities records the tool paths
 * and flags that the queries go by, so it has to run before them. Where a question has several
 * sources they are tried in a fixed order, and an empty answer moves on to the next. Whole-system
 * listings are turned into trees here, while questions about children let the tool filter by
 * parent.
 */
#include "sensor/windows_monitor.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "sensor/facility_roads.hpp"
#include "sensor/tree_walk.hpp"

namespace oxlan::sensor {

namespace {

std::string clipped(std::string_view command) {
  return std::string(common::text::head(command, kCommandLimit));
}

// Every process below `root` in a listing, each with its own parent.
std::vector<ChildProcess> walk(const std::vector<ListedProcess>& listing, int root) {
  // Grouping the rows by parent first spares a scan of the whole listing for each process visited.
  // The pointers lead into `listing`, which must stay unchanged during the walk.
  std::unordered_map<int, std::vector<const ListedProcess*>> by_parent;
  for (const ListedProcess& row : listing) by_parent[row.ppid].push_back(&row);
  return walk_below(root, [&](int parent) {
    std::vector<ChildProcess> children;
    for (const ListedProcess* row : by_parent[parent]) children.push_back({row->pid, row->ppid, clipped(row->command)});
    return children;
  });
}

std::vector<ChildProcess> children_in(const std::vector<ListedProcess>& listing, int pid) {
  std::vector<ChildProcess> out;
  for (const ListedProcess& row : listing) {
    // A row that names itself as its parent is left out: process 0, listed with parent 0, is not
    // its own child.
    if (row.ppid == pid && row.pid != pid) out.push_back(ChildProcess{row.pid, pid, clipped(row.command)});
  }
  return out;
}

}  // namespace

WindowsMonitor::WindowsMonitor(const common::Context& context, std::shared_ptr<proc_info::ProcessInfo> facility)
    : PlatformMonitor(context), facility_(std::move(facility)), cpu_(context.clock) {}

void WindowsMonitor::detect_capabilities() {
  std::vector<std::string> words;
  if ((netstat_path_ = find_program("netstat"))) {
    _has_netstat = true;
    words.emplace_back("netstat");
  }
  if ((wmic_path_ = find_program("wmic"))) {
    _has_wmic = true;
    words.emplace_back("wmic");
  }
  // Windows PowerShell is preferred and pwsh is the fallback; the word reported is "powershell"
  // for either. The handle tool below follows the same pattern, the 64-bit name first.
  powershell_path_ = find_program("powershell");
  if (!powershell_path_) powershell_path_ = find_program("pwsh");
  if (powershell_path_) {
    _has_powershell = true;
    words.emplace_back("powershell");
  }
  handle_path_ = find_program("handle64");
  if (!handle_path_) handle_path_ = find_program("handle");
  if (handle_path_) {
    _has_handle = true;
    words.emplace_back("handle.exe");
  }
  if (facility_) words.emplace_back("psutil");
  finish_probe("Windows", std::move(words));
}

// Nothing means that the id query failed or printed nothing; an empty vector means that output
// came but held no rows. If only the command query fails, the ids are still returned.
std::optional<std::vector<ListedProcess>> WindowsMonitor::wmic_listing(std::optional<int> parent,
                                                                       bool with_commands) const {
  const auto query = [&](const char* properties) {
    std::vector<std::string> cmd{program(wmic_path_, "wmic"), "process"};
    if (parent) {
      cmd.emplace_back("where");
      // For parent 42 the id query reads: wmic process where (ParentProcessId=42) get
      // ParentProcessId,ProcessId /format:csv.
      cmd.push_back("(ParentProcessId=" + std::to_string(*parent) + ")");
    }
    cmd.insert(cmd.end(), {"get", properties, "/format:csv"});
    return _run_cmd(cmd);
  };
  // Ids and parent ids come from a listing of numbers only; wmic does not quote, so the
  // command-line listing could carry rows faked by a command line with a line break.
  const std::optional<std::string> ids = query("ParentProcessId,ProcessId");
  if (!ids || ids->empty()) return std::nullopt;
  std::vector<ListedProcess> listing = read_wmic_ids(*ids);
  if (!with_commands || listing.empty()) return listing;
  if (const std::optional<std::string> commands = query("ProcessId,CommandLine")) {
    // Every text a row claims for an id is kept, so a faked row cannot hide the real one.
    std::map<int, std::vector<std::string>> texts;
    for (auto& [pid, command] : read_wmic_commands(*commands)) {
      std::vector<std::string>& known = texts[pid];
      if (std::find(known.begin(), known.end(), command) == known.end()) known.push_back(std::move(command));
    }
    // Only ids from the first listing get a text, so an id that appears in the command output
    // alone adds no process. If rows claim "a", "b" and "a" again for id 7, its command becomes
    // "a" and "b" on two lines.
    for (ListedProcess& row : listing) {
      const auto found = texts.find(row.pid);
      if (found != texts.end()) row.command = common::text::join(found->second, "\n");
    }
  }
  return listing;
}

// One query can carry ids and commands together here, because ConvertTo-Csv quotes its fields and
// wmic does not.
std::optional<std::vector<ListedProcess>> WindowsMonitor::powershell_listing(std::optional<int> parent,
                                                                             bool with_commands) const {
  std::string query = "Get-CimInstance Win32_Process";
  if (parent) query += " -Filter 'ParentProcessId=" + std::to_string(*parent) + "'";
  query += with_commands ? " | Select-Object ProcessId,ParentProcessId,CommandLine"
                         : " | Select-Object ProcessId,ParentProcessId";
  query += " | ConvertTo-Csv -NoTypeInformation";
  const std::optional<std::string> output =
      _run_cmd({program(powershell_path_, "powershell"), "-NoProfile", "-Command", query});
  if (!output || output->empty()) return std::nullopt;
  return read_powershell_processes(*output);
}

// Lists the whole system, through wmic first and PowerShell if that gave no rows. An empty listing
// is turned into nothing, so a caller that gets a value has at least one row.
std::optional<std::vector<ListedProcess>> WindowsMonitor::any_listing(bool with_commands) const {
  std::optional<std::vector<ListedProcess>> listing;
  if (_has_wmic) listing = wmic_listing(std::nullopt, with_commands);
  if ((!listing || listing->empty()) && _has_powershell) listing = powershell_listing(std::nullopt, with_commands);
  if (listing && listing->empty()) return std::nullopt;
  return listing;
}

std::vector<NetworkConnection> WindowsMonitor::get_network_connections(int pid) {
  std::vector<NetworkConnection> result;
  // netstat prints the connections of the whole system with their owners' ids, so it needs the set
  // of ids in the tree to filter by; the facility is given the root alone.
  const PidSet pids = _get_pid_tree_set(pid);
  if (_has_netstat) result = _parse_netstat_windows(pids);
  // Also reached when netstat worked but showed no connection for the tree.
  if (result.empty() && facility_) result = _psutil_connections(pid);
  return result;
}

// The root is in the set even when nothing else can be found. One listing without commands is
// enough for the whole tree; failing that, the set holds the root and whatever get_child_processes
// answers.
PidSet WindowsMonitor::_get_pid_tree_set(int root_pid) {
  PidSet pids{root_pid};
  if (const std::optional<std::vector<ListedProcess>> listing = any_listing(false)) {
    for (const ChildProcess& child : walk(*listing, root_pid)) pids.insert(child.pid);
    return pids;
  }
  for (const ChildProcess& child : get_child_processes(root_pid)) pids.insert(child.pid);
  return pids;
}

std::vector<NetworkConnection> WindowsMonitor::_parse_netstat_windows(const PidSet& pids) const {
  const std::optional<std::string> output = _run_cmd({program(netstat_path_, "netstat"), "-ano"});
  if (!output || output->empty()) return {};
  return read_netstat_ano(*output, pids);
}

std::vector<NetworkConnection> WindowsMonitor::_psutil_connections(int pid) const {
  return facility_connections(facility_.get(), pid, true);
}

std::vector<FileActivity> WindowsMonitor::get_open_files(int pid) {
  if (!_has_handle) return {};
  const std::optional<std::string> output =
      _run_cmd({program(handle_path_, "handle64"), "-p", std::to_string(pid), "-nobanner", "-accepteula"});
  if (!output || output->empty()) return {};
  return read_handle_output(*output, pid);
}

// An empty answer looks the same as a failed one here, so for a process without children each
// available source is asked in turn.
std::vector<ChildProcess> WindowsMonitor::get_child_processes(int pid) {
  std::vector<ChildProcess> result;
  if (_has_wmic) result = _wmic_children(pid);
  if (result.empty() && _has_powershell) result = _powershell_children(pid);
  if (result.empty() && facility_) result = _psutil_children(pid);
  return result;
}

std::vector<ChildProcess> WindowsMonitor::_wmic_children(int pid) const {
  const std::optional<std::vector<ListedProcess>> listing = wmic_listing(pid, true);
  return listing ? children_in(*listing, pid) : std::vector<ChildProcess>{};
}

std::vector<ChildProcess> WindowsMonitor::_powershell_children(int pid) const {
  const std::optional<std::vector<ListedProcess>> listing = powershell_listing(pid, true);
  return listing ? children_in(*listing, pid) : std::vector<ChildProcess>{};
}

std::vector<ChildProcess> WindowsMonitor::_psutil_children(int pid) const {
  return facility_children(facility_.get(), pid, CommandForm::kArgumentsOrName);
}

ResourceUsage WindowsMonitor::get_resource_usage(int pid) {
  ResourceUsage usage;
  if (_has_wmic) {
    const std::optional<std::string> output =
        _run_cmd({program(wmic_path_, "wmic"), "process", "where", "ProcessId=" + std::to_string(pid), "get",
                  "CreationDate,KernelModeTime,UserModeTime,WorkingSetSize", "/format:csv"});
    const std::optional<WmicUsage> row = output ? read_wmic_usage(*output) : std::nullopt;
    if (row) {
      // Bytes to mebibytes: a working set of 52428800 gives 50.
      usage.memory_mb = static_cast<double>(row->working_set) / 1048576.0;
      // Both times count units of 100 ns, ten million to the second: 15000000 in the kernel and
      // 5000000 in user mode make 2 seconds.
      const double cpu_seconds = static_cast<double>(row->kernel_time + row->user_time) / 1e7;
      const std::optional<double> created = wmi_datetime_epoch(row->creation_date);
      const double lifetime = created ? context_.clock.now() - *created : 0.0;
      // The start time in microseconds goes along with the pid, so a later process that reuses the
      // number comes with a different key. An unknown start gives key 0 and lifetime 0.
      const auto start_key = static_cast<std::uint64_t>(created.value_or(0.0) * 1e6);
      usage.cpu_percent = cpu_.sample(pid, start_key, cpu_seconds, lifetime);
      // A memory figure of zero is not taken as a full answer; the facility is then asked as well,
      // with the CPU figure already in `usage`.
      if (usage.memory_mb > 0.0) return usage;
    }
  }
  // Any failure of the facility leaves what is known so far; none reaches the caller.
  facility_usage(facility_.get(), pid, usage);
  return usage;
}

std::vector<ChildProcess> WindowsMonitor::get_descendants(int pid) {
  // One listing with commands serves the whole tree, so no tool is run per process; the facility
  // is asked only when neither tool gave rows.
  if (const std::optional<std::vector<ListedProcess>> listing = any_listing(true)) return walk(*listing, pid);
  return _psutil_children(pid);
}

}  // namespace oxlan::sensor
