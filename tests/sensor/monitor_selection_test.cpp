/*
 * Checks how a platform name becomes a monitor and what that monitor reports about its means.
 * _create_platform_monitor picks and probes in one step, so the table can compare capability
 * words, level and log line on its result. The flag tests construct monitors directly and
 * therefore have to call detect_capabilities themselves. The last test goes through
 * get_platform_monitor, which hands the same instance to every caller in the process.
 */
#include "sensor/monitor_selection.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/log.hpp"
#include "sensor/linux_monitor.hpp"
#include "sensor/macos_monitor.hpp"
#include "sensor/windows_monitor.hpp"
#include "sensor_fakes.hpp"
#include "support/fake_proc.hpp"

namespace oxlan::sensor {
namespace {

using testing::FakeFacility;
using testing::World;

// The expected level follows from words: an empty list means BASIC. An empty log_line means that
// nothing at all is logged.
struct ProbeCase {
  std::string platform;
  std::set<std::string> programs;
  bool proc_exists;
  bool facility;
  std::vector<std::string> words;
  std::string log_line;
};

TEST(CapabilityProbe, WordsLevelAndLogLinePerSystem) {
  // Words are reported in probe order and need not match the program's name: pwsh counts as
  // powershell and handle64 as handle.exe. A facility is reported as psutil on win32 and darwin
  // but not on linux. A platform without a monitor of its own, such as freebsd, ignores whatever
  // is installed and stays basic.
  const ProbeCase cases[] = {
      {"linux",
       {"ss", "netstat", "inotifywait"},
       true,
       false,
       {"ss", "inotifywait", "/proc"},
       "Linux monitoring: enhanced (capabilities: ss, inotifywait, /proc)"},
      {"linux",
       {"netstat"},
       true,
       true,
       {"netstat", "/proc"},
       "Linux monitoring: enhanced (capabilities: netstat, /proc)"},
      {"linux", {}, true, false, {"/proc"}, "Linux monitoring: enhanced (capabilities: /proc)"},
      {"linux",
       {"inotifywait"},
       false,
       false,
       {"inotifywait"},
       "Linux monitoring: enhanced (capabilities: inotifywait)"},
      {"linux", {}, false, false, {}, "Linux monitoring: basic (capabilities: none)"},
      {"win32",
       {"netstat", "wmic"},
       false,
       true,
       {"netstat", "wmic", "psutil"},
       "Windows monitoring: enhanced (capabilities: netstat, wmic, psutil)"},
      {"win32",
       {"pwsh", "handle64"},
       false,
       false,
       {"powershell", "handle.exe"},
       "Windows monitoring: enhanced (capabilities: powershell, handle.exe)"},
      {"win32", {}, false, false, {}, "Windows monitoring: basic (capabilities: none)"},
      {"darwin", {"lsof", "ps"}, false, false, {"lsof", "ps"}, "macOS monitoring: enhanced (capabilities: lsof, ps)"},
      {"darwin", {}, false, true, {"psutil"}, "macOS monitoring: enhanced (capabilities: psutil)"},
      {"freebsd", {"ss", "lsof"}, true, true, {}, ""},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.log_line);
    World world;
    world.programs(c.programs);
    oxlan::testing::FakeProc proc;
    // A path that does not exist plays a system without /proc.
    const std::filesystem::path root = c.proc_exists ? proc.root() : std::filesystem::path("/no-such-proc-root");
    // The capture has to exist before the monitor is created, because the probe logs during
    // creation.
    testing::PlatformLogs logs(common::LogLevel::kInfo);
    const auto monitor = _create_platform_monitor(c.platform, world.context(root),
                                                  c.facility ? std::make_shared<FakeFacility>() : nullptr, nullptr);
    EXPECT_EQ(monitor->_capabilities, c.words);
    EXPECT_EQ(monitor->level, c.words.empty() ? MonitoringLevel::BASIC : MonitoringLevel::ENHANCED);
    if (c.log_line.empty()) {
      EXPECT_TRUE(logs.capture().records().empty());
    } else {
      // ASSERT rather than EXPECT: reading records()[0] below needs exactly one record.
      ASSERT_EQ(logs.capture().records().size(), 1u);
      EXPECT_EQ(logs.capture().records()[0].message, c.log_line);
      EXPECT_EQ(logs.capture().records()[0].level, common::LogLevel::kInfo);
    }
    EXPECT_TRUE(world.launcher.calls().empty());  // the probe runs no program
  }
}

TEST(CapabilityProbe, FlagsPerSystem) {
  World world;
  // Here the plain names powershell and handle set the flags that pwsh and handle64 earn in the
  // table. ps is left out, so the macOS flags must differ: each program is probed on its own.
  world.programs({"ss", "netstat", "wmic", "powershell", "handle", "lsof"});
  LinuxMonitor linux_monitor(world.context());
  // Construction alone finds nothing; the flags stay false until the probe.
  EXPECT_FALSE(linux_monitor._has_ss || linux_monitor._has_netstat || linux_monitor._has_inotifywait);
  linux_monitor.detect_capabilities();
  EXPECT_TRUE(linux_monitor._has_ss);
  EXPECT_FALSE(linux_monitor._has_netstat);  // netstat is looked for only without ss

  WindowsMonitor windows(world.context(), nullptr);
  windows.detect_capabilities();
  EXPECT_TRUE(windows._has_wmic && windows._has_powershell && windows._has_handle && windows._has_netstat);

  MacOSMonitor mac(world.context(), nullptr);
  mac.detect_capabilities();
  EXPECT_TRUE(mac._has_lsof);
  EXPECT_FALSE(mac._has_ps);
}

TEST(MonitorSelection, OneMonitorPerProcessWhateverTheThreads) {
  // The monitor keeps the first caller's world for the rest of the process.
  static oxlan::testing::FakeWorld world(oxlan::testing::test_home());
  // Static storage keeps the context and the world behind it alive after the test returns, when
  // the shared monitor still exists.
  static const common::Context context = world.context();
  std::vector<PlatformMonitor*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot and the vector is never resized, so no lock is needed.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { seen[i] = &get_platform_monitor(context); });
  }
  // All threads must be joined before seen is read.
  for (auto& thread : threads) thread.join();
  for (PlatformMonitor* monitor : seen) EXPECT_EQ(monitor, seen.front());
  // This and the checks below need a Linux host with /proc mounted.
  EXPECT_EQ(running_platform(), "linux");
  auto* linux_monitor = dynamic_cast<LinuxMonitor*>(seen.front());
  ASSERT_NE(linux_monitor, nullptr);
  EXPECT_EQ(linux_monitor->level, MonitoringLevel::ENHANCED);  // /proc at least
  // /proc is appended after any programs, so it is last whatever the host has installed.
  EXPECT_EQ(linux_monitor->_capabilities.back(), "/proc");
  EXPECT_TRUE(PSUTIL_AVAILABLE);
}

}  // namespace
}  // namespace oxlan::sensor
