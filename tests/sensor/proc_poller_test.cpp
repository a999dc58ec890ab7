/*
 * Checks how one sample of a process or a container becomes a ContainerMetrics record. get_metrics
 * puts separate questions to a monitor and takes the time from the context's clock, so a failing
 * question costs only its own figure. get_docker_metrics makes one docker stats call and gives a
 * record or nothing. The monitor and the context are created before the poller in each test and
 * outlive it.
 */
#include "sensor/proc_poller.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using oxlan::testing::exited;
using oxlan::testing::not_found;
using oxlan::testing::timed_out;
using testing::ScriptedMonitor;
using testing::World;

TEST(ContainerMetricsTest, MapFormHoldsTheFourteenFieldsInOrder) {
  ContainerMetrics metrics;
  metrics.container_id = "c1";
  metrics.pid = 42;
  metrics.timestamp = 1700000000.5;
  const common::Json map = metrics.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  // Compared as a vector, so a changed field order fails as well as a missing field.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"container_id", "pid", "timestamp", "cpu_percent", "memory_mb", "memory_limit_mb",
                                      "open_files", "network_connections", "bytes_sent", "bytes_received", "bytes_read",
                                      "bytes_written", "process_count", "uptime_seconds"}));
  // Untouched fields show their defaults, and two of them are not zero: a limit of 512 MB and a
  // count of one process. Unlike the compact dump(), dumps puts a space after each comma and
  // colon.
  EXPECT_EQ(common::dumps(metrics.to_dict()),
            R"({"container_id": "c1", "pid": 42, "timestamp": 1700000000.5, "cpu_percent": 0.0, "memory_mb": 0.0, )"
            R"("memory_limit_mb": 512.0, "open_files": 0, "network_connections": 0, "bytes_sent": 0, )"
            R"("bytes_received": 0, "bytes_read": 0, "bytes_written": 0, "process_count": 1, "uptime_seconds": 0.0})");
}

TEST(ProcPollerTest, AProcessThatIsGoneGivesZeroFiguresAndOneProcess) {
  World world;
  const common::Context context = world.context();
  PlatformMonitor nothing(context);  // answers empty and zero for every process
  const ProcPoller poller(nothing, context, 2);
  EXPECT_EQ(poller.poll_interval, 2.0);
  EXPECT_EQ(poller.logger.name(), "oxlan.sensor.proc");

  const ContainerMetrics metrics = poller.get_metrics(999999);
  // No error is raised for a pid that does not exist: the record carries the pid and the time, and
  // the rest stays at its defaults. The fake clock lets the timestamp match exactly.
  ContainerMetrics expected;
  expected.pid = 999999;
  expected.timestamp = world.clock.now();
  EXPECT_EQ(metrics, expected);
}

TEST(ProcPollerTest, EachQueryFillsItsFigureAndAFailingOneKeepsItsDefault) {
  World world;
  const common::Context context = world.context();
  ScriptedMonitor monitor(context);
  monitor.usage = {12.5, 64.25};
  // The state plays no part in the count: SYN_SENT is counted like ESTABLISHED, giving 2.
  monitor.connections = {{"10.0.0.1", 443, 0, "ESTABLISHED", 0}, {"10.0.0.2", 80, 0, "SYN_SENT", 0}};
  monitor.open_files = {{"/tmp/a", 3, "open", 7}};
  monitor.io = {4096, 8192};
  monitor.children = {{8, 7, "a"}, {9, 7, "b"}, {10, 7, "c"}};
  const ProcPoller poller(monitor, context);

  ContainerMetrics metrics = poller.get_metrics(7, "box");
  EXPECT_EQ(metrics.container_id, "box");
  EXPECT_EQ(metrics.cpu_percent, 12.5);
  EXPECT_EQ(metrics.memory_mb, 64.25);
  EXPECT_EQ(metrics.network_connections, 2);
  EXPECT_EQ(metrics.open_files, 1);
  EXPECT_EQ(metrics.bytes_read, 4096);
  EXPECT_EQ(metrics.bytes_written, 8192);
  // Three children plus the process itself.
  EXPECT_EQ(metrics.process_count, 4);
  // Never filled by a process sample.
  EXPECT_EQ(metrics.memory_limit_mb, 512.0);
  EXPECT_EQ(metrics.bytes_sent + metrics.bytes_received, 0);
  EXPECT_EQ(metrics.uptime_seconds, 0.0);

  // Every call starts from a fresh record, so the failed figure falls back to 0 and does not keep
  // the 2 of the sample before.
  monitor.connections_fail = true;
  metrics = poller.get_metrics(7);
  EXPECT_EQ(metrics.network_connections, 0);
  EXPECT_EQ(metrics.open_files, 1) << "the later queries still run";
  EXPECT_EQ(metrics.bytes_read, 4096);
  EXPECT_EQ(metrics.process_count, 4);

  monitor.connections_fail = false;
  // Three queries fail in the same sample. The process count then falls to 1, the process itself,
  // and not to 0.
  monitor.open_files_fail = monitor.io_fail = monitor.children_fail = true;
  metrics = poller.get_metrics(7);
  EXPECT_EQ(metrics.network_connections, 2);
  EXPECT_EQ(metrics.open_files, 0);
  EXPECT_EQ(metrics.bytes_read, 0);
  EXPECT_EQ(metrics.bytes_written, 0);
  EXPECT_EQ(metrics.process_count, 1);
}

TEST(ProcPollerTest, DockerStatisticsAreReadOrAnswerNothing) {
  // An empty cpu means that no record is expected at all. The other defaults repeat those of
  // ContainerMetrics, so short rows state only what docker supplied.
  struct Case {
    const char* name;
    common::ProcessResult answer;
    std::optional<double> cpu;
    std::int64_t processes = 1;
    double memory = 0.0;
    double limit = 512.0;
  };
  // Memory is converted to MB by its unit: 100MiB / 1GiB gives 100.0 and 1024.0, 512KiB / 2MiB
  // gives 0.5 and 2.0. Unreadable memory only leaves 0.0 and 512.0 in place, but an unreadable CPU
  // or process count discards the whole record. Fields missing from the end keep their defaults,
  // so "3.25%" alone is enough.
  const std::vector<Case> cases = {
      {"three fields", exited(0, "12.5%\t100MiB / 1GiB\t7\n"), 12.5, 7, 100.0, 1024.0},
      {"cpu only", exited(0, "3.25%\n"), 3.25},
      {"two fields", exited(0, "0.00%\t512KiB / 2MiB"), 0.0, 1, 0.5, 2.0},
      {"unreadable memory keeps defaults", exited(0, "1%\t?? / ??\t2"), 1.0, 2},
      {"cpu not a number", exited(0, "--\t0B / 0B\t7\n"), std::nullopt},
      {"count not a number", exited(0, "1%\t0B / 0B\tmany\n"), std::nullopt},
      {"no such container", exited(1, "", "Error: No such container: x"), std::nullopt},
      {"blank output", exited(0, " \n\t\n"), std::nullopt},
      {"no docker", not_found(), std::nullopt},
      {"too slow", timed_out(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.containers.answer("stats", c.answer);
    const common::Context context = world.context();
    PlatformMonitor nothing(context);
    const ProcPoller poller(nothing, context);
    const auto metrics = poller.get_docker_metrics("box");
    // One call in every case: a failure or a timeout is not tried again. The check also guards
    // calls[0] below.
    ASSERT_EQ(world.containers.calls.size(), 1u);
    // --no-stream makes docker print one sample and exit; without it the command would go on until
    // the timeout.
    EXPECT_EQ(world.containers.calls[0].argv, (std::vector<std::string>{"stats", "box", "--no-stream", "--format",
                                                                        "{{.CPUPerc}}\t{{.MemUsage}}\t{{.PIDs}}"}));
    EXPECT_EQ(world.containers.calls[0].options.timeout, std::chrono::milliseconds(5000));
    ASSERT_EQ(metrics.has_value(), c.cpu.has_value());
    // Reached without a record only where none was expected; the checks below dereference it.
    if (!metrics) continue;
    EXPECT_EQ(metrics->container_id, "box");
    // The requested columns hold no process id, so pid stays 0.
    EXPECT_EQ(metrics->pid, 0);
    EXPECT_EQ(metrics->cpu_percent, *c.cpu);
    EXPECT_EQ(metrics->process_count, c.processes);
    EXPECT_DOUBLE_EQ(metrics->memory_mb, c.memory);
    EXPECT_DOUBLE_EQ(metrics->memory_limit_mb, c.limit);
  }
}

// A leading dash would make docker parse the id as a flag. This id and the empty one are refused
// before the container runner is reached, hence no recorded call.
TEST(ProcPollerTest, AContainerIdThatLooksLikeAnOptionIsNeverHandedToDocker) {
  World world;
  const common::Context context = world.context();
  PlatformMonitor nothing(context);
  const ProcPoller poller(nothing, context);
  EXPECT_FALSE(poller.get_docker_metrics("--format=x").has_value());
  EXPECT_FALSE(poller.get_docker_metrics("").has_value());
  EXPECT_TRUE(world.containers.calls.empty());
}

}  // namespace
}  // namespace oxlan::sensor
