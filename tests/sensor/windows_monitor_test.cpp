/*
 * Checks how process, connection, file and usage data on Windows are gathered and parsed, without
 * running any Windows tool. A fake launcher answers exact command lines, and a fake facility
 * stands in for native queries. The reader tests feed recorded or inline text straight to the
 * parsers; the fixture tests build a monitor over a chosen set of programs and follow it from one
 * source to the next when a source yields nothing usable. The launcher's answers and call log
 * belong to the fixture, so they carry over when a test builds a second monitor.
 */
#include "sensor/windows_monitor.hpp"

#include <gtest/gtest.h>

#include "sensor/csv_reader.hpp"
#include "sensor/windows_command_line.hpp"
#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using testing::FakeFacility;
using testing::fixture;
using testing::World;

// The launcher is keyed by the whole command line, so a changed word or column order in the
// monitor's query no longer finds its answer. Ids and command texts are asked for separately: the
// first reply holds only numbers besides the host name, so no command text can pass for a process
// there.
const std::string kChildIds =
    "/fake/bin/wmic process where (ParentProcessId=400) get ParentProcessId,ProcessId /format:csv";
const std::string kChildCommands =
    "/fake/bin/wmic process where (ParentProcessId=400) get ProcessId,CommandLine /format:csv";
const std::string kAllIds = "/fake/bin/wmic process get ParentProcessId,ProcessId /format:csv";
const std::string kAllCommands = "/fake/bin/wmic process get ProcessId,CommandLine /format:csv";
// One query brings ids and text together, so its reader has to honour CSV quoting, where commas
// and line breaks may sit inside a field.
const std::string kPowerShellChildren =
    "/fake/bin/powershell -NoProfile -Command Get-CimInstance Win32_Process -Filter 'ParentProcessId=400' | "
    "Select-Object ProcessId,ParentProcessId,CommandLine | ConvertTo-Csv -NoTypeInformation";
const std::string kNetstat = "/fake/bin/netstat -ano";

class WindowsRoads : public ::testing::Test {
 protected:
  // Builds a fresh monitor over the given programs and probes for them, which has to follow the
  // registration in world_. Each call replaces the monitor of the call before, so a reference
  // returned earlier dangles and must not be used again.
  WindowsMonitor& monitor(std::set<std::string> programs, bool with_facility = false) {
    world_.programs(std::move(programs));
    monitor_ = std::make_unique<WindowsMonitor>(world_.context(), with_facility ? facility_ : nullptr);
    monitor_->detect_capabilities();
    return *monitor_;
  }
  // Declared ahead of monitor_ and therefore destroyed after it, since the monitor is built on a
  // context taken from here.
  World world_;
  std::shared_ptr<FakeFacility> facility_ = std::make_shared<FakeFacility>();
  std::unique_ptr<WindowsMonitor> monitor_;
};

TEST(CsvReader, QuotedCommasLineBreaksAndDoubledQuotes) {
  // The blank line yields no row and the final newline opens none, which leaves three. A comma
  // right before a line end does open one more empty field, so the second row has four.
  const std::vector<CsvRow> rows = read_csv("\"a\",\"b,c\"\r\n\r\n\"x\"\"y\",\"line\nbreak\",plain,\n,\"\"\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (CsvRow{"a", "b,c"}));
  EXPECT_EQ(rows[1], (CsvRow{"x\"y", "line\nbreak", "plain", ""}));
  EXPECT_EQ(rows[2], (CsvRow{"", ""}));
  EXPECT_TRUE(read_csv("").empty());
}

TEST(WindowsCommandLine, EachArgumentArrivesWhole) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"wmic", "process", "where", "(ParentProcessId=400)"}, "wmic process where (ParentProcessId=400)"},
      {{"C:\\Program Files\\pwsh.exe", "-Command", "Get-CimInstance Win32_Process -Filter 'x'"},
       "\"C:\\Program Files\\pwsh.exe\" -Command \"Get-CimInstance Win32_Process -Filter 'x'\""},
      {{"a", ""}, "a \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
  };
  for (const auto& [argv, line] : cases) EXPECT_EQ(windows_command_line(argv), line);
}

TEST(WindowsReaders, WmicRowsAndTheHeaderOnly) {
  // The reader keeps the row in which 400 is its own parent; get_child_processes drops it, as the
  // test on the same recording below shows.
  EXPECT_EQ(
      read_wmic_ids(fixture("wmic_child_ids.csv")),
      (std::vector<ListedProcess>{{431, 400, ""}, {440, 400, ""}, {450, 400, ""}, {470, 400, ""}, {400, 400, ""}}));
  struct Case {
    std::string line;
    std::optional<std::pair<int, std::string>> row;
  };
  // The text up to the first comma is the host and the text after the last comma is the pid; what
  // lies between is the command, commas included. So "tool.exe --pair a,b" survives whole, a row
  // with a single comma is dropped, and so is one whose pid is not entirely digits.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Node,CommandLine,ProcessId", std::nullopt},
      {"HOST,D:\\app\\agent.exe --fast,431", std::pair{431, std::string("D:\\app\\agent.exe --fast")}},
      {"HOST,tool.exe --pair a,b,440", std::pair{440, std::string("tool.exe --pair a,b")}},
      {"HOST,,450", std::pair{450, std::string()}},
      {"HOST,460", std::nullopt},
      {"HOST,agent.exe,12ab", std::nullopt},
      {"NodeA,agent.exe,470", std::pair{470, std::string("agent.exe")}},  // a computer named NodeA
      {"NODE7,agent.exe,480", std::pair{480, std::string("agent.exe")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto rows = read_wmic_commands(c.line + "\n");
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], *c.row);
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

TEST_F(WindowsRoads, WmicChildrenIdsFromNumbersOnly) {
  world_.launcher.answer(kChildIds, fixture("wmic_child_ids.csv"));
  world_.launcher.answer(kChildCommands, fixture("wmic_child_commands.csv"));
  WindowsMonitor& windows = monitor({"wmic", "powershell"});
  const std::vector<ChildProcess> expected = {
      // A command line with a line break faked a row for 431: both texts are shown.
      {431, 400, "D:\\app\\agent.exe --fast\nnotepad.exe"},
      {440, 400, "tool.exe --pair a,b"},
      {450, 400, "y\""},
      {470, 400, "agent.exe"},
  };
  // The pids and their order come from the id listing, and the command texts are attached by pid.
  // The row a line break faked therefore adds text to 431 but no extra process.
  EXPECT_EQ(windows.get_child_processes(400), expected);
  EXPECT_EQ(world_.launcher.calls(), (std::vector<std::string>{kChildIds, kChildCommands}));  // no PowerShell
}

TEST_F(WindowsRoads, PowerShellChildrenThroughAQuotingCsvReader) {
  // A header without rows counts as no children, so the monitor goes on to PowerShell and skips
  // the wmic command query.
  world_.launcher.answer(kChildIds, "\r\nNode,ParentProcessId,ProcessId\r\n");
  world_.launcher.answer(kPowerShellChildren, fixture("powershell_children.csv"));
  WindowsMonitor& windows = monitor({"wmic", "powershell"});
  // Repeated rows stay repeated, as 434 shows, and a missing command becomes empty text. The
  // quoted line break in the text of 441 does not start a row, so pid 999 does not appear.
  const std::vector<ChildProcess> expected = {
      {431, 400, "D:\\app\\agent.exe --fast"},
      {436, 400, "tool.exe --pair 1,2"},
      {437, 400, "\"C:\\Program Files\\bot.exe\" --say \"hi\""},
      {438, 400, "python -c \"print(1)\n\""},
      {435, 400, "0"},
      {434, 400, ""},
      {434, 400, ""},
      {441, 400, "evil\n\"999\",\"400\",\"fake row\""},
  };
  EXPECT_EQ(windows.get_child_processes(400), expected);
  EXPECT_EQ(world_.launcher.calls(), (std::vector<std::string>{kChildIds, kPowerShellChildren}));
}

TEST_F(WindowsRoads, CommandsAreCutTo200CharactersButNotOnTheFacilityRoad) {
  // 10 characters plus 240 make 250, so the cut leaves the program name and 190 of the x
  // characters.
  const std::string long_command = "agent.exe " + std::string(240, 'x');
  world_.launcher.answer(kChildIds, "Node,ParentProcessId,ProcessId\nHOST,400,431\n");
  world_.launcher.answer(kChildCommands, "Node,CommandLine,ProcessId\nHOST," + long_command + ",431\n");
  EXPECT_EQ(monitor({"wmic"}).get_child_processes(400)[0].command, long_command.substr(0, 200));
  facility_->below[400] = {431};
  // The whole text is a single argument, so it passes the facility road's limit on the number of
  // arguments and shows that no limit on length applies.
  facility_->descriptions[431] = {431, "agent.exe", {long_command}};
  EXPECT_EQ(monitor({}, true).get_child_processes(400)[0].command, long_command);
}

TEST_F(WindowsRoads, TheFacilityGivesEveryDescendantWithTheAskedParent) {
  facility_->below[200] = {201, 202, 203};
  facility_->descriptions[201] = {201, "bot.exe", {"bot.exe", "--fast", "--x", "--y"}};
  facility_->descriptions[202] = {202, "System", {}};
  facility_->refuse_description_of = 203;
  WindowsMonitor& windows = monitor({}, true);
  // Only the first three of the four arguments are joined for 201. 202 has no arguments and falls
  // back to its name, and 203 is left out because its description is refused, without losing the
  // others.
  EXPECT_EQ(windows.get_child_processes(200),
            (std::vector<ChildProcess>{{201, 200, "bot.exe --fast --x"}, {202, 200, "System"}}));
  EXPECT_TRUE(windows.get_child_processes(999).empty());
  EXPECT_TRUE(monitor({}, false).get_child_processes(200).empty());
  EXPECT_TRUE(world_.launcher.calls().empty());
}

TEST(WindowsReaders, NetstatAno) {
  // The third field is the local port, which this reader leaves at 0. IPv6 addresses are expected
  // without brackets.
  const std::vector<NetworkConnection> expected = {
      {"198.51.100.7", 443, 0, "ESTABLISHED", 812}, {"203.0.113.9", 80, 0, "CLOSE_WAIT", 813},
      {"127.0.0.2", 80, 0, "SYN_SENT", 812},        {"::1", 80, 0, "ESTABLISHED", 812},
      {"fd00::5", 443, 0, "ESTABLISHED", 812},
  };
  EXPECT_EQ(read_netstat_ano(fixture("netstat_ano.txt"), PidSet{812, 813}), expected);
  EXPECT_TRUE(read_netstat_ano(fixture("netstat_ano.txt"), PidSet{4}).empty());
}

TEST_F(WindowsRoads, ConnectionsOfTheWholeTreeThenTheFacility) {
  world_.launcher.answer(
      kAllIds, "Node,ParentProcessId,ProcessId\r\nHOST,4,812\r\nHOST,812,813\r\nHOST,813,900\r\nHOST,4,999\r\n");
  world_.launcher.answer(kNetstat,
                         "  TCP    10.0.0.5:1    198.51.100.7:443    ESTABLISHED     812\r\n"
                         "  TCP    10.0.0.5:2    198.51.100.8:443    ESTABLISHED     900\r\n"
                         "  TCP    10.0.0.5:3    198.51.100.9:443    ESTABLISHED     999\r\n");
  // The second entry has no remote endpoint and is missing from the facility's result below.
  facility_->connections[812] = {
      {proc_info::Endpoint{"127.0.0.1", 5000}, proc_info::Endpoint{"127.0.0.1", 8080}, "ESTABLISHED"},
      {proc_info::Endpoint{"0.0.0.0", 8081}, std::nullopt, "LISTEN"}};
  WindowsMonitor& windows = monitor({"wmic", "netstat"}, true);
  // The set holds the asked process itself and follows parents through all levels: 812, then 813,
  // then 900. 999 hangs under 4 and stays out.
  EXPECT_EQ(windows._get_pid_tree_set(812), (PidSet{812, 813, 900}));
  // The great-grandchild's connection counts; the outside process's does not.
  EXPECT_EQ(windows.get_network_connections(812),
            (std::vector<NetworkConnection>{{"198.51.100.7", 443, 0, "ESTABLISHED", 812},
                                            {"198.51.100.8", 443, 0, "ESTABLISHED", 900}}));
  EXPECT_EQ(facility_->questions, 0);

  // No qualifying netstat row: the facility, for the watched process alone, local ports filled.
  world_.launcher.answer(kNetstat, "Active Connections\r\n");
  EXPECT_EQ(windows.get_network_connections(812),
            (std::vector<NetworkConnection>{{"127.0.0.1", 8080, 5000, "ESTABLISHED", 812}}));
  EXPECT_TRUE(monitor({}, false).get_network_connections(812).empty());
}

TEST(WindowsReaders, HandleListing) {
  // The listing gives no descriptor number, so -1 stands in that field. Pipes are kept along with
  // files, and a path opened twice is reported twice.
  const std::vector<FileActivity> expected = {
      {"D:\\data\\report.txt", -1, "open", 400},           {"D:\\My Files (old)\\a.txt", -1, "open", 400},
      {"\\Device\\NamedPipe\\agentpipe", -1, "open", 400}, {"D:\\x.txt", -1, "open", 400},
      {"D:\\data\\report.txt", -1, "open", 400},
  };
  EXPECT_EQ(read_handle_output(fixture("handle_p400.txt"), 400), expected);
}

TEST_F(WindowsRoads, OpenFilesFromTheProgramFoundAtProbeTime) {
  world_.launcher.answer("/fake/bin/handle64 -p 400 -nobanner -accepteula", fixture("handle_p400.txt"));
  // With both programs present handle64 is the one run, since only its command line has an answer
  // at this point.
  EXPECT_EQ(monitor({"handle64", "handle"}).get_open_files(400).size(), 5u);
  world_.launcher.answer("/fake/bin/handle -p 400 -nobanner -accepteula", fixture("handle_p400.txt"), 1);
  EXPECT_TRUE(monitor({"handle"}).get_open_files(400).empty());  // failed, even with lines printed
  // Clears the two earlier runs from the log, so the last check proves that nothing is launched
  // when neither program was found. The facility is present there and still does not serve as a
  // substitute.
  world_.launcher.forget_calls();
  EXPECT_TRUE(monitor({}, true).get_open_files(400).empty());
  EXPECT_TRUE(world_.launcher.calls().empty());
}

TEST(WindowsReaders, WmicUsageRowsAndDates) {
  const auto recorded = read_wmic_usage(fixture("wmic_usage.csv"));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->kernel_time, 150);
  EXPECT_EQ(recorded->user_time, 300);
  EXPECT_EQ(recorded->working_set, 104857600);
  EXPECT_EQ(recorded->creation_date, "20240101120000.000000+060");
  // The columns as a header without the creation date names them; the last readable row wins.
  const auto rows = read_wmic_usage(
      "\r\n\r\nNode,KernelModeTime,UserModeTime,WorkingSetSize\r\r\nHOST,,300,1048576\r\nHOST,1,2\r\nHOST,x,2,3\r\n");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->kernel_time, 0);
  EXPECT_EQ(rows->working_set, 1048576);
  EXPECT_FALSE(read_wmic_usage("Node,KernelModeTime,UserModeTime,WorkingSetSize\nHOST,1,2\n").has_value());

  // The suffix is the offset from UTC in minutes and is subtracted: noon at +060 is 11:00 UTC, and
  // noon at -300 is 17:00 UTC, with the half second kept.
  EXPECT_DOUBLE_EQ(wmi_datetime_epoch("20240101120000.000000+060").value(), 1704106800.0);
  EXPECT_DOUBLE_EQ(wmi_datetime_epoch("20240101120000.500000-300").value(), 1704128400.5);
  EXPECT_FALSE(wmi_datetime_epoch("2024-01-01").has_value());
}

TEST_F(WindowsRoads, ResourceUsageFromWmicThenTheFacility) {
  const std::string query =
      "/fake/bin/wmic process where ProcessId=400 get CreationDate,KernelModeTime,UserModeTime,WorkingSetSize "
      "/format:csv";
  const auto row = [](long long kernel, long long user, long long bytes) {
    return "Node,CreationDate,KernelModeTime,UserModeTime,WorkingSetSize\r\nHOST,20240101120000.000000+060," +
           std::to_string(kernel) + "," + std::to_string(user) + "," + std::to_string(bytes) + "\r\n";
  };
  world_.clock.set(1704106800.0 + 45.0);  // 45 s after the process started
  // Times are in units of 100 ns: 90,000,000 of them are 9 s, and 9 s over 45 s of life gives 20
  // percent. The first question has no earlier sample, so the creation date sets the span.
  world_.launcher.answer(query, row(50'000'000, 40'000'000, 104857600));
  facility_->cpu[400] = 7.0;
  facility_->rss[400] = 3u << 20;
  WindowsMonitor& windows = monitor({"wmic"}, true);
  ResourceUsage usage = windows.get_resource_usage(400);
  EXPECT_NEAR(usage.cpu_percent, 20.0, 1e-9);  // 9 s of CPU over 45 s of life
  EXPECT_DOUBLE_EQ(usage.memory_mb, 100.0);
  world_.clock.advance(2.0);
  // The total is now 100,000,000 units, or 10 s. The same monitor has to be asked again, because
  // it measures against its previous sample: 1 s more within 2 s is 50 percent.
  world_.launcher.answer(query, row(55'000'000, 45'000'000, 104857600));
  EXPECT_NEAR(windows.get_resource_usage(400).cpu_percent, 50.0, 1e-9);  // 1 s more in 2 s
  EXPECT_EQ(facility_->questions, 0);

  // No working set: the facility's figures replace both; without it, the CPU figure stands.
  world_.clock.advance(2.0);
  world_.launcher.answer(query, row(55'000'000, 45'000'000, 0));
  EXPECT_EQ(windows.get_resource_usage(400), (ResourceUsage{7.0, 3.0}));
  EXPECT_EQ(monitor({"wmic"}, false).get_resource_usage(400).memory_mb, 0.0);
  // The memory figure is still set, yet the result is all zeros: one figure that cannot be had
  // discards the other as well.
  facility_->cpu.erase(400);
  EXPECT_EQ(monitor({}, true).get_resource_usage(400), ResourceUsage{});  // a failing facility: zeros
}

TEST_F(WindowsRoads, DescendantsFromOneListing) {
  world_.launcher.answer(kAllIds, "Node,ParentProcessId,ProcessId\nHOST,4,812\nHOST,812,813\nHOST,813,900\n");
  world_.launcher.answer(kAllCommands, "Node,CommandLine,ProcessId\nHOST,agent.exe,812\nHOST,cmd /c x,813\n");
  // Each process carries its real parent here, so 900 is listed under 813, not under the asked
  // 812. The root itself is left out, and a process without a command row gets empty text.
  EXPECT_EQ(monitor({"wmic"}).get_descendants(812),
            (std::vector<ChildProcess>{{813, 812, "cmd /c x"}, {900, 813, ""}}));
  EXPECT_EQ(world_.launcher.calls(), (std::vector<std::string>{kAllIds, kAllCommands}));
}

}  // namespace
}  // namespace oxlan::sensor
