#pragma once
// Judges the visible text of a web page, and its address when known, for phishing language,
// pages that detect or block automated browsers, and download lures. Reads only its arguments.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"

namespace oxlan::sight_pod {

struct ScreenshotAnalysis {
  double risk_score = 0.0;           // 0.0 to 1.0 after an analysis
  std::vector<std::string> threats;  // readable labels, in the order found
  // Bot-detection rows that matched, keyed by description, in the order added (always true).
  std::vector<std::pair<std::string, bool>> indicators;

  // {"risk_score": …, "threats": […], "indicators": {…}}
  common::Json to_dict() const;
};

class ScreenshotThreatAnalyzer {
 public:
  struct PatternRow {
    std::string pattern;  // begins with "(?i)"
    std::string description;
  };

  // The three tables, in the order they are tested (held encoded in the program, decoded once).
  static const std::vector<PatternRow>& phishing_patterns();
  static const std::vector<PatternRow>& bot_detection_patterns();
  static const std::vector<PatternRow>& download_patterns();
  // The login-word pattern and the seven registrable domains of large sign-in providers.
  static const std::string& login_pattern();
  static const std::vector<std::string>& major_domains();

  ScreenshotThreatAnalyzer();

  // Scores `text`; with a non-empty `url`, also flags login words on a host that is not (below)
  // one of the major sign-in domains. Never fails: an address that does not parse has no host.
  ScreenshotAnalysis analyze_text(std::string_view text, std::string_view url = "") const;
};

}  // namespace oxlan::sight_pod
