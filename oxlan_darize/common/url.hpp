#pragma once
// Splitting a URL text into its scheme and host, without resolving, connecting or
// percent-decoding anything; and percent-decoding, for those that read a part further.

#include <string>
#include <string_view>

#include "common/hex_digit.hpp"

namespace oxlan::common {

// The parts of a URL text, split the way the standard URL splitter of the system's original
// tooling does (scheme://netloc/path;params?query#fragment; no resolution, no percent-decoding).
struct UrlParts {
  bool valid = true;     // false: the authority is malformed (brackets, NFKC-forged separators)
  std::string scheme;    // lower-cased, may be empty
  std::string host;      // lower-cased, may be empty; an IPv6 literal loses its brackets
  std::string netloc;    // the authority as written: user part, host and port, case kept
  std::string path;      // without parameters, query and fragment
  std::string params;    // after the ";" of the last path segment, for schemes that take them
  std::string query;     // after the first "?", without the "?"
  std::string fragment;  // after the first "#", without the "#"
};
// Everything past a malformed authority is left empty.
UrlParts split_url(std::string_view url);

// Every "%" followed by two hexadecimal digits as the one byte they spell; everything else, a "%"
// without them and "+" among it, as it stands. The bytes are not read as text: they may be
// anything.
std::string percent_decode(std::string_view text);

}  // namespace oxlan::common
