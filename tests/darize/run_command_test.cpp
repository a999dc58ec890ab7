// The monitored runner in process: real agents on the host or behind the fake `docker`, the
// monitor, scanner and container engine as fakes.
#include "darize_run/run_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "proc_control/system_world.hpp"
#include "proc_info/process_table.hpp"
#include "run_fakes.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::ScopedEnv;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;
using testing::exited;
using testing::FakeEngine;
using testing::FakeWatch;

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  return common::text::split(text, "\n");
}

using oxlan::testing::has_line;

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : path_("PATH", tools_.path().string() + ":/usr/bin:/bin") {
    // "python3" here is the shell: the code-execution policy lets it start, and the tests do not
    // depend on what interpreters the machine has.
    fs::create_symlink("/bin/sh", tools_.path() / "python3");
    engine.engine_ready = false;
    seams.monitor = [this] { return common::Expected<ProcessWatch*>(&watch); };
    seams.program_dir = install.path() / "bin";
    seams.scan_command = [this](const std::vector<std::string>& command) -> common::Expected<gate_probe::ScanResult> {
      scanned = command;
      if (scan_fails) return common::Error{"boom"};
      gate_probe::ScanResult result;
      result.threats = findings;
      return result;
    };
    seams.poll_interval = 0.05;
    environment.set("OXLAN_COLONY", "off");  // as for the whole test process
  }

  common::Context context() {
    return common::Context{
        launcher, lookup, engine, common::system_clock(), environment, common::UserPaths(home.path()), "/proc"};
  }

  int run(RunRequest request) {
    const common::Expected<int> status = run_darize_run(request, context(), seams);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error());
    return status.ok() ? *status : -1;
  }
  // run() of what `request` answers, into an emptied `out`, again while the run names a gap in its
  // watch (oxlan::testing::watched_throughout): for checks that need every look.
  int run_watched_throughout(const std::function<RunRequest()>& request) {
    int status = -1;
    oxlan::testing::watched_throughout([&] {
      out.str("");
      status = run(request());
      return out.str();
    });
    return status;
  }
  // A script for an agent that acts until `looking` has made a look at it, then runs `then`: a
  // check that needs a look holds however late a loaded machine makes it.
  std::string after_a_look(FakeWatch& looking, const std::string& then) {
    const fs::path looked = home.path() / "looked";
    fs::remove(looked);
    looking.on_observe = [looked](int) { std::ofstream(looked).put('\n'); };
    return "until [ -e '" + looked.string() + "' ]; do sleep 0.02; done; " + then;
  }

  TempDir tools_;
  ScopedEnv path_;
  TempDir home;
  TempDir install;
  proc_control::SystemProcessLauncher launcher{"/proc"};
  proc_control::PathLookup lookup;
  oxlan::testing::FakeEnvironment environment;
  FakeEngine engine;
  FakeWatch watch;
  std::ostringstream out;
  common::Palette colours;
  RunSeams seams{out, colours};
  std::vector<std::string> findings;
  bool scan_fails = false;
  std::vector<std::string> scanned;
};

TEST_F(RunnerTest, ACleanRunOnTheHost) {
  const int status = run_watched_throughout([] {
    return RunRequest{{"python3", "-c", "echo out; printf 'tab\\there \\033[31mred\\n'; echo err >&2"}, 30};
  });
  EXPECT_EQ(status, 0);
  const std::string text = out.str();
  const std::string report =
      "\n"
      "============================================================\n"
      "  OXLAN DARIZE | Behavioral Monitoring\n"
      "============================================================\n"
      "  Command:     python3 -c echo out; printf 'tab\\there \\033[31mred\\n'; echo err >&2\n"
      "  Task type:   Code Execution\n"
      "  Policy:      code_execution (8 rules)\n"
      "  Mode:        AUTONOMOUS\n"
      "  Policy hash: a7f4abfd4de171df\n"
      "  Timeout:     30s\n"
      "  Limits:      CPU 90.0% | MEM 1024MB | Disk 200MB\n"
      "------------------------------------------------------------\n"
      "  [PASS]  Pre-scan: command is clean\n"
      "------------------------------------------------------------\n"
      "  Starting process...\n"
      "\n"
      "  [HOST]   Running on host (install Docker for full container isolation)\n"
      "\n"
      "  [ALLOW] Process execution: python3\n";
  EXPECT_EQ(text.substr(0, report.size()), report);
  EXPECT_TRUE(has_line(text, "  Output:"));
  EXPECT_TRUE(has_line(text, "  out"));
  EXPECT_TRUE(has_line(text, "  tab\there \\x1b[31mred"));  // tab kept, escape sequence shown
  EXPECT_TRUE(has_line(text, "  Stderr:"));
  EXPECT_TRUE(has_line(text, "  err"));
  EXPECT_TRUE(has_line(text, "  Status:      COMPLETED SAFELY"));
  EXPECT_TRUE(has_line(text, "  Exit code:   0"));
  EXPECT_TRUE(has_line(text, "  Policy:      code_execution"));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(scanned,
            (std::vector<std::string>{"python3", "-c", "echo out; printf 'tab\\there \\033[31mred\\n'; echo err >&2"}));
}

// An agent that ends by itself in time completed, whatever its exit status: the summary tells
// that status by its code alone.
TEST_F(RunnerTest, AnAgentsExitStatusIsToldByItsCodeAlone) {
  run_watched_throughout([] { return RunRequest{{"python3", "-c", "echo why >&2; exit 3"}, 30}; });
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [NOTE] Process exited with code 3"));
  EXPECT_TRUE(has_line(text, "  Status:      COMPLETED SAFELY")) << text;
  EXPECT_TRUE(has_line(text, "  Warnings:    0"));
  EXPECT_TRUE(has_line(text, "  Exit code:   3"));
  EXPECT_TRUE(has_line(text, "  why"));
  EXPECT_EQ(text.find("FAILED"), std::string::npos);
  EXPECT_EQ(text.find("Reason:"), std::string::npos);
}

TEST_F(RunnerTest, AnUnknownPolicyNameEndsWithStatusOneAndTheKnownNames) {
  EXPECT_EQ(run({{"python3"}, 30, std::nullopt, "Web_Scrape"}), 1);
  EXPECT_EQ(out.str(),
            "Error: Unknown policy 'Web_Scrape'.\n"
            "Available policies: api_interaction, browser_screenshot_only, browser_web_browsing, code_assistant, "
            "code_execution, customer_support, data_analyst, email_assistant, file_analysis, file_organizer, "
            "social_media, web_researcher, web_scrape\n");
  EXPECT_TRUE(scanned.empty());
}

TEST_F(RunnerTest, AFlaggedCommandIsRefusedBeforeAnythingStarts) {
  findings = {"Pipe to shell", "Recursive delete"};
  const fs::path marker = home.path() / "ran";
  EXPECT_EQ(run({{"python3", "-c", "touch " + marker.string()}, 30}), 0);
  const std::string text = out.str();
  const std::string verdict =
      "------------------------------------------------------------\n"
      "\n"
      "  [BLOCK] Pre-scan detected threats:\n"
      "         > Pipe to shell\n"
      "         > Recursive delete\n"
      "\n"
      "  Command blocked by gate-probe. Not executed.\n"
      "\n";
  ASSERT_GE(text.size(), verdict.size());
  EXPECT_EQ(text.substr(text.size() - verdict.size()), verdict);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(watch.observed.empty());
}

TEST_F(RunnerTest, AFailedLayerIsNamedAndTheRunGoesOn) {
  scan_fails = true;
  seams.monitor = [] { return common::Expected<ProcessWatch*>::failure("not in this test"); };
  run({{"python3", "-c", "true"}, 30, "supervised", "code_assistant"});
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [WARNING] Threat Scanner encountered an error: boom. Continuing with elevated risk."));
  EXPECT_TRUE(has_line(text, "  Mode:        SUPERVISED"));
  EXPECT_TRUE(has_line(text, "  [DEGRADED] Layers with issues: Threat Scanner"));
  EXPECT_TRUE(has_line(text, "  [SKIP]  Pre-scan: unavailable (layer degraded)"));
  // The monitor that could not be had is named late, right before the watch begins.
  const std::string late_line = "  [DEGRADED] Layers with issues: Process Monitor\n";
  const std::size_t late = text.find(late_line);
  ASSERT_NE(late, std::string::npos);
  EXPECT_EQ(text.find("  [....] Monitoring process (PID "), late + late_line.size());
  EXPECT_TRUE(has_line(text, "  Events:      1 checked"));
  // A run with a layer missing is never reported safe.
  EXPECT_TRUE(has_line(text, "  Status:      COMPLETED WITH WARNINGS")) << text;
  EXPECT_TRUE(has_line(text, "  Not watched: Threat Scanner"));
  EXPECT_TRUE(has_line(text, "  Not watched: Process Monitor"));
  EXPECT_EQ(text.find("COMPLETED SAFELY"), std::string::npos);
}

// What the monitor could not see of the agent (a container's processes hide their descriptors
// from a user who is not root) is named in the summary, whatever else the run ended with.
TEST_F(RunnerTest, WhatTheMonitorCouldNotSeeIsNamedInTheSummary) {
  WatchSample blind;
  blind.blind_spots = {"open files", "connections"};
  for (const int code : {0, 4}) {
    SCOPED_TRACE(code);
    run_watched_throughout([&] {
      watch.samples = {blind};
      return RunRequest{{"python3", "-c", after_a_look(watch, "exit " + std::to_string(code))}, 30};
    });
    const std::string text = out.str();
    EXPECT_TRUE(has_line(text, "  [DEGRADED] Layers with issues: Process Monitor (cannot see open files, connections)"))
        << text;
    EXPECT_TRUE(has_line(text, "  Status:      COMPLETED WITH WARNINGS")) << text;
    EXPECT_TRUE(has_line(text, "  Exit code:   " + std::to_string(code)));
    EXPECT_TRUE(has_line(text, "  Not watched: Process Monitor (cannot see open files, connections)")) << text;
    EXPECT_EQ(text.find("COMPLETED SAFELY"), std::string::npos);
  }
}

// The agent writes down each process it starts: what is checked needs no look of the run's within
// its one second.
TEST_F(RunnerTest, TheTimeOutEndsTheWholeTree) {
  const fs::path started = home.path() / "started";
  const std::string noted = " & echo $! >> '" + started.string() + "'; ";
  run({{"python3", "-c", "sleep 300" + noted + "setsid sleep 301" + noted + "sleep 302" + noted + "wait"}, 1});
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [KILL]  Timeout exceeded: 1s"));
  EXPECT_TRUE(has_line(text, "  Status:      KILLED"));
  EXPECT_TRUE(has_line(text, "  Reason:      Timeout exceeded (1s)"));
  EXPECT_EQ(text.find("Exit code:"), std::string::npos);
  const std::string pids(common::text::strip(slurp(started)));
  ASSERT_FALSE(pids.empty());
  for (const std::string& pid : lines_of(pids)) {
    const auto entry = proc_info::read_proc_stat("/proc", std::stoi(pid));
    EXPECT_TRUE(!entry || entry->ended()) << pid;
  }
}

// The end of a run whose watch broke, line by line with its colours: the agent is waited for
// unwatched, then either stopped at its time-out (its error output unshown, no exit code) or
// ended by itself in time, its output shown before the summary.
TEST_F(RunnerTest, ARunWhoseWatchBrokeEndsWithTheWholeSummary) {
  colours = {"<green>", "<yellow>", "<red>", "<cyan>", "<bold>", "<dim>", "<reset>"};
  seams.monitor = []() -> common::Expected<ProcessWatch*> { throw std::runtime_error("the watch broke"); };
  const std::string warnings =
      "  <yellow>[WARNING] Protection monitoring encountered an error: the watch broke.<reset>\n"
      "  <yellow>         Waiting for process to complete without monitoring.<reset>\n";
  struct Case {
    std::string script;
    long long timeout;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"echo noise >&2; exec sleep 30", 1,
       warnings + "\n"
                  "<bold>============================================================<reset>\n"
                  "<bold>  EXECUTION SUMMARY<reset>\n"
                  "============================================================\n"
                  "  <red><bold>Status:      KILLED<reset>\n"
                  "  <red>Reason:      Timeout exceeded: 1s<reset>\n"
                  "  <yellow>Not watched: Protection Monitoring<reset>\n"
                  "  Duration:    1.00s\n"
                  "  Events:      0 checked\n"
                  "  <green>Allowed:     0<reset>\n"
                  "  Denied:      0\n"
                  "  Warnings:    1\n"
                  "  Policy:      code_execution\n"
                  "============================================================\n"
                  "\n"},
      {"echo done; echo why >&2; exit 3", 30,
       warnings + "\n"
                  "<dim>------------------------------------------------------------<reset>\n"
                  "  <bold>Output:<reset>\n"
                  "  done\n"
                  "\n"
                  "  <yellow>Stderr:<reset>\n"
                  "  <dim>why<reset>\n"
                  "\n"
                  "<bold>============================================================<reset>\n"
                  "<bold>  EXECUTION SUMMARY<reset>\n"
                  "============================================================\n"
                  "  <yellow><bold>Status:      COMPLETED WITH WARNINGS<reset>\n"
                  "  <yellow>Not watched: Protection Monitoring<reset>\n"
                  "  Duration:    0.00s\n"
                  "  Events:      0 checked\n"
                  "  <green>Allowed:     0<reset>\n"
                  "  Denied:      0\n"
                  "  Warnings:    0\n"
                  "  Exit code:   3\n"
                  "  Policy:      code_execution\n"
                  "============================================================\n"
                  "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    out.str("");
    EXPECT_EQ(run({{"python3", "-c", c.script}, c.timeout}), 0);
    const std::string text = out.str();
    ASSERT_GE(text.size(), c.end.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.end.size()), c.end) << text;
  }
}

// Of the runs summed up as KILLED only the one stopped by a KILL verdict raises the KILLED alert:
// the time-out and a quarantine end without one. Every run waits for what it raised and names
// what did not arrive.
TEST_F(RunnerTest, OnlyAKillVerdictRaisesTheKilledAlert) {
  std::vector<std::string> alerts;
  seams.notify_kill = [&alerts](const std::string& reason, const std::string& policy_name, const std::string& rule,
                                const std::string& command) {
    alerts.push_back(reason + "|" + policy_name + "|" + rule + "|" + command);
  };
  double waited = 0.0;
  seams.settle_alerts = [&waited](std::ostream&, double seconds) {
    waited = seconds;
    return std::vector<LostAlert>{{"KILLED", "e-mail", "the server offers no authentication"}};
  };
  WatchSample connecting;
  connecting.connections = std::vector<WatchedConnection>{{"203.0.113.5", 443}};
  const struct {
    std::optional<std::string> policy;
    long long timeout;
    bool connects;
    std::vector<std::string> alerts;
  } cases[] = {
      {std::nullopt, 1, false, {}},       // the time-out
      {"api_interaction", 30, true, {}},  // a quarantine: frozen and terminated, no alert
      {"web_scrape",
       30,
       true,
       {"Kill on connection to non-whitelisted domain|web_scrape|"
        "Kill on connection to non-whitelisted domain|python3 -c sleep 300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy.value_or("no policy"));
    alerts.clear();
    waited = 0.0;
    out.str("");
    watch.samples = {c.connects ? connecting : WatchSample{}};
    run({{"python3", "-c", "sleep 300"}, c.timeout, std::nullopt, c.policy});
    const std::string text = out.str();
    ASSERT_TRUE(has_line(text, "  Status:      KILLED")) << text;
    EXPECT_EQ(alerts, c.alerts) << text;
    EXPECT_EQ(waited, kAlertWaitSeconds);
    EXPECT_TRUE(has_line(text, "  [ALERT] KILLED alert not delivered by e-mail: the server offers no authentication"))
        << text;
  }
}

TEST_F(RunnerTest, WithoutAPolicyTheWaitCountsFromTheStartOfTheRun) {
  seams.monitor = [] { return common::Expected<ProcessWatch*>::failure("not in this test"); };
  // web_scrape has no rule for the shell: its default verdict denies, and the agent runs on.
  run({{"python3", "-c", "sleep 300"}, 1, std::nullopt, "web_scrape"});
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [DENY]  Process execution: python3"));
  EXPECT_TRUE(has_line(text, "  Status:      KILLED"));
}

TEST_F(RunnerTest, SupervisedApprovalsAreReadFromThePromptInputNotByTheAgent) {
  int keys[2];
  ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
  int screen[2];
  ASSERT_EQ(::pipe2(screen, O_CLOEXEC | O_NONBLOCK), 0);
  seams.prompt_streams = {keys[0], screen[1]};
  // The shell is not on web_scrape's list: the person is asked, and allows it once.
  run_watched_throughout([&] {
    EXPECT_EQ(::write(keys[1], "2\n", 2), 2);
    return RunRequest{{"python3", "-c", "read line; echo \"agent read: $line\""}, 30, "supervised", "web_scrape"};
  });
  char buffer[4096];
  const ssize_t got = ::read(screen[0], buffer, sizeof buffer);
  const std::string asked = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  for (const int fd : {keys[0], keys[1], screen[0], screen[1]}) ::close(fd);
  EXPECT_NE(asked.find("Action requires approval"), std::string::npos);
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [ALLOW] Process execution: python3"));
  EXPECT_TRUE(has_line(text, "  agent read:"));  // its input is empty, not the person's
  EXPECT_TRUE(has_line(text, "  Status:      COMPLETED SAFELY"));
}

TEST_F(RunnerTest, TheContainerRoadWatchesTheContainersMainProcess) {
  const ScopedEnv docker_path("PATH", std::string(OXLAN_FAKES_DIR) + ":" + tools_.path().string() + ":/usr/bin:/bin");
  const fs::path calls = home.path() / "docker-calls";
  const ScopedEnv record("FAKE_DOCKER_ARGS", calls.string());
  // The container runs until the watch has looked at it.
  const fs::path looked = home.path() / "looked";
  const ScopedEnv slow("FAKE_DOCKER_SLEEP_run", "60");
  const ScopedEnv until("FAKE_DOCKER_UNTIL_run", looked.string());
  watch.on_observe = [looked](int) { std::ofstream(looked).put('\n'); };
  engine.engine_ready = true;
  engine.command_present = true;
  engine.answer("images", exited(0, "3f2a1b\n"));
  engine.answer("inspect", exited(0, "31337\n"));

  run({{"python3", "bot.py"}, 30});
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [DOCKER] Running in isolated container (oxlan-cell:latest)"));
  EXPECT_TRUE(has_line(text, "          CPU 90% | MEM 1024MB | read-only FS | no privilege escalation"));
  EXPECT_TRUE(has_line(text, "  [ALLOW] Process execution: python3"));  // the agent's word, not "docker"
  EXPECT_TRUE(has_line(text, "  [....] Monitoring process (PID 31337, AUTONOMOUS)..."));
  ASSERT_FALSE(watch.observed.empty());
  EXPECT_EQ(watch.observed.front(), 31337);

  // Only `docker run` goes through the fake program here; the engine answers the rest. The
  // record is searched all the same, as anything else that reaches it may come first.
  const std::vector<std::string> recorded = lines_of(slurp(calls));
  const auto run_call =
      std::find_if(recorded.begin(), recorded.end(), [](const std::string& line) { return line.starts_with("run "); });
  ASSERT_NE(run_call, recorded.end()) << slurp(calls);
  const std::vector<std::string> argv = common::text::split(*run_call);
  ASSERT_EQ(argv.size(), 21u);  // the 20 items without "docker", then the agent's two words
  EXPECT_EQ(argv[0], "run");
  EXPECT_TRUE(argv[3].starts_with("oxlan-cell-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(argv[8], fs::current_path().string() + ":/workspace:ro");
  EXPECT_EQ(argv[11], "--memory=1024m");
  EXPECT_EQ(argv[12], "--cpus=0.90");
  EXPECT_EQ(argv[16], "--user=oxlan");
  EXPECT_EQ(argv[17], "--stop-timeout=30");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"oxlan-cell:latest", "python3", "bot.py"}));
  EXPECT_EQ(engine.calls[1], (std::vector<std::string>{"inspect", "--format", "{{.State.Pid}}", argv[3]}));
}

TEST_F(RunnerTest, AContainerWhoseMainProcessCannotBeFoundIsWatchedThroughItsClient) {
  const ScopedEnv docker_path("PATH", std::string(OXLAN_FAKES_DIR) + ":" + tools_.path().string() + ":/usr/bin:/bin");
  const ScopedEnv slow("FAKE_DOCKER_SLEEP_run", "0.3");
  seams.container_pid_wait = 0.1;
  engine.engine_ready = true;
  engine.answer("images", exited(0, "3f2a1b\n"));
  engine.answer("inspect", exited(1));
  run({{"python3", "bot.py"}, 30});
  EXPECT_TRUE(has_line(out.str(), "  [DEGRADED] Layers with issues: Container Process (watching the docker client)"));
}

TEST_F(RunnerTest, AnEngineThatDoesNotAnswerIsNamedNotCalledMissing) {
  engine.engine_ready = false;
  engine.not_answering = true;
  run({{"python3", "-c", "true"}, 30});
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [HOST]   Running on host (Docker is not answering: no container isolation)"));
  EXPECT_EQ(text.find("install Docker"), std::string::npos);
  ASSERT_EQ(engine.ready_within.size(), 1u);
  EXPECT_EQ(engine.ready_within[0], std::chrono::milliseconds(5000));
}

// Every docker call of a container run (image check, main-process look-ups, the stop) ends by
// the run's end; only the stop (its kill, and the removal after a kill that failed) may take a
// short allowance past it.
TEST_F(RunnerTest, EveryDockerCallOfTheRunFitsItsTime) {
  const ScopedEnv docker_path("PATH", std::string(OXLAN_FAKES_DIR) + ":" + tools_.path().string() + ":/usr/bin:/bin");
  const ScopedEnv slow("FAKE_DOCKER_SLEEP_run", "30");
  engine.engine_ready = true;
  engine.answer("images", exited(0, "3f2a1b\n"));
  engine.answer("inspect", exited(1));  // the main process is never found
  common::ProcessResult hung;
  hung.status = common::ProcessStatus::kTimedOut;
  engine.answer("kill", hung);
  engine.answer("rm", hung);
  std::vector<double> asked_at;
  engine.on_call = [&](const std::vector<std::string>&) { asked_at.push_back(common::system_clock().monotonic()); };
  run({{"python3", "bot.py"}, 2});

  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  Status:      KILLED"));
  EXPECT_TRUE(has_line(text, "         WARNING: container may still be running (docker kill failed)"));
  ASSERT_EQ(engine.calls.size(), asked_at.size());
  ASSERT_GE(engine.calls.size(), 3u);
  EXPECT_EQ(engine.calls.front().front(), "images");
  EXPECT_EQ(engine.calls[engine.calls.size() - 2].front(), "kill");
  EXPECT_EQ(engine.calls.back(), (std::vector<std::string>{"rm", "-f", engine.calls[engine.calls.size() - 2][1]}));
  // The run's time started before its first docker call.
  const double run_end = asked_at.front() + 2.0;
  for (std::size_t i = 0; i < engine.calls.size(); ++i) {
    SCOPED_TRACE(common::text::join(engine.calls[i], " "));
    ASSERT_TRUE(engine.timeouts[i]);
    const double allowed = engine.calls[i].front() == "kill" || engine.calls[i].front() == "rm" ? 3.0 : 0.0;
    EXPECT_LE(asked_at[i] + std::chrono::duration<double>(*engine.timeouts[i]).count(), run_end + allowed + 0.05);
  }
  ASSERT_EQ(engine.ready_within.size(), 1u);
  EXPECT_LE(engine.ready_within[0], std::chrono::milliseconds(2000));
}

TEST_F(RunnerTest, AProgramThatIsNotThereEndsTheRunWithoutASummary) {
  EXPECT_EQ(run({{"no-such-agent-oxlan", "x"}, 30, std::nullopt, "web_scrape"}), 1);
  const std::string text = out.str();
  EXPECT_TRUE(has_line(text, "  [ERROR] Command not found: no-such-agent-oxlan"));
  EXPECT_EQ(text.find("EXECUTION SUMMARY"), std::string::npos);
}

// Answers as the owner of an address block may: names that hold an allowed host's name,
// confirmed forward to the same address.
class LookAlikeResolver : public HostResolver {
 public:
  std::optional<std::string> name_of(std::string_view address) override {
    for (const auto& [name, known] : names_) {
      if (known == address) return name;
    }
    return std::nullopt;
  }
  std::vector<std::string> addresses_of(std::string_view host) override {
    for (const auto& [name, known] : names_) {
      if (name == host) return {known};
    }
    return {};
  }

 private:
  const std::vector<std::pair<std::string, std::string>> names_ = {
      {"localhost.attacker.net", "203.0.113.5"},
      {"github.com.attacker.net", "198.51.100.7"},
      {"github.com", "140.82.112.3"},
  };
};

// Shows the agent's connections at each look; after the second look, the first one's are all
// judged, and the agent is told to end.
class ReleasingWatch : public FakeWatch {
 public:
  explicit ReleasingWatch(fs::path release) : release_(std::move(release)) {}
  WatchSample observe(int pid, const BeforeReading& before_reading, bool read_again) override {
    if (++looks_ == 2) std::ofstream(release_).put('\n');
    return FakeWatch::observe(pid, before_reading, read_again);
  }

 private:
  fs::path release_;
  int looks_ = 0;
};

TEST_F(RunnerTest, LookAlikeHostsAreNotAllowedAsLocalOrRegistryConnections) {
  const fs::path release = home.path() / "release";
  ReleasingWatch connections(release);
  WatchSample sample;
  sample.connections = std::vector<WatchedConnection>{
      {"203.0.113.5", 443}, {"198.51.100.7", 443}, {"2001:db8::1", 443}, {"140.82.112.3", 443}, {"127.0.0.1", 8080}};
  connections.samples = {sample};
  seams.monitor = [&connections] { return common::Expected<ProcessWatch*>(&connections); };
  seams.resolver = std::make_shared<LookAlikeResolver>();

  run({{"python3", "-c", "until [ -e '" + release.string() + "' ]; do sleep 0.02; done"}, 30});
  const std::string text = out.str();
  for (const std::string target :
       {"localhost.attacker.net (203.0.113.5):443", "github.com.attacker.net (198.51.100.7):443", "2001:db8::1:443"}) {
    EXPECT_NE(text.find("  [DENY]  Network connection: " + target +
                        "\n         Rule: Deny unrecognized network connections\n"),
              std::string::npos)
        << text;
  }
  EXPECT_TRUE(has_line(text, "  [ALLOW] Network connection: github.com (140.82.112.3):443")) << text;
  EXPECT_TRUE(has_line(text, "  [ALLOW] Network connection: 127.0.0.1:8080")) << text;
}

// Answers the segments a run's end finds as it is told, and counts the readings asked of it before
// the agent started.
class LeavingWatch : public FakeWatch {
 public:
  common::Expected<LeftSegments> shared_memory_left(int /*pid*/, std::uint64_t /*start_time*/) override { return left; }
  void before_start() override {
    ++readings_before_start;
    looks_before_start = observed.size();
  }
  LeftSegments left;
  int readings_before_start = 0;
  std::size_t looks_before_start = 0;
};

// The monitor reads what is there once, before the agent starts. A segment whose maker it could not
// tell is left where it is, and the run's end names it as the looks name what they cannot see: in a
// line of its own and in the summary's one entry for the monitor, with what the looks named.
TEST_F(RunnerTest, ASegmentWhoseMakerCouldNotBeToldIsLeftAndNamed) {
  LeavingWatch leaving;
  WatchSample blind;
  blind.blind_spots = {"open files"};
  leaving.left.blind_spots = {"the maker of shared memory segment 7"};
  seams.monitor = [&leaving] { return common::Expected<ProcessWatch*>(&leaving); };
  run_watched_throughout([&] {
    leaving.samples = {blind};
    leaving.observed.clear();
    leaving.readings_before_start = 0;
    return RunRequest{{"python3", "-c", after_a_look(leaving, "true")}, 30};
  });
  const std::string text = out.str();
  EXPECT_EQ(leaving.readings_before_start, 1);
  EXPECT_EQ(leaving.looks_before_start, 0u);
  EXPECT_FALSE(leaving.observed.empty());
  EXPECT_TRUE(has_line(text, "  [DEGRADED] Layers with issues: Process Monitor (cannot see open files)")) << text;
  EXPECT_TRUE(has_line(
      text, "  [DEGRADED] Layers with issues: Process Monitor (cannot see the maker of shared memory segment 7)"))
      << text;
  EXPECT_TRUE(has_line(text, "  Status:      COMPLETED WITH WARNINGS")) << text;
  EXPECT_TRUE(
      has_line(text, "  Not watched: Process Monitor (cannot see open files, the maker of shared memory segment 7)"))
      << text;
  EXPECT_FALSE(has_line(text, "  Not watched: Process Monitor (cannot see open files)")) << text;
  EXPECT_EQ(text.find("Removed"), std::string::npos) << text;
}

}  // namespace
}  // namespace oxlan::darize
