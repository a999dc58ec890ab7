/*
 * Covers the base monitor: its records, its empty answers, and _run_cmd, which turns a program run
 * into its standard output or nullopt. The RunCmd fixture starts real shell scripts from a
 * temporary directory, so exit codes, decoding, timeouts and reaping are tested on live processes.
 * The options test uses the fake launcher instead, to read back what _run_cmd asked for.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "proc_control/system_world.hpp"
#include "sensor/platform_monitor.hpp"
#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using oxlan::testing::TempDir;
using testing::World;

TEST(MonitorRecords, DefaultsEqualityAndDictionaryForms) {
  FileActivity file;
  file.path = "/tmp/x";
  file.pid = 7;
  // Zero is a valid descriptor, so an unknown one is -1.
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(file.operation, "");
  EXPECT_EQ(NetworkConnection{}, (NetworkConnection{"", 0, 0, "", 0}));
  EXPECT_NE((ChildProcess{1, 2, "a"}), (ChildProcess{1, 2, "b"}));
  EXPECT_EQ(to_string(MonitoringLevel::BASIC), "basic");
  EXPECT_EQ(to_string(MonitoringLevel::ENHANCED), "enhanced");
  // The dump is compared as text, which fixes the key order and, in the next check, the decimal of
  // 20.0.
  EXPECT_EQ((IoStats{4096, 8192}).to_dict().dump(), R"({"bytes_read":4096,"bytes_written":8192})");
  EXPECT_EQ((ResourceUsage{12.5, 20.0}).to_dict().dump(), R"({"cpu_percent":12.5,"memory_mb":20.0})");
}

TEST(PlatformMonitorBase, ObservesNothing) {
  World world;
  PlatformMonitor monitor(world.context());
  monitor.detect_capabilities();
  EXPECT_EQ(monitor.level, MonitoringLevel::BASIC);
  EXPECT_TRUE(monitor._capabilities.empty());
  for (const int pid : {0, 1, 99999}) {
    EXPECT_TRUE(monitor.get_network_connections(pid).empty());
    EXPECT_TRUE(monitor.get_open_files(pid).empty());
    EXPECT_TRUE(monitor.get_child_processes(pid).empty());
    EXPECT_EQ(monitor.get_io_stats(pid), IoStats{});
    EXPECT_EQ(monitor.get_resource_usage(pid), ResourceUsage{});
    const Observation observation = monitor.observe(pid);
    EXPECT_TRUE(observation.descendants.empty() && observation.connections.empty() && observation.open_files.empty());
  }
  // The empty answers above came without starting any program.
  EXPECT_TRUE(world.launcher.calls().empty());
}

class RunCmd : public ::testing::Test {
 protected:
  // Writing the file does not make it executable, so chmod is needed before the launcher can start
  // it. The name must be unique within a test, or an earlier script is overwritten.
  std::string program(const std::string& name, const std::string& body) {
    const auto path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0) << path;
    return path.string();
  }
  PlatformMonitor& monitor() { return monitor_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  World world_;
  // Members are initialised in declaration order: context_ is built from real_ and world_, and
  // monitor_ from context_, so this order has to stay. Only the launcher is real; lookup and
  // containers remain fakes.
  proc_control::SystemProcessLauncher real_{"/proc"};
  common::Context context_{real_,
                           world_.lookup,
                           world_.containers,
                           common::system_clock(),
                           oxlan::testing::no_environment(),
                           common::UserPaths(oxlan::testing::test_home()),
                           "/proc"};
  PlatformMonitor monitor_{context_};
};

TEST_F(RunCmd, AnswersStandardOutputOnlyOnSuccess) {
  testing::PlatformLogs logs(common::LogLevel::kDebug);
  struct Case {
    std::string body;
    std::optional<std::string> answer;
  };
  // An empty string and nullopt differ: "exit 0" succeeded with no output, while "exit 1" throws
  // away the listing it printed. Both \r\n and a lone \r become \n, so a\r\nb\rc\n reads as three
  // lines. Each byte that is not valid UTF-8 turns into one replacement character, EF BF BD, hence
  // two for \377\376.
  const Case cases[] = {
      {"exit 0", ""},
      {"echo listing; exit 1", std::nullopt},
      {"printf 'a\\r\\nb\\rc\\n'", "a\nb\nc\n"},
      {"echo out; echo err >&2", "out\n"},
      {"printf 'name \\377\\376 end\\n'", "name \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
      // Standard input is /dev/null: a program that reads it ends at once.
      {"cat; echo done", "done\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    EXPECT_EQ(monitor()._run_cmd({program("p" + std::to_string(i), cases[i].body)}), cases[i].answer);
  }
  EXPECT_TRUE(logs.capture().records().empty()) << logs.capture().text();  // a non-zero exit logs nothing
}

TEST_F(RunCmd, MissingTimedOutAndUnstartablePrograms) {
  testing::PlatformLogs logs(common::LogLevel::kDebug);
  const std::string missing = (dir().path() / "nothing-here").string();
  EXPECT_EQ(monitor()._run_cmd({missing}), std::nullopt);
  EXPECT_TRUE(logs.capture().contains("Command not found: " + missing));

  const std::string pid_file = (dir().path() / "pid").string();
  // The shell writes its own pid, then exec puts sleep in its place under that same pid, so the
  // file names the very process the timeout has to kill.
  const std::string slow = program("slow", "echo $$ > " + pid_file + "; exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(monitor()._run_cmd({slow}, 0.3), std::nullopt);
  // The bound is loose beside the 0.3 second timeout but well below the 30 second sleep, so
  // waiting for the program to end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(logs.capture().contains("Command timed out: " + slow));
  const int pid = std::stoi(oxlan::testing::slurp(pid_file));
  // Signal 0 only asks whether the pid exists. An unreaped zombie would still answer 0, so a
  // failure proves reaping as well as killing.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, nothing left behind

  // A file that exists but cannot be started is logged differently from one that is not found.
  const auto plain = dir().write("plain", "#!/bin/sh\necho hi\n");  // not executable
  EXPECT_EQ(monitor()._run_cmd({plain.string()}), std::nullopt);
  EXPECT_TRUE(logs.capture().contains("Command failed (" + plain.string() + "): "));
}

TEST(RunCmdOptions, FiveSecondsAndNoInput) {
  World world;
  world.launcher.answer("ss -tnp", "x\r\n");
  PlatformMonitor monitor(world.context());
  // No timeout is passed, so the options below show the default. Line endings are normalised after
  // the launcher returns, which is why the fake's \r\n arrives as \n.
  EXPECT_EQ(monitor._run_cmd({"ss", "-tnp"}), "x\n");
  const common::ProcessOptions options = world.launcher.last_options();
  EXPECT_EQ(options.timeout, std::chrono::milliseconds(5000));
  EXPECT_FALSE(options.input.has_value());  // /dev/null: the person's answers stay theirs
  // Standard error is captured too, although it is never part of the answer.
  EXPECT_TRUE(options.capture_stdout && options.capture_stderr);
}

}  // namespace
}  // namespace oxlan::sensor
