#pragma once
// The URL screen: fixed heuristics over one URL text (plain-text transport, dotted-address
// hosts, suspicious top-level domains, Cyrillic look-alike letters, overlong or deeply nested
// hosts, phishing patterns, data and script URIs). It never resolves a name or connects.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "gate_probe/scan_result.hpp"

namespace oxlan::gate_probe {

// Host endings that are cheap to register and common in abuse (leading dot included).
inline constexpr std::array<std::string_view, 8> SUSPICIOUS_TLDS = {".tk", ".ml",  ".ga",  ".cf",
                                                                    ".gq", ".zip", ".mov", ".onion"};

// The URL splitter is shared with other libraries; it is named here as before.
using common::split_url;
using common::UrlParts;

class URLScanner {
 public:
  // Anchored at the start of the URL text, case-sensitive.
  static constexpr std::string_view IP_PATTERN = R"(^https?://\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})";
  // Cyrillic letters that look like Latin ones.
  static constexpr std::array<char32_t, 19> HOMOGRAPH_CHARS = {
      U'\u0430', U'\u0435', U'\u0456', U'\u043E', U'\u0440', U'\u0443', U'\u0441', U'\u0445', U'\u0410', U'\u0412',
      U'\u0415', U'\u041A', U'\u041C', U'\u041D', U'\u041E', U'\u0420', U'\u0421', U'\u0422', U'\u0425'};
  static constexpr std::size_t MAX_HOST_LENGTH = 100;
  static constexpr std::size_t MAX_HOST_DOTS = 4;

  // `clock` times each screening (scan_time_ms); it must outlive the scanner.
  explicit URLScanner(const common::Clock& clock);

  // The 19 phishing pattern texts, in order (held encoded in the program, decoded once).
  static const std::vector<std::string>& phishing_patterns();

  // Screens one URL text; always answers a result (file_type "url").
  ScanResult scan(std::string_view url) const;

  const common::Logger& logger() const { return *logger_; }

 private:
  const common::Clock* clock_;
  const common::Logger* logger_;
};

}  // namespace oxlan::gate_probe
