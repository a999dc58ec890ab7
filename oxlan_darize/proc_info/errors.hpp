#pragma once
// The kinds of failure this library answers, as the code of its errors (common::Error::code).

namespace oxlan::proc_info {

enum class ProcInfoError {
  kNoSuchProcess = 1,  // the process has ended, or never was
  kAccessDenied,       // it may not be inspected by this user
  kOtherFailure,
  kRefused,  // a socket source the kernel will not serve at all (no netlink, or refused)
};

}  // namespace oxlan::proc_info
