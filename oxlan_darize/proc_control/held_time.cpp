/*
 * Keeps a total of finished held stretches, to which now() adds the one still running.
 */
#include "proc_control/held_time.hpp"

namespace oxlan::proc_control {

void HeldTime::held(bool held) {
  const std::lock_guard lock(mutex_);
  // Read under the lock, so no later caller gets an earlier moment.
  const double at = clock_.monotonic();
  if (held) {
    if (holds_++ == 0) since_.at = at;
    return;
  }
  if (holds_ == 0 || --holds_ > 0) return;
  // Holds made at 10 and 12, let go at 15 and 18, add 8 once.
  since_.held += at - since_.at;
  since_.at = at;
}

HeldTime::Reading HeldTime::now() const {
  const std::lock_guard lock(mutex_);
  const double at = clock_.monotonic();
  return Reading{at, holds_ > 0 ? since_.held + (at - since_.at) : since_.held};
}

std::optional<HeldTime::Reading> HeldTime::holding_since() const {
  const std::lock_guard lock(mutex_);
  if (holds_ == 0) return std::nullopt;
  return since_;
}

}  // namespace oxlan::proc_control
