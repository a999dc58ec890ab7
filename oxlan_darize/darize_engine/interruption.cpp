#include "darize_engine/interruption.hpp"

#include <signal.h>
#include <string.h>

namespace oxlan::darize {

namespace {

// "SIGTERM", "SIGRTMIN+1", or "signal 99" for a number without a name.
std::string signal_name(int number) {
#ifdef __linux__
  if (const char* name = ::sigabbrev_np(number)) return std::string("SIG") + name;
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
#endif
  return "signal " + std::to_string(number);
}

}  // namespace

std::string Interruption::reason() const {
  if (why) {
    if (std::string text = why(); !text.empty()) return text;
  }
  const int number = signal ? signal() : 0;
  return number > 0 ? "Interrupted by " + signal_name(number) : std::string("Interrupted");
}

int Interruption::exit_status() const {
  const int number = signal ? signal() : 0;
  return 128 + (number > 0 ? number : SIGINT);
}

}  // namespace oxlan::darize
