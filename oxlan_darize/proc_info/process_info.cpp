/*
 * Selects the factory for the process-information facility at compile time, so an unsupported
 * system still links.
 */
#include "proc_info/process_info.hpp"

#ifdef __linux__
#include "proc_info/linux_process_info.hpp"
#endif

namespace oxlan::proc_info {

#if defined(__linux__)
std::shared_ptr<ProcessInfo> make_system_process_info(const common::Context& context) {
  return std::make_shared<LinuxProcessInfo>(context.proc_root, context.clock);
}
#elif !defined(_WIN32)
std::shared_ptr<ProcessInfo> make_system_process_info(const common::Context&) {
  // Matches kProcessInfoAvailable being false here; callers must test the pointer before use.
  return nullptr;
}
#endif
// Windows: windows_process_info.cpp.

}  // namespace oxlan::proc_info
