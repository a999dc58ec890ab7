/*
 * Looks up the ntdll routine for the asked direction, then applies it to a process handle opened
 * for this one call.
 */
#ifdef _WIN32
#include "proc_control/windows_suspend.hpp"

#include <windows.h>

namespace oxlan::proc_control {

namespace {

using NtProcessRoutine = LONG(NTAPI*)(HANDLE);

NtProcessRoutine native_routine(bool resume) {
  // Takes no reference on ntdll, so there is nothing to free.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  const FARPROC found = ::GetProcAddress(ntdll, resume ? "NtResumeProcess" : "NtSuspendProcess");
  return reinterpret_cast<NtProcessRoutine>(reinterpret_cast<void*>(found));
}

}  // namespace

bool win_suspend_resume(unsigned long pid, bool resume) {
  const NtProcessRoutine routine = native_routine(resume);
  if (routine == nullptr) return false;
  const HANDLE process = ::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const LONG status = routine(process);
  ::CloseHandle(process);
  // Only status 0 passes; any other NTSTATUS, even a non-error one, answers false.
  return status == 0;
}

}  // namespace oxlan::proc_control
#endif
