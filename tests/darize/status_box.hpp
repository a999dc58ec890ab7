#pragma once
// The engine's status box as it must appear, colour off: one copy for every suite that checks
// it; and the display widths of the framed lines of a printed text, for every box's check.

#include <string>
#include <vector>

#include "common/text.hpp"

namespace oxlan::darize::testing {

struct SessionCounts {
  long long run = 0, safe = 0, blocked = 0, caught = 0;
};

inline std::string status_box(const std::string& mode, const std::string& runtime, long long incidents,
                              SessionCounts session = {}) {
  // Every row is 42 columns between its bars; values end two blanks before the right one.
  const auto row = [](const std::string& label, const std::string& value) {
    return "║" + label + std::string(40 - label.size() - value.size(), ' ') + value + "  ║\n";
  };
  return "\n"
         "╔══════════════════════════════════════════╗\n"
         "║           Oxlan Darize v0.4.0            ║\n"
         "╠══════════════════════════════════════════╣\n" +
         row("  Mode:      ", mode) + row("  Runtime:   ", runtime) + row("  OpenClaw:  ", "Not found") +
         row("  Threats:  ", "Database active") + row("  Incidents: ", std::to_string(incidents) + " logged") +
         row("  Community: ", "Active") + row("  Anomaly:   ", "Active") +
         "╠══════════════════════════════════════════╣\n"
         "║  This session:                           ║\n" +
         row("    Tasks run:     ", std::to_string(session.run)) +
         row("    Safe:          ", std::to_string(session.safe)) +
         row("    Blocked:       ", std::to_string(session.blocked)) +
         row("    Threats caught:", std::to_string(session.caught)) +
         "╚══════════════════════════════════════════╝\n"
         "\n";
}

// The terminal columns of each line of `text` that belongs to a box (begins with a frame or
// bar character), in order.
inline std::vector<std::size_t> framed_line_widths(const std::string& text) {
  std::vector<std::size_t> widths;
  for (const std::string& line : common::text::split(text, "\n")) {
    for (const char* edge : {"╔", "║", "╠", "╚"}) {
      if (line.starts_with(edge)) {
        widths.push_back(common::text::display_width(line));
        break;
      }
    }
  }
  return widths;
}

}  // namespace oxlan::darize::testing
