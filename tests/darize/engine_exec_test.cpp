// Execution of a protected run: the host road (captured output, start failures, and one real
// process tree killed at its time-out) and the container road against a fake container engine
// (arguments, OOM kill, engine failures, time-out stop).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine_fixture.hpp"
#include "proc_control/system_world.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::exited;
using oxlan::testing::not_found;
using oxlan::testing::process_ended;
using oxlan::testing::slurp;
using oxlan::testing::start_failed;
using oxlan::testing::TempDir;
using oxlan::testing::timed_out;

// Drives the engine through execute_protected and run, with scripted answers standing in for
// programs and for docker, then checks both the returned outcome and the calls the fakes recorded.
// Answers are queued per program name or docker subcommand before the engine runs, and several
// under one name are taken in order. Without a ready container engine a task goes to the launcher;
// the derived fixture further down makes the engine ready, so the same calls become docker run. A
// run ends as completed, failed or killed, and these tests fix where the borders lie.
class ExecutionTest : public testing::EngineFixture {
 protected:
  // Given to the tests that call execute_protected or execute_in_subprocess themselves; those
  // going through run() do not pass it.
  const ProtectionParams params_{90, 512, true};
};

// --- host road -----------------------------------------------------------------------------

TEST_F(ExecutionTest, HostRunCapturesOutputAndExitStatus) {
  // Covers three repairs of captured text: a CR LF pair and a lone CR each become one line feed,
  // and a byte that is not valid UTF-8 becomes U+FFFD.
  common::ProcessResult answer = exited(3, "a\r\nb\rc", "bad \xFF byte");
  answer.elapsed_seconds = 0.004;
  world_.launcher.answer("agent", answer);
  // Queued behind the first answer, so the second execute_protected call below gets it.
  world_.launcher.answer("agent", exited(137));
  Darize engine = make();
  ExecutionOutcome outcome = engine.execute_protected({"agent", "x"}, params_, 10);
  EXPECT_EQ(outcome.stdout_text, "a\nb\nc");
  EXPECT_EQ(outcome.stderr_text, "bad \uFFFD byte");
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.killed);
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.execution_time, 0.0);  // rounded to hundredths
  EXPECT_EQ(world_.launcher.calls.at(0).options.timeout, std::chrono::milliseconds(10000));
  // The fake engine is not ready by default, so no docker command may be issued for a host run.
  EXPECT_TRUE(world_.containers.calls.empty());

  // Without a container engine, 137 is an ordinary exit.
  outcome = engine.execute_protected({"agent"}, params_, 10);
  EXPECT_EQ(outcome.exit_code, 137);
  EXPECT_FALSE(outcome.killed);
}

// Separates a program the launcher could not start, where the message names it, from one that
// started and itself returned 126 or 127, where the message can only speak of "the command".
TEST_F(ExecutionTest, HostProgramsThatCannotRunAreFailedRuns) {
  world_.launcher.answer("no-such-program-xyz", not_found());
  world_.launcher.answer("locked", start_failed("Permission denied"));
  // The two sh answers are used up in order, so the "exit 127" case must stay before the "exit
  // 126" case in the table.
  world_.launcher.answer("sh", exited(127));
  world_.launcher.answer("sh", exited(126));
  Darize engine = make();
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{"no-such-program-xyz", "a"}, 127, "Command not found: no-such-program-xyz (exit code 127)"},
      {{"locked"}, 126, "Command could not be started: locked (exit code 126)"},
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
  // The error text given as stderr lacks the "(exit code 127)" that the failure reason carries.
  EXPECT_EQ(engine.execute_in_subprocess({"no-such-program-xyz"}, params_, 5).stderr_text,
            "Command not found: no-such-program-xyz");
  // Not a threat, and not a safe completion either.
  EXPECT_EQ(engine.session_stats().tasks_safe, 0);
  EXPECT_EQ(engine.session_stats().threats_caught, 0);
  EXPECT_EQ(engine.status().incidents_logged, 0);
}

// A docker command line whose engine gives no answer: named as such, and its probe takes its
// time out of the run's, not on top of it.
TEST_F(ExecutionTest, AnEngineThatDoesNotAnswerIsNamedAndCostsTheRunItsOwnTime) {
  world_.containers.command_present = true;
  // The docker command exists but its readiness check gets no reply, unlike the other host tests,
  // where no docker notice is expected.
  world_.containers.not_answering = true;
  world_.launcher.answer("agent", exited(0, "done\n"));
  Darize engine = make();
  const ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 8);
  EXPECT_EQ(outcome.stdout_text, "done\n");
  EXPECT_EQ(out_.str(),
            "  Docker is not answering: the task runs on the host, without container isolation\n"
            "  No container engine: the CPU, memory and network limits are not applied, only the time-out\n");
  ASSERT_EQ(world_.containers.ready_within.size(), 1u);
  EXPECT_EQ(world_.containers.ready_within[0], std::chrono::milliseconds(5000));
  EXPECT_EQ(world_.launcher.calls.at(0).options.timeout, std::chrono::milliseconds(3000));  // 8 s less the 5 s probe
  // The probe's five seconds count as run time, so the caller sees the whole wait and not only the
  // task's share.
  EXPECT_EQ(outcome.execution_time, 5.0);

  // A run shorter than the probe's own cap waits for the engine no longer than it lasts.
  world_.containers.ready_within.clear();
  // The probe may wait the smaller of its 5 s cap and the run's 2 s, so it uses up all 2 s. With
  // nothing left, the outcome is a failure and not a kill, because no task was ever started.
  const ExecutionOutcome short_run = engine.execute_protected({"agent"}, params_, 2);
  EXPECT_EQ(world_.containers.ready_within.at(0), std::chrono::milliseconds(2000));
  EXPECT_FALSE(short_run.killed);
  EXPECT_EQ(short_run.failure, "Timeout exceeded (2s) before the task could start");
  EXPECT_EQ(world_.launcher.calls.size(), 1u);  // no time was left to run the task in
}

// Polls up to 200 times, 10 ms apart, so it gives up after roughly two seconds. A single check
// could fail by chance, since a killed process may take a moment to disappear.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The real launcher with the fake container engine (not ready): a real process tree, whatever
// docker this machine has.
TEST_F(ExecutionTest, HostTimeoutKillsTheWholeProcessGroup) {
  proc_control::SystemProcessLauncher launcher{"/proc"};
  common::Context context = world_.context();
  // Only the launcher and the clock are real; look-up, container engine, environment and paths
  // still come from the fake world, which keeps the run on the host road.
  common::Context real{launcher,      context.lookup,   context.containers, common::system_clock(), context.environment,
                       context.paths, context.proc_root};
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  // The shell starts a background sleep, records its pid and then waits, so it is still running
  // when the 1 s limit strikes. The 30 s sleep far outlasts that limit plus the two seconds of
  // polling, so a survivor would be noticed and not end by itself in time.
  const fs::path script = dir.write("agent.sh", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  // Built directly because make() would use the fake world's own context, fake launcher included.
  common::Expected<Darize> engine = Darize::create(real, DarizeConfig{}, &out_);
  ASSERT_TRUE(engine) << engine.error();
  const ExecutionOutcome outcome = engine->execute_protected({"/bin/sh", script.string()}, params_, 1);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(outcome.kill_reason, "Timeout exceeded (1s)");
  // A killed run has no output and no exit code at all: the optionals are empty, which differs
  // from holding an empty string or zero.
  EXPECT_FALSE(outcome.stdout_text);
  EXPECT_FALSE(outcome.stderr_text);
  EXPECT_FALSE(outcome.exit_code);
  EXPECT_GE(outcome.execution_time, 1.0);
  const std::string pid_text(common::text::strip(slurp(pid_file)));
  // An empty file would mean the script never reached its echo, and std::stol would throw on it,
  // so the test stops here.
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(ends_soon(static_cast<pid_t>(std::stol(pid_text)))) << "the background child outlived the time-out";
}

// --- container road (fake engine) ----------------------------------------------------------

class ContainerTest : public ExecutionTest {
 protected:
  // Runs before each test body, so every test of this fixture takes the container road without
  // asking for it.
  void SetUp() override { world_.containers.make_ready(); }
  // Arguments of the i-th recorded docker call, starting at the subcommand; at() throws if there
  // were fewer calls.
  std::vector<std::string> call(std::size_t i) { return world_.containers.calls.at(i).argv; }
};

TEST_F(ContainerTest, RunsInANamedHardenedContainer) {
  world_.containers.answer("run", exited(0, "from the cell\n"));
  Darize engine = make();
  const DarizeRunResult result = engine.run({"python3", "agent.py"}, "code_execution");
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.output, "from the cell\n");
  // The task must not also be started on the host.
  EXPECT_TRUE(world_.launcher.calls.empty());
  // The banner's limits hold here: nothing says otherwise.
  EXPECT_EQ(out_.str().find("not applied"), std::string::npos) << out_.str();
  ASSERT_EQ(world_.containers.calls.size(), 1u);
  // No time-out was passed to run(), so this is its default of 300 s, the same value the container
  // gets as --stop-timeout.
  EXPECT_EQ(world_.containers.calls[0].options.timeout, std::chrono::milliseconds(300000));
  const std::string recorded = common::text::join(call(0), " ");
  // The search may match anywhere, so the ^ and $ anchors are what make an added, missing or
  // reordered option fail. Only the first number in the container name is left open.
  const common::Regex expected = common::Regex::must(
      "^run --rm --name oxlan-engine-[0-9]+-1700000000 --read-only --tmpfs /tmp:size=64m,noexec --memory=512m "
      "--cpus=0\\.9 --pids-limit=64 --security-opt=no-new-privileges:true --cap-drop=ALL --user=worker "
      "--stop-timeout=300 oxlan-cell:latest python3 agent\\.py$");
  EXPECT_TRUE(expected.matches_anywhere(recorded)) << recorded;
}

// Here 137 means a kill, while the host road treats the same code as an ordinary exit.
TEST_F(ContainerTest, ExitStatusDecidesKilledFailedOrCompleted) {
  struct Case {
    int exit;
    std::string status;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {137, "killed", "Container killed by resource limits (OOM/CPU)"},
      {125, "failed", "The container engine could not run the task (exit code 125)"},
      {126, "failed", "The command could not be executed in the container (exit code 126)"},
      {127, "failed", "The command was not found in the container (exit code 127)"},
      {1, "failed", "The task exited with an error (exit code 1)"},
      {0, "completed", std::nullopt},
  };
  Darize engine = make();
  for (const Case& c : cases) {
    // One answer is queued per pass and used by the run right after it, so the cases do not affect
    // each other.
    world_.containers.answer("run", exited(c.exit, "", "engine says no\n"));
    const DarizeRunResult result = engine.run({"agent"}, "code_execution");
    EXPECT_EQ(result.status, c.status) << c.exit;
    EXPECT_EQ(result.reason, c.reason) << c.exit;
    EXPECT_EQ(result.exit_code, c.exit);
    EXPECT_EQ(result.error, "engine says no\n");
    EXPECT_EQ(result.safe, c.status == "completed");
  }
  // Only the OOM kill is a caught threat with an incident file.
  EXPECT_EQ(engine.session_stats().threats_caught, 1);
  // Of the six runs one is a threat and one is safe; the four failed ones count as neither.
  EXPECT_EQ(engine.session_stats().tasks_safe, 1);
  EXPECT_EQ(engine.status().incidents_logged, 1);
}

TEST_F(ContainerTest, DockerThatCannotStartIsAFailedRun) {
  // A missing docker client gives exit code 1, not the 127 of a missing host command, so it cannot
  // be mistaken for the task's own command not being found.
  world_.containers.answer("run", not_found());
  world_.containers.answer("run", start_failed("Permission denied"));
  Darize engine = make();
  ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 5);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.stderr_text, "Docker not found. Install Docker or use subprocess mode.");
  EXPECT_EQ(outcome.failure, "Docker not found (exit code 1)");
  outcome = engine.execute_protected({"agent"}, params_, 5);
  EXPECT_EQ(outcome.exit_code, 126);
  EXPECT_EQ(outcome.stderr_text, "Docker could not be started: Permission denied");
  EXPECT_FALSE(outcome.killed);
}

TEST_F(ContainerTest, TimeoutStopsTheContainerItself) {
  world_.containers.answer("run", timed_out());
  Darize engine = make();
  const ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 1);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(outcome.kill_reason, "Timeout exceeded (1s)");
  EXPECT_EQ(outcome.execution_time, 1.0);
  ASSERT_EQ(world_.containers.calls.size(), 2u);
  EXPECT_EQ(world_.containers.calls[0].options.timeout, std::chrono::milliseconds(1000));
  // The call begins run, --rm, --name, so index 3 is the container's name. Ending the docker
  // client alone would not stop the container, hence the separate kill by that name.
  EXPECT_EQ(call(1), (std::vector<std::string>{"kill", call(0).at(3)}));
}

TEST_F(ContainerTest, TheStopOfATimedOutContainerTakesOnlyAShortAllowance) {
  world_.containers.answer("run", timed_out());
  world_.containers.answer("kill", timed_out());
  Darize engine = make();
  const ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 2);
  // With no reply to the kill the container may still be running, so the outcome must be a
  // failure.
  EXPECT_FALSE(outcome.killed);
  ASSERT_EQ(world_.containers.calls.size(), 2u);
  EXPECT_EQ(world_.containers.calls[0].options.timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(world_.containers.calls[1].options.timeout, std::chrono::milliseconds(3000));
  // The run's 2 s plus the 3 s allowed for the stop.
  EXPECT_EQ(outcome.execution_time, 5.0);
  ASSERT_TRUE(outcome.failure);
  EXPECT_TRUE(outcome.failure->ends_with("could not be stopped: docker kill did not answer")) << *outcome.failure;
}

// A failing stop request's words are kept as the task's own output is (same cap, same note)
// and shown once: the reason carries only their first line, cut short.
TEST_F(ContainerTest, AFailedStopsWordsAreCappedAndGivenOnce) {
  // Longer than the 200 characters the reason keeps, so the reason is cut with an ellipsis while
  // the error text holds all 300.
  const std::string first(300, 'e');
  common::ProcessResult kill = exited(1, "", first + "\nsecond line\n");
  // Marks the captured error text as incomplete, which is what brings the "[output cut" note at
  // the end.
  kill.err_truncated = true;
  world_.containers.answer("run", timed_out());
  world_.containers.answer("kill", kill);
  Darize engine = make();
  const DarizeRunResult result = engine.run({"agent"}, "code_execution", std::nullopt, std::nullopt, 1);
  EXPECT_EQ(result.status, "failed");
  ASSERT_TRUE(result.reason && result.error);
  EXPECT_TRUE(result.reason->ends_with("could not be stopped: " + std::string(200, 'e') + "\u2026")) << *result.reason;
  EXPECT_EQ(*result.error, first + "\nsecond line\n\n[output cut: more than 8 MiB]");
  EXPECT_EQ(world_.containers.calls.at(1).options.output_cap, common::ProcessOptions{}.output_cap);
}

// The first case and the last two all exit with 1, so only docker's wording tells a container that
// is gone from one that may still run.
TEST_F(ContainerTest, ContainerThatMayStillRunIsNeverReportedKilled) {
  struct Case {
    common::ProcessResult kill;
    bool killed;
    std::string why;
  };
  const std::vector<Case> cases = {
      {exited(1, "", "Cannot connect to the Docker daemon\n"), false, "Cannot connect to the Docker daemon"},
      {timed_out(), false, ""},
      {not_found(), false, "No such file or directory"},
      // Already gone: nothing is left running, so the time-out kill stands.
      {exited(1, "", "Error response from daemon: No such container: x\n"), true, ""},
      {exited(1, "", "Error response from daemon: Container x is not running\n"), true, ""},
  };
  for (const Case& c : cases) {
    world_.containers.calls.clear();
    world_.containers.answer("run", timed_out());
    world_.containers.answer("kill", c.kill);
    Darize engine = make();
    const ExecutionOutcome outcome = engine.execute_protected({"agent"}, params_, 1);
    EXPECT_EQ(outcome.killed, c.killed) << c.why;
    if (!c.killed) {
      ASSERT_TRUE(outcome.failure);
      // For the time-out case the expected words are empty, so only the fixed "could not be
      // stopped: " part is checked.
      EXPECT_NE(outcome.failure->find("could not be stopped: " + c.why), std::string::npos) << *outcome.failure;
    }
  }
}

}  // namespace
}  // namespace oxlan::darize
