#pragma once
// The one-shot scan of `oxlan scan`: one file, URL or command screened through the input
// scanner and, for files, the signature memory, with its console report and a record of it.

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/context.hpp"
#include "gate_probe/scan_result.hpp"

namespace oxlan::darize {

// What one scan found; the caller owns it.
struct ScanReport {
  std::string target;  // as passed in
  std::string type;    // as passed in: "file", "url", "cmd" or any other text
  gate_probe::ThreatLevel level = gate_probe::ThreatLevel::kClean;
  std::vector<std::string> threats;
  std::vector<std::string> warnings;
  // Set when the scanner could not examine the target at all (a directory, an I/O error):
  // then `level` is no verdict on the target and the report shows ERROR instead of SAFE.
  std::optional<std::string> scan_error;
};

// One scenario's outcome as the demonstration scorecard reads it: the demonstration's own
// scenarios carry `blocked`, scan reports carry `level`.
struct ScenarioRecord {
  std::optional<bool> blocked;
  std::optional<gate_probe::ThreatLevel> level;

  ScenarioRecord() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a scan report is a scenario record.
  ScenarioRecord(const ScanReport& report) : level(report.level) {}
  static ScenarioRecord with_blocked(bool was_blocked) {
    ScenarioRecord record;
    record.blocked = was_blocked;
    return record;
  }
};

// Screens `target` once as `scan_type` ("file", "url" or "cmd"; another type is reported as
// unknown), prints the header, the verdict block and the warnings to `out`, and answers the
// record. A failing layer is reported as a warning and never stops the report.
// The signature store is the one in the context's per-user folder, read once per call.
ScanReport scan_and_report(const common::Context& context, std::string_view scan_type, std::string_view target,
                           std::ostream& out = std::cout, const common::Palette& colours = common::palette());

// The text of a command scan's target split at runs of white space; quotes have no meaning.
std::vector<std::string> command_words(std::string_view target);

}  // namespace oxlan::darize
