#pragma once
// RiskScorer: a fixed weighted checklist over one forensic snapshot. Nine factors, judged in a
// fixed order, each adding its weight once its condition holds; the sum is clamped to 0..1 and
// every contribution is named in a readable factor text.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarantine/records.hpp"

namespace oxlan::quarantine {

class RiskScorer {
 public:
  // Factor keys and weights, in table order. "high_entropy_writes", "binary_execution" and
  // "known_c2_connection" are read by no factor yet.
  static constexpr std::array<std::pair<std::string_view, double>, 10> RISK_WEIGHTS{{
      {"sensitive_file_access", 0.25},
      {"outbound_connections", 0.2},
      {"high_entropy_writes", 0.15},
      {"privilege_escalation", 0.3},
      {"process_spawning", 0.15},
      {"crypto_mining_pattern", 0.2},
      {"excessive_dns", 0.1},
      {"binary_execution", 0.2},
      {"tmp_executable", 0.25},
      {"known_c2_connection", 0.4},
  }};
  // Path patterns found anywhere in a path; "*" stands for a run of characters without "/".
  static constexpr std::array<std::string_view, 8> SENSITIVE_PATHS{
      "/etc/passwd",  "/etc/shadow",        "/etc/sudoers",         "/root/.ssh",
      "/home/*/.ssh", "/proc/self/environ", "/var/run/docker.sock", "/etc/kubernetes",  // seam-check: ok (names)
  };
  // What a high-confidence trigger adds.
  static constexpr double kConfidenceBoost = 0.15;

  static double weight(std::string_view key);

  // The score (0.0 to 1.0, unrounded) and the factor texts in the order they were found.
  // Reads the snapshot only; factor 3 asks this host's file system whether a temporary file
  // exists and may be executed by this process.
  std::pair<double, std::vector<std::string>> score(const ForensicSnapshot& snapshot) const;
};

// Whether `path` contains `pattern` anywhere, "*" in the pattern matching any run without "/".
bool matches_sensitive_pattern(std::string_view path, std::string_view pattern);

}  // namespace oxlan::quarantine
