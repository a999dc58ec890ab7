// A SIGKILL of `oxlan darize --run CMD` mid-task, as a program, with the task on the host (the
// fake docker first on PATH, its engine absent): where oxlan may make a cgroup, the task starts
// in one of the run's own and the cgroup's keeper ends everything in it, so nothing the task
// started outlives oxlan, whether it stayed in the task's group or left its session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "support/runner_sigkill.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::SignalledRun;
using oxlan::testing::TempDir;

class EngineRoadSigkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!proc_control::make_cgroup_hold(proc_info::kSystemProcRoot, &why)) {
      GTEST_SKIP() << "this machine lets this user make no cgroup of its own: " << why;
    }
    fs::create_directories(home / ".oxlan");
    std::ofstream(home / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  }

  // `oxlan darize --timeout 60 --run COMMAND...` through the reaper, which reaps for a minute after
  // oxlan has ended (a signal to it ends that at once).
  std::unique_ptr<SignalledRun> engine_run(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{OXLAN_TEST_REAPER,
                                  "60000",
                                  oxlan::testing::built_program("oxlan").string(),
                                  "darize",
                                  "--timeout",
                                  "60",
                                  "--run"};
    argv.insert(argv.end(), command.begin(), command.end());
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.stop_leftovers = false;  // what the run leaves stays for the test to see
    options.working_dir = home.path();
    options.env_set = {{"HOME", home.path().string()},
                       {"NO_COLOR", "1"},
                       {"OXLAN_COLONY", "off"},
                       {"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"},
                       {"FAKE_DOCKER_EXIT_info", "1"}};
    options.env_unset = {"FORCE_COLOR"};
    return std::make_unique<SignalledRun>(argv, options);
  }

  TempDir home;
};

// A process the task started in its own group, and one that left it as a daemon does.
TEST_F(EngineRoadSigkillTest, ASigkillOfTheRunnerLeavesNothingOfAChildOrADaemonOfTheTask) {
  oxlan::testing::expect_nothing_left_of_beating_tasks([this](const auto& command) { return engine_run(command); },
                                                       home);
}

// Chains of processes that each lead a session of their own, fork the next and end at once.
TEST_F(EngineRoadSigkillTest, ASigkillOfTheRunnerLeavesNothingOfChainsThatKeepLeavingTheTask) {
  oxlan::testing::expect_nothing_left_of_chains([this](const auto& command) { return engine_run(command); },
                                                OXLAN_TEST_AGENT, home);
}

}  // namespace
}  // namespace oxlan::darize
