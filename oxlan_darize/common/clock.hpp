#pragma once
// Time as a seam: code whose behaviour depends on time takes a Clock, tests hand in ManualClock.

#include <mutex>

namespace oxlan::common {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;        // wall clock, epoch seconds (time.time())
  virtual double monotonic() const = 0;  // seconds from an arbitrary start (time.monotonic())
  virtual void sleep(double seconds) = 0;
};

// The real clock; one per process.
Clock& system_clock();

// A clock that moves only when told (sleep advances it at once).
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start = 1700000000.0) : now_(start) {}
  double now() const override;
  double monotonic() const override;
  void sleep(double seconds) override { advance(seconds); }
  void advance(double seconds);
  void set(double now);

 private:
  mutable std::mutex mutex_;
  double now_;
  double monotonic_ = 1000.0;
};

}  // namespace oxlan::common
