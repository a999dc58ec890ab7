#pragma once
// The engine's status box as it must appear, colour off: one copy for every suite that checks it.

#include <string>

namespace oxlan::darize::testing {

struct SessionCounts {
  long long run = 0, safe = 0, blocked = 0, caught = 0;
};

inline std::string status_box(const std::string& mode, const std::string& runtime, long long incidents,
                              SessionCounts session = {}) {
  const auto value = [](const std::string& v) { return std::string(28 - v.size(), ' ') + v + "  ║\n"; };
  const auto number = [](long long n) {
    const std::string v = std::to_string(n);
    return std::string(22 - v.size(), ' ') + v + "  ║\n";
  };
  return "\n"
         "╔══════════════════════════════════════════╗\n"
         "║           Oxlan Darize v0.4.0              ║\n"
         "╠══════════════════════════════════════════╣\n"
         "║  Mode:      " +
         value(mode) + "║  Runtime:   " + value(runtime) + "║  OpenClaw:                     Not found  ║\n" +
         "║  Threats:               Database active  ║\n" +
         "║  Incidents: " + value(std::to_string(incidents) + " logged") +
         "║  Community:                       Active  ║\n"
         "║  Anomaly:                         Active  ║\n"
         "╠══════════════════════════════════════════╣\n"
         "║  This session:                           ║\n"
         "║    Tasks run:     " +
         number(session.run) + "║    Safe:          " + number(session.safe) +
         "║    Blocked:       " + number(session.blocked) + "║    Threats caught:" + number(session.caught) +
         "╚══════════════════════════════════════════╝\n"
         "\n";
}

}  // namespace oxlan::darize::testing
