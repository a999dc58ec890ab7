#pragma once
// Splitting a URL text into its scheme and host, without resolving, connecting or
// percent-decoding anything.

#include <string>
#include <string_view>

namespace oxlan::common {

// Scheme and host of a URL text, split the way the standard URL splitter of the system's
// original tooling does (no resolution, no percent-decoding).
struct UrlParts {
  bool valid = true;   // false: the authority is malformed (brackets, NFKC-forged separators)
  std::string scheme;  // lower-cased, may be empty
  std::string host;    // lower-cased, may be empty; an IPv6 literal loses its brackets
};
UrlParts split_url(std::string_view url);

}  // namespace oxlan::common
