#pragma once
// Readers of what the Windows monitor's programs print: wmic and PowerShell process listings,
// `netstat -ano` and the handle-listing program. Pure text in, records out, so they are
// checked on recorded output on any system; a malformed line is skipped by itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensor/linux_readers.hpp"
#include "sensor/monitor_records.hpp"

namespace oxlan::sensor {

struct ListedProcess {
  int pid = 0;
  int ppid = 0;
  std::string command;
  bool operator==(const ListedProcess&) const = default;
};

// `wmic process ... get ParentProcessId,ProcessId /format:csv`: rows of the computer's name and
// two numbers, which no command line can forge. Commands stay empty.
std::vector<ListedProcess> read_wmic_ids(std::string_view text);

// `wmic process ... get ProcessId,CommandLine /format:csv`: (id, command line) per row, the id
// from the last field and the command line from the fields between the first and the last.
// wmic does not quote, so a command line holding a line break can fake a row: callers take
// ids from read_wmic_ids and only the command texts from here.
std::vector<std::pair<int, std::string>> read_wmic_commands(std::string_view text);

// `... | Select-Object ProcessId,ParentProcessId[,CommandLine] | ConvertTo-Csv
// -NoTypeInformation`: columns found by the names of the header record.
std::vector<ListedProcess> read_powershell_processes(std::string_view text);

// `netstat -ano`: TCP rows owned by a process of `pids` with a real remote peer.
std::vector<NetworkConnection> read_netstat_ano(std::string_view text, const PidSet& pids);

// The handle-listing program's "File (...) <path>" lines, as files of process `pid`.
std::vector<FileActivity> read_handle_output(std::string_view text, int pid);

// The last readable row of `wmic process where ProcessId=N get
// CreationDate,KernelModeTime,UserModeTime,WorkingSetSize /format:csv`.
struct WmicUsage {
  std::int64_t kernel_time = 0;  // 100 ns units
  std::int64_t user_time = 0;    // 100 ns units
  std::int64_t working_set = 0;  // bytes
  std::string creation_date;     // WMI date-time text, empty when not asked for
};
std::optional<WmicUsage> read_wmic_usage(std::string_view text);

// A WMI date-time ("20240101123456.500000+060") as epoch seconds.
std::optional<double> wmi_datetime_epoch(std::string_view text);

}  // namespace oxlan::sensor
