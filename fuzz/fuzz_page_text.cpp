// The browser cell's page-text analyzer and browse worker over any page and address: never a
// crash, a score between 0 and 1, and every browse answered "blocked" or "unavailable".
// Input: the address, a line feed, then the page text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "sight_pod/browse_worker.hpp"
#include "sight_pod/page_analyzer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxlan::sight_pod;
  static const ScreenshotThreatAnalyzer analyzer = [] {
    oxlan::common::Logger::get("oxlan").set_level(oxlan::common::LogLevel::kCritical);
    return ScreenshotThreatAnalyzer();
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view url = input.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const ScreenshotAnalysis analysis = analyzer.analyze_text(text, url);
  if (!(analysis.risk_score >= 0.0 && analysis.risk_score <= 1.0)) std::abort();

  const oxlan::common::ManualClock clock;
  VisualCellWorker worker(clock, BrowserPolicyTemplates::web_browsing({{"example.com", ""}}));
  const BrowseResult result = worker.browse(url);
  if (result.status != "blocked" && result.status != "unavailable") std::abort();
  return 0;
}
