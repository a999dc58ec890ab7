/*
 * Starts real child processes and checks how their end, output, input, environment and descriptors
 * are reported and handled. Most tests go through run_process, which returns once the child is
 * done; the Subprocess tests hold a running child, signal it and collect its result with finish.
 * Death by a signal shows as the negated signal number, and a child that never started has exit
 * code -1. The tests lean on ordinary system programs such as sh, cat and sleep, and keep files
 * and variables in TempDir and ScopedEnv.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace oxlan::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oxlan::testing::file_mode;
using oxlan::testing::ScopedEnv;
using oxlan::testing::TempDir;

// Going through the shell lets a test use redirections, background jobs and $$; the exit code is
// then the one of the shell itself.
ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
  return run_process({"/bin/sh", "-c", script}, options);
}

// Sets an environment variable for one test and puts the old value back.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10 ms and gives up once the limit has passed. A killed grandchild is not ours to
  // wait for: another process reaps it in its own time, so a single look right after the kill
  // could still find it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RunProcess, ExitCodesSignalsAndOutput) {
  struct Case {
    std::string script;
    ProcessStatus status;
    int exit_code;
    std::string out;
    std::string err;
  };
  // $$ is the pid of the shell, so the shell itself dies from the signal. SIGTERM is 15, which
  // gives an exit code of -15.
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
  // /bin/true is a good program, so the failure can only come from the folder. It must be
  // kStartFailed and name the folder, or a caller would take it for a missing program.
  ProcessOptions missing_dir;
  missing_dir.working_dir = dir / "missing";
  // A file without execute permission and a folder both exist, so they are start failures and not
  // kNotFound. The string with the null byte needs its explicit length of 5; without it the text
  // would end at "ec".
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
    const ProcessResult result = run_process(c.argv, c.options);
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
  // 10485760 bytes are ten times the cap of 1 MiB. The runner has to go on reading past the cap:
  // if it stopped, head would block on a full pipe and end by the timeout instead of with exit
  // code 0.
  const ProcessResult result = run_process({"head", "-c", "10485760", "/dev/zero"}, options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out.size(), 1u << 20);
  EXPECT_EQ(result.out, std::string(1u << 20, '\0'));
  EXPECT_TRUE(result.out_truncated);
  EXPECT_FALSE(result.err_truncated);
}

TEST(RunProcess, InputIsWrittenWhileOutputIsDrained) {
  // Larger than a pipe buffer both ways: a runner that writes everything before reading deadlocks.
  std::string input;
  for (int i = 0; input.size() < 600'000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessOptions options;
  options.input = input;
  options.timeout = 20s;
  const ProcessResult result = run_process({"cat"}, options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, input);

  // An empty input must still close the child's standard input, or cat would wait for more until
  // the timeout.
  options.input = "";
  EXPECT_EQ(run_process({"cat"}, options).out, "");
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotKillUsWithSigpipe) {
  ProcessOptions options;
  options.input = std::string(4u << 20, 'x');
  options.timeout = 20s;
  // The shell closes its standard input at once, and 4 MiB do not fit into a pipe buffer, so the
  // writer meets a pipe without a reader. The default action of SIGPIPE would then end the whole
  // test program.
  const ProcessResult result = sh("exec 0<&-; exit 4", options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.exit_code, 4);
}

TEST(RunProcess, StdinIsDevNullWithoutInput) {
  // No timeout is set: cat ends by itself because /dev/null reads as end of file straight away.
  const ProcessResult result = run_process({"cat"});
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, "");
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  ProcessOptions options;
  options.timeout = 200ms;
  const auto begun = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep, then stays busy with a second one. Killing
  // only the shell would leave both sleeps running, so the printed pid is used below to check that
  // the signal reached the group.
  const ProcessResult result = sh("sleep 30 & echo $!; sleep 30", options);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(result.status, ProcessStatus::kTimedOut);
  EXPECT_EQ(result.exit_code, -9);
  EXPECT_TRUE(result.started());
  EXPECT_GE(result.elapsed_seconds, 0.2);
  const pid_t grandchild = std::stoi(result.out);
  EXPECT_TRUE(gone_within(grandchild, 1s));
}

TEST(RunProcess, GrandchildHoldingThePipeDoesNotHangUs) {
  const auto begun = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe and holds it open for 5 seconds after the shell
  // has exited. A runner that reads until end of file would wait for it, hence the limit of 2
  // seconds.
  const ProcessResult result = sh("sleep 5 & echo $!; exit 2");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.exit_code, 2);
  const pid_t grandchild = std::stoi(result.out);
  // After a normal exit the grandchild is left alone, unlike after a timeout, so the test ends it
  // here; success also shows that it was still running.
  EXPECT_TRUE(send_signal(grandchild, SIGKILL));
}

TEST(RunProcess, ChildThatClosesItsOutputIsStillWaitedFor) {
  // Both pipes reach end of file about 0.3 seconds before the shell exits. End of output must not
  // be taken for the end of the child, or exit code 7 would be lost.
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
  // ${NAME-unset} gives "unset" only if the variable is absent, not if it is empty. The count from
  // grep must be 1: a second entry would mean that the old value was kept beside the new one.
  const ProcessResult result =
      sh("echo \"$OXLAN_PROCESS_TEST_KEEP|${OXLAN_PROCESS_TEST_DROP-unset}|$OXLAN_PROCESS_TEST_REPLACE|"
         "$OXLAN_PROCESS_TEST_NEW\"; env | grep -c '^OXLAN_PROCESS_TEST_REPLACE='",
         options);
  EXPECT_EQ(result.out, "kept|unset|new|a b\n1\n");

  // The environment stores "name=value", so a name with '=' in it would read back as A with the
  // value "B=x"; the start is refused instead.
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
  const ProcessResult result = run_process({"oxlan-test-tool", "x"}, options);
  EXPECT_EQ(result.status, ProcessStatus::kExited);
  EXPECT_EQ(result.out, "tool x\n");
  // The same name is not found without the option, since the folder is only on the PATH given to
  // the child.
  EXPECT_EQ(run_process({"oxlan-test-tool"}).status, ProcessStatus::kNotFound);
}

TEST(RunProcess, WorkingDirectory) {
  TempDir dir;
  ProcessOptions options;
  options.working_dir = dir.path();
  const ProcessResult result = run_process({"pwd", "-P"}, options);
  // pwd -P prints the path with links resolved, so the expected one is made canonical too; the
  // temporary folder may lie behind a link.
  EXPECT_EQ(result.out, fs::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, DescriptorsAboveTwoAreNotInherited) {
  // Deliberately inheritable: the runner must close it in the child anyway.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // A copy made by dup2 does not carry the close-on-exec flag, so 77 would survive into ls unless
  // the runner closes it.
  ASSERT_EQ(::dup2(fd, 77), 77);
  ProcessOptions options;
  options.input = "x";
  const ProcessResult result = run_process({"ls", "/proc/self/fd"}, options);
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
    // The inner block matters: jthread joins when destroyed, so the strings are complete before
    // they are compared. Each thread writes only its own element and the vector never grows, so no
    // lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&outs, i] {
        for (int round = 0; round < 5; ++round) {
          // The first argument after the script becomes $0, so each child echoes the index of its
          // thread, and output mixed up between children would show.
          outs[i] += run_process({"/bin/sh", "-c", "echo $0", std::to_string(i)}).out;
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

TEST(SubprocessTest, WatchSignalAndFinish) {
  ProcessOptions options;
  // exec puts sleep in the place of the shell, so the pid stays the same and SIGTERM ends the very
  // process we wait for.
  auto child = Subprocess::start({"/bin/sh", "-c", "echo ready; exec sleep 30"}, options);
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->pid(), 1);
  // No value means that the child still runs. The wait also gathers output, which is why "ready"
  // can be read right after it.
  EXPECT_FALSE(child->wait_for(100ms).has_value());
  EXPECT_EQ(child->out(), "ready\n");
  EXPECT_FALSE(child->poll().has_value());
  child->signal_group(SIGTERM);
  EXPECT_EQ(child->wait(), -15);
  const ProcessResult result = child->finish();
  EXPECT_EQ(result.status, ProcessStatus::kSignaled);
  EXPECT_EQ(result.exit_code, -15);
  EXPECT_EQ(result.out, "ready\n");
  EXPECT_FALSE(process_alive(child->pid()));
}

TEST(SubprocessTest, OwnDeadlineAndStartFailure) {
  ProcessOptions options;
  options.timeout = 100ms;
  auto child = Subprocess::start({"sleep", "30"}, options);
  ASSERT_TRUE(child.has_value());
  // Nobody signals this child: wait itself has to enforce the deadline and kill it.
  EXPECT_EQ(child->wait(), -9);
  EXPECT_EQ(child->finish().status, ProcessStatus::kTimedOut);

  ProcessResult failure;
  EXPECT_FALSE(Subprocess::start({"oxlan-no-such-program-here"}, {}, &failure).has_value());
  EXPECT_EQ(failure.status, ProcessStatus::kNotFound);
}

TEST(SubprocessTest, DestructorKillsAndReapsAfterAMove) {
  pid_t pid = -1;
  {
    auto child = Subprocess::start({"sleep", "30"}, {});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Ownership passes to moved, whose destructor at the end of the block must kill and reap the
    // child. If the emptied object still owned the pid, the reset below would kill it too early.
    Subprocess moved = std::move(*child);
    child.reset();  // the moved-from shell must not touch the child
    EXPECT_TRUE(process_alive(pid));
    EXPECT_FALSE(moved.poll().has_value());
  }
  // Reaped by us, so not even a zombie is left.
  EXPECT_FALSE(process_alive(pid));
}

TEST(Which, FindsExecutableRegularFilesOnly) {
  TempDir dir;
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  // This one comes first on the PATH but cannot be run, so the search has to go on to the second
  // folder.
  const fs::path shadow = dir.write("first/oxlan-tool", "#!/bin/sh\n");  // not executable
  const fs::path tool = dir.write("second/oxlan-tool", "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  // Folders usually carry execute permission as well, so a check of that alone would accept this
  // one.
  fs::create_directories(first / "oxlan-dir");
  ScopedEnv path("PATH", first.string() + ":" + second.string());

  EXPECT_EQ(which("oxlan-tool"), tool);
  EXPECT_EQ(which(tool.string()), tool);
  EXPECT_EQ(which(shadow.string()), std::nullopt);
  EXPECT_EQ(which("oxlan-dir"), std::nullopt);
  EXPECT_EQ(which((first / "oxlan-dir").string()), std::nullopt);
  EXPECT_EQ(which("sh"), std::nullopt);  // not on this PATH
  EXPECT_EQ(which(""), std::nullopt);
}

TEST(Which, FindsSystemPrograms) {
  const auto found = which("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_absolute());
}

TEST(SignalHelpers, RefuseDangerousTargets) {
  // To kill(2), 0 means our own group and -1 every process we may signal. Signal 0 only probes, so
  // if a target were let through the test would fail without hitting anything.
  for (const pid_t target : {pid_t{0}, pid_t{1}, pid_t{-1}, ::getpid(), ::getpgrp()}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(send_signal(target, 0));
    EXPECT_FALSE(send_group_signal(target, 0));
  }
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

TEST(SignalHelpers, SignalAChildAndItsGroup) {
  auto child = Subprocess::start({"sleep", "30"}, {});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(send_signal(child->pid(), 0));
  // The child's pid also works as a group id, because the child leads a group of its own.
  EXPECT_TRUE(send_group_signal(child->pid(), SIGKILL));
  EXPECT_EQ(child->wait(), -9);
  EXPECT_FALSE(process_alive(child->pid()));
  // wait has reaped the child, so its pid no longer names a process and even the probe fails.
  EXPECT_FALSE(send_signal(child->pid(), 0));
}

}  // namespace
}  // namespace oxlan::common
