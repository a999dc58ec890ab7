#pragma once
// The status box as the product's own example gives it, and the lengths of the framed lines of
// a printed text, for every box's check.

#include <string>
#include <vector>

#include "common/text.hpp"

namespace oxlan::darize::testing {

// Mode "balanced", Docker present, no OpenClaw path, three incident files, the colony joined and
// a fresh engine (colour off; the blanks are significant).
inline const std::string kStatusBoxExample =
    "\n"
    "╔══════════════════════════════════════════╗\n"
    "║           Oxlan Darize v0.4.0              ║\n"
    "╠══════════════════════════════════════════╣\n"
    "║  Mode:                          balanced  ║\n"
    "║  Runtime:                         Docker  ║\n"
    "║  OpenClaw:                     Not found  ║\n"
    "║  Threats:               Database active  ║\n"
    "║  Incidents:                     3 logged  ║\n"
    "║  Community:                       Active  ║\n"
    "║  Anomaly:                         Active  ║\n"
    "╠══════════════════════════════════════════╣\n"
    "║  This session:                           ║\n"
    "║    Tasks run:                          0  ║\n"
    "║    Safe:                               0  ║\n"
    "║    Blocked:                            0  ║\n"
    "║    Threats caught:                     0  ║\n"
    "╚══════════════════════════════════════════╝\n"
    "\n";

// The characters (code points) of each line of `text` that belongs to a box (begins with a
// frame or bar character), in order.
inline std::vector<std::size_t> framed_line_lengths(const std::string& text) {
  std::vector<std::size_t> lengths;
  for (const std::string& line : common::text::split(text, "\n")) {
    for (const char* edge : {"╔", "║", "╠", "╚"}) {
      if (line.starts_with(edge)) {
        lengths.push_back(common::text::length(line));
        break;
      }
    }
  }
  return lengths;
}

}  // namespace oxlan::darize::testing
