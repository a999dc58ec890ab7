/*
 * Writes scan results to a caller's stream as coloured text, and scores a series of scenario
 * outcomes. A scan gets its header before any work is done, then one closing block; the normal and
 * error endings share one block printer and differ only in the badge and in whether the all-clear
 * line is allowed. The scorecard reduces each record to flagged or not, then either counts the
 * flags or compares them with the expected answers. Nothing is kept between calls, and each
 * printing operation ends by flushing the stream.
 */
#include "darize_cli/scan_printer.hpp"

#include <cstddef>

#include "common/py_format.hpp"
#include "common/text.hpp"

namespace oxlan::darize {

using gate_probe::ThreatLevel;

namespace {

// Parentheses are needed here: with braces, 60 and '-' would be read as two characters, not as a
// count and a fill.
const std::string kHyphenRule(60, '-');
const std::string kEqualsRule(60, '=');

std::string_view header_label(std::string_view scan_type) {
  if (scan_type == "file") return "File";
  if (scan_type == "url") return "URL";
  if (scan_type == "cmd") return "Command";
  // An unlisted type is shown under its own name; the returned view then points into the caller's
  // text and lives only as long as that does.
  return scan_type;
}

// Findings quote the scanned input and signature labels come from a shared store: neither may
// steer the terminal.
void print_block(const VerdictStyle& style, bool report_clean, const gate_probe::ScanResult& result,
                 const std::vector<std::string>& layers_used, const std::optional<ScanExtras>& extras,
                 std::ostream& out, const common::Palette& colours) {
  out << "\n";
  out << "  " << style.colour << colours.bold << style.icon << " Verdict: " << style.label << colours.reset << "\n";
  out << "  " << colours.dim << "Layers:  " << common::text::join(layers_used, ", ") << colours.reset << "\n";
  if (extras) {
    for (const auto& [label, value] : *extras) {
      out << "  " << colours.dim << label << ":  " << value << colours.reset << "\n";
    }
  }
  // Findings take precedence over the level: a kClean result that still carries one lists it
  // instead of the all-clear line. A flagged level without findings prints neither.
  if (!result.threats.empty()) {
    out << "\n";
    out << "  " << style.colour << "Detections:" << colours.reset << "\n";
    for (const std::string& finding : result.threats) {
      out << "    " << style.colour << ">" << colours.reset << " " << common::text::escape_control(finding) << "\n";
    }
  } else if (report_clean && result.threat_level == ThreatLevel::kClean) {
    out << "  " << colours.green << "No threats detected." << colours.reset << "\n";
  }
  out << "\n";
  out.flush();
}

}  // namespace

VerdictStyle verdict_style(ThreatLevel level, const common::Palette& colours) {
  if (level == ThreatLevel::kClean) return {"SAFE", colours.green, "[SAFE]"};
  if (level == ThreatLevel::kSuspicious) return {"SUSPICIOUS", colours.yellow, "[WARN]"};
  // Reached by elimination, so a level added to the enum later would also be shown as dangerous
  // rather than safe.
  return {"DANGEROUS", colours.red, "[DANGER]"};
}

VerdictStyle error_style(const common::Palette& colours) {
  return {"ERROR", colours.red, "[ERROR]"};
}

void ScanPrinter::header(std::string_view scan_type, std::string_view target, std::ostream& out,
                         const common::Palette& colours) {
  // Shown whole (never cut), but a target pasted from elsewhere may carry terminal controls.
  out << "\n";
  out << colours.dim << kHyphenRule << colours.reset << "\n";
  out << "  " << colours.bold << "Scanning " << header_label(scan_type) << ":" << colours.reset << " "
      << common::text::escape_control(target) << "\n";
  out << colours.dim << kHyphenRule << colours.reset << "\n";
  // Flushed so that the target is visible while the scan itself is still running.
  out.flush();
}

void ScanPrinter::verdict(const gate_probe::ScanResult& result, const std::vector<std::string>& layers_used,
                          const std::optional<ScanExtras>& extras, std::ostream& out, const common::Palette& colours) {
  print_block(verdict_style(result.threat_level, colours), true, result, layers_used, extras, out, colours);
}

void ScanPrinter::error_verdict(const gate_probe::ScanResult& result, const std::vector<std::string>& layers_used,
                                const std::optional<ScanExtras>& extras, std::ostream& out,
                                const common::Palette& colours) {
  // scan_and_report comes here only while the level is still kClean, so passing true would print
  // the all-clear line under the ERROR badge.
  print_block(error_style(colours), false, result, layers_used, extras, out, colours);
}

bool ScanPrinter::detected(const ScenarioRecord& record) {
  // Tests presence, not value: a record with `blocked` set to false is not flagged, whatever its
  // level.
  if (record.blocked) return *record.blocked;
  if (!record.level) return false;
  const ThreatLevel level = *record.level;
  // Levels are listed by name, so a new one counts as not flagged until it is added here, unlike
  // in verdict_style.
  return level == ThreatLevel::kSuspicious || level == ThreatLevel::kMalicious || level == ThreatLevel::kBlocked;
}

void ScanPrinter::demo_summary(const std::vector<ScenarioRecord>& results,
                               const std::optional<std::vector<std::string>>& expected, std::ostream& out,
                               const common::Palette& colours) {
  const std::size_t total = results.size();
  out << "\n";
  out << colours.bold << kEqualsRule << colours.reset << "\n";
  out << colours.bold << "  FINAL SCORECARD" << colours.reset << "\n";
  out << kEqualsRule << "\n";

  // The empty check also covers zero records with an empty list: the sizes would match, and the
  // accuracy below would divide zero by zero.
  if (!expected || expected->empty() || expected->size() != total) {
    std::size_t flagged = 0;
    for (const ScenarioRecord& record : results) {
      if (detected(record)) ++flagged;
    }
    out << "  " << colours.bold << total << " scanned | " << flagged << " flagged | " << (total - flagged) << " cleared"
        << colours.reset << "\n";
    out << kEqualsRule << "\n";
    out << "\n";
    out.flush();
    return;
  }

  std::size_t caught = 0, safe_cleared = 0, missed = 0, false_alarm = 0, correct = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const bool was_detected = detected(results[i]);
    // The match is exact, so "Threat" would be scored as an expected safe outcome.
    const bool wanted = (*expected)[i] == "threat";
    if (wanted && was_detected) {
      ++correct;
      ++caught;
    } else if (wanted) {
      ++missed;
    } else if (!was_detected) {
      ++correct;
      ++safe_cleared;
    } else {
      ++false_alarm;
    }
  }
  // Each record falls in exactly one of four outcomes, and correct is caught plus safe_cleared.
  // With 2 caught, 1 cleared and 1 missed, 3 of 4 gives 75; without the casts the integer division
  // would give 0.
  const double accuracy = static_cast<double>(correct) / static_cast<double>(total) * 100.0;

  out << "  " << colours.bold << "Results: " << total << " scanned | " << caught << " threats caught | " << safe_cleared
      << " safe cleared | " << missed << " missed | " << false_alarm << " false alarms | "
      << common::format_fixed(accuracy, 0) << "% accuracy" << colours.reset << "\n";
  out << kHyphenRule << "\n";
  if (missed > 0) out << "  " << colours.red << "Missed threats:    " << missed << colours.reset << "\n";
  if (false_alarm > 0) out << "  " << colours.yellow << "False alarms:      " << false_alarm << colours.reset << "\n";
  out << "  " << colours.green << "Correct:           " << correct << "/" << total << colours.reset << "\n";
  out << kEqualsRule << "\n";
  out << "\n";
  out.flush();
}

}  // namespace oxlan::darize
