// Every reader of what the platform monitors read (ss, netstat, the kernel's TCP tables and
// /proc files, wmic and PowerShell listings, netstat -ano, handle, ps, lsof, docker stats) over
// any text: never a crash, never a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proc_info/memory_tracker.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "sensor/csv_reader.hpp"
#include "sensor/linux_readers.hpp"
#include "sensor/macos_readers.hpp"
#include "sensor/proc_poller.hpp"
#include "sensor/windows_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::sensor;
  namespace proc_info = oxlan::proc_info;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PidSet pids{4242, 4250, 400, 812, 100};
  static const SocketOwners owners{{5001, 4242}, {5102, 4250}};
  (void)read_ss_output(text, pids);
  (void)read_netstat_output(text, pids);
  (void)read_kernel_tcp_table(text, false, owners);
  (void)read_kernel_tcp_table(text, true, owners);
  (void)read_shared_segments(text);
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
  (void)proc_info::parse_pss_kib(text);
  (void)proc_info::parse_smaps(text);
  (void)proc_info::may_hold_memory(text);
  (void)proc_info::parse_mount_devices(text);
  (void)proc_info::parse_uptime(text);
  (void)proc_info::parse_proc_stat(text);
  (void)proc_info::parse_net_tcp(text, true);
  (void)read_docker_stats(text);
  (void)parse_docker_memory(text);
  return 0;
}
