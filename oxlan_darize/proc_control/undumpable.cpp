/*
 * Sets and reads this process's dumpable flag with prctl; off Linux the setter succeeds, yet the
 * getter still answers true.
 */
#include "proc_control/undumpable.hpp"

#ifdef __linux__
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <string>
#endif

namespace oxlan::proc_control {

common::Expected<void> make_undumpable() {
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return common::Error{std::string("cannot make this process non-dumpable: ") + std::strerror(errno)};
  }
  return {};
#else
  return {};  // no such setting here: nothing to close
#endif
}

bool dumpable() {
#ifdef __linux__
  // Anything but 0 counts, a failed call's -1 included.
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
#else
  return true;
#endif
}

}  // namespace oxlan::proc_control
