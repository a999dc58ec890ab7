#pragma once
// ScanPrinter: the console frame of a scan (header before it, verdict block after it) and the
// closing scorecard of a series of scenarios. Static operations only; no state.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "darize_cli/scan_report.hpp"
#include "gate_probe/scan_result.hpp"

namespace oxlan::darize {

// Label-value lines shown under the verdict, in the caller's order.
using ScanExtras = std::vector<std::pair<std::string, std::string>>;

// How a verdict is shown: label, colour code and icon.
struct VerdictStyle {
  std::string label;
  std::string colour;
  std::string icon;
};

// CLEAN: SAFE (green); SUSPICIOUS: SUSPICIOUS (yellow, [WARN]); every other level: DANGEROUS (red).
VerdictStyle verdict_style(gate_probe::ThreatLevel level, const common::Palette& colours = common::palette());
// A scan that could not be carried out has no verdict: ERROR (red).
VerdictStyle error_style(const common::Palette& colours = common::palette());

class ScanPrinter {
 public:
  ScanPrinter() = delete;

  static void header(std::string_view scan_type, std::string_view target, std::ostream& out = std::cout,
                     const common::Palette& colours = common::palette());

  // The badge, the layers line, the extras, then the findings (or "No threats detected.").
  static void verdict(const gate_probe::ScanResult& result, const std::vector<std::string>& layers_used,
                      const std::optional<ScanExtras>& extras = std::nullopt, std::ostream& out = std::cout,
                      const common::Palette& colours = common::palette());

  // The same block under the ERROR badge, for a target the scanner could not examine: never
  // "No threats detected.", since nothing was examined.
  static void error_verdict(const gate_probe::ScanResult& result, const std::vector<std::string>& layers_used,
                            const std::optional<ScanExtras>& extras = std::nullopt, std::ostream& out = std::cout,
                            const common::Palette& colours = common::palette());

  // Whether a scenario counts as flagged: its `blocked` when present, else a level above CLEAN.
  static bool detected(const ScenarioRecord& record);

  // The FINAL SCORECARD: the short form (counts only) unless `expected` ("threat" or anything
  // else, meaning safe) has exactly one entry per record, then the scored form.
  static void demo_summary(const std::vector<ScenarioRecord>& results,
                           const std::optional<std::vector<std::string>>& expected = std::nullopt,
                           std::ostream& out = std::cout, const common::Palette& colours = common::palette());
};

}  // namespace oxlan::darize
