/*
 * Runs real commands through the orchestrator and checks what each task leaves behind: its record,
 * the counters, the log lines, the threat records sent to the colony, its processes and its
 * folder. Scripted layers stand in where a test must decide what the screen or the signature
 * memory answers, or must see what they were asked; some tests use no layers or the built-in ones.
 * A task passes through screening, then policy, then launch, and ends as COMPLETED, KILLED,
 * BLOCKED or ERROR. Durations are compared with generous bounds that lie below the sleeps in the
 * commands, so a slow machine does not fail them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "hive_warden/warden.hpp"
#include "hive_warden/warden_world.hpp"
#include "support/chains.hpp"
#include "support/process_watch.hpp"

namespace oxlan::hive_warden {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::ScriptedLayers;
using oxlan::testing::TempDir;
using oxlan::testing::WardenWorld;

std::vector<std::string> run_lines(const common::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const common::LogRecord& record : capture.records()) {
    // Records of other loggers are dropped, so that tests can compare the complete list of lines.
    if (record.logger == "oxlan.manager")
      lines.push_back(std::string(common::to_string(record.level)) + " " + record.message);
  }
  return lines;
}

pid_t pid_in(const fs::path& file) {
  const std::string text = oxlan::testing::slurp(file);
  // An empty file gives -1, which the callers rule out before they ask about the process. The line
  // feed written by echo does not matter, since stol stops at it.
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class RunTaskTest : public ::testing::Test {
 protected:
  // The tests compare INFO lines, so the level is set explicitly. The logger outlives the test,
  // which is why the destructor puts the level back to unset.
  RunTaskTest() { common::Logger::get("oxlan.manager").set_level(common::LogLevel::kInfo); }
  ~RunTaskTest() override { common::Logger::get("oxlan.manager").set_level(common::LogLevel::kNotSet); }
  // The folders a task may have left under the test's TMPDIR.
  std::vector<fs::path> leftover_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(world.tmp.path())) found.push_back(entry.path());
    return found;
  }
  WardenWorld world;
  // Files a test makes for itself live here and not in the world's TMPDIR, so they never count as
  // leftovers of a task.
  TempDir data;
};

TEST_F(RunTaskTest, AQuickCommandCompletesWithItsOutputAndPolicy) {
  HiveWarden warden(world.context(), built_in_layers(), "n");
  const TaskResult result = warden.run_task({"echo", "Hello from Oxlan!"});
  EXPECT_EQ(result.status, TaskStatus::COMPLETED);
  EXPECT_EQ(result.output, "Hello from Oxlan!\n");
  EXPECT_EQ(result.task_type, "code_execution");
  EXPECT_EQ(result.policy_used, "code_execution");
  EXPECT_TRUE(result.threats_detected.empty());
  EXPECT_TRUE(common::Regex::must("task_[0-9a-f]{8}").fullmatch(result.task_id).has_value());
  EXPECT_TRUE(common::Regex::must("cell_[0-9a-f]{6}").fullmatch(result.cell_id).has_value());
  EXPECT_EQ(warden.total_tasks(), 1);
  EXPECT_EQ(warden.total_safe(), 1);
  EXPECT_EQ(warden.tasks().at(result.task_id).output, result.output);
  EXPECT_EQ(warden.task_history().back()["status"], "COMPLETED");

  // A failing program still ran to its end; a given type without a policy records none.
  const TaskResult failing = warden.run_task({"sh", "-c", "echo oops >&2; exit 3"}, "no_such_type");
  EXPECT_EQ(failing.status, TaskStatus::COMPLETED);
  EXPECT_EQ(failing.error, "oops\n");
  EXPECT_EQ(failing.task_type, "no_such_type");
  EXPECT_EQ(failing.policy_used, "");
  EXPECT_EQ(warden.total_safe(), 2);
  EXPECT_NE(failing.task_id, result.task_id);
  EXPECT_TRUE(leftover_folders().empty());
}

TEST_F(RunTaskTest, OutputIsDecodedUnifiedAndCutToItsCharacters) {
  HiveWarden warden(world.context(), Layers::none());
  // printf itself turns these escapes into bytes. The pair and the lone carriage return each
  // become a line feed, and the byte 0xFF, which is not valid UTF-8, becomes U+FFFD.
  const TaskResult mixed = warden.run_task({"printf", "a\\r\\nb\\rc\\377"});
  EXPECT_EQ(mixed.status, TaskStatus::COMPLETED);
  EXPECT_EQ(mixed.output, "a\nb\nc\xef\xbf\xbd");

  // 12000 two-byte characters on standard output, 6000 on standard error.
  const TaskResult flood = warden.run_task(
      {"sh", "-c",
       "i=0; while [ $i -lt 1200 ]; do printf '\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
       "\xa9\xc3\xa9\xc3\xa9'; printf '\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9' >&2; i=$((i+1)); done"});
  EXPECT_EQ(flood.status, TaskStatus::COMPLETED);
  std::string ten_thousand;
  for (int i = 0; i < 10000; ++i) ten_thousand += "\xc3\xa9";
  EXPECT_EQ(flood.output, ten_thousand);
  // This cut is in bytes: 10000 bytes are 5000 two-byte characters. Standard error is therefore
  // kept to half of the 10000 characters allowed for standard output, and both streams here exceed
  // their limit.
  EXPECT_EQ(flood.error, ten_thousand.substr(0, 10000));
}

TEST_F(RunTaskTest, ATaskOverItsTimeOutIsKilledBroadcastAndCounted) {
  ScriptedLayers scripted;
  HiveWarden warden(world.context(), scripted.layers(), "n");
  const common::LogCapture capture;
  const TaskResult result = warden.run_task({"sh", "-c", "echo early; sleep 30"}, std::nullopt, 0.3);
  EXPECT_EQ(result.status, TaskStatus::KILLED);
  EXPECT_EQ(result.threats_detected, (std::vector<std::string>{"Timeout exceeded: 0.3s"}));
  // What a killed task had already written is not kept, although "early" was printed well before
  // the time-out.
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(warden.total_killed(), 1);
  EXPECT_EQ(warden.total_safe(), 0);
  ASSERT_EQ(scripted.gossip->made.size(), 1u);
  EXPECT_EQ(scripted.gossip->made[0].kill_reason, "['Timeout exceeded: 0.3s']");
  const std::string id = "[" + result.task_id + "] ";
  // The whole list is compared, so an additional line, such as one about degraded layers, would
  // fail here.
  EXPECT_EQ(run_lines(capture), (std::vector<std::string>{"INFO " + id + "Task type: code_execution",
                                                          "INFO " + id + "Policy: code_execution",
                                                          "INFO Threat broadcast: Killed task: code_execution"}));
  EXPECT_EQ(warden.get_stats()["total_killed"], 1);

  // A record the colony refuses leaves the task killed, with the layer named once.
  scripted.gossip->fails = true;
  const common::LogCapture refused;
  const TaskResult again = warden.run_task({"sleep", "30"}, std::nullopt, 0.2);
  EXPECT_EQ(again.status, TaskStatus::KILLED);
  const std::vector<std::string> lines = run_lines(refused);
  // Four lines are the type, the policy, the error and the warning; the broadcast line is missing
  // because the record was refused.
  ASSERT_EQ(lines.size(), 4u);
  // The line feed in the layer's message is logged as a backslash and an n, which keeps the record
  // on one line.
  EXPECT_EQ(lines[2], "ERROR [" + again.task_id + "] Colony Network error: relay refused\\n");
  EXPECT_EQ(lines[3], "WARNING [" + again.task_id + "] Degraded layers: Colony Network");
  EXPECT_EQ(warden.tasks().count(again.task_id), 1u);
  EXPECT_TRUE(leftover_folders().empty());
}

// A stop asked from outside ends the running task as its time-out would, long before that
// time-out, and a task asked for after it never starts: both KILLED, "Interrupted", and neither
// a threat the colony hears of.
TEST_F(RunTaskTest, AStopFromOutsideEndsTheTaskAndIsNoThreat) {
  ScriptedLayers scripted;
  HiveWarden warden(world.context(), scripted.layers(), "n");
  std::stop_source stop;
  // The token has to be handed over before the task starts, because run_task blocks this thread
  // until the task ends.
  warden.stop_on(stop.get_token());
  const fs::path started = data / "started";
  // Asks for the stop only after the command has made its file, so the stop surely meets a running
  // task and not one still being launched.
  std::jthread stopper([&] {
    if (oxlan::testing::eventually([&] { return fs::exists(started); })) stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  const TaskResult stopped =
      warden.run_task({"sh", "-c", "echo early; touch " + started.string() + "; sleep 60"}, std::nullopt, 60);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));  // only bounds a failure
  EXPECT_EQ(stopped.status, TaskStatus::KILLED);
  EXPECT_EQ(stopped.threats_detected, (std::vector<std::string>{"Interrupted"}));
  stopper.join();

  const fs::path ran = data / "ran";
  // A stop source cannot be reset, so the same token still asks for a stop. The missing file
  // proves that the command never began, yet the task is counted as killed.
  const TaskResult after = warden.run_task({"touch", ran.string()});
  EXPECT_EQ(after.status, TaskStatus::KILLED);
  EXPECT_EQ(after.threats_detected, (std::vector<std::string>{"Interrupted"}));
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(warden.total_killed(), 2);
  EXPECT_TRUE(scripted.gossip->made.empty());
  EXPECT_TRUE(leftover_folders().empty());
}

TEST_F(RunTaskTest, OutputWrittenAfterTheFirstProcessEndsIsReadUntilItCloses) {
  HiveWarden warden(world.context(), Layers::none());
  // The shell ends right after "early", while the background part still holds both pipes for about
  // a second. The task lasts until the pipes close, so the late lines belong to its output.
  const TaskResult late = warden.run_task({"sh", "-c", "(sleep 1; echo late; echo gone >&2) & echo early"});
  EXPECT_EQ(late.status, TaskStatus::COMPLETED);
  EXPECT_EQ(late.output, "early\nlate\n");
  EXPECT_EQ(late.error, "gone\n");

  // Output still open at the time-out: killed like any other task over its time, and what the
  // holder would still write never comes.
  const fs::path holder_pid = data / "holder.pid";
  // The holder leads a session of its own, so a signal to the task's process group would miss it.
  // The shell stores its pid so that the test can follow it after the task.
  const TaskResult held = warden.run_task(
      {"sh", "-c", "setsid sh -c 'sleep 30; echo late' & echo $! > '" + holder_pid.string() + "'; echo early"},
      std::nullopt, 3.0);
  EXPECT_EQ(held.status, TaskStatus::KILLED);
  EXPECT_EQ(held.threats_detected, (std::vector<std::string>{"Timeout exceeded: 3.0s"}));
  EXPECT_EQ(held.output, "");
  // The holder sleeps for 30 seconds, so a shorter duration shows that the task did not wait for
  // it to let go of the pipes.
  EXPECT_LT(held.duration_seconds, 25.0);
  ASSERT_GT(pid_in(holder_pid), 0);
  EXPECT_TRUE(oxlan::testing::process_ended(pid_in(holder_pid)));
  EXPECT_EQ(warden.total_safe(), 1);
  EXPECT_EQ(warden.total_killed(), 1);
}

TEST_F(RunTaskTest, EveryDescendantIsStoppedAtEveryEndEvenOneThatLeftTheSession) {
  HiveWarden warden(world.context(), Layers::none());
  // The child ends at once, leaving a new-session grandchild that no longer holds its output.
  const fs::path completed_pid = data / "completed.pid";
  // With its output sent to /dev/null the grandchild does not keep the pipes open, so the task
  // completes at once. The grandchild must be ended all the same.
  const TaskResult completed = warden.run_task(
      {"sh", "-c", "setsid sleep 30 >/dev/null 2>&1 & echo $! > '" + completed_pid.string() + "'; echo done"},
      std::nullopt, 20.0);
  EXPECT_EQ(completed.status, TaskStatus::COMPLETED);
  EXPECT_EQ(completed.output, "done\n");
  // Below both the time-out of 20 seconds and the sleep of 30, so neither of them can have ended
  // the task.
  EXPECT_LT(completed.duration_seconds, 15.0);
  ASSERT_GT(pid_in(completed_pid), 0);
  EXPECT_TRUE(oxlan::testing::process_ended(pid_in(completed_pid)));

  // The child overruns while such a grandchild holds the pipes: the kill does not wait for them.
  const fs::path killed_pid = data / "killed.pid";
  const TaskResult killed = warden.run_task(
      {"sh", "-c", "setsid sh -c 'sleep 30; echo late' & echo $! > '" + killed_pid.string() + "'; sleep 30"},
      std::nullopt, 0.5);
  EXPECT_EQ(killed.status, TaskStatus::KILLED);
  EXPECT_LT(killed.duration_seconds, 25.0);
  ASSERT_GT(pid_in(killed_pid), 0);
  EXPECT_TRUE(oxlan::testing::process_ended(pid_in(killed_pid)));
  EXPECT_TRUE(leftover_folders().empty());
}

// A task whose processes keep leaving it (chains that fork, lead a session of their own and end,
// the eight of them sending each other SIGCONT; they hold its output open) runs nothing once it is
// reported killed at its time-out.
TEST_F(RunTaskTest, ChainsThatKeepLeavingATaskRunNothingOnceItIsReportedKilled) {
  // Declared before the warden and therefore destroyed after it.
  const oxlan::testing::ChainReaper reaper;
  HiveWarden warden(world.context(), Layers::none());
  for (const std::string chains : {"chain:1", "chain:8"}) {
    SCOPED_TRACE(chains);
    const fs::path pids = data / ("pids-" + chains);
    const TaskResult result =
        warden.run_task({OXLAN_TEST_AGENT, pids.string(), "0", "0", "0", chains}, std::nullopt, 1.5);
    EXPECT_EQ(result.status, TaskStatus::KILLED);
    // Heartbeats must have been seen first; otherwise silence afterwards would also fit chains
    // that never started.
    EXPECT_GT(oxlan::testing::heartbeats(pids), 0u);
    std::string said;
    for (const std::string& threat : result.threats_detected) said += threat + "\n";
    // The threats are gathered only for this message, to show what the orchestrator reported when
    // a chain runs on.
    EXPECT_TRUE(oxlan::testing::no_heartbeat_for(pids, std::chrono::milliseconds(300)))
        << "the chains ran on after " << result.duration_seconds << " s:\n"
        << said;
  }
}

TEST_F(RunTaskTest, ATaskThatCannotRunEndsInErrorAndCountsOnlyAsATask) {
  ScriptedLayers scripted;
  HiveWarden warden(world.context(), scripted.layers());
  // Four ways of not being able to start: an unknown program, an empty command, a negative
  // time-out and one that is not a number. Each gives an ERROR record with a text, not an
  // exception.
  const std::vector<std::pair<std::vector<std::string>, double>> cases = {
      {{"no-such-program-oxlan"}, 5.0},
      {{}, 5.0},
      {{"echo", "x"}, -1.0},
      {{"echo", "x"}, std::nan("")},
  };
  for (const auto& [command, timeout] : cases) {
    const TaskResult result = warden.run_task(command, std::nullopt, timeout);
    EXPECT_EQ(result.status, TaskStatus::ERROR);
    EXPECT_FALSE(result.error.empty());
  }
  EXPECT_EQ(warden.total_tasks(), 4);
  // An ERROR raises total_tasks alone, so the three outcome counters need not add up to the number
  // of tasks.
  EXPECT_EQ(warden.total_safe() + warden.total_killed() + warden.total_blocked(), 0);
  EXPECT_TRUE(scripted.gossip->made.empty());
}

TEST_F(RunTaskTest, TheTaskRunsInAPrivateFolderWithoutOurSecretsOrDescriptors) {
  const oxlan::testing::ScopedEnv secret("OXLAN_SMTP_PASS", std::string("hunter2"));
  const oxlan::testing::ScopedEnv token("COLONY_SECRET", std::string("colony-key"));
  // The counterpart of the two above: an ordinary variable must still reach the child, so an
  // emptied environment would not pass.
  const oxlan::testing::ScopedEnv kept("OXLAN_WARDEN_KEPT", std::string("kept"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  // A copy made by dup2 never carries close-on-exec, so without the orchestrator's care the child
  // would inherit it. The fixed number lets the shell script look for it by name.
  ASSERT_EQ(::dup2(fds[0], 57), 57);
  HiveWarden warden(world.context(), Layers::none());
  const TaskResult result = warden.run_task(
      {"sh", "-c",
       "pwd; stat -c %a .; echo ${OXLAN_SMTP_PASS-unset} ${COLONY_SECRET-unset} ${OXLAN_TELEGRAM_TOKEN-unset} "
       "$OXLAN_WARDEN_KEPT; if [ -e /proc/self/fd/57 ]; then echo fd57; else echo no-fd57; fi"});
  ::close(57);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(result.status, TaskStatus::COMPLETED) << result.error;
  const std::vector<std::string> lines = common::text::split(result.output, "\n");
  ASSERT_GE(lines.size(), 4u);
  // The shell prints its real folder, so TMPDIR is resolved as well before the two are compared.
  EXPECT_EQ(fs::path(lines[0]).parent_path(), fs::canonical(world.tmp.path()));
  // The mode gives the owner full access and nobody else any.
  EXPECT_EQ(lines[1], "700");
  EXPECT_EQ(lines[2], "unset unset unset kept");
  EXPECT_EQ(lines[3], "no-fd57");
  EXPECT_FALSE(fs::exists(lines[0]));

  // What a task locks or links in its folder goes with it, and nothing outside is followed.
  const fs::path outside = data.write("keep.txt", "mine");
  // The inner folder is locked first, since it could not be reached through a locked parent.
  // Cleaning up must open both again, and must remove the link itself without touching the file it
  // points to.
  const TaskResult messy = warden.run_task(
      {"sh", "-c", "mkdir -p a/b && touch a/b/f && ln -s '" + outside.string() + "' link && chmod 000 a/b a"});
  EXPECT_EQ(messy.status, TaskStatus::COMPLETED) << messy.error;
  EXPECT_TRUE(leftover_folders().empty());
  EXPECT_EQ(oxlan::testing::slurp(outside), "mine");
}

TEST_F(RunTaskTest, ArgumentsAreScreenedAsTheCanonicalPathsTheChildSees) {
  ScriptedLayers scripted;
  const fs::path real = data.write("real.txt", "text");
  fs::create_symlink(real, data / "link.txt");
  data.write("here.txt", "relative to us, not to the task");
  HiveWarden warden(world.context(), scripted.layers());
  const fs::path old_cwd = fs::current_path();
  // The test moves to the folder that holds here.txt, so resolving the argument against our own
  // working folder would find it. The child looks in its private folder, where the name does not
  // exist, and so it must not be screened.
  fs::current_path(data.path());
  const TaskResult result = warden.run_task({"cat", (data / "link.txt").string(), "here.txt", "HTTPS://Example.test"});
  fs::current_path(old_cwd);
  EXPECT_EQ(result.status, TaskStatus::COMPLETED);
  // The link is asked about under its target's canonical path and the URL exactly as written. The
  // bare name is absent from the list.
  EXPECT_EQ(scripted.screen->asked,
            (std::vector<std::string>{"file:" + fs::canonical(real).string(), "url:HTTPS://Example.test"}));
  // The signature memory is asked about files and not about URLs.
  EXPECT_EQ(scripted.memory->asked, (std::vector<std::string>{fs::canonical(real).string()}));
}

TEST_F(RunTaskTest, AFailingScreenDegradesOnceAndScreeningGoesOn) {
  ScriptedLayers scripted;
  scripted.screen->flagged_urls["http://bad.test"] = {"Suspicious TLD: .test", "it's odd"};
  HiveWarden warden(world.context(), scripted.layers());
  const common::LogCapture capture;
  const TaskResult result =
      warden.run_task({"true", data.path().string(), "/", "http://bad.test", "."}, "code_execution");
  EXPECT_EQ(result.status, TaskStatus::COMPLETED);
  EXPECT_EQ(result.threats_detected,
            (std::vector<std::string>{"[WARNING] Gate-Probe encountered an error. Continuing with reduced protection.",
                                      R"(URL flagged: ['Suspicious TLD: .test', "it's odd"])"}));
  // The signature match went over every path, the task's own folder (".") among them.
  EXPECT_EQ(scripted.memory->asked.size(), 3u);
  const std::vector<std::string> lines = run_lines(capture);
  int errors = 0;
  for (const std::string& line : lines) {
    if (line.rfind("ERROR", 0) == 0) {
      ++errors;
      EXPECT_NE(line.find("Gate-Probe error: [Errno 21] Is a directory: "), std::string::npos);
      // No raw escape character may reach the log line.
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << "escaped: " << line;
    }
  }
  // Each failure is logged, but the record carries one warning and the last line names the layer
  // once.
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(lines.back(), "WARNING [" + result.task_id + "] Degraded layers: Gate-Probe");
}

TEST_F(RunTaskTest, ScreeningAndTheSignatureMemoryBlockBeforeAnythingRuns) {
  ScriptedLayers scripted;
  const fs::path flagged = data.write("payload.bin", "x");
  const fs::path known = data.write("known.bin", "y");
  const fs::path marker = data / "ran";
  // The scripted answers are keyed by canonical path, because that is the form in which the layers
  // are asked.
  scripted.screen->flagged_files[fs::canonical(flagged)] = {"Dangerous extension: .bin"};
  scripted.memory->hits[fs::canonical(known)] = SignatureHit{"Evil Miner", 0.91234};
  scripted.memory->failing = {fs::canonical(data.path())};
  HiveWarden warden(world.context(), scripted.layers());
  const common::LogCapture capture;

  // The marker does not exist yet, so it is no path to screen; the flagged file blocks. The memory
  // is not consulted after that, and policy and cell stay empty because they are settled later.
  const TaskResult blocked = warden.run_task({"touch", marker.string(), flagged.string()});
  EXPECT_EQ(blocked.status, TaskStatus::BLOCKED);
  EXPECT_EQ(blocked.threats_detected, (std::vector<std::string>{"Pre-scan blocked: ['Dangerous extension: .bin']"}));
  EXPECT_TRUE(scripted.memory->asked.empty());
  EXPECT_EQ(blocked.policy_used, "");
  EXPECT_EQ(blocked.cell_id, "");

  // The folder makes the screen and then the memory fail, and matching still goes on to the known
  // file. Its score of 0.91234 is shown with three decimals, as 0.912.
  const TaskResult matched = warden.run_task({"touch", marker.string(), data.path().string(), known.string()});
  EXPECT_EQ(matched.status, TaskStatus::BLOCKED);
  EXPECT_EQ(matched.threats_detected,
            (std::vector<std::string>{"[WARNING] Gate-Probe encountered an error. Continuing with reduced protection.",
                                      "[WARNING] Threat pattern matching encountered an error. Continuing with "
                                      "gate-probe results only.",
                                      "Known threat: Evil Miner (match 0.912)"}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(warden.total_blocked(), 2);
  EXPECT_EQ(warden.total_tasks(), 2);
  // The summary of degraded layers is missing for a blocked task, even though the second one did
  // meet failing layers.
  for (const std::string& line : run_lines(capture)) EXPECT_EQ(line.find("Degraded layers"), std::string::npos);
  EXPECT_TRUE(leftover_folders().empty());
}

TEST_F(RunTaskTest, WithoutScreenOrMemoryTheTaskRunsUnscreened) {
  ScriptedLayers scripted;
  Layers layers = scripted.layers();
  layers.gate_probe = nullptr;
  layers.threat_db = nullptr;
  layers.hive_wire = nullptr;
  HiveWarden warden(world.context(), std::move(layers));
  const fs::path flagged = data.write("payload.bin", "x");
  // The screen would flag this file if it were asked, so a completed task proves that the missing
  // layer was passed over.
  scripted.screen->flagged_files[fs::canonical(flagged)] = {"never asked"};
  const TaskResult result = warden.run_task({"cat", flagged.string()});
  EXPECT_EQ(result.status, TaskStatus::COMPLETED);
  EXPECT_EQ(result.output, "x");
  EXPECT_TRUE(result.threats_detected.empty());
  const TaskResult killed = warden.run_task({"sleep", "30"}, std::nullopt, 0.2);
  EXPECT_EQ(killed.status, TaskStatus::KILLED);
  // With no hive_wire the kill is counted and recorded, but nothing is sent.
  EXPECT_TRUE(scripted.gossip->made.empty());
}

// A folder fails the real screen (one degraded layer); a FIFO is refused unread, never waited on.
TEST_F(RunTaskTest, TheRealScreenDegradesOnAFolderAndRefusesAFifo) {
  HiveWarden warden(world.context(), built_in_layers(), "n");
  const fs::path fifo = data / "pipe";
  // Opening a FIFO to read waits for a writer, and none ever comes here, so the screen has to
  // judge it by its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The folder comes first and only degrades the screen. Screening goes on to the FIFO, which
  // blocks the task before ls runs.
  const TaskResult result = warden.run_task({"ls", data.path().string(), fifo.string()});
  EXPECT_EQ(result.status, TaskStatus::BLOCKED);
  EXPECT_EQ(result.threats_detected,
            (std::vector<std::string>{"[WARNING] Gate-Probe encountered an error. Continuing with reduced protection.",
                                      "Pre-scan blocked: ['Not a regular file: " + fifo.string() + "']"}));
}

}  // namespace
}  // namespace oxlan::hive_warden
