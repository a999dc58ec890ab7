// Every reader of outside output, fed damaged and hostile versions of the recorded outputs:
// no crash, no hang, and (under the sanitizers of the test build) no bad memory access.
#include <gtest/gtest.h>

#include <random>

#include "proc_info/proc_files.hpp"
#include "sensor/csv_reader.hpp"
#include "sensor/linux_readers.hpp"
#include "sensor/macos_readers.hpp"
#include "sensor/windows_readers.hpp"
#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

// Hands one text to each parser whatever format it expects, so a damaged ss listing also goes
// through the CSV and lsof readers. Results are discarded: a failure shows only as a crash, an
// escaping exception, a hang or a sanitizer report.
void read_with_every_reader(const std::string& text) {
  // 4242 and 4250 own rows in the ss and netstat recordings, so filtering by pid still leaves rows
  // to parse.
  const PidSet pids{4242, 4250, 400, 812, 100};
  const SocketOwners owners{{5001, 4242}, {5102, 4250}};
  (void)read_ss_output(text, pids);
  (void)read_netstat_output(text, pids);
  (void)read_kernel_tcp_table(text, false, owners);
  (void)read_kernel_tcp_table(text, true, owners);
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
  (void)proc_info::parse_uptime(text);
}

TEST(DamagedOutput, NoReaderFailsOnMangledRecordings) {
  const char* recordings[] = {"ss_tnp.txt",
                              "netstat_tnp.txt",
                              "proc_net_tcp.txt",
                              "proc_net_tcp6.txt",
                              "wmic_child_ids.csv",
                              "wmic_child_commands.csv",
                              "powershell_children.csv",
                              "netstat_ano.txt",
                              "handle_p400.txt",
                              "wmic_usage.csv",
                              "ps_axo.txt",
                              "lsof_i_p100.txt",
                              "lsof_fn_p100.txt",
                              "ps_usage.txt"};
  // The fixed seed makes a failing mutation come back on the next run of the same build.
  std::mt19937 random(20240613);
  using namespace std::string_literals;
  // The s suffix keeps the length: without it the leading NUL would end the string at once, and
  // the modulo by specials.size() below would divide by zero.
  const std::string specials = "\0\r\n\"',:;()[]{}*->%/=\xff\xfe\x80 \t0123456789abcdefABCDEF"s;
  for (const char* name : recordings) {
    const std::string original = testing::fixture(name);
    ASSERT_FALSE(original.empty()) << name;
    // Truncates every 7 bytes, starting with empty text; 20 bytes would give cuts at 0, 7 and 14.
    for (std::size_t cut = 0; cut <= original.size(); cut += 7) read_with_every_reader(original.substr(0, cut));
    for (int round = 0; round < 300; ++round) {
      std::string text = original;
      const int changes = 1 + static_cast<int>(random() % 8);
      for (int change = 0; change < changes; ++change) {
        // Staying below size() keeps insert and erase from throwing out_of_range.
        const std::size_t at = random() % text.size();
        switch (random() % 3) {
          case 0:
            text[at] = specials[random() % specials.size()];
            break;
          case 1:
            text.insert(at, std::string(1 + random() % 40, specials[random() % specials.size()]));
            break;
          default:
            // Removes 0 to 29 bytes; erase stops at the end of the text.
            text.erase(at, random() % 30);
            break;
        }
        // An erase can take the last byte, and the next change would then compute a modulo by
        // zero.
        if (text.empty()) text = " ";
      }
      read_with_every_reader(text);
    }
  }
  // Hostile extremes: enormous numbers, endless lines, lone quotes.
  read_with_every_reader(std::string(1 << 20, '"'));
  // The port exceeds 64 bits and the pid exceeds 32.
  read_with_every_reader("State\nESTAB 0 0 a:1 [" + std::string(100000, ':') +
                         "]:99999999999999999999 users:((pid=9999999999999,fd=1))\n");
  read_with_every_reader(" PPID PID COMMAND\n" + std::string(200000, '1') + " 2 x\n");
}

}  // namespace
}  // namespace oxlan::sensor
