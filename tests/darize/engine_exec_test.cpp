// Execution of a protected run: the host road (process group, time-out, start failures) and the
// container road against the fake docker (arguments, OOM kill, engine failures, time-out stop).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "darize/engine.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::file_mode;
using oxlan::testing::ScopedEnv;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

const std::string kHostPath = "/usr/bin:/bin";
const std::string kFakePath = std::string(OXLAN_FAKES_DIR) + ":" + kHostPath;

class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(oxlan_home()); }
  void TearDown() override { fs::remove_all(oxlan_home()); }

  Darize make() { return Darize(DarizeConfig{}, &out_); }

  std::ostringstream out_;
  const ProtectionParams params_{90, 512, true};
};

// --- host road -----------------------------------------------------------------------------

TEST_F(ExecutionTest, HostRunCapturesOutputAndExitStatus) {
  const ScopedEnv path("PATH", kHostPath);
  Darize engine = make();
  ExecutionOutcome outcome = engine.execute_protected({"sh", "-c", "printf 'a\\r\\nb\\rc'; exit 3"}, params_, 10);
  EXPECT_EQ(outcome.stdout_text, "a\nb\nc");
  EXPECT_EQ(outcome.stderr_text, "");
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.killed);
  EXPECT_FALSE(outcome.failure);
  EXPECT_GE(outcome.execution_time, 0.0);
  EXPECT_LT(outcome.execution_time, 5.0);

  // Without a container engine, 137 is an ordinary exit, and a signal gives minus its number.
  outcome = engine.execute_protected({"sh", "-c", "exit 137"}, params_, 10);
  EXPECT_EQ(outcome.exit_code, 137);
  EXPECT_FALSE(outcome.killed);
  outcome = engine.execute_protected({"sh", "-c", "kill -TERM $$"}, params_, 10);
  EXPECT_EQ(outcome.exit_code, -SIGTERM);
  EXPECT_FALSE(outcome.failure);
}

TEST_F(ExecutionTest, HostProgramsThatCannotRunAreFailedRuns) {
  const ScopedEnv path("PATH", kHostPath);
  Darize engine = make();
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{"no-such-program-xyz", "a"}, 127, "Command not found: no-such-program-xyz (exit code 127)"},
      {{"sh", "-c", "exit 127"}, 127, "The command was not found (exit code 127)"},
      {{"sh", "-c", "exit 126"}, 126, "The command could not be executed (exit code 126)"},
      {{}, 127, "No command to run (exit code 127)"},
  };
  for (const Case& c : cases) {
    const DarizeRunResult result = engine.run(c.command, "code_execution");
    EXPECT_EQ(result.status, "failed") << c.failure;
    EXPECT_FALSE(result.safe);
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.reason, c.failure);
  }
  EXPECT_EQ(engine.execute_in_subprocess({"no-such-program-xyz"}, params_, 5).stderr_text,
            "Command not found: no-such-program-xyz");
  // Not a threat, and not a safe completion either.
  EXPECT_EQ(engine.session_stats().tasks_safe, 0);
  EXPECT_EQ(engine.session_stats().threats_caught, 0);
  EXPECT_EQ(engine.status().incidents_logged, 0);
}

// Ended: no such process, or a zombie nobody has reaped yet (it runs no code any more).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ExecutionTest, HostTimeoutKillsTheWholeProcessGroup) {
  const ScopedEnv path("PATH", kHostPath);
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  const fs::path script = dir.write("agent.sh", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  Darize engine = make();
  const ExecutionOutcome outcome = engine.execute_protected({"sh", script.string()}, params_, 1);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(outcome.kill_reason, "Timeout exceeded (1s)");
  EXPECT_FALSE(outcome.stdout_text);
  EXPECT_FALSE(outcome.stderr_text);
  EXPECT_FALSE(outcome.exit_code);
  const std::string pid_text(common::text::strip(slurp(pid_file)));
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(gone(static_cast<pid_t>(std::stol(pid_text)))) << "the background child outlived the time-out";
}

// --- container road (fake docker) ----------------------------------------------------------

class DockerTest : public ExecutionTest {
 protected:
  std::vector<std::string> calls() { return common::text::splitlines(slurp(args_file_)); }

  TempDir dir_;
  const fs::path args_file_ = dir_ / "docker-args";
  const ScopedEnv path_{"PATH", kFakePath};
  const ScopedEnv args_{"FAKE_DOCKER_ARGS", args_file_.string()};
};

TEST_F(DockerTest, RunsInANamedHardenedContainer) {
  const ScopedEnv answer("FAKE_DOCKER_STDOUT", std::string("from the cell"));
  Darize engine = make();
  const DarizeRunResult result = engine.run({"python3", "agent.py"}, "code_execution");
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.output, "from the cell\n");
  const std::vector<std::string> recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  const common::Regex expected = common::Regex::must(
      "^run --rm --name oxlan-engine-[0-9]+-[0-9]+ --read-only --tmpfs /tmp:size=64m,noexec --memory=512m "
      "--cpus=0\\.9 --pids-limit=64 --security-opt=no-new-privileges:true --cap-drop=ALL --user=worker "
      "--stop-timeout=300 oxlan-cell:latest python3 agent\\.py$");
  EXPECT_TRUE(expected.matches_anywhere(recorded[0])) << recorded[0];
}

TEST_F(DockerTest, ExitStatusDecidesKilledFailedOrCompleted) {
  struct Case {
    std::string exit;
    std::string status;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"137", "killed", "Container killed by resource limits (OOM/CPU)"},
      {"125", "failed", "The container engine could not run the task (exit code 125)"},
      {"126", "failed", "The command could not be executed in the container (exit code 126)"},
      {"127", "failed", "The command was not found in the container (exit code 127)"},
      {"1", "completed", std::nullopt},
  };
  const ScopedEnv message("FAKE_DOCKER_STDERR", std::string("engine says no"));
  Darize engine = make();
  for (const Case& c : cases) {
    const ScopedEnv exit("FAKE_DOCKER_EXIT", c.exit);
    const DarizeRunResult result = engine.run({"agent"}, "code_execution");
    EXPECT_EQ(result.status, c.status) << c.exit;
    EXPECT_EQ(result.reason, c.reason) << c.exit;
    EXPECT_EQ(result.exit_code, std::stoi(c.exit));
    EXPECT_EQ(result.error, "engine says no\n");
    EXPECT_EQ(result.safe, c.status == "completed");
  }
  // Only the OOM kill is a caught threat with an incident file.
  EXPECT_EQ(engine.session_stats().threats_caught, 1);
  EXPECT_EQ(engine.session_stats().tasks_safe, 1);
  EXPECT_EQ(engine.status().incidents_logged, 1);
}

TEST_F(DockerTest, TimeoutStopsTheContainerItself) {
  const ScopedEnv pause("FAKE_DOCKER_SLEEP_run", std::string("30"));
  Darize engine = make();
  const ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 1);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(outcome.kill_reason, "Timeout exceeded (1s)");
  EXPECT_LT(outcome.execution_time, 10.0);
  const std::vector<std::string> recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  const std::vector<std::string> run = common::text::split(recorded[0]);
  ASSERT_GT(run.size(), 4u);
  EXPECT_EQ(recorded[1], "kill " + run[3]);
}

TEST_F(DockerTest, ContainerThatMayStillRunIsNeverReportedKilled) {
  const ScopedEnv pause("FAKE_DOCKER_SLEEP_run", std::string("30"));
  const ScopedEnv refuse("FAKE_DOCKER_EXIT_kill", std::string("1"));
  {
    const ScopedEnv message("FAKE_DOCKER_STDERR_kill", std::string("Cannot connect to the Docker daemon"));
    Darize engine = make();
    const ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 1);
    EXPECT_FALSE(outcome.killed);
    ASSERT_TRUE(outcome.failure);
    EXPECT_NE(outcome.failure->find("could not be stopped: Cannot connect to the Docker daemon"), std::string::npos);
  }
  {
    // Already gone: nothing is left running, so the time-out kill stands.
    const ScopedEnv message("FAKE_DOCKER_STDERR_kill", std::string("Error response from daemon: No such container: x"));
    Darize engine = make();
    EXPECT_TRUE(engine.execute_protected({"agent"}, params_, 1).killed);
  }
}

}  // namespace
}  // namespace oxlan::darize
