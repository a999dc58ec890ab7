#include "proc_control/shared_memory.hpp"

#ifndef _WIN32
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

#include <cerrno>

namespace oxlan::proc_control {

bool remove_shared_memory(int id) {
#ifdef _WIN32
  static_cast<void>(id);
  return false;
#else
  if (::shmctl(id, IPC_RMID, nullptr) == 0) return true;
  // No such segment (any more), or one already on its way out.
  return errno == EINVAL || errno == EIDRM;
#endif
}

}  // namespace oxlan::proc_control
