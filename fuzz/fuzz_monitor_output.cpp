// Every reader of what the platform monitors read (ss, netstat, the kernel's TCP tables and
// /proc files, wmic and PowerShell listings, netstat -ano, handle, ps, lsof, docker stats) over
// any text: never a crash, never a hang. What the memory limit counts by is also held to what it
// means: a file's share of a process's mappings is never above their total, nor are all the
// files' shares together; and the figures and mount devices read, written back in the kernel's
// own form, read back the same, as do the mount types; a mapping's path is read only for a mapping
// asked.
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "proc_info/hidden_descriptors.hpp"
#include "proc_info/long_paths.hpp"
#include "proc_info/memory_tracker.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "sensor/csv_reader.hpp"
#include "sensor/linux_readers.hpp"
#include "sensor/macos_readers.hpp"
#include "sensor/proc_poller.hpp"
#include "sensor/windows_readers.hpp"

namespace {

namespace proc_info = oxlan::proc_info;

std::string device_text(std::uint64_t device, bool hexadecimal) {
  const auto number = [hexadecimal](unsigned value) {
    if (!hexadecimal) return std::to_string(value);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
      text.insert(text.begin(), digits[value % 16]);
      value /= 16;
    } while (value != 0);
    return text;
  };
  return number(major(device)) + ":" + number(minor(device));
}

// A thread's account, written back as the kernel writes it, reads back the same.
void check_schedstat(std::string_view text) {
  const std::optional<proc_info::ScheduledTime> read = proc_info::parse_schedstat(text);
  if (!read) return;
  const std::optional<proc_info::ScheduledTime> again =
      proc_info::parse_schedstat(std::to_string(read->running_ns) + " " + std::to_string(read->waiting_ns) + " 7\n");
  if (!again || again->running_ns != read->running_ns || again->waiting_ns != read->waiting_ns) std::abort();
}

void check_smaps(std::string_view text) {
  const std::optional<proc_info::MappedShares> shares = proc_info::parse_smaps(text);
  if (!shares) return;
  std::uint64_t files_kib = 0;
  std::string written;
  for (const auto& [file, kib] : shares->shared_files) {
    if (kib > shares->pss_kib || files_kib + kib < files_kib) std::abort();
    files_kib += kib;
    written += "7f0000000000-7f0000001000 rw-s 00000000 " + device_text(file.first, true) + " " +
               std::to_string(file.second) + " /dev/shm/held\nPss: " + std::to_string(kib) + " kB\n";
  }
  if (files_kib > shares->pss_kib) std::abort();
  written +=
      "7f0000002000-7f0000003000 rw-p 00000000 00:00 0\nPss: " + std::to_string(shares->pss_kib - files_kib) + " kB\n";
  const std::optional<proc_info::MappedShares> again = proc_info::parse_smaps(written);
  if (!again || again->pss_kib != shares->pss_kib || again->shared_files != shares->shared_files) std::abort();
}

void check_mount_devices(std::string_view text) {
  const std::map<std::uint64_t, bool> devices = proc_info::parse_mount_devices(text);
  std::string written;
  int id = 20;
  for (const auto& [device, in_memory] : devices) {
    written += std::to_string(id++) + " 1 " + device_text(device, false) + " / /mnt rw shared:1 - " +
               (in_memory ? "tmpfs tmpfs" : "ext4 /dev/sda1") + " rw\n";
  }
  if (proc_info::parse_mount_devices(written) != devices) std::abort();
}

// The mount types read, written back in the kernel's form, read back the same; each is one field.
void check_mount_types(std::string_view text) {
  const std::map<std::uint64_t, std::string> types = proc_info::parse_mount_types(text);
  std::string written;
  for (const auto& [id, type] : types) {
    if (type.empty() || type.find_first_of(" \n") != std::string::npos) std::abort();
    written += std::to_string(id) + " 1 0:1 / /mnt rw shared:1 - " + type + " none rw\n";
  }
  if (proc_info::parse_mount_types(written) != types) std::abort();
}

// A mapping's path is found only for a start asked, and lies within one line, after its fields.
void check_mapped_paths(std::string_view text) {
  static const std::set<std::uint64_t> starts{0x7f0000000000, 0x55d0c0000000, 0x0};
  for (const auto& [start, path] : proc_info::parse_mapped_paths(text, starts)) {
    if (!starts.contains(start) || path.empty() || path.front() == ' ' || path.find('\n') != std::string::npos) {
      std::abort();
    }
  }
}

// A segment's earliest time is one of its times that is told, and none told is earlier.
void check_shared_segments(std::string_view text) {
  for (const oxlan::sensor::SharedSegment& segment : oxlan::sensor::read_shared_segments(text)) {
    const std::uint64_t earliest = segment.earliest_time();
    bool found = earliest == 0;
    for (const std::uint64_t time : {segment.attach_time, segment.detach_time, segment.change_time}) {
      if (time != 0 && (earliest == 0 || time < earliest)) std::abort();
      if (time == earliest) found = true;
    }
    if (!found) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::sensor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PidSet pids{4242, 4250, 400, 812, 100};
  static const SocketOwners owners{{5001, 4242}, {5102, 4250}};
  (void)read_ss_output(text, pids);
  (void)read_netstat_output(text, pids);
  (void)read_kernel_tcp_table(text, false, owners);
  (void)read_kernel_tcp_table(text, true, owners);
  check_shared_segments(text);
  (void)read_wmic_ids(text);
  (void)read_wmic_commands(text);
  (void)read_powershell_processes(text);
  (void)read_csv(text);
  (void)read_netstat_ano(text, pids);
  (void)read_handle_output(text, 400);
  (void)read_wmic_usage(text);
  (void)wmi_datetime_epoch(text);
  (void)read_ps_descendants(text, 100);
  (void)read_lsof_connections(text, 100);
  (void)read_lsof_files(text, 100);
  (void)read_ps_usage(text);
  (void)proc_info::parse_io(text);
  (void)proc_info::parse_status_number(text, "VmRSS:");
  (void)proc_info::parse_rights(text);
  (void)proc_info::parse_pss_kib(text);
  check_smaps(text);
  (void)proc_info::may_hold_memory(text);
  check_mount_devices(text);
  check_mount_types(text);
  check_mapped_paths(text);
  (void)proc_info::parse_uptime(text);
  check_schedstat(text);
  (void)proc_info::parse_proc_stat(text);
  (void)proc_info::parse_net_tcp(text, true);
  (void)read_docker_stats(text);
  (void)parse_docker_memory(text);
  return 0;
}
