#include "proc_control/interrupt_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "proc_control/held_time.hpp"
#include "proc_control/reserved_stop.hpp"
#include "proc_info/process_table.hpp"
#include "support/process_watch.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

using oxlan::testing::TempDir;

// In a death test's child: a process of its own it started (its pid written to `pids`), then the
// watch of a run with the stop of last resort as its fault stop; then `fault`.
[[noreturn]] void fault_with_a_tree(const std::string& pids, const std::function<void()>& fault) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  // In a group of its own before the fault, whichever runs first: one still in this program's
  // group is the program's own, which the stop leaves be (and it would keep the death test's
  // pipe open for ever).
  ::setpgid(sleeper, sleeper);
  std::ofstream(pids) << sleeper << "\n";
  const ReservedStop stop(proc_info::kSystemProcRoot);
  arm_fault_stop(&stop);
  const InterruptWatch watch(ending_signals(), &fault_stop);
  fault();
  std::_Exit(0);
}

// A fault of the program itself (not a signal another process sent) still takes what it started
// down, and then ends it as the fault says: by the signal, or by the earlier handler it kept
// (a sanitizer's report, which exits).
TEST(InterruptWatchDeathTest, AFaultOfTheProgramTakesWhatItStartedDownBeforeItEnds) {
  struct Case {
    const char* name;
    int signal;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"abort", SIGABRT, [] { std::abort(); }},
      {"bad access", SIGSEGV,
       [] {
         volatile int* nowhere = nullptr;
         *nowhere = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string pids = (dir / "pids").string();
    const int signal = c.signal;
    EXPECT_EXIT(
        fault_with_a_tree(pids, c.fault),
        [signal](int status) {
          return (WIFSIGNALED(status) && WTERMSIG(status) == signal) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
        },
        "");
    const pid_t sleeper = std::stoi(oxlan::testing::slurp(dir / "pids"));
    EXPECT_TRUE(oxlan::testing::eventually([&] {
      const auto entry = proc_info::read_proc_stat(proc_info::kSystemProcRoot, sleeper);
      return !entry || entry->ended();
    })) << sleeper;
  }
}

// A SIGCONT is a stop request only after a gap longer than the look the watch was given: one
// that followed no stop, or a stop shorter than a look, asks nothing; a longer stop is named by
// its length, unless the run's agent was held all the while (the run's account of the time it was
// held says so), when it could do nothing unseen. settle() takes the SIGCONT whether or not the
// watching thread has run since.
TEST(InterruptWatchTest, ASigcontIsAStopOnlyAfterAGapLongerThanALook) {
  struct Case {
    const char* name;
    int stop_milliseconds;  // below 0: no stop
    double look_seconds;
    bool held;  // the agent is held throughout
    bool stop_request;
  };
  const Case cases[] = {
      {"no stop", -1, 1.0, false, false},
      {"a stop shorter than a look", 300, 5.0, false, false},
      {"a stop longer than a look", 300, 0.1, false, true},
      {"a stop longer than a look, the agent held", 300, 0.1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldTime held(common::system_clock());
    InterruptWatch watch({SIGTSTP}, nullptr, {c.look_seconds, proc_info::kSystemProcRoot});
    watch.count_held(&held);
    if (c.held) held.held(true);
    const pid_t self = ::getpid();
    const pid_t resumer = ::fork();
    ASSERT_GE(resumer, 0);
    if (resumer == 0) {
      if (c.stop_milliseconds >= 0) {
        ::kill(self, SIGSTOP);
        ::usleep(static_cast<useconds_t>(c.stop_milliseconds) * 1000);
      }
      ::kill(self, SIGCONT);
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(resumer, &status, 0), resumer);
    watch.settle();
    if (c.held) held.held(false);
    watch.count_held(nullptr);
    EXPECT_EQ(watch.interrupted(), c.stop_request) << watch.why();
    if (c.stop_request) {
      EXPECT_EQ(watch.signal(), SIGSTOP);
      EXPECT_TRUE(watch.why().starts_with("Watch stopped for ")) << watch.why();
      EXPECT_TRUE(watch.why().ends_with(" s")) << watch.why();
    }
  }
}

// Each signal taken wakes a loop waiting on the watch's pipe with a byte: one that came before
// the loop's pipe was given, and each later one, however many come.
TEST(InterruptWatchTest, EverySignalTakenWakesTheGivenPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // Read once the signals taken so far have been: none of those still to come.
  const auto bytes = [&] {
    char drained[16];
    const ssize_t got = ::read(ends[0], drained, sizeof drained);
    return got < 0 ? 0 : static_cast<int>(got);
  };
  {
    InterruptWatch watch({SIGUSR1, SIGUSR2});
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    watch.settle();
    watch.wake_on_each(ends[1]);
    EXPECT_EQ(bytes(), 1);
    for (const int signal : {SIGUSR2, SIGUSR1}) {
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      watch.settle();
      EXPECT_EQ(bytes(), 1) << signal;
    }
    EXPECT_EQ(watch.signal(), SIGUSR1);
    watch.wake_on_each(-1);
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    watch.settle();
    EXPECT_EQ(bytes(), 0);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// In a child: stops process `target` `stops` times for `stop_milliseconds` each (0: only sends
// it SIGCONT, `stops` times), resuming it after each and letting it run 5 ms; answers once the
// child ends.
void stop_from_outside(pid_t target, int stops, int stop_milliseconds) {
  const pid_t resumer = ::fork();
  ASSERT_GE(resumer, 0);
  if (resumer == 0) {
    for (int stop = 0; stop < stops; ++stop) {
      if (stop_milliseconds > 0) {
        ::kill(target, SIGSTOP);
        ::usleep(static_cast<useconds_t>(stop_milliseconds) * 1000);
      }
      ::kill(target, SIGCONT);
      ::usleep(5000);
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(resumer, &status, 0), resumer);
}

// Stops add up over the watch's life, however short each is: each one shorter than a look is
// forgiven alone, and a stop request comes once together they come to more than a look, naming
// their sum; SIGCONTs that followed no stop add nothing, however many come.
TEST(InterruptWatchTest, StopsAddUpUntilTheyComeToMoreThanALook) {
  {
    SCOPED_TRACE("stops of 0.3 s, a look of 1.5 s");
    InterruptWatch watch({SIGTSTP}, nullptr, {1.5, proc_info::kSystemProcRoot});
    stop_from_outside(::getpid(), 1, 300);
    watch.settle();
    EXPECT_FALSE(watch.interrupted()) << watch.why();
    for (int stop = 2; stop <= 6 && !watch.interrupted(); ++stop) {
      stop_from_outside(::getpid(), 1, 300);
      watch.settle();
    }
    ASSERT_TRUE(watch.interrupted());
    EXPECT_EQ(watch.signal(), SIGSTOP);
    const std::string why = watch.why();
    ASSERT_TRUE(why.starts_with("Watch stopped for ")) << why;
    EXPECT_TRUE(why.ends_with(" s")) << why;
    // Named to a tenth of a second.
    EXPECT_GE(std::atof(why.c_str() + std::string_view("Watch stopped for ").size()), 1.5) << why;
  }
  {
    // Each far shorter than the watching thread's usual tick.
    SCOPED_TRACE("20 stops of 0.03 s, a look of 0.25 s");
    InterruptWatch watch({SIGTSTP}, nullptr, {0.25, proc_info::kSystemProcRoot});
    stop_from_outside(::getpid(), 20, 30);
    watch.settle();
    EXPECT_TRUE(watch.interrupted());
    EXPECT_TRUE(watch.why().starts_with("Watch stopped for ")) << watch.why();
  }
  {
    SCOPED_TRACE("200 SIGCONTs without a stop, a look of 0.5 s");
    InterruptWatch watch({SIGTSTP}, nullptr, {0.5, proc_info::kSystemProcRoot});
    stop_from_outside(::getpid(), 200, 0);
    watch.settle();
    EXPECT_FALSE(watch.interrupted()) << watch.why();
  }
}

}  // namespace
}  // namespace oxlan::proc_control
