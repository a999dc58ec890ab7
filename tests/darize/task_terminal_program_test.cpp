// The terminal oxlan is run at, as both roads' tasks read it (`darize run`, `darize --run`): a
// line typed there in the foreground reaches the task, whose terminal is its controlling terminal
// and hears that terminal's size changes; under an interactive shell, a run in the background
// leaves the shell the lines typed for it, and its task's read goes on once the run is brought to
// the foreground; the modes a task sets there are put back at the run's end, however it ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc_control/system_world.hpp"
#include "support/process_watch.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::eventually;
using oxlan::testing::has_line;
using oxlan::testing::SignalledRun;
using oxlan::testing::TempDir;

// The fake docker first on PATH, its engine absent: every task runs on the host, whatever this
// machine has installed.
const std::string kHostOnlyPath = std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin";
constexpr std::string_view kShellPrompt = "shell-prompt$ ";

// A pseudo-terminal: `terminal`, where the test types, and `keyboard`, the side the programs
// get as their terminal.
class TypedTerminal {
 public:
  TypedTerminal() {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return;
    keyboard_ = ::open(::ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~TypedTerminal() {
    if (keyboard_ >= 0) ::close(keyboard_);
    if (terminal_ >= 0) ::close(terminal_);
  }
  TypedTerminal(const TypedTerminal&) = delete;
  TypedTerminal& operator=(const TypedTerminal&) = delete;

  bool opened() const { return keyboard_ >= 0; }
  int keyboard() const { return keyboard_; }
  bool type(std::string_view keys) const {
    return ::write(terminal_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // The process group the terminal's foreground is.
  pid_t foreground() const { return ::tcgetpgrp(terminal_); }
  // The terminal's window made `rows` by `columns`, as a terminal's window is when dragged.
  bool resize(unsigned short rows, unsigned short columns) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    return ::ioctl(terminal_, TIOCSWINSZ, &size) == 0;
  }
  std::optional<termios> modes() const {
    termios modes{};
    if (::tcgetattr(keyboard_, &modes) != 0) return std::nullopt;
    return modes;
  }

 private:
  int terminal_ = -1;
  int keyboard_ = -1;
};

// The input modes a task may set: its flags and its control characters.
bool same_modes_for_input(const termios& one, const termios& other) {
  if (one.c_iflag != other.c_iflag || one.c_lflag != other.c_lflag) return false;
  for (std::size_t i = 0; i < NCCS; ++i) {
    if (one.c_cc[i] != other.c_cc[i]) return false;
  }
  return true;
}

// What /proc says of a process's terminal: its group and session, its controlling terminal's
// device number (tty_nr) and that terminal's foreground group (tpgid).
struct TerminalOfProcess {
  long group = 0;
  long session = 0;
  unsigned long terminal = 0;
  long foreground = 0;
};

std::optional<TerminalOfProcess> terminal_of(pid_t pid) {
  const std::string stat = oxlan::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  char state = 0;
  long parent = 0;
  TerminalOfProcess found;
  if (!(fields >> state >> parent >> found.group >> found.session >> found.terminal >> found.foreground)) {
    return std::nullopt;
  }
  return found;
}

std::string shell_quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

struct TerminalRoad {
  std::string name;
  // oxlan's words for a run of the shell script `task` with that time-out.
  std::vector<std::string> (*words)(const std::string& task, int timeout);
  // The line that says the run was ended by Ctrl+C, and by a time-out of 5 s.
  std::string interrupted;
  std::string timed_out;
};

const std::vector<TerminalRoad> kTerminalRoads = {
    {"darize run",
     [](const std::string& task, int timeout) {
       return std::vector<std::string>{
           "darize", "run", "--policy", "api_interaction", "--timeout", std::to_string(timeout), "sh", task};
     },
     "  Reason:      Interrupted by SIGINT", "  Reason:      Timeout exceeded (5s)"},
    {"darize --run",
     [](const std::string& task, int timeout) {
       return std::vector<std::string>{"darize", "--timeout", std::to_string(timeout), "--run", task};
     },
     "\U0001F6D1 Interrupted by SIGINT: the task was stopped with everything it started",
     "\U0001F6E1  Task was stopped: Timeout exceeded (5s)"},
};

class TaskTerminalProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setsid_ = proc_control::PathLookup().find("setsid");
    fs::create_directories(home_ / ".oxlan");
    std::ofstream(home_ / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  }

  // A task that marks `mark` once it runs, then does `then`.
  std::string task(const std::string& mark, const std::string& then) const {
    const fs::path script =
        home_.write(mark + ".sh", "#!/bin/sh\necho running > " + shell_quoted((home_ / mark).string()) + "\n" + then);
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  bool marked(const std::string& mark, SignalledRun& run) const {
    return eventually([&] {
      static_cast<void>(run.output_now());
      return fs::exists(home_ / mark);
    });
  }

  common::ProcessOptions options(const TypedTerminal& terminal) const {
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    options.input_fd = terminal.keyboard();
    options.env_set = {{"HOME", home_.path().string()},
                       {"NO_COLOR", "1"},
                       {"OXLAN_COLONY", "off"},
                       {"PATH", kHostOnlyPath},
                       {"FAKE_DOCKER_EXIT_info", "1"},
                       {"PS1", std::string(kShellPrompt)},
                       {"TERM", "dumb"}};
    return options;
  }
  // `argv` in a session whose controlling terminal is `terminal`.
  std::vector<std::string> at(const std::vector<std::string>& argv) const {
    std::vector<std::string> led{setsid_->string(), "--ctty", "--wait"};
    led.insert(led.end(), argv.begin(), argv.end());
    return led;
  }
  std::vector<std::string> oxlan(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{oxlan::testing::built_program("oxlan").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  std::optional<fs::path> setsid_;
  TempDir home_;
};

// In the foreground, the task reads what is typed at oxlan's terminal, as from a terminal, up to
// the end of input (Ctrl+D).
TEST_F(TaskTerminalProgramTest, AForegroundTaskReadsTheLinesTypedAndTheEndOfInput) {
  if (!setsid_) GTEST_SKIP() << "needs setsid to give oxlan a terminal of its own";
  for (const TerminalRoad& road : kTerminalRoads) {
    SCOPED_TRACE(road.name);
    TypedTerminal terminal;
    ASSERT_TRUE(terminal.opened());
    const std::string mark = "reads-" + std::to_string(&road - kTerminalRoads.data());
    const std::string script = task(mark,
                                    "[ -t 0 ] && echo on-a-terminal\n"
                                    "read line\necho \"got:$line\"\n"
                                    "cat\necho\necho input-ended\n");
    SignalledRun run(at(oxlan(road.words(script, 60))), options(terminal));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(marked(mark, run)) << run.output();
    // A line, what Ctrl+D hands over without a line end, then the end of input.
    ASSERT_TRUE(terminal.type("typed-line\n"));
    ASSERT_TRUE(terminal.type("partial\x04"));
    ASSERT_TRUE(terminal.type("\x04"));
    const SignalledRun::Ended ended = run.finish();
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    for (const std::string line : {"on-a-terminal", "got:typed-line", "partial\n", "input-ended"}) {
      EXPECT_NE(ended.out.find(line), std::string::npos) << line << "\n" << ended.out;
    }
    EXPECT_EQ(ended.out.find("Timeout exceeded"), std::string::npos) << ended.out;
  }
}

// The task's terminal is its session's controlling terminal, its group in the foreground, as at a
// login: /proc names it, and a prompt that reads /dev/tty (a password's) reads what is typed.
TEST_F(TaskTerminalProgramTest, TheTasksTerminalIsItsControllingTerminalWithItsGroupInTheForeground) {
  if (!setsid_) GTEST_SKIP() << "needs setsid to give oxlan a terminal of its own";
  for (const TerminalRoad& road : kTerminalRoads) {
    SCOPED_TRACE(road.name);
    TypedTerminal terminal;
    ASSERT_TRUE(terminal.opened());
    const std::string mark = "controlling-" + std::to_string(&road - kTerminalRoads.data());
    const fs::path pid_file = home_ / (mark + ".pid");
    const std::string script =
        task(mark, "echo $$ > " + shell_quoted(pid_file.string() + ".new") + "\nmv " +
                       shell_quoted(pid_file.string() + ".new") + " " + shell_quoted(pid_file.string()) +
                       "\nread go\nread secret < /dev/tty && echo \"from-tty:$secret\"\n");
    SignalledRun run(at(oxlan(road.words(script, 60))), options(terminal));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] {
      static_cast<void>(run.output_now());
      return fs::exists(pid_file);
    })) << run.output();
    pid_t task_pid = 0;
    std::ifstream(pid_file) >> task_pid;
    ASSERT_GT(task_pid, 0);
    const std::optional<TerminalOfProcess> seen = terminal_of(task_pid);
    struct stat input {};
    const bool input_read = ::stat(("/proc/" + std::to_string(task_pid) + "/fd/0").c_str(), &input) == 0;
    ASSERT_TRUE(terminal.type("go\n"));
    ASSERT_TRUE(terminal.type("typed-secret\n"));
    const SignalledRun::Ended ended = run.finish();
    ASSERT_TRUE(seen && input_read) << ended.out;
    EXPECT_EQ(seen->session, task_pid);
    EXPECT_EQ(seen->foreground, seen->group);
    // tty_nr is the terminal the task reads: the pseudo-terminal made for it.
    ASSERT_NE(seen->terminal, 0u);
    EXPECT_TRUE(S_ISCHR(input.st_mode));
    EXPECT_EQ((seen->terminal >> 8) & 0xfff, major(input.st_rdev));
    EXPECT_EQ((seen->terminal & 0xff) | ((seen->terminal >> 12) & 0xfff00), minor(input.st_rdev));
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    EXPECT_NE(ended.out.find("from-tty:typed-secret"), std::string::npos) << ended.out;
  }
}

// A change of the terminal's size reaches the task as a terminal's does, as SIGWINCH, its new
// size then read from its terminal; each change once.
TEST_F(TaskTerminalProgramTest, ASizeChangeReachesTheTaskAsSigwinch) {
  const std::optional<fs::path> stty = proc_control::PathLookup().find("stty");
  if (!setsid_ || !stty) GTEST_SKIP() << "needs setsid and stty";
  for (const TerminalRoad& road : kTerminalRoads) {
    SCOPED_TRACE(road.name);
    TypedTerminal terminal;
    ASSERT_TRUE(terminal.opened());
    ASSERT_TRUE(terminal.resize(24, 80));
    const std::string mark = "resized-" + std::to_string(&road - kTerminalRoads.data());
    const fs::path sizes = home_ / (mark + ".sizes");
    const fs::path trapped = home_ / (mark + ".trapped");
    const fs::path done = home_ / (mark + ".done");
    const std::string script =
        task(mark, "trap '" + shell_quoted(stty->string()) + " size >> " + shell_quoted(sizes.string()) +
                       "' WINCH\n: > " + shell_quoted(trapped.string()) + "\nwhile [ ! -e " +
                       shell_quoted(done.string()) + " ]; do sleep 0.05; done\n");
    SignalledRun run(at(oxlan(road.words(script, 60))), options(terminal));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] {
      static_cast<void>(run.output_now());
      return fs::exists(trapped);
    })) << run.output();
    const auto heard = [&](const std::string& expected) {
      return eventually([&] {
        static_cast<void>(run.output_now());
        return oxlan::testing::slurp(sizes) == expected;
      });
    };
    ASSERT_TRUE(terminal.resize(30, 100));
    EXPECT_TRUE(heard("30 100\n")) << run.output();
    ASSERT_TRUE(terminal.resize(40, 120));
    EXPECT_TRUE(heard("30 100\n40 120\n")) << run.output();
    std::ofstream(done) << "done\n";
    const SignalledRun::Ended ended = run.finish();
    EXPECT_EQ(ended.exit_code, 0) << ended.out;
    EXPECT_EQ(oxlan::testing::slurp(sizes), "30 100\n40 120\n");
  }
}

// Under an interactive shell, a run in the background leaves the shell the line typed for it
// while its task waits to read; brought to the foreground (`fg`), the task reads the next line.
TEST_F(TaskTerminalProgramTest, ABackgroundRunLeavesTheShellItsLinesAndReadsOnceInTheForeground) {
  const std::optional<fs::path> bash = proc_control::PathLookup().find("bash");
  if (!setsid_ || !bash) GTEST_SKIP() << "needs setsid and bash for a shell with job control";
  for (const TerminalRoad& road : kTerminalRoads) {
    SCOPED_TRACE(road.name);
    TypedTerminal terminal;
    ASSERT_TRUE(terminal.opened());
    const std::string mark = "background-" + std::to_string(&road - kTerminalRoads.data());
    const std::string script = task(mark, "read line\necho \"got:$line\"\n");
    SignalledRun shell(at({bash->string(), "--norc", "--noprofile", "-i"}), options(terminal));
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.wait_for_text(kShellPrompt)) << shell.output();
    const pid_t shell_group = terminal.foreground();
    std::string command;
    for (const std::string& word : oxlan(road.words(script, 60))) command += shell_quoted(word) + " ";
    ASSERT_TRUE(terminal.type(command + "&\n"));
    // The task reads the terminal now; the shell is at its prompt.
    ASSERT_TRUE(marked(mark, shell)) << shell.output();
    ASSERT_TRUE(terminal.type("echo shell-took-$((6*7))\n"));
    ASSERT_TRUE(shell.wait_for_text("shell-took-42")) << shell.output();
    ASSERT_TRUE(terminal.type("fg\n"));
    ASSERT_TRUE(eventually([&] {
      static_cast<void>(shell.output_now());
      return terminal.foreground() != shell_group;
    })) << shell.output();
    ASSERT_TRUE(terminal.type("typed-later\n"));
    ASSERT_TRUE(shell.wait_for_text("got:typed-later")) << shell.output();
    ASSERT_TRUE(eventually([&] {
      static_cast<void>(shell.output_now());
      return terminal.foreground() == shell_group;
    })) << shell.output();
    ASSERT_TRUE(terminal.type("exit\n"));
    const SignalledRun::Ended ended = shell.finish();
    EXPECT_EQ(ended.out.find("got:echo"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.out.find("Timeout exceeded"), std::string::npos) << ended.out;
  }
}

// A task that turns the terminal's echo off turns it off at oxlan's terminal (a password typed
// for it is not shown), and the run's end puts back the modes it found, whether the time-out or
// Ctrl+C ended it; so for a terminal that oxlan is handed without it being its own (no session's
// controlling terminal), which the task gets as it is.
TEST_F(TaskTerminalProgramTest, ARunPutsBackTheTerminalModesItFoundHoweverItEnded) {
  const std::optional<fs::path> stty = proc_control::PathLookup().find("stty");
  if (!setsid_ || !stty) GTEST_SKIP() << "needs setsid and stty";
  struct Ending {
    bool interrupted;
    bool controlling;
  };
  const std::vector<Ending> endings = {{false, true}, {true, true}, {false, false}};
  int runs = 0;
  for (const TerminalRoad& road : kTerminalRoads) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(road.name + (ending.interrupted ? ", Ctrl+C" : ", time-out") +
                   (ending.controlling ? "" : ", a terminal of no session"));
      TypedTerminal terminal;
      ASSERT_TRUE(terminal.opened());
      const std::optional<termios> found = terminal.modes();
      ASSERT_TRUE(found && (found->c_lflag & ECHO) != 0 && (found->c_lflag & ISIG) != 0);
      const std::string mark = "echo-off-" + std::to_string(++runs);
      const std::string script = task(mark, shell_quoted(stty->string()) + " -echo\nsleep 60\n");
      const std::vector<std::string> argv = oxlan(road.words(script, ending.interrupted ? 60 : 5));
      SignalledRun run(ending.controlling ? at(argv) : argv, options(terminal));
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(marked(mark, run)) << run.output();
      if (ending.interrupted) {
        ASSERT_TRUE(eventually([&] {
          static_cast<void>(run.output_now());
          const std::optional<termios> now = terminal.modes();
          return now && (now->c_lflag & ECHO) == 0;
        })) << run.output();
        ASSERT_TRUE(terminal.type("\x03"));
      }
      const SignalledRun::Ended ended = run.finish();
      EXPECT_TRUE(has_line(ended.out, ending.interrupted ? road.interrupted : road.timed_out)) << ended.out;
      const std::optional<termios> left = terminal.modes();
      ASSERT_TRUE(left);
      EXPECT_TRUE(same_modes_for_input(*left, *found)) << "echo " << ((left->c_lflag & ECHO) != 0 ? "on" : "off");
    }
  }
}

}  // namespace
}  // namespace oxlan::darize
