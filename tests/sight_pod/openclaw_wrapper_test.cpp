/*
 * Checks how a command becomes a container configuration without a container being started. A task
 * type is either given or detected from keywords in the command, it selects the resource limits
 * and the network mode, and these go into a JSON configuration together with a list of docker
 * arguments. One test compares that configuration as a whole, so its key order counts too. The
 * last test puts a recording docker script on PATH and shows that running a command only builds
 * and logs.
 */
#include "sight_pod/openclaw_wrapper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "sight_pod/browse_worker.hpp"
#include "sight_pod/helpers.hpp"

namespace oxlan::sight_pod {
namespace {

// Keywords are found as parts of words and without regard to case, so "browser" counts as
// "browse". The first table row that matches wins: "analyze the code" is code execution because
// that row comes before file analysis. A command without a keyword, the empty one included, falls
// back to code execution.
TEST(OpenClawWrapper, TaskTypeFromTheFirstKeywordOfTheTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "code_execution"},
      {"ls -la", "code_execution"},
      {"BROWSE https://example.com", "browser_web_browsing"},
      {"take a screenshot then browse", "browser_web_browsing"},  // table order, not command order
      {"screenshot https://news.example", "browser_screenshot_only"},
      {"scrape the catalogue", "web_scrape"},
      {"analyze the code", "code_execution"},
      {"call the rapid endpoint", "api_interaction"},  // "rapid" holds "api"
      {"Analyze report.csv", "file_analysis"},
      {"the browser opens", "browser_web_browsing"},
  };
  const OpenClawOxlanWrapper wrapper;
  for (const auto& [command, type] : cases) EXPECT_EQ(wrapper.detect_task_type(command), type) << command;
}

TEST(OpenClawWrapper, LimitsPerTaskType) {
  struct Case {
    // A type given here wins over the command: "file_analysis" stays so although its command says
    // "browse".
    const char* given;
    const char* command;
    // Differs from the given type only in the row where that is empty.
    const char* reported;
    const char* cpu;
    const char* memory;
    int timeout;
    const char* network;
  };
  const Case cases[] = {
      {"browser_web_browsing", "x", "browser_web_browsing", "95%", "512m", 120, "restricted"},
      {"browser_screenshot_only", "x", "browser_screenshot_only", "80%", "256m", 30, "restricted"},
      {"web_scrape", "x", "web_scrape", "80%", "256m", 60, "restricted"},
      {"code_execution", "x", "code_execution", "90%", "512m", 30, "none"},
      {"api_interaction", "x", "api_interaction", "50%", "256m", 30, "restricted"},
      {"file_analysis", "browse", "file_analysis", "70%", "384m", 45, "none"},
      // A type without limits of its own gets those of code execution and is reported as given.
      {"browser_form_interaction", "browse", "browser_form_interaction", "90%", "512m", 30, "none"},
      // An empty type is detected from the command.
      {"", "scrape it", "web_scrape", "80%", "256m", 60, "restricted"},
  };
  const OpenClawOxlanWrapper wrapper;
  for (const Case& c : cases) {
    const common::Json config = wrapper.generate_docker_args(c.command, c.given);
    EXPECT_EQ(config["task_type"], c.reported);
    EXPECT_EQ(config["resources"],
              (common::Json{{"cpu_limit", c.cpu}, {"memory_limit", c.memory}, {"timeout", c.timeout}}))
        << c.given;
    EXPECT_EQ(config["network"], c.network) << c.given;
    const common::Json& args = config["docker_args"];
    // Guards the two fixed positions read below. A flag and its value are separate elements, so
    // "--memory" is element 9 and its value element 10, while the stop timeout is one element with
    // an equals sign.
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[10], c.memory) << c.given;
    EXPECT_EQ(args[11], "--stop-timeout=" + std::to_string(c.timeout)) << c.given;
  }
}

TEST(OpenClawWrapper, WholeConfiguration) {
  // The semicolon and what follows it stay plain text in the "command" field, and no part of the
  // command enters the docker arguments.
  const common::Json config = OpenClawOxlanWrapper().generate_docker_args("analyze data.csv; rm -rf /");
  EXPECT_EQ(common::dumps(config),
            R"({"image": "oxlan/cell:latest", "command": "analyze data.csv; rm -rf /", "task_type": "file_analysis", )"
            R"("security": {"read_only": true, "no_new_privileges": true, "drop_capabilities": ["ALL"], )"
            R"("add_capabilities": [], "user": "1000:1000", "tmpfs": {"/tmp": "size=100m,noexec,nosuid"}}, )"
            R"("resources": {"cpu_limit": "70%", "memory_limit": "384m", "timeout": 45}, "network": "none", )"
            R"("docker_args": ["--read-only", "--security-opt", "no-new-privileges", "--cap-drop", "ALL", "--user", )"
            R"("1000:1000", "--tmpfs", "/tmp:size=100m,noexec,nosuid", "--memory", "384m", "--stop-timeout=45"]})");
}

TEST(OpenClawWrapper, RunBuildsLogsAndStartsNothing) {
  const testing::RecordingDocker docker;
  // PATH holds nothing but the recorder's folder, so the recorder has to be built before this
  // line.
  const oxlan::testing::ScopedEnv path("PATH", docker.folder().string());
  const testing::CapturedLogs logs;
  const OpenClawOxlanWrapper wrapper;
  // The escape byte ends at the bracket, which is not a hex digit. In the log it must appear as
  // the four visible characters \x1b, so that a command cannot send control codes to a terminal.
  const std::string command = "api POST https://api.example.com/data\x1b[0m";
  // Both calls happen while logs are captured. As exactly three messages are expected below, this
  // also shows that generate_docker_args alone logs nothing.
  EXPECT_EQ(wrapper.run(command), wrapper.generate_docker_args(command, "api_interaction"));
  std::vector<std::string> messages;
  for (const auto& record : logs.capture().records()) {
    EXPECT_EQ(record.level, common::LogLevel::kInfo);
    EXPECT_EQ(record.logger, "oxlan.openclaw");
    messages.push_back(record.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Built Docker args for OpenClaw command (not executed): "
                          "api POST https://api.example.com/data\\x1b[0m",
                          "Task type: api_interaction",
                          "Docker config: CPU=50% MEM=256m NET=restricted",
                      }));
  // Nothing in the cell asks for docker: neither the wrapper nor the browse worker.
  common::ManualClock clock;
  // The address is on the allowed domain.
  VisualCellWorker(clock, BrowserPolicyTemplates::web_browsing({{"example.com"}})).browse("https://example.com/");
  EXPECT_FALSE(docker.called()) << oxlan::testing::slurp(docker.calls());
}

}  // namespace
}  // namespace oxlan::sight_pod
