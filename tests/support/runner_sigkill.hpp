#pragma once
// A runner (`oxlan`, or a program that runs an orchestrator task) ended by SIGKILL mid-task, and
// what it leaves: the task to run (one that keeps a process beating), and the kill with the look
// at what is left. The runner goes through oxlan_test_reaper with a long lingering, so that what
// is left is seen running (reaped as it ends, never ended by the reaper) until the look is over.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "proc_info/process_table.hpp"
#include "support/chains.hpp"
#include "support/process_watch.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

// A task that keeps a process beating: `SCRIPT plain BEATS READY` beats from a child of the
// task's first process, in its group; `SCRIPT daemon BEATS READY` from a process that left the
// task as daemon(3) leaves it (a child that ends at once, its child in a session of its own). A
// beat is a line appended to BEATS, every hundredth of a second; READY is written once the first
// has come, and the first process then sleeps a minute. Writes the script into `folder` and
// answers its path.
inline std::filesystem::path beating_task(const TempDir& folder) {
  const std::filesystem::path script = folder.write("beating-task.sh",
                                                    "#!/bin/sh\n"
                                                    "beat() { while :; do echo >> \"$1\"; sleep 0.01; done; }\n"
                                                    "case \"$1\" in\n"
                                                    "  plain) beat \"$2\" & ;;\n"
                                                    "  daemon) ( setsid \"$0\" beat \"$2\" & ) ;;\n"
                                                    "  beat) beat \"$2\"; exit 0 ;;\n"
                                                    "esac\n"
                                                    "while [ ! -s \"$2\" ]; do sleep 0.01; done\n"
                                                    "echo ready > \"$3\"\n"
                                                    "sleep 60\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  return script;
}

// The beats so far of the task whose BEATS file is `beats`.
inline std::uint64_t beats_in(const std::filesystem::path& beats) {
  std::error_code missing;
  const std::uintmax_t size = std::filesystem::file_size(beats, missing);
  return missing ? 0 : static_cast<std::uint64_t>(size);
}

// Ends with SIGKILL the runner below `run`'s reaper (the reaper's child that is no keeper: a
// keeper, "oxlan-keeper", comes back to the reaper too), then looks for up to ten seconds for
// nothing to be left below the reaper (the task, what it started, the keeper) and for `beats` to
// count no more; then ends the reaper's lingering and the run. Answers what went wrong; nothing
// when nothing was left.
inline std::optional<std::string> sigkill_runner(SignalledRun& run, const std::function<std::uint64_t()>& beats) {
  std::vector<pid_t> runners;
  for (const pid_t child :
       proc_info::listed_children(proc_info::kSystemProcRoot, run.pid()).value_or(std::vector<pid_t>{})) {
    const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, child);
    if (entry && !entry->ended() && entry->name != "oxlan-keeper") runners.push_back(child);
  }
  std::optional<std::string> failure;
  if (runners.size() != 1) {
    failure = std::to_string(runners.size()) + " runners below the reaper";
  } else if (::kill(runners.front(), SIGKILL) != 0) {
    failure = "the runner could not be killed";
  } else if (!eventually(
                 [&] {
                   // A process that forks and ends at once may be missed by a reading of the
                   // processes: what runs still beats.
                   const std::uint64_t before = beats();
                   if (!live_members(run.pid()).empty()) return false;
                   std::this_thread::sleep_for(std::chrono::milliseconds(300));
                   return beats() == before && live_members(run.pid()).empty();
                 },
                 std::chrono::seconds(10))) {
    failure = "the task's processes outlived their runner";
  }
  // The reaper's lingering ends: it ends what may be left.
  ::kill(run.pid(), SIGTERM);
  static_cast<void>(run.finish());
  return failure;
}

// Starts the runner, through the reaper, with `command` as its task.
using StartRunner = std::function<std::unique_ptr<SignalledRun>(const std::vector<std::string>& command)>;

// A task that keeps a process beating in its own group, then one whose beating process left it
// as a daemon does: once it beats, `start`'s runner is ended by SIGKILL, and nothing of the task
// is left. Its files go into `folder`.
inline void expect_nothing_left_of_beating_tasks(const StartRunner& start, const TempDir& folder) {
  const std::filesystem::path script = beating_task(folder);
  for (const std::string mode : {"plain", "daemon"}) {
    SCOPED_TRACE(mode);
    const std::filesystem::path beats = folder / (mode + "-beats");
    const std::filesystem::path ready = folder / (mode + "-ready");
    const std::unique_ptr<SignalledRun> run = start({script.string(), mode, beats.string(), ready.string()});
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready) || run->ends_within({}); }));
    ASSERT_TRUE(std::filesystem::exists(ready)) << run->output_now();
    const std::optional<std::string> left = sigkill_runner(*run, [&] { return beats_in(beats); });
    EXPECT_FALSE(left) << *left;
  }
}

// A task of chains of processes that each lead a session of their own, fork the next and end at
// once (the stand-in agent `agent`'s "chain:8"): once they beat, `start`'s runner is ended by
// SIGKILL, and nothing of them is left. Their files go into `folder`.
inline void expect_nothing_left_of_chains(const StartRunner& start, const std::filesystem::path& agent,
                                          const TempDir& folder) {
  const std::filesystem::path pids_file = folder / "chain-pids";
  const std::unique_ptr<SignalledRun> run = start({agent.string(), pids_file.string(), "0", "0", "60", "chain:8"});
  ASSERT_TRUE(run->started());
  ASSERT_TRUE(eventually([&] { return heartbeats(pids_file) > 100 || run->ends_within({}); }, std::chrono::minutes(2)));
  ASSERT_GT(heartbeats(pids_file), 100u) << run->output_now();
  const std::optional<std::string> left = sigkill_runner(*run, [&] { return heartbeats(pids_file); });
  EXPECT_FALSE(left) << *left;
}

}  // namespace oxlan::testing
