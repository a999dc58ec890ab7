#include "common/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace oxlan::common {

namespace {

// A process's first readings of the clock go to the kernel by system call. Where the process
// runs in a virtual machine, mapping the vDSO's data pages on first use can cost as much as
// dozens of system calls, and a short command reads the clock only a few times; readings after
// these go through the vDSO.
constexpr int kReadingsByCall = 32;

double seconds_of(const timespec& reading) {
  // As std::chrono gives it: the count of nanoseconds, divided.
  return static_cast<double>(static_cast<std::int64_t>(reading.tv_sec) * 1'000'000'000 + reading.tv_nsec) / 1e9;
}

double seconds_of(clockid_t which) {
#if defined(__linux__) && defined(SYS_clock_gettime)
  static std::atomic<int> by_call{0};
  if (by_call.load(std::memory_order_relaxed) < kReadingsByCall) {
    by_call.fetch_add(1, std::memory_order_relaxed);
    timespec reading{};
    if (::syscall(SYS_clock_gettime, which, &reading) == 0) return seconds_of(reading);
  }
#endif
  timespec reading{};
  ::clock_gettime(which, &reading);
  return seconds_of(reading);
}

class SystemClock final : public Clock {
 public:
  double now() const override { return seconds_of(CLOCK_REALTIME); }
  double monotonic() const override { return seconds_of(CLOCK_MONOTONIC); }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
  monotonic_ += seconds;
}

void ManualClock::set(double now) {
  std::lock_guard lock(mutex_);
  monotonic_ += now - now_;
  now_ = now;
}

}  // namespace oxlan::common
