#pragma once
// Windows only: the outside world of the monitors on Windows. Programs start with
// CreateProcessW and CREATE_NO_WINDOW (no console window flashes up for each netstat or wmic
// run), inside a job object so a deadline ends the whole tree; look-ups follow PATHEXT.
#ifdef _WIN32

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/context.hpp"

namespace oxlan::sensor {

class WindowsProcessLauncher : public common::ProcessLauncher {
 public:
  // Standard input is the NUL device; `input` and environment changes are not offered here.
  common::ProcessResult run(const std::vector<std::string>& argv, const common::ProcessOptions& options) override;
  common::Expected<common::Subprocess> start(const std::vector<std::string>& argv,
                                             const common::ProcessOptions& options) override;
};

class WindowsPathLookup : public common::ExecutableLookup {
 public:
  std::optional<std::filesystem::path> find(std::string_view program) const override;
};

// The running Windows system: the launcher and look-up above, the system clock, the user's
// profile folder.
common::Context& windows_system_context();

}  // namespace oxlan::sensor

#endif  // _WIN32
