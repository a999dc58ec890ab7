/*
 * Exercises two layers: readers that turn ps and lsof text into records, and a monitor that
 * chooses where each answer comes from. The reader tests pass text straight in, while the MacRoads
 * tests script a fake launcher keyed by full command line and a fake facility. Programs must be
 * registered before detect_capabilities runs, and that before the first question, because the
 * probe settles which road a question takes. Launcher calls and facility questions are then
 * checked to prove which road was used.
 */
#include "sensor/macos_monitor.hpp"

#include <gtest/gtest.h>

#include "sensor/macos_readers.hpp"
#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using testing::FakeFacility;
using testing::fixture;
using testing::World;

const std::string kPsListing = "/fake/bin/ps -axo ppid,pid,command";
// With -a, lsof joins -i and -p by AND; without it they are ORed and sockets of other processes
// would be listed too.
const std::string kLsofSockets = "/fake/bin/lsof -a -i -n -P -p 100";
const std::string kLsofFiles = "/fake/bin/lsof -a -p 100 -Fn";
const std::string kPsUsage = "/fake/bin/ps -o %cpu,rss -p 100";

class MacRoads : public ::testing::Test {
 protected:
  // Registers the programs first because the probe looks them up. Each call replaces monitor_ and
  // destroys the previous monitor, so a reference from an earlier call must not be used
  // afterwards.
  MacOSMonitor& monitor(std::set<std::string> programs, bool with_facility = false) {
    world_.programs(std::move(programs));
    monitor_ = std::make_unique<MacOSMonitor>(world_.context(), with_facility ? facility_ : nullptr);
    monitor_->detect_capabilities();
    return *monitor_;
  }
  World world_;
  std::shared_ptr<FakeFacility> facility_ = std::make_shared<FakeFacility>();
  // Declared last, so it is destroyed before the world and the facility it was built from.
  std::unique_ptr<MacOSMonitor> monitor_;
};

// Results come in order of discovery, not of pid, which is why 103 stands before 102. A row
// without a command is kept with an empty one, and a pid listed twice counts once with its first
// command: "again" adds nothing to 101.
TEST(MacReaders, PsListingFindsEveryDescendant) {
  const std::vector<ChildProcess> expected = {
      {101, 100, "/usr/bin/python3 bot.py --fast"},
      {103, 100, ""},
      {102, 101, "sleep  60"},  // listed before its parent: found in the next pass
      {104, 102, "tail -f /var/log/system.log"},
  };
  EXPECT_EQ(read_ps_descendants(fixture("ps_axo.txt"), 100), expected);
  // Three generations listed youngest first: a pass for each.
  EXPECT_EQ(read_ps_descendants(" PPID PID COMMAND\n  102 103 c\n  101 102 b\n  100 101 a\n  100 101 again\n", 100),
            (std::vector<ChildProcess>{{101, 100, "a"}, {102, 101, "b"}, {103, 102, "c"}}));
  // The first line is dropped whatever it holds, so a lone data row yields nothing.
  EXPECT_EQ(read_ps_descendants("  100 101 first line is the header\n", 100), std::vector<ChildProcess>{});
  // 250 characters go in and 200 come out: a long command is cut, not refused.
  const std::string long_command(250, 'y');
  EXPECT_EQ(read_ps_descendants("PPID PID COMMAND\n100 101 " + long_command + "\n", 100)[0].command,
            long_command.substr(0, 200));
}

// An IPv6 host keeps its brackets, so its inner colons are not taken for the port separator. A
// connection without a state keeps an empty one.
TEST(MacReaders, LsofConnectionsOfTheAskedProcessOnly) {
  const std::vector<NetworkConnection> expected = {
      {"203.0.113.5", 443, 0, "ESTABLISHED", 100},
      {"203.0.113.6", 443, 0, "", 100},
      {"[fd00::2]", 443, 0, "ESTABLISHED", 100},
      {"[::1]", 443, 0, "ESTABLISHED", 100},
      {"192.0.2.10", 5353, 0, "", 100},
      {"203.0.113.7", 443, 0, "SYN_SENT", 100},
  };
  EXPECT_EQ(read_lsof_connections(fixture("lsof_i_p100.txt"), 100), expected);
  const std::string header = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  // A row needs a usable host and a numeric port: wildcard hosts, a path, the port "x" and a row
  // that ends before its NAME column are each dropped.
  for (const char* skipped :
       {"python3 100 me 3u IPv4 0x1 0t0 TCP 0.0.0.0:555\n", "python3 100 me 3u IPv4 0x1 0t0 TCP *:*\n",
        "python3 100 me 3u IPv4 0x1 0t0 TCP /tmp/sock\n", "python3 100 me 3u IPv4 0x1 0t0 TCP 192.0.2.1:x\n",
        "python3 100 me 3u IPv4 0x1 0t0\n"}) {
    EXPECT_TRUE(read_lsof_connections(header + skipped, 100).empty()) << skipped;
  }
}

TEST(MacReaders, LsofFilesOfTheAskedProcessOnly) {
  // The same path twice stays twice, as rows are not merged, and fd keeps its -1 default.
  const std::vector<FileActivity> expected = {
      {"/Users/me/work", -1, "open", 100},
      {"/Users/me/notes.txt", -1, "open", 100},
      {"/Users/me/notes.txt", -1, "open", 100},
  };
  EXPECT_EQ(read_lsof_files(fixture("lsof_fn_p100.txt"), 100), expected);
  // /dev itself is kept. /proc is matched as a bare prefix, so /processing/x goes along with
  // /proc/1, and a name without a leading slash is ignored.
  EXPECT_EQ(read_lsof_files("n/dev\nn/proc/1\nn/processing/x\nnrelative\n", 100),
            (std::vector<FileActivity>{{"/dev", -1, "open", 100}}));
}

TEST_F(MacRoads, ProgramsRunWithTheirProbedPathsAndAndedSelections) {
  world_.launcher.answer(kPsListing, fixture("ps_axo.txt"));
  world_.launcher.answer(kLsofSockets, fixture("lsof_i_p100.txt"));
  world_.launcher.answer(kLsofFiles, fixture("lsof_fn_p100.txt"));
  world_.launcher.answer(kPsUsage, fixture("ps_usage.txt"));
  MacOSMonitor& mac = monitor({"lsof", "ps"}, true);
  EXPECT_EQ(mac.get_child_processes(100).size(), 4u);
  EXPECT_EQ(mac.get_descendants(100).size(), 4u);
  EXPECT_EQ(mac.get_network_connections(100).size(), 6u);
  EXPECT_EQ(mac.get_open_files(100).size(), 3u);
  EXPECT_EQ(mac.get_resource_usage(100), (ResourceUsage{12.5, 20.0}));
  // I/O figures stay zero even with both programs and a facility at hand.
  EXPECT_EQ(mac.get_io_stats(100), IoStats{});
  EXPECT_EQ(facility_->questions, 0);

  // A failing program is the answer: the facility is not asked instead.
  world_.launcher.answer(kLsofSockets, "", 1);
  world_.launcher.answer(kPsListing, "", 1);
  // The facility is given a connection so that an unwanted fallback would show up as a non-empty
  // answer.
  facility_->connections[100] = {{std::nullopt, proc_info::Endpoint{"203.0.113.1", 443}, "ESTABLISHED"}};
  EXPECT_TRUE(mac.get_network_connections(100).empty());
  EXPECT_TRUE(mac.get_child_processes(100).empty());
}

TEST_F(MacRoads, TheFacilityWhereAProgramIsMissing) {
  facility_->connections[100] = {{proc_info::Endpoint{"::1", 1}, proc_info::Endpoint{"::1", 8080}, "ESTABLISHED"},
                                 {proc_info::Endpoint{"0.0.0.0", 2}, std::nullopt, "LISTEN"}};
  facility_->below[100] = {101, 102};
  facility_->descriptions[101] = {101, "Python", {"/usr/bin/python3", "bot.py"}};
  facility_->descriptions[102] = {102, "sleep", {}};
  MacOSMonitor& mac = monitor({}, true);
  EXPECT_EQ(mac.get_network_connections(100), (std::vector<NetworkConnection>{{"::1", 8080, 0, "ESTABLISHED", 100}}));
  // The command is the facility's name for the process, not its argument list, and both pids are
  // reported directly under 100.
  EXPECT_EQ(mac.get_child_processes(100), (std::vector<ChildProcess>{{101, 100, "Python"}, {102, 100, "sleep"}}));
  EXPECT_TRUE(mac.get_open_files(100).empty());  // no facility road for files
  EXPECT_TRUE(mac.get_network_connections(555).empty());
  // Destroys the monitor that mac refers to, so mac must not be used from here on.
  EXPECT_TRUE(monitor({}, false).get_child_processes(100).empty());
  EXPECT_TRUE(world_.launcher.calls().empty());
}

TEST_F(MacRoads, ResourceUsageRows) {
  struct Case {
    std::string answer;
    bool facility;
    ResourceUsage expected;
  };
  facility_->cpu[100] = 9.0;
  // 2u << 20 is 2,097,152 bytes, reported as 2.0 MB. The ps column is in KiB, so 20480 / 1024
  // gives 20.0.
  facility_->rss[100] = 2u << 20;
  // A readable row of zeros is an answer and keeps the facility out, but a missing or unreadable
  // row is not. With "3.5 12.5" the memory field is no whole number: without a facility the CPU
  // figure 3.5 survives alone, with one both figures are replaced by 9.0 and 2.0.
  const Case cases[] = {
      {"%CPU RSS\n 12.5 20480\n", true, {12.5, 20.0}},
      {"%CPU RSS\n250.0 1024\n", false, {250.0, 1.0}},
      {"%CPU RSS\n0.0 0\n", true, {0.0, 0.0}},
      {"\n\n%CPU RSS\n 1.0 2048\n", false, {1.0, 2.0}},
      {"%CPU RSS\n", true, {9.0, 2.0}},
      {"%CPU RSS\n", false, {0.0, 0.0}},
      {"%CPU RSS\n0,5 100\n", false, {0.0, 0.0}},
      {"%CPU RSS\n3.5 12.5\n", false, {3.5, 0.0}},
      {"%CPU RSS\n3.5 12.5\n", true, {9.0, 2.0}},
      {"%CPU RSS\n3.5\n", true, {9.0, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    world_.launcher.answer(kPsUsage, c.answer);
    EXPECT_EQ(monitor({"ps"}, c.facility).get_resource_usage(100), c.expected);
  }
  // Clears the ps runs of the loop, so the last check sees only the monitor without programs.
  world_.launcher.forget_calls();
  EXPECT_EQ(monitor({}, false).get_resource_usage(100), ResourceUsage{});
  EXPECT_TRUE(world_.launcher.calls().empty());
}

}  // namespace
}  // namespace oxlan::sensor
