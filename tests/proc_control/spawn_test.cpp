#include "proc_control/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "proc_control/signals.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "support/chains.hpp"
#include "support/fake_world.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::ProcessOptions;
using common::ProcessResult;
using common::ProcessStatus;
using common::Subprocess;
using oxlan::testing::file_mode;
using oxlan::testing::ScopedEnv;
using oxlan::testing::TempDir;
using proc_info::kMaxTreeProcesses;
using proc_info::kSystemProcRoot;
using proc_info::ProcessTable;

// The runner over this machine's /proc.
ProcessResult run_here(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  return run_process(argv, options, kSystemProcRoot);
}
common::Expected<Subprocess> start_here(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  return start_process(argv, options, kSystemProcRoot);
}
bool alive(pid_t pid) {
  return process_alive(pid, kSystemProcRoot);
}

ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
  return run_here({"/bin/sh", "-c", script}, options);
}

TEST(RunProcess, ExitCodesSignalsAndOutput) {
  struct Case {
    std::string script;
    ProcessStatus status;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", ProcessStatus::kExited, 0, "", ""},
      {"echo hi; echo oops >&2; exit 3", ProcessStatus::kExited, 3, "hi\n", "oops\n"},
      {"kill -9 $$", ProcessStatus::kSignaled, -9, "", ""},
      {"kill -TERM $$", ProcessStatus::kSignaled, -15, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult result = sh(c.script);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.started());
    EXPECT_EQ(result.succeeded(), c.exit_code == 0 && c.status == ProcessStatus::kExited);
    EXPECT_GE(result.elapsed_seconds, 0.0);
  }
}

TEST(RunProcess, NotFoundIsToldApartFromOtherStartFailures) {
  TempDir dir;
  const fs::path plain = dir.write("plain.txt", "not a program\n");
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
    ProcessStatus status;
    std::string error;
  };
  ProcessOptions missing_dir;
  missing_dir.working_dir = dir / "missing";
  const Case cases[] = {
      {{"oxlan-no-such-program-here"}, {}, ProcessStatus::kNotFound, "No such file or directory"},
      {{(dir / "nothing").string()}, {}, ProcessStatus::kNotFound, "No such file or directory"},
      {{plain.string()}, {}, ProcessStatus::kStartFailed, "Permission denied"},
      {{dir.path().string()}, {}, ProcessStatus::kStartFailed, "Permission denied"},
      {{}, {}, ProcessStatus::kStartFailed, "empty argument list"},
      {{std::string("ec\0ho", 5)}, {}, ProcessStatus::kStartFailed, "embedded null byte"},
      {{"/bin/true"},
       missing_dir,
       ProcessStatus::kStartFailed,
       "No such file or directory: '" + (dir / "missing").string() + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    const ProcessResult result = run_here(c.argv, c.options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(result.started());
    EXPECT_EQ(result.exit_code, -1);
  }
}

TEST(RunProcess, OutputCapKeepsTheHeadAndDropsTheRest) {
  ProcessOptions options;
  options.output_cap = 1u << 20;
  options.timeout = 20s;  // a safety net only: the child must end on its own
  const ProcessResult result = run_here({"head", "-c", "10485760", "/dev/zero"}, options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.size(), 1u << 20);
  EXPECT_EQ(result.out, std::string(1u << 20, '\0'));
  EXPECT_TRUE(result.out_truncated);
  EXPECT_FALSE(result.err_truncated);
}

TEST(RunProcess, StreamedOutputGoesToTheCallbackWithErrorsMergedInOrder) {
  std::string streamed;
  std::size_t chunks = 0;
  ProcessOptions options;
  options.merge_stderr = true;
  options.output_cap = 16;  // keeps nothing of a stream that goes to the callback
  options.on_output = [&](std::string_view chunk) {
    streamed.append(chunk);
    ++chunks;
  };
  options.timeout = 20s;
  const ProcessResult result =
      sh("echo one; echo two >&2; head -c 1048576 /dev/zero | tr '\\0' x; echo; echo three >&2", options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(result.out_truncated);
  ASSERT_EQ(streamed.size(), 4 + 4 + (1u << 20) + 1 + 6);
  EXPECT_EQ(streamed.substr(0, 8), "one\ntwo\n");
  EXPECT_EQ(streamed.substr(streamed.size() - 7), "\nthree\n");
  EXPECT_GT(chunks, 1u);
}

TEST(RunProcess, InputIsWrittenWhileOutputIsDrained) {
  // Larger than a pipe buffer both ways: a runner that writes everything before reading deadlocks.
  std::string input;
  for (int i = 0; input.size() < 600'000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessOptions options;
  options.input = input;
  options.timeout = 20s;
  const ProcessResult result = run_here({"cat"}, options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, input);

  options.input = "";
  EXPECT_EQ(run_here({"cat"}, options).out, "");
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotKillUsWithSigpipe) {
  ProcessOptions options;
  options.input = std::string(4u << 20, 'x');
  options.timeout = 20s;
  const ProcessResult result = sh("exec 0<&-; exit 4", options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.exit_code, 4);
}

TEST(RunProcess, StdinIsDevNullWithoutInput) {
  const ProcessResult result = run_here({"cat"});
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, "");
}

// Our standard input, whatever it is (here a pipe marked close-on-exec), reaches a child that
// asks for it; with none open the child reads /dev/null.
TEST(RunProcess, InheritedStdinIsOursOrDevNull) {
  const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "typed\n", 6), 6);
  ::close(in[1]);
  ASSERT_EQ(::dup3(in[0], STDIN_FILENO, O_CLOEXEC), STDIN_FILENO);
  ::close(in[0]);
  ProcessOptions options;
  options.inherit_stdin = true;
  const ProcessResult piped = run_here({"cat"}, options);
  ::close(STDIN_FILENO);
  const ProcessResult closed = run_here({"/bin/sh", "-c", "[ /dev/stdin -ef /dev/null ] && echo null"}, options);
  if (saved >= 0) {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
  EXPECT_EQ(piped.out, "typed\n");
  EXPECT_EQ(closed.out, "null\n");
}

// The pids a script printed, one or more per line.
std::vector<pid_t> printed_pids(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream words(out);
  for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
  return pids;
}

TEST(RunProcess, TimeoutKillsTheWholeRun) {
  // A grandchild in the group, one in a session of its own, and one that left the tree.
  ProcessOptions options;
  options.timeout = 1500ms;
  const auto begun = std::chrono::steady_clock::now();
  const ProcessResult result =
      sh("sleep 30 & echo $!; setsid sleep 30 & echo $!; (setsid sleep 30 & echo $!); exec sleep 30", options);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(result.status, ProcessStatus::kTimedOut);
  EXPECT_EQ(result.exit_code, -9);
  EXPECT_TRUE(result.started());
  EXPECT_GE(result.elapsed_seconds, 1.5);
  const std::vector<pid_t> grandchildren = printed_pids(result.out);
  ASSERT_EQ(grandchildren.size(), 3u) << result.out;
  EXPECT_EQ(result.leftovers_stopped, 3);
  for (const pid_t pid : grandchildren) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(RunProcess, WhatTheTaskLeftRunningIsStoppedAndCounted) {
  TempDir dir;
  // Scripts get a scratch file as $0 and print the pid of every process they leave behind.
  struct Case {
    std::string script;
    int exit_code;
    int leftovers;
  };
  const Case cases[] = {
      {"true", 0, 0},
      {"sleep 301 & echo $!", 0, 1},
      {"setsid sleep 301 & echo $!; exit 3", 3, 1},
      {"(sleep 301 & echo $!)", 0, 1},                       // double fork
      {"sh -c 'setsid sleep 301 & echo $!'; exit 4", 4, 1},  // double fork into a session of its own
      // A session leader with a child of its own, besides two plain leftovers.
      {"sleep 301 & echo $!; (sleep 301 & echo $!); "
       "setsid sh -c 'sleep 301 & echo $$ $! > \"$0.new\"; mv \"$0.new\" \"$0\"; wait' \"$0\" & "
       "while [ ! -s \"$0\" ]; do sleep 0.01; done; cat \"$0\"",
       0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path scratch = dir / "ready";
    fs::remove(scratch);
    const auto begun = std::chrono::steady_clock::now();
    const ProcessResult result = run_here({"/bin/sh", "-c", c.script, scratch.string()});
    // Nothing holds our pipes once the leftovers are gone: no waiting for a grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_EQ(result.status, ProcessStatus::kExited);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.leftovers_stopped, c.leftovers);
    const std::vector<pid_t> pids = printed_pids(result.out);
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(c.leftovers)) << result.out;
    for (const pid_t pid : pids) {
      EXPECT_FALSE(alive(pid)) << pid;
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " is not reaped";
    }
  }
}

// A run whose processes cannot be read at its end may have left any of them: one at least is
// said to be running still.
TEST(RunProcess, AnEndThatCannotReadTheRunCountsOneLeft) {
  TempDir dir;
  const ProcessResult result = run_process({"/bin/sh", "-c", "exit 0"}, {}, dir / "no-proc");
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_GE(result.leftovers_running, 1);
}

TEST(RunProcess, LeftoverThatKeepsForkingIsStoppedWhole) {
  TempDir dir;
  const ProcessResult result =
      run_here({"/bin/sh", "-c",
                "echo $$; sh -c 'sleep 300 & touch \"$0\"; while :; do sleep 300 & done' \"$0\" & "
                "until [ -e \"$0\" ]; do sleep 0.01; done",
                (dir / "forking").string()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(result.leftovers_stopped, 2);
  const std::vector<pid_t> pids = printed_pids(result.out);
  ASSERT_EQ(pids.size(), 1u);
  const auto table = ProcessTable::scan(proc_info::kSystemProcRoot);
  ASSERT_TRUE(table.ok());
  for (const auto& [pid, entry] : table->entries()) EXPECT_NE(entry.group, pids[0]) << pid << " " << entry.name;
}

// The road a run's end takes: in a cgroup of the run's own that the kernel kills at once, or,
// where none can be made, pass after pass over this program's children.
enum class EndRoad { kKillingCgroup, kPasses };

// A cgroup of a run's own that its end can kill at once; nothing where this machine lets none be
// made (`why` then says why).
std::unique_ptr<TreeHold> killing_cgroup(std::string& why) {
  std::unique_ptr<TreeHold> hold = make_cgroup_hold(kSystemProcRoot, &why);
  if (!hold) return nullptr;
  const int kill =
      hold->cgroup_folder() < 0 ? -1 : ::openat(hold->cgroup_folder(), "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (kill < 0) {
    why = "the cgroup made here cannot be killed at once (no cgroup v2, or a kernel before 5.14)";
    return nullptr;
  }
  ::close(kill);
  return hold;
}

// What a run left running of the chains, as its runner answered (`left`, which this machine's
// /proc always lets it count): on the cgroup's road nothing, and nothing of them counts a
// heartbeat once the runner has answered; on the passes' road the same, or a count that names
// what it could not stop, which is there.
void expect_chains_stopped_or_named(EndRoad road, std::optional<std::size_t> left, const fs::path& pids) {
  ASSERT_TRUE(left.has_value()) << "the run could not read its processes";
  if (road == EndRoad::kPasses && *left > 0) {
    EXPECT_TRUE(oxlan::testing::chains_run_on(pids, 300ms))
        << "the run named " << *left << " processes left running, and none runs";
    return;
  }
  EXPECT_EQ(*left, 0u);
  EXPECT_TRUE(oxlan::testing::no_heartbeat_for(pids, 300ms)) << "the chains ran on";
}

// Processes that keep leaving the run (chains that fork, lead a session of their own and end,
// without pause, the eight of them also sending each other SIGCONT), whichever way the run ends.
// In a cgroup of the run's own no fork outruns its kill: all of them are stopped. Outside one
// they can outrun the passes on a starved machine: a run that says it left nothing running has
// stopped them all, and one that did not stop them says so.
void expect_chains_ended(EndRoad road) {
  TempDir dir;
  const struct {
    std::string ending;
    std::string chains;
  } cases[] = {{"the child's end", "chain:1"},
               {"the child's end", "chain:8"},
               {"the deadline", "chain:1"},
               {"the deadline", "chain:8"},
               {"a stop of all", "chain:8"}};
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending + ", " + c.chains);
    // One for each run: what a run leaves running is stopped before the next begins.
    const oxlan::testing::ChainReaper reaper;
    ProcessOptions options;
    std::unique_ptr<TreeHold> cgroup;
    if (road == EndRoad::kKillingCgroup) {
      std::string why;
      cgroup = killing_cgroup(why);
      ASSERT_TRUE(cgroup) << why;
      options.cgroup = cgroup->cgroup_folder();
    }
    const fs::path pids = dir / ("pids-" + std::to_string(++number));
    const bool child_ends = c.ending == "the child's end";
    const std::vector<std::string> argv{OXLAN_TEST_AGENT, pids.string(), "0", "0", child_ends ? "0" : "60", c.chains};
    ProcessResult result;
    if (c.ending == "a stop of all") {
      auto child = start_here(argv, options);
      ASSERT_TRUE(child.ok()) << child.error();
      ASSERT_TRUE(oxlan::testing::eventually([&] { return oxlan::testing::heartbeats(pids) > 50; }));
      expect_chains_stopped_or_named(road, child->stop_everything(), pids);
      result = child->finish();
      EXPECT_EQ(result.exit_code, -SIGKILL);
    } else {
      if (!child_ends) options.timeout = 1500ms;
      result = run_here(argv, options);
      EXPECT_EQ(result.status, child_ends ? ProcessStatus::kExited : ProcessStatus::kTimedOut);
      if (result.leftovers_running == 0) {
        EXPECT_GE(result.leftovers_stopped, 1);
      }
    }
    EXPECT_GT(oxlan::testing::heartbeats(pids), 0u);
    expect_chains_stopped_or_named(road, static_cast<std::size_t>(result.leftovers_running), pids);
  }
}

TEST(RunProcess, ChainsThatKeepLeavingARunInACgroupOfItsOwnAreAllStoppedAtItsEnd) {
  std::string why;
  if (!killing_cgroup(why)) GTEST_SKIP() << "no cgroup of a run's own may be made here: " << why;
  expect_chains_ended(EndRoad::kKillingCgroup);
}

TEST(RunProcess, ChainsThatKeepLeavingARunOutsideACgroupAreAllStoppedOrNamedAtItsEnd) {
  expect_chains_ended(EndRoad::kPasses);
}

TEST(RunProcess, MoreLeftoversThanOneTreeWalkReadsAreAllStopped) {
  // Each sleep carries a mark of this test: a survivor is found by it, never by a pid number
  // that may have gone to another program since.
  const std::string mark = std::to_string(100000 + ::getpid());
  const std::size_t count = kMaxTreeProcesses + 100;
  const ProcessResult result =
      sh("i=0; while [ $i -lt " + std::to_string(count) + " ]; do sleep " + mark + " & i=$((i+1)); done");
  EXPECT_EQ(result.leftovers_stopped, static_cast<int>(count)) << result.err;
  const auto table = ProcessTable::scan(proc_info::kSystemProcRoot);
  ASSERT_TRUE(table.ok());
  for (const auto& [pid, entry] : table->entries()) {
    if (entry.ended() || entry.name != "sleep") continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text != "sleep" + std::string(1, '\0') + mark + std::string(1, '\0')) continue;
    ADD_FAILURE() << "pid " << pid << " survived";
    ::kill(pid, SIGKILL);
  }
}

TEST(RunProcess, LeftoverThatEndedByItselfIsReapedNotCounted) {
  // The orphan waits for its parent to be gone (the file appears after that), then ends: a
  // zombie of ours, reaped while the run goes on or at its end.
  TempDir dir;
  const ProcessResult result = run_here(
      {"/bin/sh", "-c",
       "p=$( (sh -c 'until [ -e \"$0\" ]; do sleep 0.01; done' \"$0\" >/dev/null & echo $!) ); touch \"$0\"; "
       "until [ ! -e /proc/$p ] || [ \"$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\" = Z ]; do sleep 0.01; done; "
       "echo $p",
       (dir / "parent-gone").string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.leftovers_stopped, 0);
  const std::vector<pid_t> pids = printed_pids(result.out);
  ASSERT_EQ(pids.size(), 1u) << result.out;
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[0])));
}

TEST(RunProcess, ChildThatClosesItsOutputIsStillWaitedFor) {
  const ProcessResult result = sh("echo early; exec >&- 2>&-; sleep 0.3; exit 7");
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.out, "early\n");
  EXPECT_GE(result.elapsed_seconds, 0.3);
}

TEST(RunProcess, EnvironmentChanges) {
  ScopedEnv keep("OXLAN_PROCESS_TEST_KEEP", "kept");
  ScopedEnv drop("OXLAN_PROCESS_TEST_DROP", "dropped");
  ScopedEnv replace("OXLAN_PROCESS_TEST_REPLACE", "old");
  ProcessOptions options;
  options.env_set = {{"OXLAN_PROCESS_TEST_NEW", "a b"}, {"OXLAN_PROCESS_TEST_REPLACE", "new"}};
  options.env_unset = {"OXLAN_PROCESS_TEST_DROP"};
  const ProcessResult result =
      sh("echo \"$OXLAN_PROCESS_TEST_KEEP|${OXLAN_PROCESS_TEST_DROP-unset}|$OXLAN_PROCESS_TEST_REPLACE|"
         "$OXLAN_PROCESS_TEST_NEW\"; env | grep -c '^OXLAN_PROCESS_TEST_REPLACE='",
         options);
  EXPECT_EQ(result.out, "kept|unset|new|a b\n1\n");

  ProcessOptions bad;
  bad.env_set = {{"A=B", "x"}};
  EXPECT_EQ(sh("true", bad).status, ProcessStatus::kStartFailed);
}

TEST(RunProcess, PathForTheChildIsSearchedForItsProgram) {
  TempDir dir;
  const fs::path tool = dir.write("oxlan-test-tool", "#!/bin/sh\necho tool \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  ProcessOptions options;
  options.env_set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  const ProcessResult result = run_here({"oxlan-test-tool", "x"}, options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, "tool x\n");
  EXPECT_EQ(run_here({"oxlan-test-tool"}).status, ProcessStatus::kNotFound);
}

TEST(RunProcess, WorkingDirectory) {
  TempDir dir;
  ProcessOptions options;
  options.working_dir = dir.path();
  const ProcessResult result = run_here({"pwd", "-P"}, options);
  EXPECT_EQ(result.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, DescriptorsAboveTwoAreNotInherited) {
  // Deliberately inheritable: the runner must close it in the child anyway.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 77), 77);
  ProcessOptions options;
  options.input = "x";
  const ProcessResult result = run_here({"ls", "/proc/self/fd"}, options);
  ::close(77);
  ::close(fd);
  ASSERT_EQ(result.status, ProcessStatus::kExited);
  std::set<std::string> listed;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  // 0-2 are the standard streams, 3 is the folder ls is listing.
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(RunProcess, UncapturedStreamsGoToOurs) {
  ProcessOptions options;
  options.capture_stdout = false;
  options.capture_stderr = false;
  const ProcessResult result = sh("exit 0", options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, "");
}

TEST(RunProcess, SeveralThreadsAtOnce) {
  std::vector<std::string> outs(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&outs, i] {
        for (int round = 0; round < 5; ++round) {
          outs[i] += run_here({"/bin/sh", "-c", "echo $0", std::to_string(i)}).out;
        }
      });
    }
  }
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::string expected;
    for (int round = 0; round < 5; ++round) expected += std::to_string(i) + "\n";
    EXPECT_EQ(outs[i], expected);
  }
}

// Lets the child run until its output holds `text`; false at the deadline.
bool wait_for_output(Subprocess& child, std::string_view text, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (child.out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until || child.wait_for(20ms).has_value()) {
      return child.out().find(text) != std::string::npos;
    }
  }
  return true;
}

TEST(SubprocessTest, WatchSignalAndFinish) {
  ProcessOptions options;
  auto child = start_here({"/bin/sh", "-c", "echo ready; exec sleep 30"}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_GT(child->pid(), 1);
  ASSERT_TRUE(wait_for_output(*child, "ready\n"));
  EXPECT_EQ(child->out(), "ready\n");
  EXPECT_FALSE(child->poll().has_value());
  child->signal_group(SIGTERM);
  EXPECT_EQ(child->wait(), -15);
  const ProcessResult result = child->finish();
  EXPECT_EQ(result.status, ProcessStatus::kSignaled);
  EXPECT_EQ(result.exit_code, -15);
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_FALSE(alive(child->pid()));
}

// Shell text that waits until the last background command ($!) leads a session of its own.
#define UNTIL_OWN_SESSION "until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = $! ]; do sleep 0.01; done"

// A process of this program's own that came back to it during a run (a keeper whose parent
// ended) is none of the run's, however close to the run's start it began: the run's end leaves
// it, and ends the orphan beside it that the run left.
TEST(SubprocessTest, AProcessKeptOutOfRunsOutlivesTheRunItCameBackIn) {
  const char* script =
      "setsid sleep 301 & echo $!; setsid sleep 301 & echo $!; " UNTIL_OWN_SESSION "; echo ready; exec sleep 301";
  std::vector<pid_t> pids;
  {
    auto child = start_here({"/bin/sh", "-c", script});
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(wait_for_output(*child, "ready"));
    pids = printed_pids(child->out());
    ASSERT_EQ(pids.size(), 2u);
    const auto kept = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pids.front());
    ASSERT_TRUE(kept);
    keep_out_of_runs(kept->pid, kept->start_time);
  }  // destroyed while running
  EXPECT_TRUE(alive(pids.front()));
  EXPECT_FALSE(alive(pids.back()));
  ::kill(pids.front(), SIGKILL);
}

// An orphan that runs going at once could have left is the elder's: a younger run (a helper
// started while an agent runs, say) leaves it at its end, and the elder's end takes it while
// another younger one still runs.
TEST(SubprocessTest, AnOrphanRunsGoingAtOnceCouldHaveLeftIsTheEldersToEnd) {
  const TempDir dir;
  const std::string flag = (dir / "go").string();
  // The elder leaves an orphan of a session of its own once both younger runs have started
  // ("ready" once it leads its session: until then the elder's group would take it).
  const std::string script = "until [ -e '" + flag +
                             "' ]; do sleep 0.01; done; (setsid sleep 301 & echo $!; " UNTIL_OWN_SESSION
                             "); echo ready; exec sleep 301";
  auto elder = start_here({"/bin/sh", "-c", script});
  ASSERT_TRUE(elder.ok()) << elder.error();
  auto still_going = start_here({"sleep", "301"});
  ASSERT_TRUE(still_going.ok()) << still_going.error();
  pid_t orphan = -1;
  {
    auto younger = start_here({"sleep", "301"});
    ASSERT_TRUE(younger.ok()) << younger.error();
    std::ofstream{flag};
    ASSERT_TRUE(wait_for_output(*elder, "ready"));
    const std::vector<pid_t> pids = printed_pids(elder->out());
    ASSERT_EQ(pids.size(), 1u);
    orphan = pids.front();
  }  // the younger, destroyed while running
  EXPECT_TRUE(alive(orphan)) << "the younger run ended what the elder left";
  elder->kill_group();
  EXPECT_EQ(elder->finish().leftovers_stopped, 1);
  EXPECT_FALSE(alive(orphan)) << "the elder's end left what it left";
  if (alive(orphan)) ::kill(orphan, SIGKILL);
}

// What a run leaves in a cgroup of its own is that run's alone, whatever runs go beside it: no
// elder takes it at its end, and a run that keeps its leftovers (a browser's opener) does not
// hide it from the run whose cgroup holds it.
TEST(SubprocessTest, AnOrphanInARunsOwnCgroupIsThatRunsWhateverGoesBeside) {
  std::string why;
  const std::unique_ptr<TreeHold> cgroup = make_cgroup_hold(kSystemProcRoot, &why);
  if (!cgroup) GTEST_SKIP() << "no cgroup of a run's own may be made here: " << why;
  auto elder = start_here({"sleep", "301"});
  ASSERT_TRUE(elder.ok()) << elder.error();
  ProcessOptions keeping;
  keeping.stop_leftovers = false;
  auto kept = start_here({"sleep", "301"}, keeping);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ProcessOptions inside;
  inside.cgroup = cgroup->cgroup_folder();
  auto run = start_here(
      {"/bin/sh", "-c", "(setsid sleep 301 & echo $!; " UNTIL_OWN_SESSION "); echo ready; exec sleep 301"}, inside);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(wait_for_output(*run, "ready"));
  const std::vector<pid_t> printed = printed_pids(run->out());
  ASSERT_EQ(printed.size(), 1u);
  const pid_t orphan = printed.front();
  EXPECT_TRUE(oxlan::testing::eventually([&] { return run->process_roots().size() == 2; }));
  EXPECT_EQ(run->process_roots(), (std::vector<pid_t>{run->pid(), orphan}));

  elder->kill_group();
  EXPECT_EQ(elder->finish().leftovers_stopped, 0);
  EXPECT_TRUE(alive(orphan)) << "the elder's end took what the run in the cgroup left";
  run->kill_group();
  EXPECT_EQ(run->finish().leftovers_stopped, 1);
  EXPECT_FALSE(alive(orphan));
  if (alive(orphan)) ::kill(orphan, SIGKILL);
}

TEST(SubprocessTest, KillingTheChildStopsWhatItStarted) {
  const char* script = "sleep 301 & echo $!; setsid sleep 301 & echo $!; " UNTIL_OWN_SESSION "; echo ready; wait";
  pid_t destroyed_child = -1;
  std::vector<pid_t> pids;
  {
    auto child = start_here({"/bin/sh", "-c", script});
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(wait_for_output(*child, "ready"));
    destroyed_child = child->pid();
    pids = printed_pids(child->out());
  }  // destroyed while running
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(alive(destroyed_child));
  for (const pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;

  auto child = start_here({"/bin/sh", "-c", script});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(wait_for_output(*child, "ready"));
  child->kill_group();
  const ProcessResult result = child->finish();
  EXPECT_EQ(result.exit_code, -SIGKILL);
  EXPECT_EQ(result.leftovers_stopped, 1);  // the setsid one: the group went with the child
  for (const pid_t pid : printed_pids(result.out)) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(SubprocessTest, ProcessRootsNameTheChildAndWhatLeftItsTree) {
  // A subshell starts a sleep in a session of its own and ends: the sleep comes back to us.
  // "ready" only once the sleep leads its session: until then the child's group would take it.
  const char* script = "(setsid sleep 302 & echo $!; " UNTIL_OWN_SESSION "); echo ready; exec sleep 302";
  auto child = start_here({"/bin/sh", "-c", script});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(wait_for_output(*child, "ready"));
  const std::vector<pid_t> printed = printed_pids(child->out());
  ASSERT_EQ(printed.size(), 1u);
  std::vector<pid_t> roots;
  ASSERT_TRUE(oxlan::testing::eventually([&] {
    roots = child->process_roots();
    return roots.size() == 2;
  }));
  EXPECT_EQ(roots, (std::vector<pid_t>{child->pid(), printed.front()}));
  child->kill_group();
  const ProcessResult result = child->finish();
  EXPECT_EQ(result.leftovers_stopped, 1);
  EXPECT_TRUE(child->process_roots().empty());
}

TEST(SubprocessTest, OverlappingRunsNeverTakeEachOthersProcesses) {
  // A is still running when B ends. A's own orphan (in a session of its own) must survive B's
  // end. B's plain leftover is surely B's; B's session orphan could be A's as well, so it is
  // left to the run that ends last.
  auto a = start_here(
      {"/bin/sh", "-c", "sh -c 'setsid sleep 301 & echo $!'; sleep 302 & echo $!; echo ready; exec sleep 303"}, {});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(wait_for_output(*a, "ready"));
  const std::vector<pid_t> a_pids = printed_pids(a->out());
  ASSERT_EQ(a_pids.size(), 2u);

  const ProcessResult b =
      run_here({"/bin/sh", "-c", "sleep 304 & echo $!; setsid sleep 305 & echo $!; " UNTIL_OWN_SESSION});
  EXPECT_EQ(b.exit_code, 0);
  const std::vector<pid_t> b_pids = printed_pids(b.out);
  ASSERT_EQ(b_pids.size(), 2u);
  EXPECT_EQ(b.leftovers_stopped, 1);
  EXPECT_FALSE(alive(b_pids[0]));
  EXPECT_TRUE(alive(b_pids[1]));
  EXPECT_TRUE(alive(a_pids[0]));
  EXPECT_TRUE(alive(a_pids[1]));
  EXPECT_FALSE(a->poll().has_value());

  a->kill_group();
  const ProcessResult a_result = a->finish();
  EXPECT_EQ(a_result.exit_code, -SIGKILL);
  EXPECT_EQ(a_result.leftovers_stopped, 2);  // A's session orphan and B's; A's group went with it
  for (const pid_t pid : {a_pids[0], a_pids[1], b_pids[1]}) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(SubprocessTest, ManyRunsAtOnceEachEndWithTheirOwnStatusAndLeaveNothing) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  std::vector<ProcessResult> results(kThreads * kRounds);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&results, t] {
        for (int round = 0; round < kRounds; ++round) {
          results[t * kRounds + round] = run_here(
              {"/bin/sh", "-c", "sleep 301 & echo $!; (setsid sleep 301 & echo $!); exit $0", std::to_string(t + 10)});
        }
      });
    }
  }
  int stopped = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, ProcessStatus::kExited);
    EXPECT_EQ(results[i].exit_code, static_cast<int>(i / kRounds) + 10);
    stopped += results[i].leftovers_stopped;
    for (const pid_t pid : printed_pids(results[i].out)) EXPECT_FALSE(alive(pid)) << pid;
  }
  EXPECT_EQ(stopped, 2 * kThreads * kRounds);
}

TEST(SubprocessTest, SubreaperOnlyWhileRunsAreActiveAndLeftoversCanBeKept) {
  const auto subreaper = [] {
    int value = -1;
    ::prctl(PR_GET_CHILD_SUBREAPER, &value, 0, 0, 0);
    return value;
  };
  EXPECT_EQ(subreaper(), 0);
  auto child = start_here({"sleep", "30"});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(subreaper(), 1);
  child->kill_group();
  child->finish();
  EXPECT_EQ(subreaper(), 0);

  ProcessOptions keep;
  keep.stop_leftovers = false;
  const ProcessResult kept = run_here({"/bin/sh", "-c", "setsid sleep 301 & echo $!"}, keep);
  EXPECT_EQ(kept.leftovers_stopped, 0);
  const std::vector<pid_t> pids = printed_pids(kept.out);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(alive(pids[0]));
  // A later run does not take it either: it started before that run.
  EXPECT_EQ(run_here({"true"}).leftovers_stopped, 0);
  EXPECT_TRUE(alive(pids[0]));
  EXPECT_TRUE(send_signal(pids[0], SIGKILL, kSystemProcRoot));
}

TEST(SubprocessTest, OwnDeadlineAndStartFailure) {
  ProcessOptions options;
  options.timeout = 100ms;
  auto child = start_here({"sleep", "30"}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->wait(), -9);
  EXPECT_EQ(child->finish().status, ProcessStatus::kTimedOut);

  const auto missing = start_here({"oxlan-no-such-program-here"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_code(), ProcessStatus::kNotFound);
}

TEST(SubprocessTest, DestructorKillsAndReapsAfterAMove) {
  pid_t pid = -1;
  {
    std::optional<Subprocess> moved;
    {
      auto child = start_here({"sleep", "30"});
      ASSERT_TRUE(child.ok()) << child.error();
      pid = child->pid();
      moved.emplace(std::move(*child));
    }  // the moved-from handle is gone, and must not have touched the child
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(moved->poll().has_value());
  }
  // Reaped by us, so not even a zombie is left.
  EXPECT_FALSE(alive(pid));
}

TEST(Which, FindsExecutableRegularFilesOnly) {
  TempDir dir;
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  const fs::path shadow = dir.write("first/oxlan-tool", "#!/bin/sh\n");  // not executable
  const fs::path tool = dir.write("second/oxlan-tool", "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_directories(first / "oxlan-dir");
  oxlan::testing::FakeEnvironment environment;
  environment.set("PATH", first.string() + ":" + second.string());

  EXPECT_EQ(which("oxlan-tool", environment), tool);
  EXPECT_EQ(which(tool.string(), environment), tool);
  EXPECT_EQ(which(shadow.string(), environment), std::nullopt);
  EXPECT_EQ(which("oxlan-dir", environment), std::nullopt);
  EXPECT_EQ(which((first / "oxlan-dir").string(), environment), std::nullopt);
  EXPECT_EQ(which("sh", environment), std::nullopt);  // not on this PATH
  EXPECT_EQ(which("", environment), std::nullopt);
}

// The search path is the handed environment's, never the process's own; without one, the
// system's default path.
TEST(Which, SearchesThePathOfTheEnvironmentItIsHanded) {
  TempDir dir;
  const fs::path tool = dir.write("bin/oxlan-tool", "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  const ScopedEnv process_path("PATH", (dir / "bin").string());
  oxlan::testing::FakeEnvironment elsewhere;
  elsewhere.set("PATH", (dir / "nothing-here").string());
  EXPECT_EQ(which("oxlan-tool", elsewhere), std::nullopt);
  elsewhere.set("PATH", (dir / "bin").string());
  EXPECT_EQ(which("oxlan-tool", elsewhere), tool);

  const auto found = which("sh", oxlan::testing::no_environment());
  ASSERT_TRUE(found.has_value()) << "the default search path holds the shell";
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(which("oxlan-tool", oxlan::testing::no_environment()), std::nullopt);
}

// A caller's pipe as the child's input: the child reads what is written while it runs, and
// the end of its input once the caller closes the writing end.
TEST(SpawnTest, InputFromTheCallersPipeArrivesWhileTheChildRuns) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ProcessOptions options;
  options.input_fd = fds[0];
  options.timeout = 20s;
  auto child = start_process({"sh", "-c", "read line; echo \"got $line\"; cat"}, options, proc_info::kSystemProcRoot);
  ::close(fds[0]);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->wait_for(50ms));  // waiting for its line
  ASSERT_EQ(::write(fds[1], "go\nrest\n", 8), 8);
  ::close(fds[1]);
  const ProcessResult result = child->finish();
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "got go\nrest\n");
}

// A child in a session of its own takes the terminal it reads for its controlling terminal, its
// group in the foreground, where it can: not a pipe, nor a terminal that is another session's
// while that session lasts. Either way it starts.
TEST(SpawnTest, AChildInASessionOfItsOwnTakesTheTerminalItReadsWhereItCan) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int task_side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(task_side, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // What the shell's /proc entry says of its terminal (tty_nr, and tpgid against its group), and
  // whether /dev/tty opens.
  const std::string says =
      "set -- $(cat /proc/$$/stat); [ \"$7\" != 0 ] && [ \"$8\" = \"$5\" ] && echo foreground; "
      "(: </dev/tty) 2>/dev/null && echo tty-opens; echo end";
  const auto options_reading = [](int input) {
    ProcessOptions options;
    options.new_session = true;
    options.controlling_terminal = true;
    options.input_fd = input;
    options.timeout = 60s;
    return options;
  };
  auto holder = start_here({"sh", "-c", says + "; exec sleep 60"}, options_reading(task_side));
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(oxlan::testing::eventually([&] {
    static_cast<void>(holder->poll());
    return holder->out().ends_with("end\n");
  }));
  EXPECT_EQ(holder->out(), "foreground\ntty-opens\nend\n");
  struct Case {
    const char* what;
    int input;
  };
  for (const Case& c : {Case{"a terminal another session holds", task_side}, Case{"a pipe", pipe_ends[0]}}) {
    SCOPED_TRACE(c.what);
    const ProcessResult result = run_here({"sh", "-c", says}, options_reading(c.input));
    EXPECT_TRUE(result.succeeded()) << result.error;
    EXPECT_EQ(result.out, "end\n");
  }
  // Its session over, the terminal is free for the next.
  holder->kill_group();
  holder->wait();
  const ProcessResult next = run_here({"sh", "-c", says}, options_reading(task_side));
  EXPECT_EQ(next.out, "foreground\ntty-opens\nend\n");
  for (const int fd : {terminal, task_side, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// A child that asks for a parent-death signal is started by another road than posix_spawnp:
// it must start exactly as a spawned one would, whatever the calling thread blocks.
TEST(SpawnTest, AChildWithAParentDeathSignalStartsAsASpawnedOneWould) {
  TempDir dir;
  const fs::path plain = dir.write("plain.txt", "not a program\n");
  struct Case {
    std::vector<std::string> argv;
    ProcessOptions options;
  };
  std::vector<Case> cases;
  const auto with = [&](std::vector<std::string> argv, auto change) {
    ProcessOptions options;
    change(options);
    cases.push_back({std::move(argv), std::move(options)});
  };
  const auto same = [](ProcessOptions&) {};
  with({"sh", "-c", "echo out; echo err >&2; exit 3"}, same);
  with({"sh", "-c", "echo out; echo err >&2"}, [](ProcessOptions& o) { o.merge_stderr = true; });
  with({"cat"}, [](ProcessOptions& o) { o.input = std::string("typed\n"); });
  with({"sh", "-c", "[ /dev/stdin -ef /dev/null ] && echo null"}, same);
  with({"pwd", "-P"}, [&](ProcessOptions& o) { o.working_dir = dir.path(); });
  with({"sh", "-c", "echo \"$OXLAN_PLANNED:${HOME-unset}\""}, [](ProcessOptions& o) {
    o.env_set = {{"OXLAN_PLANNED", "yes"}};
    o.env_unset = {"HOME"};
  });
  with({"ls", "/proc/self/fd"}, same);
  // Its own group (or session), no signal blocked, SIGPIPE and SIGXFSZ not ignored (the program
  // ignores both). The shell reads its own masks with built-ins: it blocks every signal around
  // each fork of its own, so a child of it reading them could catch it in that moment.
  const std::string own =
      "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && echo group; [ \"$6\" = $$ ] && echo session; "
      "while read -r key value; do case $key in SigBlk:) echo \"blocked $value\";; SigIgn:) ignored=$value;; esac; "
      "done </proc/$$/status; echo $((0x$ignored & 0x1001000))";
  with({"sh", "-c", own}, same);
  with({"sh", "-c", own}, [](ProcessOptions& o) { o.new_session = true; });
  with({"oxlan-no-such-program-here"}, same);
  with({plain.string()}, same);
  with({"/bin/true"}, [&](ProcessOptions& o) { o.working_dir = dir / "missing"; });

  // As the signal watch of a run leaves it: the signals it takes are blocked on this thread.
  sigset_t taken;
  sigemptyset(&taken);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&taken, signal);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &taken, &old_mask), 0);
  const sighandler_t file_size = ::signal(SIGXFSZ, SIG_IGN);
  const sighandler_t broken_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (Case& c : cases) {
    SCOPED_TRACE(common::text::join(c.argv, " "));
    const ProcessResult spawned = run_here(c.argv, c.options);
    if (c.argv.back() == own) {
      EXPECT_TRUE(spawned.out.ends_with("\n0\n")) << spawned.out;
    }
    c.options.parent_death_signal = SIGKILL;
    const ProcessResult forked = run_here(c.argv, c.options);
    EXPECT_EQ(forked.status, spawned.status);
    EXPECT_EQ(forked.exit_code, spawned.exit_code);
    EXPECT_EQ(forked.out, spawned.out);
    EXPECT_EQ(forked.err, spawned.err);
    EXPECT_EQ(forked.error, spawned.error);
  }
  ::signal(SIGPIPE, broken_pipe);
  ::signal(SIGXFSZ, file_size);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// The signal comes when the thread that started the child ends (here a thread of the test; in
// the program, the program's main thread, so even a SIGKILL of the program takes the child).
TEST(SpawnTest, AParentDeathSignalEndsTheChildWithTheThreadThatStartedIt) {
  std::optional<Subprocess> child;
  std::thread starter([&] {
    ProcessOptions options;
    options.parent_death_signal = SIGKILL;
    options.timeout = 60s;
    auto started = start_here({"sleep", "30"}, options);
    if (started) child.emplace(std::move(*started));
  });
  starter.join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(20s), -SIGKILL);
  // Without one, the child outlives its starter.
  std::optional<Subprocess> plain;
  std::thread other([&] {
    auto started = start_here({"sleep", "30"});
    if (started) plain.emplace(std::move(*started));
  });
  other.join();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->wait_for(200ms));
  plain->kill_group();
}

// A stop requested on the run's token ends it at once as its deadline would: the whole group,
// what left it included.
TEST(SpawnTest, AStopRequestEndsTheRunAsItsDeadlineWould) {
  for (const bool death_signal : {false, true}) {
    SCOPED_TRACE(death_signal ? "with a parent-death signal" : "spawned");
    std::stop_source stop;
    ProcessOptions options;
    options.stop = stop.get_token();
    options.timeout = 60s;
    if (death_signal) options.parent_death_signal = SIGKILL;
    // The marker is made once both sleeps are forked, so the stop always finds two.
    const TempDir dir;
    const std::filesystem::path marker = dir / "forked";
    auto child = start_here({"sh", "-c", "setsid sleep 31 & sleep 32 & : > \"$0\"; wait", marker.string()}, options);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(oxlan::testing::eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_FALSE(child->wait_for(0ms));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    const ProcessResult result = child->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // only bounds a failure
    EXPECT_EQ(result.status, ProcessStatus::kTimedOut);
    EXPECT_EQ(result.leftovers_stopped, 2);  // both sleeps
  }
}

}  // namespace
}  // namespace oxlan::proc_control
