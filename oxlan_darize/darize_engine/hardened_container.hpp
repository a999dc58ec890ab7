#pragma once
// The hardened `docker run` argument list, shared by the protected run and the monitored run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxlan::darize {

// The system's own container image, built from its recipe by the monitored run.
inline constexpr std::string_view kCellImage = "oxlan-cell:latest";

// One hardened container: read-only root with a small no-exec /tmp, no capabilities, no
// privilege escalation, at most 64 processes, as an unprivileged user.
struct HardenedContainer {
  std::string name;
  std::string image;
  std::string user;
  long long memory_mb = 512;
  std::string cpus;  // as the engine reads it ("0.60")
  long long stop_timeout = 30;
  // Mounted read-only at /workspace, which becomes the working folder.
  std::optional<std::filesystem::path> workspace;
  bool network = true;  // false: no network at all
};

// "docker run ..." for `container`, followed by `command`.
std::vector<std::string> hardened_run_arguments(const HardenedContainer& container,
                                                const std::vector<std::string>& command);

}  // namespace oxlan::darize
