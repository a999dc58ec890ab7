#include "darize_engine/interruption.hpp"

#include <signal.h>
#include <string.h>

namespace oxlan::darize {

std::string Interruption::reason() const {
  const int number = signal ? signal() : 0;
#ifdef _WIN32
  const char* name = nullptr;
#else
  const char* name = number > 0 ? ::sigabbrev_np(number) : nullptr;
#endif
  return name != nullptr ? std::string("Interrupted by SIG") + name : std::string("Interrupted");
}

int Interruption::exit_status() const {
  const int number = signal ? signal() : 0;
  return 128 + (number > 0 ? number : SIGINT);
}

}  // namespace oxlan::darize
