// A SIGKILL of the program that runs an orchestrator task, mid-task: where it may make a cgroup,
// the task starts in one of its own and the cgroup's keeper ends everything in it, so nothing the
// task started outlives the program, whether it stayed in the task's group or left its session.
// The program is one task of an orchestrator (tests/hive_warden/programs).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "support/runner_sigkill.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_warden {
namespace {

using oxlan::testing::SignalledRun;
using oxlan::testing::TempDir;

class TaskSigkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!proc_control::make_cgroup_hold(proc_info::kSystemProcRoot, &why)) {
      GTEST_SKIP() << "this machine lets this user make no cgroup of its own: " << why;
    }
  }

  // One task of `command` (time-out a minute) through the reaper, which reaps for a minute after
  // the program has ended (a signal to it ends that at once).
  std::unique_ptr<SignalledRun> task_run(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{OXLAN_TEST_REAPER, "60000", OXLAN_TEST_WARDEN, "60"};
    argv.insert(argv.end(), command.begin(), command.end());
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.stop_leftovers = false;  // what the task leaves stays for the test to see
    options.env_set = {{"TMPDIR", folder.path().string()}};
    return std::make_unique<SignalledRun>(argv, options);
  }

  TempDir folder;
};

// A process the task started in its own group, and one that left it as a daemon does.
TEST_F(TaskSigkillTest, ASigkillOfTheRunnerLeavesNothingOfAChildOrADaemonOfTheTask) {
  oxlan::testing::expect_nothing_left_of_beating_tasks([this](const auto& command) { return task_run(command); },
                                                       folder);
}

// Chains of processes that each lead a session of their own, fork the next and end at once.
TEST_F(TaskSigkillTest, ASigkillOfTheRunnerLeavesNothingOfChainsThatKeepLeavingTheTask) {
  oxlan::testing::expect_nothing_left_of_chains([this](const auto& command) { return task_run(command); },
                                                OXLAN_TEST_AGENT, folder);
}

}  // namespace
}  // namespace oxlan::hive_warden
