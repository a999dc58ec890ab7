/*
 * Clears this process's dumpable flag through prctl on Linux.
 */
#include "proc_control/dumpable.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

namespace oxlan::proc_control {

common::Expected<void> make_non_dumpable() {
#ifdef __linux__
  // The flag is read back, so success means the kernel now reports 0.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return common::Error{std::string("Could not close this process to inspection: ") + std::strerror(errno)};
  }
#endif
  return {};
}

}  // namespace oxlan::proc_control
