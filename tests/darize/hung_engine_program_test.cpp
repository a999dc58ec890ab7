// A container engine that hangs or floods, seen from outside: `oxlan darize run` and
// `oxlan darize --run` as programs, with the fake `docker` first on PATH. A run keeps to its
// time-out (plus the short allowance for stopping the container) whatever docker does, names
// an engine that does not answer as such, and shows a failed stop's words once. The run with a
// docker in /usr/bin leaves the fixture out, since the fake always comes first (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::ProgramRun;
using oxlan::testing::run_program;
using oxlan::testing::TempDir;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kHungEnginePath = std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin";
// The allowance a container's stop may take past the run's end.
constexpr std::chrono::seconds kStopRoom{3};
// Room on top of a run's time-out and stop allowance, past the same command's time on an engine
// that is simply absent; far below what a hung docker used to add (its probe, look-ups and stops
// waited 5 to 180 s each).
constexpr std::chrono::seconds kSlack{6};

using oxlan::testing::has_line;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

class HungEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".oxlan");
    std::ofstream(home_ / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  }

  // Runs oxlan with the fake docker's settings `env`; `took` is how long it ran.
  ProgramRun oxlan(const std::vector<std::string>& args, Env env) {
    env.emplace_back("PATH", kHungEnginePath);
    const auto started = std::chrono::steady_clock::now();
    ProgramRun run = run_program("oxlan", args, home_.path(), env, {}, 120);
    took = std::chrono::steady_clock::now() - started;
    return run;
  }

  // The bound of `args` run with time-out `timeout` on a hung engine: the same command's time
  // where docker says its engine is not running (the program's start and its host run cost what
  // they cost on this machine now), the time-out, the container stop's allowance and the slack.
  std::chrono::steady_clock::duration bound(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    oxlan(args, {{"FAKE_DOCKER_EXIT_info", "1"}});
    return took + timeout + kStopRoom + kSlack;
  }

  TempDir home_;
  std::chrono::steady_clock::duration took{};
};

TEST_F(HungEngineTest, TheMonitoredRunNamesAnEngineThatDoesNotAnswerAndKeepsToItsTime) {
  const std::vector<std::string> args{"darize",     "run", "--timeout", "1",       "--policy",
                                      "web_scrape", "sh",  "-c",        "sleep 30"};
  const auto limit = bound(args, std::chrono::seconds(1));
  const ProgramRun run = oxlan(args, {{"FAKE_DOCKER_SLEEP_info", "60"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_line(run.out, "  [HOST]   Running on host (Docker is not answering: no container isolation)"))
      << run.out;
  EXPECT_EQ(run.out.find("install Docker"), std::string::npos) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_LT(took, limit);
}

// The image build, the look-up of the container's main process and the container's stop all
// hang: the run still ends with its time-out and the stop's allowance.
TEST_F(HungEngineTest, AHungBuildLookUpAndStopEndWithTheMonitoredRun) {
  std::ofstream(home_ / ".oxlan/Dockerfile.cell") << "FROM python:3.12-slim\n";
  const std::vector<std::string> args{"darize",     "run", "--timeout", "2",       "--policy",
                                      "web_scrape", "sh",  "-c",        "sleep 30"};
  const auto limit = bound(args, std::chrono::seconds(2));
  const ProgramRun run = oxlan(args, {{"FAKE_DOCKER_SLEEP_build", "600"},
                                      {"FAKE_DOCKER_SLEEP_run", "600"},
                                      {"FAKE_DOCKER_SLEEP_inspect", "600"},
                                      {"FAKE_DOCKER_SLEEP_kill", "600"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_line(run.out, "  [DOCKER] Image build timed out \u2014 using python:3.12-slim fallback")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  [DOCKER] Running in isolated container (python:3.12-slim)")) << run.out;
  EXPECT_TRUE(has_line(run.out, "         WARNING: container may still be running (docker kill failed)")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_LT(took, limit);
}

TEST_F(HungEngineTest, TheEnginesStopOfAHungContainerTakesOnlyTheAllowance) {
  const std::vector<std::string> args{"darize", "--timeout", "1", "--run", "agent"};
  const auto limit = bound(args, std::chrono::seconds(1));
  const ProgramRun run = oxlan(args, {{"FAKE_DOCKER_SLEEP_run", "600"}, {"FAKE_DOCKER_SLEEP_kill", "600"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("could not be stopped: docker kill did not answer\n"), std::string::npos) << run.out;
  EXPECT_LT(took, limit);
}

// A stop request that fails with 3 MiB of error output: the words are shown once, in the error
// block, and the reason gives only the start of their first line.
TEST_F(HungEngineTest, AFailedStopsFloodIsShownOnce) {
  const ProgramRun run = oxlan({"darize", "--timeout", "1", "--run", "agent"},
                               {{"FAKE_DOCKER_SLEEP_run", "600"},
                                {"FAKE_DOCKER_EXIT_kill", "1"},
                                {"FAKE_DOCKER_FLOOD_kill", "3072"},
                                {"FAKE_DOCKER_STDERR_kill", "Error response from daemon: cannot kill"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string filler = "0123456789abcdef";
  while (filler.size() < 1024) filler += filler;
  filler.pop_back();
  EXPECT_EQ(count_of(run.out, filler), 3072u);
  EXPECT_EQ(count_of(run.out, "Error response from daemon: cannot kill"), 1u);
  EXPECT_LT(run.out.size(), (3u << 20) + (64u << 10));
  EXPECT_NE(run.out.find("could not be stopped: " + filler.substr(0, 200) + "\u2026\n\nError:\n" + filler + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace oxlan::darize
