/*
 * Screens one URL by collecting readable findings and then deriving the verdict from their
 * wording. The text is first repaired to valid UTF-8 and split; an unusable URL is blocked at
 * once, otherwise the checks on scheme, host and whole text each append to the same list. Because
 * the last step searches those findings for words such as "phishing", rewording a message can
 * change a verdict.
 */
#include "gate_probe/url_scanner.hpp"

#include <algorithm>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "gate_probe/encoded_tables.hpp"

namespace oxlan::gate_probe {
namespace {

namespace text = common::text;

const common::Regex& ip_pattern() {
  // Compiled on the first call and reused by later scans.
  static const common::Regex pattern = common::Regex::must(URLScanner::IP_PATTERN);
  return pattern;
}

bool is_homograph(char32_t cp) {
  return std::find(URLScanner::HOMOGRAPH_CHARS.begin(), URLScanner::HOMOGRAPH_CHARS.end(), cp) !=
         URLScanner::HOMOGRAPH_CHARS.end();
}

}  // namespace

URLScanner::URLScanner(const common::Clock& clock)
    : clock_(&clock), logger_(&common::Logger::get("oxlan.gateprobe.url")) {}

const std::vector<std::string>& URLScanner::phishing_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const auto& rule : detail::phishing_rules()) out.push_back(rule.pattern);
    return out;
  }();
  return patterns;
}

ScanResult URLScanner::scan(std::string_view url_in) const {
  const double started = clock_->monotonic();
  ScanResult result;
  result.file_type = "url";
  // Must run before each return, or scan_time_ms keeps its initial 0.
  const auto finish = [&] { result.scan_time_ms = (clock_->monotonic() - started) * 1000.0; };

  // The screens work on Unicode text: bytes that are not UTF-8 are shown as U+FFFD rather than
  // letting one bad byte switch every pattern off.
  std::string repaired;
  // Views either the caller's bytes or `repaired`, which is declared outside the branch so that it
  // outlives the view.
  std::string_view url = url_in;
  if (!text::is_valid_utf8(url)) {
    repaired = text::decode_utf8_replace(url);
    url = repaired;
  }

  const UrlParts parts = split_url(url);
  if (!parts.valid) {
    result.threats.emplace_back("Invalid URL");
    result.threat_level = ThreatLevel::kBlocked;
    finish();
    return result;
  }

  std::vector<std::string>& findings = result.threats;
  if (parts.scheme == "http") findings.emplace_back("Insecure HTTP connection (no TLS)");
  if (ip_pattern().match(url)) findings.emplace_back("IP-based URL (common in phishing)");

  const std::string& host = parts.host;
  for (const std::string_view suffix : SUSPICIOUS_TLDS) {
    // The suffix includes its dot, so "example.zip" is reported and "examplezip" is not.
    if (text::ends_with(host, suffix)) findings.push_back("Suspicious TLD: " + std::string(suffix));
  }
  for (std::size_t i = 0; i < host.size();) {
    // next_code_point advances `i`; the loop has no step of its own. One such letter is enough, so
    // the finding appears at most once.
    if (is_homograph(text::next_code_point(host, i))) {
      findings.emplace_back("Homograph attack: Cyrillic characters in domain");
      break;
    }
  }
  if (const std::size_t length = text::length(host); length > MAX_HOST_LENGTH) {
    findings.push_back("Abnormally long domain: " + std::to_string(length) + " chars");
  }
  // Counts dots, not labels: "a.b.c.d.com" has 4 and passes, "a.b.c.d.e.com" has 5 and is
  // reported.
  if (const auto dots = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.')); dots > MAX_HOST_DOTS) {
    findings.push_back("Excessive subdomains: " + std::to_string(dots) + " levels");
  }
  for (const auto& rule : detail::phishing_rules()) {
    switch (rule.matcher.search(url)) {
      case LinearPattern::Outcome::kMatch:
        findings.push_back("Phishing pattern detected: " + rule.pattern);
        break;
      case LinearPattern::Outcome::kUnfinished:
        // Judged like a match: the text names the phishing rule, and the verdict follows it.
        findings.push_back(unfinished_finding("Phishing pattern " + rule.pattern));
        break;
      case LinearPattern::Outcome::kNoMatch:
        break;
    }
  }
  if (text::starts_with(url, "data:")) findings.emplace_back("Data URI detected (can embed malicious content)");
  // "javascript:" is 11 characters long, so only that much is lowered; "JavaScript:" matches too.
  if (text::starts_with(text::lower(text::head(url, 11)), "javascript:")) {
    findings.emplace_back("JavaScript URI (XSS vector)");
  }

  // The verdict is read from the findings: the gravest that any one of them carries.
  if (findings.empty()) {
    result.threat_level = ThreatLevel::kClean;
  } else if (std::any_of(findings.begin(), findings.end(),
                         [](const std::string& f) { return f.find("JavaScript URI") != std::string::npos; })) {
    // Tested before the phishing words, so a script URI that also matches a phishing rule stays
    // BLOCKED.
    result.threat_level = ThreatLevel::kBlocked;
  } else if (std::any_of(findings.begin(), findings.end(), [](const std::string& f) {
               const std::string lowered = text::lower(f);
               return lowered.find("phishing") != std::string::npos || lowered.find("homograph") != std::string::npos;
             })) {
    result.threat_level = ThreatLevel::kMalicious;
  } else {
    result.threat_level = ThreatLevel::kSuspicious;
  }
  finish();
  return result;
}

}  // namespace oxlan::gate_probe
