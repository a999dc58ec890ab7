#pragma once
// A detector on a clock the test moves, and short ways to feed it.

#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "oddity_watch/detector.hpp"

namespace oxlan::oddity_watch::testing {

inline constexpr double kStart = 1700000000.0;

struct Watch {
  common::ManualClock clock{kStart};  // before the detector, which reads it when made
  explicit Watch(AnomalyConfig config = {}) : detector(std::move(config), clock) {}
  Watch(const Watch&) = delete;
  std::vector<AnomalyAlert> act(std::string type, std::string target, std::optional<double> timestamp = std::nullopt) {
    return detector.record_action(AnomalyAction{std::move(type), std::move(target), timestamp});
  }
  OddityWatch detector;
};

inline std::vector<std::string> types_of(const std::vector<AnomalyAlert>& alerts) {
  std::vector<std::string> out;
  for (const auto& alert : alerts) out.push_back(alert.alert_type);
  return out;
}

}  // namespace oxlan::oddity_watch::testing
