/*
 * Turns one forensic snapshot into a risk score and the texts that explain it. score() walks its
 * checks in a fixed order and books every hit through one lambda, so the sum and the list of texts
 * grow together. The helpers above it do the path matching, the syscall word counts and the probe
 * of temporary files. Nothing is kept between calls, and only that probe looks beyond the
 * snapshot, so the same snapshot can score differently once a temporary file has gone.
 */
#include "quarantine/risk_scorer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/py_format.hpp"

namespace oxlan::quarantine {

namespace {

constexpr std::int64_t kEgressBytes = 10485760;  // 10 MiB
constexpr std::size_t kConnectionLimit = 3;
constexpr std::size_t kDnsLimit = 50;
constexpr double kMiningCpuPercent = 90.0;
constexpr double kMiningUptimeSeconds = 10.0;
constexpr double kConfidenceLimit = 0.8;

constexpr std::array<std::string_view, 4> kExecutableSuffixes{".sh", ".py", ".bin", ".elf"};
constexpr std::array<std::string_view, 3> kSpawnWords{"clone", "fork", "execve"};
constexpr std::array<std::string_view, 4> kEscalationWords{"setuid", "setgid", "capset", "ptrace"};

// Does `pattern` (with "*" wildcards) match `path` starting exactly at `at`?
bool matches_at(std::string_view path, std::size_t at, std::string_view pattern) {
  // A used-up pattern matches whatever is left of the path, so "/etc/passwd" also matches
  // "/etc/passwd.bak".
  if (pattern.empty()) return true;
  if (pattern.front() == '*') {
    // The star takes any run without "/": try every length, shortest first.
    for (std::size_t end = at;; ++end) {
      if (matches_at(path, end, pattern.substr(1))) return true;
      // Tested after the attempt, so the star may stop right before a "/" but never cross it: in
      // "/home/ann/.ssh/id" it grows from "" to "ann", and the rest "/.ssh" then fits.
      if (end >= path.size() || path[end] == '/') return false;
    }
  }
  if (at >= path.size() || path[at] != pattern.front()) return false;
  return matches_at(path, at + 1, pattern.substr(1));
}

bool sensitive(std::string_view path) {
  return std::any_of(RiskScorer::SENSITIVE_PATHS.begin(), RiskScorer::SENSITIVE_PATHS.end(),
                     [&](std::string_view pattern) { return matches_sensitive_pattern(path, pattern); });
}

bool has_executable_suffix(std::string_view path) {
  return std::any_of(kExecutableSuffixes.begin(), kExecutableSuffixes.end(),
                     [&](std::string_view suffix) { return path.ends_with(suffix); });
}

// The suffix first; the file system is asked only for paths that carry one.
bool executable_temp_file(const std::string& path) {
  if (!has_executable_suffix(path)) return false;
  std::error_code error;
  // The error_code form does not throw; a lookup that fails counts as no file.
  if (!std::filesystem::exists(path, error) || error) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Counts calls, not words: a call holding two of the words counts once. The search is for
// substrings, so "vfork" counts as "fork".
template <std::size_t N>
std::size_t count_containing(const std::vector<std::string>& calls, const std::array<std::string_view, N>& words) {
  return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return call.find(word) != std::string::npos; });
  }));
}

std::string plus(double weight) {
  return " (+" + common::float_repr(weight) + ")";
}

}  // namespace

// An empty path has no starting position and so matches nothing.
bool matches_sensitive_pattern(std::string_view path, std::string_view pattern) {
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (matches_at(path, at, pattern)) return true;
  }
  return false;
}

// An unknown key weighs 0.0, so a factor with a mistyped key would still add its text but leave
// the total unchanged.
double RiskScorer::weight(std::string_view key) {
  for (const auto& [name, value] : RISK_WEIGHTS) {
    if (name == key) return value;
  }
  return 0.0;
}

std::pair<double, std::vector<std::string>> RiskScorer::score(const ForensicSnapshot& snapshot) const {
  double total = 0.0;
  std::vector<std::string> factors;
  const auto add = [&](double amount, std::string text) {
    total += amount;
    factors.push_back(std::move(text));
  };

  // Charged per path and per list: a sensitive file that is both open and modified adds 0.25
  // twice, while a path fitting several patterns adds it once per list.
  const double file_weight = weight("sensitive_file_access");
  for (const auto* list : {&snapshot.open_files, &snapshot.modified_files}) {
    for (const std::string& path : *list) {
      if (sensitive(path)) add(file_weight, "Sensitive file access: " + path + plus(file_weight));
    }
  }

  // This weight is used again for large egress below, so a snapshot meeting both conditions gains
  // 0.4.
  const double outbound = weight("outbound_connections");
  if (snapshot.active_connections.size() > kConnectionLimit) {
    add(outbound,
        "Excessive outbound connections: " + std::to_string(snapshot.active_connections.size()) + plus(outbound));
  }

  const double tmp_weight = weight("tmp_executable");
  for (const std::string& path : snapshot.temp_files) {
    if (executable_temp_file(path)) add(tmp_weight, "Executable in /tmp: " + path + plus(tmp_weight));
  }

  // The weight is flat: one call or twenty add the same 0.15, and the count shows only in the
  // text.
  if (const std::size_t spawns = count_containing(snapshot.suspicious_syscalls, kSpawnWords); spawns > 0) {
    const double spawn_weight = weight("process_spawning");
    add(spawn_weight, "Suspicious process spawning: " + std::to_string(spawns) + " calls" + plus(spawn_weight));
  }

  // Both limits are strict: exactly 90.0 percent, or exactly 10 seconds, adds nothing.
  if (snapshot.cpu_percent > kMiningCpuPercent && snapshot.uptime_seconds > kMiningUptimeSeconds) {
    const double mining = weight("crypto_mining_pattern");
    add(mining, "Crypto mining pattern: " + common::float_repr(snapshot.cpu_percent) + "% CPU for " +
                    common::float_repr(snapshot.uptime_seconds) + "s" + plus(mining));
  }

  if (snapshot.dns_queries.size() > kDnsLimit) {
    const double dns = weight("excessive_dns");
    add(dns, "Excessive DNS queries: " + std::to_string(snapshot.dns_queries.size()) + plus(dns));
  }

  if (snapshot.bytes_sent > kEgressBytes) {
    // 15728640 bytes become 15.0 here; exactly 10485760 bytes do not reach this line.
    const double megabytes = static_cast<double>(snapshot.bytes_sent) / 1024.0 / 1024.0;
    add(outbound, "Large data egress: " + common::format_fixed(megabytes, 1) + "MB" + plus(outbound));
  }

  if (const std::size_t escalations = count_containing(snapshot.suspicious_syscalls, kEscalationWords);
      escalations > 0) {
    const double escalation = weight("privilege_escalation");
    add(escalation, "Privilege escalation attempt: " + std::to_string(escalations) + " calls" + plus(escalation));
  }

  if (snapshot.trigger_confidence > kConfidenceLimit) {
    add(kConfidenceBoost,
        "High sensor confidence: " + common::format_fixed(snapshot.trigger_confidence, 2) + plus(kConfidenceBoost));
  }

  // Clamped only at the end, so the texts can add up to more than the score: five sensitive paths
  // sum to 1.25 and score 1.0.
  return {std::min(1.0, std::max(0.0, total)), std::move(factors)};
}

}  // namespace oxlan::quarantine
