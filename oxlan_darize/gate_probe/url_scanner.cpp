#include "gate_probe/url_scanner.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "gate_probe/encoded_tables.hpp"

namespace oxlan::gate_probe {
namespace {

namespace text = common::text;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// An IPv6 literal between brackets, with an optional non-empty zone after "%".
bool is_ipv6_literal(std::string_view inner) {
  std::string_view address = inner;
  if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = inner.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    address = inner.substr(0, percent);
  }
  if (address.empty() || address.size() > 45 || !text::is_ascii(address)) return false;
  const std::string copy(address);
  unsigned char buffer[16];
  return inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// "v", hexadecimal digits, ".", then at least one more character.
bool is_future_literal(std::string_view inner) {
  if (inner.size() < 4 || inner[0] != 'v') return false;
  std::size_t i = 1;
  while (i < inner.size() && is_hex_digit(inner[i])) ++i;
  return i > 1 && i < inner.size() && inner[i] == '.' && i + 1 < inner.size();
}

const common::Regex& ip_pattern() {
  static const common::Regex pattern = common::Regex::must(URLScanner::IP_PATTERN);
  return pattern;
}

bool is_homograph(char32_t cp) {
  return std::find(URLScanner::HOMOGRAPH_CHARS.begin(), URLScanner::HOMOGRAPH_CHARS.end(), cp) !=
         URLScanner::HOMOGRAPH_CHARS.end();
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // Leading C0 controls and blanks are dropped, and tabs and line breaks removed anywhere,
  // as browsers and the standard splitter do.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string cleaned;
  cleaned.reserve(url.size() - start);
  for (std::size_t i = start; i < url.size(); ++i) {
    const char c = url[i];
    if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
  }
  std::string_view rest = cleaned;

  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = text::ascii_lower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return parts;

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));

  const std::size_t open = authority.find('[');
  const std::size_t close = authority.find(']');
  if ((open == std::string_view::npos) != (close == std::string_view::npos)) {
    parts.valid = false;
    return parts;
  }
  if (open != std::string_view::npos) {
    std::string_view inner = authority.substr(open + 1);
    inner = inner.substr(0, inner.find(']'));
    if (!(is_future_literal(inner) || is_ipv6_literal(inner))) {
      parts.valid = false;
      return parts;
    }
  }
  if (!text::is_ascii(authority)) {
    // Characters whose compatibility form is a separator ("℀" becomes "a/c") would make the
    // host read differently after normalisation: such an authority is refused.
    std::string stripped;
    for (const char c : authority) {
      if (c != '@' && c != ':' && c != '#' && c != '?') stripped += c;
    }
    const std::string normalised = text::nfkc(stripped);
    if (normalised != stripped && normalised.find_first_of("/?#@:") != std::string::npos) {
      parts.valid = false;
      return parts;
    }
  }

  std::string_view host_info = authority;
  if (const std::size_t at = host_info.rfind('@'); at != std::string_view::npos) host_info = host_info.substr(at + 1);
  std::string_view host;
  if (const std::size_t bracket = host_info.find('['); bracket != std::string_view::npos) {
    host = host_info.substr(bracket + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host_info.substr(0, host_info.find(':'));
  }
  parts.host = text::lower(host);
  return parts;
}

URLScanner::URLScanner() : logger_(&common::Logger::get("oxlan.gateprobe.url")) {
  detail::phishing_rules();
  ip_pattern();
}

const std::vector<std::string>& URLScanner::phishing_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const auto& rule : detail::phishing_rules()) out.push_back(rule.pattern);
    return out;
  }();
  return patterns;
}

ScanResult URLScanner::scan(std::string_view url_in) const {
  const double started = now_seconds();
  ScanResult result;
  result.file_type = "url";
  const auto finish = [&] { result.scan_time_ms = (now_seconds() - started) * 1000.0; };

  // The screens work on Unicode text: bytes that are not UTF-8 are shown as U+FFFD rather than
  // letting one bad byte switch every pattern off.
  std::string repaired;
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
    if (text::ends_with(host, suffix)) findings.push_back("Suspicious TLD: " + std::string(suffix));
  }
  for (std::size_t i = 0; i < host.size();) {
    if (is_homograph(text::next_code_point(host, i))) {
      findings.emplace_back("Homograph attack: Cyrillic characters in domain");
      break;
    }
  }
  if (const std::size_t length = text::length(host); length > MAX_HOST_LENGTH) {
    findings.push_back("Abnormally long domain: " + std::to_string(length) + " chars");
  }
  if (const auto dots = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.')); dots > MAX_HOST_DOTS) {
    findings.push_back("Excessive subdomains: " + std::to_string(dots) + " levels");
  }
  for (const auto& rule : detail::phishing_rules()) {
    if (rule.matcher.search(url)) findings.push_back("Phishing pattern detected: " + rule.pattern);
  }
  if (text::starts_with(url, "data:")) findings.emplace_back("Data URI detected (can embed malicious content)");
  if (text::starts_with(text::lower(text::head(url, 11)), "javascript:")) {
    findings.emplace_back("JavaScript URI (XSS vector)");
  }

  // The verdict is read from the findings: the gravest that any one of them carries.
  if (findings.empty()) {
    result.threat_level = ThreatLevel::kClean;
  } else if (std::any_of(findings.begin(), findings.end(),
                         [](const std::string& f) { return f.find("JavaScript URI") != std::string::npos; })) {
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
