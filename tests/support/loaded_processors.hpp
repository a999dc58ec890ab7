#pragma once
// Two processors shared with busy processes, as on any busy machine, for whole-program tests of
// a watch that must keep up: the processors, the busy processes, and programs started on them.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace oxlan::testing {

// The first two processors this process may run on (one when it has only one).
inline cpu_set_t two_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) ADD_FAILURE() << "sched_getaffinity";
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return chosen;
}

// Processes that keep `processors` busy until they are ended with this object.
class BusyLoops {
 public:
  BusyLoops(const cpu_set_t& processors, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::sched_setaffinity(0, sizeof processors, &processors);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Programs this thread starts run on `processors`, and so does all they start, until this object
// ends; this thread runs where it did before then.
class PinnedStarts {
 public:
  explicit PinnedStarts(const cpu_set_t& processors) {
    CPU_ZERO(&before_);
    ::sched_getaffinity(0, sizeof before_, &before_);
    pinned_ = ::sched_setaffinity(0, sizeof processors, &processors) == 0;
  }
  ~PinnedStarts() { ::sched_setaffinity(0, sizeof before_, &before_); }
  PinnedStarts(const PinnedStarts&) = delete;
  PinnedStarts& operator=(const PinnedStarts&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

}  // namespace oxlan::testing
