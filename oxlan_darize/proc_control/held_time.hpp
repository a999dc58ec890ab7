#pragma once
// The account of the time a run's agent was held (frozen, and held against every SIGCONT): while a
// question waits, while a look reads a flood of what it opened, while this program is stopped at its
// terminal. A held agent does nothing, so the time it was held leaves the watch blind to nothing:
// the gaps between two looks, and the stops of this program that the signal watch counts, leave it
// out, all of them by this one account. Holds count: the agent is held from the first hold made
// until the last one is let go. On one clock's monotonic seconds; every call may come from any
// thread.

#include <mutex>
#include <optional>

#include "common/clock.hpp"

namespace oxlan::proc_control {

class HeldTime {
 public:
  // A moment, and the seconds the agent had been held in all by then: the time it was held between
  // two readings is the difference of their `held`.
  struct Reading {
    double at = 0.0;
    double held = 0.0;
  };

  explicit HeldTime(const common::Clock& clock) : clock_(clock) {}
  HeldTime(const HeldTime&) = delete;
  HeldTime& operator=(const HeldTime&) = delete;

  // A hold of the agent was made just now (true: made once it holds), or one is let go (false:
  // before the agent may run again). A let-go with no hold standing counts nothing.
  void held(bool held);
  // The account as it stands now.
  Reading now() const;
  // The account as it stood when the hold that stands now was made; none when none stands.
  std::optional<Reading> holding_since() const;

 private:
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  int holds_ = 0;
  Reading since_;  // when the hold that stands was made (while one does)
};

}  // namespace oxlan::proc_control
