#pragma once
// Finds out whether the OpenClaw agent is installed here and how: as a command on PATH, through
// a configuration folder in the home folder, or as an image known to the local docker.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"

namespace oxlan::darize {

// What `OpenClawDetector::detect` found. `found` is true in every answered record.
struct OpenClawDetection {
  bool found = false;
  // The whole candidate text ("openclaw", "python3 -m openclaw", "python -m openclaw"), "docker"
  // for an image, none for a configuration folder only.
  std::optional<std::string> path;
  // The trimmed output of a version probe that exited with status 0.
  std::optional<std::string> version;
  // The first configuration entry that exists.
  std::optional<std::string> config_path;
  std::string install_method;  // "command", "config_only" or "docker"

  bool operator==(const OpenClawDetection&) const = default;
};

// Stateless detector; every call starts afresh.
class OpenClawDetector {
 public:
  // How long one probe (version probe or image listing) may run before it is stopped.
  static constexpr std::chrono::milliseconds kProbeTimeout{5000};

  // The seven places OpenClaw may live; kept for callers that show them. `detect` probes its
  // own fixed list of commands and covers the image case through the image listing.
  static std::vector<std::string> possible_paths(const common::UserPaths& paths);
  // The five configuration entries below the home folder, in the order they are tested.
  static std::vector<std::filesystem::path> possible_config_paths(const common::UserPaths& paths);

  // Prints its progress on `out` (two or three lines) and answers the finding, or nothing when
  // OpenClaw was not found. Starts at most a few short probes through the context, never a shell.
  static std::optional<OpenClawDetection> detect(const common::Context& context, std::ostream& out,
                                                 std::chrono::milliseconds probe_timeout = kProbeTimeout);
};

}  // namespace oxlan::darize
