/*
 * Checks the text that ScanPrinter writes for scan headers, verdicts, error verdicts and the final
 * scorecard, and its decision on whether a record or report counts as detected. Small helpers
 * build a result or record from a threat level, run the printer into a string stream and return
 * the text, which is compared with the wording expected. The same output is checked with a palette
 * of visible marks, to show where colour starts and ends, and with the plain one, to show the bare
 * layout. The verdict tests feed findings, layers and extras; the scorecard tests pair each record
 * with an expected word by position.
 */
#include "darize_cli/scan_printer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace oxlan::darize {
namespace {

using gate_probe::ScanResult;
using gate_probe::ThreatLevel;

// Visible stand-ins for the colour codes, so a test can see what is coloured.
const common::Palette kMarked{"<G>", "<Y>", "<R>", "<C>", "<B>", "<D>", "<0>"};
// With a default palette the expected strings hold no codes at all, so layout can be compared by
// itself.
const common::Palette kPlain{};

ScanResult result_of(ThreatLevel level, std::vector<std::string> threats = {}) {
  ScanResult result;
  result.threat_level = level;
  result.threats = std::move(threats);
  return result;
}

// An extras argument of {} is an absent optional, while ScanExtras{} is a present but empty list;
// the tests use both, and neither adds a line.
std::string verdict_text(const ScanResult& result, const std::vector<std::string>& layers,
                         const std::optional<ScanExtras>& extras, const common::Palette& colours = kPlain) {
  std::ostringstream out;
  ScanPrinter::verdict(result, layers, extras, out, colours);
  return out.str();
}

// Type names match exactly: "file", "url" and "cmd" get a label, while "zip" and the upper-case
// "FILE" are shown as given.
TEST(ScanPrinterHeaderTest, LabelsAndPlainLayout) {
  const std::string rule(60, '-');
  const struct {
    std::string type, label;
  } cases[] = {{"file", "File"}, {"url", "URL"}, {"cmd", "Command"}, {"zip", "zip"}, {"FILE", "FILE"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    ScanPrinter::header(c.type, "target", out, kPlain);
    EXPECT_EQ(out.str(), "\n" + rule + "\n  Scanning " + c.label + ": target\n" + rule + "\n") << c.type;
  }

  std::ostringstream coloured;
  // The bold part ends after the colon, so the target itself is printed without colour.
  ScanPrinter::header("url", "https://x.test", coloured, kMarked);
  EXPECT_EQ(coloured.str(), "\n<D>" + rule + "<0>\n  <B>Scanning URL:<0> https://x.test\n<D>" + rule + "<0>\n");
}

TEST(ScanPrinterHeaderTest, TargetIsWholeButCannotSteerTheTerminal) {
  // The search text ends in a newline right after the 5000 characters, so a target that was cut or
  // wrapped would not match.
  const std::string long_target(5000, 'x');
  std::ostringstream out;
  ScanPrinter::header("cmd", long_target, out, kPlain);
  EXPECT_NE(out.str().find("  Scanning Command: " + long_target + "\n"), std::string::npos);

  // ESC ]0; ... BEL sets a terminal's window title. Both control characters must come out as
  // visible text, \x1b and \x07, while the printable ones between them stay as they are.
  std::ostringstream hostile;
  ScanPrinter::header("url", "http://x.test/\x1b]0;pwned\x07", hostile, kPlain);
  EXPECT_NE(hostile.str().find("http://x.test/\\x1b]0;pwned\\x07\n"), std::string::npos) << hostile.str();
}

TEST(ScanPrinterVerdictTest, CleanWithoutFindings) {
  // The extras follow the layers in the order given, each on a line of its own.
  EXPECT_EQ(verdict_text(result_of(ThreatLevel::kClean), {"Threat Scanner", "Threat Database"},
                         ScanExtras{{"Size", "0.5 KB"}, {"Scan time", "1.2 ms"}}),
            "\n"
            "  [SAFE] Verdict: SAFE\n"
            "  Layers:  Threat Scanner, Threat Database\n"
            "  Size:  0.5 KB\n"
            "  Scan time:  1.2 ms\n"
            "  No threats detected.\n"
            "\n");
  // One reset closes both the green and the bold of the badge. Without extras, the findings line
  // follows the layers directly.
  EXPECT_EQ(verdict_text(result_of(ThreatLevel::kClean), {"Threat Scanner"}, std::nullopt, kMarked),
            "\n"
            "  <G><B>[SAFE] Verdict: SAFE<0>\n"
            "  <D>Layers:  Threat Scanner<0>\n"
            "  <G>No threats detected.<0>\n"
            "\n");
}

TEST(ScanPrinterVerdictTest, FindingsTakeTheVerdictColourOnTheMarkOnly) {
  // Yellow covers the badge, the heading and the ">" mark; the reset comes before the finding's
  // own text, which stays uncoloured.
  EXPECT_EQ(verdict_text(result_of(ThreatLevel::kSuspicious, {"first", "second"}), {"Threat Scanner"},
                         ScanExtras{{"Scan time", "0.0 ms"}}, kMarked),
            "\n"
            "  <Y><B>[WARN] Verdict: SUSPICIOUS<0>\n"
            "  <D>Layers:  Threat Scanner<0>\n"
            "  <D>Scan time:  0.0 ms<0>\n"
            "\n"
            "  <Y>Detections:<0>\n"
            "    <Y>><0> first\n"
            "    <Y>><0> second\n"
            "\n");
  // A CLEAN result with findings keeps its SAFE badge and lists them in green.
  const std::string clean = verdict_text(result_of(ThreatLevel::kClean, {"Unknown scan type: zip"}), {}, {}, kMarked);
  EXPECT_NE(clean.find("  <G>Detections:<0>\n    <G>><0> Unknown scan type: zip\n"), std::string::npos) << clean;
  // The all-clear line depends on the list of findings being empty, not on the level alone.
  EXPECT_EQ(clean.find("No threats detected."), std::string::npos);
}

TEST(ScanPrinterVerdictTest, DangerWithoutFindingsAndEmptyLists) {
  // The value 9 stands for a level outside the named ones: it must read as DANGEROUS, never as
  // safe.
  for (const ThreatLevel level : {ThreatLevel::kMalicious, ThreatLevel::kBlocked, static_cast<ThreatLevel>(9)}) {
    // With no findings, a dangerous verdict prints neither a Detections heading nor the all-clear
    // line. The Layers label stays, with its two blanks, even when there are no layers.
    EXPECT_EQ(verdict_text(result_of(level), {}, ScanExtras{}),
              "\n"
              "  [DANGER] Verdict: DANGEROUS\n"
              "  Layers:  \n"
              "\n");
  }
}

// ESC [2J would clear the screen, and a raw newline would let a finding forge a line of its own.
// The newline therefore becomes a backslash and an n, and the finding stays on one line.
TEST(ScanPrinterVerdictTest, FindingsAreShownWithControlsEscaped) {
  const std::string text =
      verdict_text(result_of(ThreatLevel::kMalicious, {"Known threat detected: bad\x1b[2Jlabel\nnext"}), {}, {});
  EXPECT_NE(text.find("    > Known threat detected: bad\\x1b[2Jlabel\\nnext\n"), std::string::npos) << text;
}

TEST(ScanPrinterVerdictTest, ErrorVerdictNeverClaimsSafety) {
  std::ostringstream out;
  // The result passed in is clean on purpose: the badge must still be a red ERROR, and the exact
  // comparison rules out an all-clear line.
  ScanPrinter::error_verdict(result_of(ThreatLevel::kClean), {"Threat Scanner (error)", "Threat Database"},
                             ScanExtras{{"Scan time", "0.0 ms"}}, out, kMarked);
  EXPECT_EQ(out.str(),
            "\n"
            "  <R><B>[ERROR] Verdict: ERROR<0>\n"
            "  <D>Layers:  Threat Scanner (error), Threat Database<0>\n"
            "  <D>Scan time:  0.0 ms<0>\n"
            "\n");
}

TEST(ScanPrinterDetectedTest, BlockedFlagWinsOverLevel) {
  ScenarioRecord blocked_false_malicious;
  blocked_false_malicious.blocked = false;
  blocked_false_malicious.level = ThreatLevel::kMalicious;
  ScenarioRecord blocked_true_clean;
  blocked_true_clean.blocked = true;
  blocked_true_clean.level = ThreatLevel::kClean;
  ScanReport report;
  // A blocked flag that is set decides alone, whichever way it points; a record with neither flag
  // nor level is not detected.
  const struct {
    ScenarioRecord record;
    bool detected;
  } cases[] = {
      {blocked_false_malicious, false},
      {blocked_true_clean, true},
      {ScenarioRecord(), false},  // a record holding only an error
      {ScenarioRecord::with_blocked(true), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ScanPrinter::detected(cases[i].record), cases[i].detected) << i;
  }
  // A report has only its level to go by here, and anything above clean counts, suspicious
  // included.
  for (const auto& [level, flagged] : std::vector<std::pair<ThreatLevel, bool>>{{ThreatLevel::kClean, false},
                                                                                {ThreatLevel::kSuspicious, true},
                                                                                {ThreatLevel::kMalicious, true},
                                                                                {ThreatLevel::kBlocked, true}}) {
    report.level = level;
    EXPECT_EQ(ScanPrinter::detected(report), flagged) << static_cast<int>(level);
  }
}

std::string summary(const std::vector<ScenarioRecord>& results, const std::optional<std::vector<std::string>>& expected,
                    const common::Palette& colours = kPlain) {
  std::ostringstream out;
  ScanPrinter::demo_summary(results, expected, out, colours);
  return out.str();
}

// The return converts the report into a record that carries a level and no blocked flag, so the
// level decides whether it is detected.
ScenarioRecord scanned(ThreatLevel level) {
  ScanReport report;
  report.level = level;
  return report;
}

const std::string kEquals(60, '=');

std::string short_form(const std::string& counts) {
  return "\n" + kEquals + "\n  FINAL SCORECARD\n" + kEquals + "\n  " + counts + "\n" + kEquals + "\n\n";
}

// Accuracy needs one expectation per result. With none, too few (2 for 3) or too many (4 for 3),
// the scorecard falls back to plain counts.
TEST(ScanPrinterScorecardTest, ShortFormWithoutMatchingExpectations) {
  // One is flagged by its level; the clean one and the one explicitly not blocked are cleared,
  // giving 1 and 2.
  const std::vector<ScenarioRecord> three = {scanned(ThreatLevel::kMalicious), scanned(ThreatLevel::kClean),
                                             ScenarioRecord::with_blocked(false)};
  EXPECT_EQ(summary(three, std::nullopt), short_form("3 scanned | 1 flagged | 2 cleared"));
  // Here the sizes do match, at zero, but the short form is still used, so no percentage of
  // nothing is worked out.
  EXPECT_EQ(summary({}, std::vector<std::string>{}), short_form("0 scanned | 0 flagged | 0 cleared"));
  EXPECT_EQ(summary(three, std::vector<std::string>{"threat", "safe"}),
            short_form("3 scanned | 1 flagged | 2 cleared"));
  EXPECT_EQ(summary(three, std::vector<std::string>{"threat", "safe", "safe", "safe"}),
            short_form("3 scanned | 1 flagged | 2 cleared"));
  // Only the first rule is bold; the later ones carry no colour.
  EXPECT_EQ(summary(three, std::nullopt, kMarked), "\n<B>" + kEquals + "<0>\n<B>  FINAL SCORECARD<0>\n" + kEquals +
                                                       "\n  <B>3 scanned | 1 flagged | 2 cleared<0>\n" + kEquals +
                                                       "\n\n");
}

TEST(ScanPrinterScorecardTest, FullFormCountsEveryOutcome) {
  const std::vector<ScenarioRecord> results = {
      scanned(ThreatLevel::kMalicious),     // threat caught
      scanned(ThreatLevel::kSuspicious),    // threat caught
      scanned(ThreatLevel::kClean),         // safe cleared
      ScenarioRecord(),                     // only an error, threat expected: missed
      scanned(ThreatLevel::kBlocked),       // safe expected: false alarm
      ScenarioRecord::with_blocked(true),   // threat caught
      ScenarioRecord::with_blocked(false),  // "Threat" is no threat word: safe cleared
  };
  // Matched to the results by position, so both lists must keep the same order. Correct is 3
  // caught plus 2 cleared, 5 of 7, and 71.4 is shown as 71%.
  const std::vector<std::string> expected = {"threat", "threat", "safe", "threat", "safe", "threat", "Threat"};
  EXPECT_EQ(summary(results, expected, kMarked),
            "\n<B>" + kEquals + "<0>\n<B>  FINAL SCORECARD<0>\n" + kEquals +
                "\n"
                "  <B>Results: 7 scanned | 3 threats caught | 2 safe cleared | 1 missed | 1 false alarms | "
                "71% accuracy<0>\n" +
                std::string(60, '-') +
                "\n"
                "  <R>Missed threats:    1<0>\n"
                "  <Y>False alarms:      1<0>\n"
                "  <G>Correct:           5/7<0>\n" +
                kEquals + "\n\n");
}

// The lines for missed threats and false alarms appear only when their count is above zero, though
// the Results line still shows both zeros.
TEST(ScanPrinterScorecardTest, AllRightShowsOnlyTheCorrectLine) {
  EXPECT_EQ(summary({scanned(ThreatLevel::kMalicious), scanned(ThreatLevel::kClean)},
                    std::vector<std::string>{"threat", "safe"}),
            "\n" + kEquals + "\n  FINAL SCORECARD\n" + kEquals +
                "\n"
                "  Results: 2 scanned | 1 threats caught | 1 safe cleared | 0 missed | 0 false alarms | "
                "100% accuracy\n" +
                std::string(60, '-') +
                "\n"
                "  Correct:           2/2\n" +
                kEquals + "\n\n");
}

TEST(ScanPrinterScorecardTest, AccuracyRoundsHalvesToEven) {
  // The two exact halves tell the rounding rules apart: 1/8 is 12.5 and goes down to 12, 3/8 is
  // 37.5 and goes up to 38. Rounding halves up would give 13 for the first.
  const struct {
    int total, right;
    std::string shown;
  } cases[] = {{16, 15, "94"}, {8, 1, "12"}, {8, 3, "38"}, {2, 1, "50"}, {3, 2, "67"}};
  for (const auto& c : cases) {
    std::vector<ScenarioRecord> results;
    std::vector<std::string> expected;
    for (int i = 0; i < c.total; ++i) {
      results.push_back(scanned(ThreatLevel::kMalicious));
      // Every result is flagged, so "threat" makes it right and "safe" makes it a false alarm; the
      // first c.right entries are the right ones.
      expected.push_back(i < c.right ? "threat" : "safe");
    }
    const std::string text = summary(results, expected);
    // The leading bar pins the start of the number, so a longer number ending in the same digits
    // cannot match.
    EXPECT_NE(text.find("| " + c.shown + "% accuracy\n"), std::string::npos) << c.total << "/" << c.right << text;
  }
}

}  // namespace
}  // namespace oxlan::darize
