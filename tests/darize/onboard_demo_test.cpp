// `oxlan demo`: the sixteen scenarios and their scorecard through the program (colour off, a
// private TMPDIR so a left-over folder shows), the anomaly scenarios in-process on a manual
// clock, a failure that ends the demonstration, and a stop asked at each of its steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <streambuf>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "darize_cli/demo_command.hpp"
#include "darize_engine/interruption.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::has_line;
using oxlan::testing::TempDir;

TEST(OnboardDemoTest, AnomalyScenariosRaiseTheirAlerts) {
  TempDir home;
  oxlan::testing::FakeWorld world(home.path());
  const common::Context context = world.context();
  std::ostringstream out;
  const ScenarioRecord loop = run_loop_scenario(context, out, common::Palette{});
  const ScenarioRecord spike = run_rate_spike_scenario(context, out, common::Palette{});
  EXPECT_EQ(loop.blocked, true);
  EXPECT_EQ(spike.blocked, true);
  EXPECT_EQ(out.str(),
            "       BLOCKED  Loop detected: Your bot appears to be stuck in a loop - repeating the same action\n"
            "       ALERT   Rate spike: Activity spike detected - 7 actions this minute vs 1 average\n");
  EXPECT_EQ(demo_expected_outcomes().size(), 16u);
}

TEST(OnboardDemoTest, TemporaryRootComesFromTheContext) {
  TempDir home;
  oxlan::testing::FakeWorld world(home.path());
  EXPECT_EQ(common::temporary_root(world.context().environment), fs::path("/tmp"));
  world.environment.set("TMPDIR", "/var/private-tmp");
  EXPECT_EQ(common::temporary_root(world.context().environment), fs::path("/var/private-tmp"));
  world.environment.set("TMPDIR", "relative/tmp");  // not a place anyone can rely on
  EXPECT_EQ(common::temporary_root(world.context().environment), fs::path("/tmp"));
}

TEST(OnboardDemoProgramTest, SixteenScenariosEndInAPerfectScorecard) {
  TempDir home;
  TempDir tmp;
  const auto run = oxlan::testing::run_program("oxlan", {"demo"}, home.path(), {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string& out = run.out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  for (const char* line :
       {"  OXLAN DARIZE -- LIVE DEMO", "    Seed database: 232 threats loaded", "  -- BASIC SCANNING --",
        "  -- ADVANCED THREATS --", "  -- ANOMALY DETECTION --", "  [15] Loop detection", "  [16] Rate spike detection",
        "  Results: 16 scanned | 13 threats caught | 3 safe cleared | 0 missed | 0 false alarms | "
        "100% accuracy",
        "  Correct:           16/16"}) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  // Fourteen scan reports, each with its own header.
  std::size_t headers = 0;
  for (std::size_t at = out.find("  Scanning "); at != std::string::npos; at = out.find("  Scanning ", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 14u);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the demonstration's folder was left behind";
}

TEST(OnboardDemoProgramTest, FolderThatCannotBeMadeEndsWithAnEscapedError) {
  TempDir home;
  TempDir tmp;
  const std::string missing = (tmp / "gone\x1b[2J").string();
  const auto run = oxlan::testing::run_program("oxlan", {"demo"}, home.path(), {{"TMPDIR", missing}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("oxlan: error: cannot make a private folder in ")) << run.err;
  EXPECT_NE(run.err.find("gone\\x1b[2J"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("FINAL SCORECARD"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Output that asks a stop once it holds a given text, as a signal at that moment would.
class StopAtText : public std::streambuf {
 public:
  StopAtText(std::string moment, std::stop_source& stop) : moment_(std::move(moment)), stop_(stop) {}
  const std::string& text() const { return text_; }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) take(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    take(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  void take(const std::string& chunk) {
    text_ += chunk;
    if (text_.find(moment_) != std::string::npos) stop_.request_stop();
  }
  std::string moment_;
  std::stop_source& stop_;
  std::string text_;
};

// A stop asked at any step ends the demonstration once that step is done: its folder is gone, a
// line says so, no later step runs, no scorecard is printed, and the status is the signal's.
TEST(OnboardDemoTest, AStopAtEachStepEndsItThereWithItsFolderRemoved) {
  for (const char* moment :
       {"  -- BASIC SCANNING --", "/readme.txt\n", "Scanning File: ", "/payload.dat\n", "Scanning URL: https://paypa",
        "  -- ADVANCED THREATS --", "dns-tunnel-relay.com\n", "/bomb.zip\n", "Scanning Command: ls -la",
        "  [15] Loop detection", "  [16] Rate spike detection"}) {
    SCOPED_TRACE(moment);
    TempDir home;
    TempDir tmp;
    oxlan::testing::FakeWorld world(home.path());
    world.environment.set("TMPDIR", tmp.path().string());
    std::stop_source stop;
    const Interruption interruption{stop.get_token(), [] { return SIGTERM; }};
    StopAtText shown(moment, stop);
    std::ostream out(&shown);
    const common::Expected<int> ran = run_demo(world.context(), out, common::Palette{}, interruption);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, 143);
    const std::string& text = shown.text();
    const std::size_t at = text.find(moment);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string after = text.substr(at + std::strlen(moment));
    EXPECT_TRUE(after.ends_with("\n\n  Demo interrupted: its temporary folder was removed.\n")) << after;
    for (const char* later : {"Scanning ", "  -- ", "[15]", "[16]", "FINAL SCORECARD"}) {
      EXPECT_EQ(after.find(later), std::string::npos) << later << "\n" << after;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the demonstration's folder was left behind";
  }
}

// `oxlan demo` with its output in a pipe of one page that this test reads a byte at a time: the
// program cannot write more than a page past what has been read, so it cannot reach its scorecard
// before a signal sent at an early line has come in.
class DemoOnSmallPipe {
 public:
  DemoOnSmallPipe(const fs::path& home, const fs::path& tmp) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    capacity_ = ::fcntl(read_end_, F_SETPIPE_SZ, 4096);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view name = std::string_view(*entry).substr(0, std::string_view(*entry).find('='));
      if (name != "HOME" && name != "TMPDIR" && name != "NO_COLOR" && name != "FORCE_COLOR") env.emplace_back(*entry);
    }
    for (std::string added : {"HOME=" + home.string(), "TMPDIR=" + tmp.string(), std::string("NO_COLOR=1"),
                              std::string("OXLAN_COLONY=off")}) {
      env.push_back(std::move(added));
    }
    const std::string program = oxlan::testing::built_program("oxlan").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("demo"), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Every signal at its default action and none blocked, whatever this test process inherited.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
      }
      ::dup2(ends[1], STDOUT_FILENO);
      ::dup2(ends[1], STDERR_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(ends[1]);
  }
  ~DemoOnSmallPipe() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_end_ >= 0) ::close(read_end_);
  }
  DemoOnSmallPipe(const DemoOnSmallPipe&) = delete;
  DemoOnSmallPipe& operator=(const DemoOnSmallPipe&) = delete;

  pid_t pid() const { return pid_; }
  int capacity() const { return capacity_; }
  const std::string& shown() const { return shown_; }
  // Reads a byte at a time until the output holds `text`; false at its end (or a generous bound,
  // which only bounds a failure).
  bool read_until(const std::string& text) {
    while (shown_.find(text) == std::string::npos) {
      if (!read_some(1)) return false;
    }
    return true;
  }
  // Reads the rest and answers the wait status.
  int finish() {
    while (read_some(4096)) {
    }
    ::waitpid(pid_, &status_, 0);
    return status_;
  }

 private:
  bool read_some(std::size_t most) {
    pollfd ready{read_end_, POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return false;
    char buffer[4096];
    const ssize_t got = ::read(read_end_, buffer, std::min(most, sizeof buffer));
    if (got <= 0) return false;
    shown_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  int read_end_ = -1;
  int capacity_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string shown_;
};

// Ctrl+C and every other signal that would end the program, at several early lines: the program
// takes it, removes its folder, says so and ends with 128 and the signal's number.
TEST(OnboardDemoProgramTest, EverySignalThatWouldEndItRemovesItsFolderAndEndsWithItsStatus) {
  // Where the output stands when the last steps begin: a signal sent while less than that, less
  // a pipe's worth, has been read comes in before them.
  std::size_t last_steps = 0;
  {
    TempDir home;
    TempDir tmp;
    DemoOnSmallPipe whole(home.path(), tmp.path());
    ASSERT_GT(whole.pid(), 0);
    const int status = whole.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << whole.shown();
    last_steps = whole.shown().find("  -- ANOMALY DETECTION --");
    ASSERT_NE(last_steps, std::string::npos) << whole.shown();
  }
  struct Case {
    int signal;
    const char* moment;  // sent once the output shows this
  };
  for (const Case& c :
       {Case{SIGINT, "  -- BASIC SCANNING --"}, Case{SIGTERM, "/readme.txt\n"},
        Case{SIGHUP, "  OXLAN DARIZE -- LIVE DEMO"}, Case{SIGQUIT, "/payload.dat\n"}, Case{SIGUSR1, "Seed database: "},
        Case{SIGALRM, "Scanning File: "}, Case{SIGPIPE, "  -- BASIC SCANNING --"}, Case{SIGRTMIN + 1, "/readme.txt\n"},
        Case{SIGTERM, "No threats detected."}}) {
    SCOPED_TRACE(std::string(::strsignal(c.signal)) + " at " + c.moment);
    TempDir home;
    TempDir tmp;
    DemoOnSmallPipe run(home.path(), tmp.path());
    ASSERT_GT(run.pid(), 0);
    ASSERT_EQ(run.capacity(), 4096) << "the pipe's size could not be set";
    ASSERT_TRUE(run.read_until(c.moment)) << run.shown();
    ASSERT_LT(run.shown().size() + static_cast<std::size_t>(run.capacity()), last_steps) << "too late a moment";
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const int status = run.finish();
    ASSERT_TRUE(WIFEXITED(status)) << run.shown();
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << run.shown();
    EXPECT_TRUE(has_line(run.shown(), "  Demo interrupted: its temporary folder was removed.")) << run.shown();
    EXPECT_EQ(run.shown().find("FINAL SCORECARD"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "left in TMPDIR";
  }
}

}  // namespace
}  // namespace oxlan::darize
