// `oxlan darize` through the engine, and `oxlan-module darize`, run as child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boxes.hpp"
#include "common/text.hpp"
#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::process_ended;
using oxlan::testing::ProgramRun;
using oxlan::testing::run_program;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// The fake docker comes first on PATH whatever this machine has in /usr/bin: with its engine
// answering (the container road) or not (the host road). The run with a docker in /usr/bin leaves
// this file's fixtures out on that account (tests/CMakeLists.txt).
const std::string kPath = std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin";
const std::vector<std::pair<std::string, std::string>> kNoEngine = {{"FAKE_DOCKER_EXIT_info", "1"}};
const std::string kRule(50, '=');
// What a run on the host says after its banner: the limits it shows hold only in a container.
const std::string kNoLimits =
    "  No container engine: the CPU, memory and network limits are not applied, only the time-out\n";

std::string banner(const std::string& mode = "balanced") {
  return "\n" + kRule + "\n  Oxlan Darize | Mode: " + mode + "\n" + kRule + "\n";
}

// A home whose settings say the first-run wizard has completed.
class EngineRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".oxlan");
    std::ofstream(home_ / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  }

  // Runs oxlan on the host road, or with `env` (the fake docker's settings) when given.
  ProgramRun oxlan(const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>> env = kNoEngine) {
    env.emplace_back("PATH", kPath);
    return run_program("oxlan", args, home_.path(), env);
  }

  std::vector<fs::path> incidents() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_ / ".oxlan/logs", ec)) found.push_back(entry.path());
    return found;
  }

  TempDir home_;
};

TEST_F(EngineRoadTest, StatusBoxAndItsDefaults) {
  fs::create_directories(home_ / ".oxlan/logs");
  for (const char* name : {"incident_1.json", "incident_2.json", "incident_3.json"}) {
    std::ofstream(home_ / ".oxlan/logs" / name) << "{}";
  }
  const std::vector<std::pair<std::string, std::string>> answering = {};  // the fake docker's engine answers
  ProgramRun run = oxlan({"darize", "--status"}, answering);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, testing::kStatusBoxExample);
  EXPECT_EQ(run.err, "");

  // No action at all, and `darize run` without words, end in the box too.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"darize"}, {"darize", "run"}, {"darize", "--mode", "supervised"}}) {
    EXPECT_EQ(oxlan(args, answering).out, testing::kStatusBoxExample) << common::text::join(args, " ");
  }

  // --mode for one invocation shows, and is not saved; --threats loses against --status.
  run = oxlan({"darize", "--mode", "paranoid", "--status", "--threats"}, answering);
  EXPECT_NE(run.out.find("\n║  Mode:                          paranoid  ║\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Threat Database"), std::string::npos);
  EXPECT_NE(slurp(home_ / ".oxlan/config.json").find("\"balanced\""), std::string::npos);

  // Without a container engine the task runs as a plain process.
  EXPECT_NE(oxlan({"darize", "--status"}).out.find("\n║  Runtime:                     Subprocess  ║\n"),
            std::string::npos);
}

TEST_F(EngineRoadTest, EachStatusBoxLineHasItsOwnLength) {
  // The title two characters wider than the frame, the value lines one, the Threats line and
  // "This session:" as wide.
  fs::create_directories(home_ / ".oxlan/logs");
  std::ofstream(home_ / ".oxlan/logs/incident_1.json") << "{}";
  const ProgramRun run = oxlan({"darize", "--status"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(testing::framed_line_lengths(run.out),
            (std::vector<std::size_t>{44, 46, 44, 45, 45, 45, 44, 45, 45, 45, 44, 44, 45, 45, 45, 45, 44}))
      << run.out;
  EXPECT_NE(run.out.find("\n║  Incidents:                     1 logged  ║\n"), std::string::npos) << run.out;
}

// An input file that is not there ends the command with an error and status 1, before the
// first-run set-up or any run; the same name with a file there runs.
TEST_F(EngineRoadTest, AMissingInputFileFailsWithStatusOne) {
  fs::remove(home_ / ".oxlan/config.json");  // the wizard would ask first, from no input
  const fs::path dangling = home_ / "dangling";
  fs::create_symlink(home_ / "gone", dangling);
  const std::string missing = (home_ / "no-such-file.pdf").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"darize", "--analyze", missing}, missing},
      {{"darize", "--analyze", dangling.string()}, dangling.string()},
      {{"darize", "--timeout", "20", "--run", missing, "x"}, missing},
  };
  for (const auto& [args, named] : cases) {
    const ProgramRun run = oxlan(args);
    EXPECT_EQ(run.exit_code, 1) << named;
    EXPECT_EQ(run.out, "Error: File not found: " + named + "\n") << named;
    EXPECT_FALSE(fs::exists(home_ / ".oxlan/config.json"));
  }
  EXPECT_EQ(oxlan({"scan", "file", missing}).exit_code, 1);

  std::ofstream(home_ / ".oxlan/config.json") << R"({"first_run_complete": true})";
  const fs::path notes = home_.write("notes.txt", "plain words\n");
  const ProgramRun present = oxlan({"darize", "--analyze", notes.string()});
  EXPECT_EQ(present.exit_code, 0) << present.err;
  EXPECT_NE(present.out.find("Task completed safely"), std::string::npos) << present.out;
}

// On the parsed roads a --timeout of 0 runs the engine's task with the settings' longest, and a
// larger one is taken as given; one that would stop the task at once is a usage error. The
// `darize run` fast path reads no settings, refuses nothing and hands the runner what it took.
TEST_F(EngineRoadTest, ATimeOutIsTakenAsGivenZeroAsTheLongest) {
  std::ofstream(home_ / ".oxlan/config.json", std::ios::trunc)
      << R"({"mode": "balanced", "first_run_complete": true, "max_timeout_seconds": 600})";
  const std::vector<std::pair<std::vector<std::string>, std::string>> taken = {
      {{"darize", "--timeout", "0", "--run", "echo", "x"}, "MB | Timeout 600s\n"},
      {{"darize", "--timeout=601", "--run", "echo", "x"}, "MB | Timeout 601s\n"},
  };
  for (const auto& [args, limit] : taken) {
    const ProgramRun run = oxlan(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(limit), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\u2705 Task completed safely ("), std::string::npos) << run.out;
  }
  const std::vector<std::vector<std::string>> refused = {
      {"darize", "--timeout", "-5", "--run", "echo", "x"},
      {"darize", "--timeout", "20", "run", "echo", "--timeout", "0"},
  };
  for (const std::vector<std::string>& args : refused) {
    const ProgramRun run = oxlan(args);
    const std::string line = common::text::join(args, " ");
    EXPECT_EQ(run.exit_code, 2) << line;
    EXPECT_EQ(run.out, "") << line;
    EXPECT_TRUE(run.err.starts_with("usage: oxlan darize")) << line << run.err;
    EXPECT_NE(run.err.find("oxlan darize: error: argument --timeout: "), std::string::npos) << line << run.err;
  }

  std::ofstream(home_ / ".oxlan/config.json", std::ios::trunc) << "{broken";
  const std::pair<std::string, std::string> fast_cases[] = {{"601", "601"},
                                                            {"99999999999999999999999", "9223372036854775807"}};
  for (const auto& [given, shown] : fast_cases) {
    const ProgramRun fast = oxlan({"darize", "run", "echo", "--timeout", given});
    EXPECT_EQ(fast.exit_code, 0) << fast.err;
    EXPECT_EQ(fast.err, "");
    EXPECT_TRUE(oxlan::testing::has_line(fast.out, "  Timeout:     " + shown + "s")) << fast.out;
  }
}

TEST_F(EngineRoadTest, ThreatsReport) {
  fs::create_directories(home_ / ".oxlan/logs");
  for (const char* name : {"incident_1.json", "incident_2.json", "incident_3.json"}) {
    std::ofstream(home_ / ".oxlan/logs" / name) << "{}";
  }
  const ProgramRun run = oxlan({"darize", "--threats"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "\nThreat Database: Active\nIncidents logged: 3\nCommunity Darize: Active\n");
}

TEST_F(EngineRoadTest, AnalyzeOfAnExecutableIsBlocked) {
  const fs::path elf = home_.write("tool.bin", std::string("\x7f"
                                                           "ELF\x02\x01\x01",
                                                           7));
  const ProgramRun run = oxlan({"darize", "--analyze", elf.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, banner() +
                         "  Task type: file_analysis\n"
                         "  BLOCKED: Executable file detected \u2014 blocked for safety\n"
                         "\n\U0001F6E1  Task was stopped: Executable file detected \u2014 blocked for safety\n");
}

TEST_F(EngineRoadTest, RunOnTheHostPrintsTheResultAndOutput) {
  const ProgramRun run = oxlan({"darize", "--run", "echo", "hello", "--timeout", "20"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string head = banner() +
                           "  Task type: code_execution\n"
                           "  Protection: CPU 90% | MEM 512MB | Timeout 20s\n"
                           "  Running: echo hello\n" +
                           kRule + "\n\n" + kNoLimits + "\n\u2705 Task completed safely (";
  ASSERT_TRUE(common::text::starts_with(run.out, head)) << run.out;
  EXPECT_TRUE(common::text::ends_with(run.out, "s)\n\nOutput:\nhello\n\n")) << run.out;
}

TEST_F(EngineRoadTest, RunInTheFakeContainerRecordsItsArgumentsAndReportsTheOomKill) {
  const fs::path args_file = home_ / "docker-args";
  const ProgramRun run = oxlan({"darize", "--mode", "paranoid", "--run", "python3", "agent.py"},
                               {{"FAKE_DOCKER_ARGS", args_file.string()}, {"FAKE_DOCKER_EXIT", "137"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> args = common::text::split(slurp(args_file));
  const std::vector<std::string> expected = {"run",
                                             "--rm",
                                             "--name",
                                             "<name>",
                                             "--read-only",
                                             "--tmpfs",
                                             "/tmp:size=64m,noexec",
                                             "--memory=256m",
                                             "--cpus=0.5",
                                             "--pids-limit=64",
                                             "--security-opt=no-new-privileges:true",
                                             "--cap-drop=ALL",
                                             "--user=worker",
                                             "--network=none",
                                             "--stop-timeout=300",
                                             "oxlan-cell:latest",
                                             "python3",
                                             "agent.py"};
  ASSERT_EQ(args.size(), expected.size()) << slurp(args_file);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 3) {
      EXPECT_TRUE(common::text::starts_with(args[i], "oxlan-engine-")) << args[i];
    } else {
      EXPECT_EQ(args[i], expected[i]);
    }
  }
  EXPECT_TRUE(common::text::ends_with(
      run.out, kRule + "\n\n\n\u26A0\uFE0F  Oxlan Darize killed a task: Container killed by resource limits (OOM/CPU)\n"
                       "\n\U0001F6E1  Task was stopped: Container killed by resource limits (OOM/CPU)\n"))
      << run.out;

  const std::vector<fs::path> files = incidents();
  ASSERT_EQ(files.size(), 1u);
  struct stat info {};
  ::stat(files[0].c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string record = slurp(files[0]);
  EXPECT_NE(record.find("\"kill_reason\": \"Container killed by resource limits (OOM/CPU)\",\n  \"exit_code\": 137\n}"),
            std::string::npos)
      << record;
}

TEST_F(EngineRoadTest, ContainerEngineFailureIsAFailedRunNotASafeOne) {
  for (const std::string code : {"125", "126", "127"}) {
    const ProgramRun run =
        oxlan({"darize", "--run", "agent"},
              {{"FAKE_DOCKER_EXIT", code}, {"FAKE_DOCKER_STDERR", "Unable to find image 'oxlan-cell:latest'"}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.find("completed safely"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n\u274C Task failed: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(exit code " + code + ")\n\nError:\nUnable to find image 'oxlan-cell:latest'\n"),
              std::string::npos)
        << run.out;
  }
  EXPECT_TRUE(incidents().empty());

  const ProgramRun missing = oxlan({"darize", "--run", "no-such-agent-xyz"});
  EXPECT_TRUE(common::text::ends_with(missing.out,
                                      "\n\u274C Task failed: Command not found: no-such-agent-xyz (exit code 127)\n"
                                      "\nError:\nCommand not found: no-such-agent-xyz\n"))
      << missing.out;
}

TEST_F(EngineRoadTest, FailedTaskShowsItsCodeAndEscapedOutput) {
  const fs::path script =
      home_.write("agent.sh", "printf '\\033]0;PWN\\007out\\tput\\n'; printf 'bad\\033[2J\\n' >&2; exit 3\n");
  const ProgramRun run = oxlan({"darize", "--run", "sh", script.string(), "\x1b[2J"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find("completed safely"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x07'), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  Running: sh " + script.string() + " \\x1b[2J\n"), std::string::npos) << run.out;
  EXPECT_TRUE(common::text::ends_with(run.out,
                                      "\n\u274C Task failed: The task exited with an error (exit code 3)\n"
                                      "\nError:\nbad\\x1b[2J\n"
                                      "\nOutput:\n\\x1b]0;PWN\\x07out\tput\n\n"))
      << run.out;
  EXPECT_TRUE(incidents().empty());
}

TEST_F(EngineRoadTest, HostTimeoutKillsTheAgentAndItsChildren) {
  const fs::path pid_file = home_ / "child.pid";
  const fs::path script = home_.write("agent.sh", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run = oxlan({"darize", "--timeout", "1", "--run", "sh", script.string()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(common::text::ends_with(run.out,
                                      "\n\u26A0\uFE0F  Oxlan Darize killed a task: Timeout exceeded (1s)\n"
                                      "\n\U0001F6E1  Task was stopped: Timeout exceeded (1s)\n"))
      << run.out;
  EXPECT_EQ(incidents().size(), 1u);

  const pid_t child = static_cast<pid_t>(std::stol(std::string(common::text::strip(slurp(pid_file)))));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_ended(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the agent's background child outlived the time-out";
}

// A task that ends while its background and setsid children still run: all of them are stopped
// and the report says how many.
TEST_F(EngineRoadTest, ProcessesTheTaskLeftRunningAreStoppedAndCounted) {
  const fs::path pids = home_ / "left.pids";
  const fs::path script =
      home_.write("bg.sh", "sleep 301 &\necho $! > '" + pids.string() + "'\nsetsid sleep 302 &\necho $! >> '" +
                               pids.string() + "'\necho started\n");
  const ProgramRun run = oxlan({"darize", "--run", "sh", script.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\u2705 Task completed safely ("), std::string::npos) << run.out;
  EXPECT_TRUE(
      common::text::ends_with(run.out, "s)\n  Stopped 2 processes the task left running\n\nOutput:\nstarted\n\n"))
      << run.out;
  for (const std::string& line : common::text::splitlines(slurp(pids))) {
    const pid_t left = static_cast<pid_t>(std::stol(line));
    EXPECT_TRUE(process_ended(left)) << "process " << left << " outlived the task";
  }
}

// A task that stops its watcher (SIGSTOP, which no program can take) and resumes it later ran
// unwatched meanwhile: the run stops it as an interrupted one, naming the gap; the terminal's stop
// signals, sent by the task, end the run as the other signals do.
TEST_F(EngineRoadTest, ATaskThatStopsItsWatcherEndsItsOwnRun) {
  for (const int signal : {SIGSTOP, SIGTSTP, SIGTTOU}) {
    const std::string name = ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    const fs::path script = home_.write(
        "stops-" + name + ".sh", "kill -s " + name + " $PPID\nsleep 1\nkill -s CONT $PPID\nsleep 5\necho done\n");
    const ProgramRun run = oxlan({"darize", "--run", "sh", script.string()});
    EXPECT_EQ(run.exit_code, 128 + signal) << run.out;
    const std::string reason = signal == SIGSTOP ? "Watch stopped for " : "Interrupted by SIG" + name + ": ";
    EXPECT_NE(run.out.find("\n\U0001F6D1 " + reason), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": the task was stopped with everything it started\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Task completed safely"), std::string::npos) << run.out;
  }
}

// A SIGCONT from the task that follows no stop ends nothing; a stop resumed only once the task
// has ended, with the thread that takes this program's signals the last to run, still ends the
// run as a stop, naming its gap.
TEST_F(EngineRoadTest, ASigcontEndsTheRunOnlyAfterAStop) {
  const fs::path wakes = home_.write("wakes.sh", "kill -s CONT $PPID\nsleep 1\necho done\n");
  const ProgramRun woken = oxlan({"darize", "--run", "sh", wakes.string()});
  EXPECT_EQ(woken.exit_code, 0) << woken.out;
  EXPECT_NE(woken.out.find("Task completed safely"), std::string::npos) << woken.out;
  EXPECT_EQ(woken.out.find("Watch stopped"), std::string::npos) << woken.out;

  const fs::path pids_file = home_ / "agent-pids";
  const ProgramRun stopped =
      oxlan({"darize", "--run", OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "30", "stop-watcher-late"});
  EXPECT_EQ(stopped.exit_code, 128 + SIGSTOP) << stopped.out;
  EXPECT_NE(stopped.out.find("\n\U0001F6D1 Watch stopped for "), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("Task completed safely"), std::string::npos) << stopped.out;
}

TEST_F(EngineRoadTest, DamagedSettingsEndTheRoadWithStatusOne) {
  for (const std::string bad : {"{broken", R"({"mode": "Paranoid"})", "[]", "{\"mode\": \"\\u001b]0;PWN\\u0007\"}"}) {
    std::ofstream(home_ / ".oxlan/config.json", std::ios::trunc) << bad;
    const ProgramRun run = oxlan({"darize", "--status"});
    EXPECT_EQ(run.exit_code, 1) << bad;
    EXPECT_EQ(run.out, "") << bad;
    EXPECT_TRUE(run.err.starts_with("oxlan: error: ")) << bad << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(slurp(home_ / ".oxlan/config.json"), bad);  // nothing overwritten
  }
}

TEST(EngineDemoTest, ThreeStepDemonstration) {
  TempDir home;
  std::vector<std::pair<std::string, std::string>> env = kNoEngine;
  env.emplace_back("PATH", kPath);
  const ProgramRun run = run_program("oxlan-module", {"darize", "ui"}, home.path(), env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string expected =
      kRule + "\n OXLAN DARIZE \u2014 CONSUMER DEMO\n" + kRule + "\n" + "\n--- Demo 1: Safe command ---\n" + banner() +
      "  Task type: code_execution\n"
      "  Protection: CPU 90% | MEM 512MB | Timeout 10s\n"
      "  Running: python3 -c print('Hello from a safe agent!')\n" +
      kRule + "\n\n" + kNoLimits + "Result: completed | Safe: True\n" +
      "\n--- Demo 2: Infinite loop (timeout kill) ---\n" + banner() +
      "  Task type: code_execution\n"
      "  Protection: CPU 90% | MEM 512MB | Timeout 3s\n"
      "  Running: python3 -c import time\nwhile True: time.sleep(0.1)\n" +
      kRule + "\n\n" + kNoLimits + "\n\u26A0\uFE0F  Oxlan Darize killed a task: Timeout exceeded (3s)\n" +
      "Result: killed | Reason: Timeout exceeded (3s)\n" + "\n--- Demo 3: Darize Status ---\n" +
      "\n"
      "╔══════════════════════════════════════════╗\n"
      "║           Oxlan Darize v0.4.0              ║\n"
      "╠══════════════════════════════════════════╣\n"
      "║  Mode:                          balanced  ║\n"
      "║  Runtime:                     Subprocess  ║\n"
      "║  OpenClaw:                     Not found  ║\n"
      "║  Threats:               Database active  ║\n"
      "║  Incidents:                     1 logged  ║\n"
      "║  Community:                       Active  ║\n"
      "║  Anomaly:                         Active  ║\n"
      "╠══════════════════════════════════════════╣\n"
      "║  This session:                           ║\n"
      "║    Tasks run:                          2  ║\n"
      "║    Safe:                               1  ║\n"
      "║    Blocked:                            0  ║\n"
      "║    Threats caught:                     1  ║\n"
      "╚══════════════════════════════════════════╝\n"
      "\n"
      "\n" +
      kRule + "\n ALL DEMOS PASSED\n" + kRule + "\n";
  EXPECT_EQ(run.out, expected);
}

// The processes still running whose environment holds `mark`: what a program started with it
// set, and everything that started after.
std::vector<pid_t> demo_processes_marked(const std::string& mark) {
  std::vector<pid_t> found;
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  if (!table) return found;
  for (const auto& [pid, entry] : table->entries()) {
    if (entry.ended()) continue;
    const std::string environ = slurp("/proc/" + std::to_string(pid) + "/environ");
    if (environ.find("OXLAN_TEST_MARK=" + mark + '\0') != std::string::npos) found.push_back(pid);
  }
  return found;
}

// How a test starts a program it signals: with HOME = `home`, no colour, no colony, the tests'
// PATH and `env`, and what the program leaves kept for the test to see.
common::ProcessOptions signalled_options(const fs::path& home,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  common::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  options.stop_leftovers = false;  // what the run leaves stays, so the test can see it
  options.env_set = {{"HOME", home.string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}, {"PATH", kPath}};
  options.env_set.insert(options.env_set.end(), env.begin(), env.end());
  options.env_unset = {"FORCE_COLOR"};
  return options;
}

// Ctrl+C and every other signal that would end the program, while a task of the demonstration
// runs: the task is stopped with everything it started, the demonstration ends there and says
// so, and the status is 128 and the signal's number.
TEST(EngineDemoTest, EverySignalThatWouldEndItStopsTheTaskAndEndsWithItsStatus) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    if (oxlan::testing::signal_ignored_here(signal)) continue;  // inherited as ignored
    TempDir home;
    const std::string mark = std::to_string(::getpid()) + "-" + name;
    std::vector<std::pair<std::string, std::string>> env = kNoEngine;
    env.emplace_back("OXLAN_TEST_MARK", mark);
    const common::ProcessOptions options = signalled_options(home.path(), env);
    oxlan::testing::SignalledRun run({oxlan::testing::built_program("oxlan-module").string(), "darize"}, options);
    ASSERT_TRUE(run.started());
    // The second task, the loop, runs.
    ASSERT_TRUE(run.wait_for_text("--- Demo 2: Infinite loop (timeout kill) ---")) << run.output();
    ASSERT_TRUE(oxlan::testing::eventually([&] {
      static_cast<void>(run.output_now());
      for (const pid_t pid : demo_processes_marked(mark)) {
        if (pid != run.pid()) return true;
      }
      return false;
    })) << run.output();
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, 128 + signal) << ended.out;
    EXPECT_NE(
        ended.out.find("\n\U0001F6D1 Interrupted by " + name + ": the task was stopped with everything it started\n"),
        std::string::npos)
        << ended.out;
    EXPECT_EQ(ended.out.find("Result: killed"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find("ALL DEMOS PASSED"), std::string::npos) << ended.out;
    EXPECT_TRUE(oxlan::testing::eventually([&] { return demo_processes_marked(mark).empty(); }));
  }
}

// `oxlan darize --run` stopped from outside: the task's whole tree (and its container) is
// stopped, the result is printed as an interrupted run, and the status is the signal's.
class EngineInterruptTest : public EngineRoadTest {
 protected:
  oxlan::testing::SignalledRun start(const std::vector<std::string>& args,
                                     std::vector<std::pair<std::string, std::string>> env = kNoEngine) {
    std::vector<std::string> argv{oxlan::testing::built_program("oxlan").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace(env.begin(), "FAKE_DOCKER_ARGS", (home_ / "docker-calls").string());
    return oxlan::testing::SignalledRun(argv, signalled_options(home_.path(), env));
  }
  static std::size_t left_running(const std::string& mark) {
    const std::vector<pid_t> left = oxlan::testing::live_processes_naming(mark);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    return left.size();
  }
};

TEST_F(EngineInterruptTest, ASignalStopsTheTasksWholeTreeAndPrintsAnInterruptedRun) {
  // Every signal that would end the program, those the system also raises for a fault or a
  // limit included, when another process sends it.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGXFSZ, SIGPIPE, SIGSEGV, SIGABRT, SIGBUS, SIGSYS,
                           SIGTRAP, SIGILL, SIGFPE}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    if (oxlan::testing::signal_ignored_here(signal)) continue;  // inherited as ignored
    const fs::path pids_file = home_ / ("task-pids-" + name);
    auto run = start({"darize", "--timeout", "60", "--run", OXLAN_TEST_AGENT, pids_file.string(), "2", "0", "55"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; }));
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, 128 + signal) << ended.out;
    EXPECT_NE(
        ended.out.find("\n\U0001F6D1 Interrupted by " + name + ": the task was stopped with everything it started\n"),
        std::string::npos)
        << ended.out;
    EXPECT_EQ(left_running(pids_file.string()), 0u);
  }
  EXPECT_TRUE(incidents().empty());  // an interruption is no threat

  // A SIGKILL cannot be taken: the task's first process still goes with the program.
  const fs::path pids_file = home_ / "task-pids-SIGKILL";
  auto run = start({"darize", "--timeout", "60", "--run", OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "55"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; }));
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.finish().exit_code, -SIGKILL);
  EXPECT_TRUE(
      oxlan::testing::eventually([&] { return oxlan::testing::live_processes_naming(pids_file.string()).empty(); }));
  EXPECT_EQ(left_running(pids_file.string()), 0u);
}

TEST_F(EngineInterruptTest, ASignalKillsTheTasksContainer) {
  for (const int signal : {SIGTERM, SIGXCPU, SIGSEGV}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    const fs::path calls = home_ / "docker-calls";
    fs::remove(calls);
    const std::string mark = "53." + std::to_string(1000 + ::getpid() % 50000) + std::to_string(signal);
    auto run = start({"darize", "--timeout", "60", "--run", "agent"}, {{"FAKE_DOCKER_SLEEP_run", mark}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(calls).starts_with("run "); })) << slurp(calls);
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, 128 + signal) << ended.out;
    EXPECT_NE(ended.out.find("\n\U0001F6D1 Interrupted by " + name + ": the task was stopped"), std::string::npos)
        << ended.out;
    const std::vector<std::string> lines = common::text::split(common::text::strip(slurp(calls)), "\n");
    ASSERT_EQ(lines.size(), 2u) << slurp(calls);
    const std::vector<std::string> started = common::text::split(lines[0]);
    const auto named = std::find(started.begin(), started.end(), "--name");
    ASSERT_NE(named, started.end());
    ASSERT_NE(named + 1, started.end());
    EXPECT_EQ(lines[1], "kill " + *(named + 1));
    EXPECT_EQ(left_running(mark), 0u);
  }
  EXPECT_TRUE(incidents().empty());
}

}  // namespace
}  // namespace oxlan::darize
