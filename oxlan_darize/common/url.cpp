/*
 * Splits a URL into scheme, authority, host, path, parameters, query and fragment, and separately
 * decodes percent escapes. split_url works on a cleaned copy and narrows one view of it: scheme
 * and authority come off the front, then fragment, query and parameters off the back, and what
 * remains is the path. Each cut relies on the ones before it. The authority must pass the bracket
 * and normalisation checks before the host is taken from it. split_url leaves percent escapes as
 * they are.
 */
#include "common/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "common/text.hpp"

namespace oxlan::common {
namespace {

bool is_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// An IPv6 literal between brackets, with an optional non-empty zone after "%".
bool is_ipv6_literal(std::string_view inner) {
  // The zone is cut off before parsing: "fe80::1%eth0" is judged by "fe80::1", while "fe80::1%" is
  // refused for its empty zone.
  std::string_view address = inner;
  if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = inner.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    address = inner.substr(0, percent);
  }
  if (address.empty() || address.size() > 45 || !is_ascii(address)) return false;
  // inet_pton reads up to a terminating null, which a view into a longer string doesn't have,
  // hence the copy.
  const std::string copy(address);
  unsigned char buffer[16];
  return inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// "v", hexadecimal digits, ".", then at least one more character.
bool is_future_literal(std::string_view inner) {
  // The shortest accepted form has four characters, such as "v1.a"; a capital "V" is refused.
  if (inner.size() < 4 || inner[0] != 'v') return false;
  std::size_t i = 1;
  while (i < inner.size() && hex_digit_value(inner[i]) >= 0) ++i;
  return i > 1 && i < inner.size() && inner[i] == '.' && i + 1 < inner.size();
}

std::string lower_host(std::string_view host) {
  return is_ascii(host) ? text::ascii_lower(host) : text::lower(host);
}

// Brackets only around an IPv6 or future address literal, and no character whose
// compatibility form is a separator ("℀" becomes "a/c", which would make the host read
// differently after normalisation).
bool is_well_formed_authority(std::string_view authority) {
  const std::size_t open = authority.find('[');
  const std::size_t close = authority.find(']');
  if ((open == std::string_view::npos) != (close == std::string_view::npos)) return false;
  if (open != std::string_view::npos) {
    std::string_view inner = authority.substr(open + 1);
    // If "]" comes before "[", as in "]a[", no closing bracket is found here and the rest of the
    // text must itself pass as a literal.
    inner = inner.substr(0, inner.find(']'));
    if (!(is_future_literal(inner) || is_ipv6_literal(inner))) return false;
  }
  if (!is_ascii(authority)) {
    // Separators already present are legitimate, as in "user@host:80", so they are taken out
    // first; any found after NFKC must then come from the normalisation itself.
    std::string stripped;
    for (const char c : authority) {
      if (c != '@' && c != ':' && c != '#' && c != '?') stripped += c;
    }
    const std::string normalised = text::nfkc(stripped);
    if (normalised != stripped && normalised.find_first_of("/?#@:") != std::string::npos) return false;
  }
  return true;
}

std::string host_of(std::string_view authority) {
  std::string_view host_info = authority;
  // The last "@" ends the user information, so "a@b@Host:80" gives "host".
  if (const std::size_t at = host_info.rfind('@'); at != std::string_view::npos) host_info = host_info.substr(at + 1);
  std::string_view host;
  // Brackets are looked for before the port, because an IPv6 address holds colons of its own:
  // "[::1]:80" gives "::1", where a cut at the first colon would give nothing.
  if (const std::size_t bracket = host_info.find('['); bracket != std::string_view::npos) {
    host = host_info.substr(bracket + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host_info.substr(0, host_info.find(':'));
  }
  return lower_host(host);
}

// Schemes whose last path segment may carry ";parameters" (the empty scheme included).
bool takes_parameters(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {"",     "http",  "https", "ftp",  "sftp", "shttp",    "imap", "mms",
                                                  "rtsp", "rtspu", "sip",   "sips", "tel",  "prospero", "hdl"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), scheme) != std::end(kSchemes);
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
  // The views below point into `cleaned`, which must stay unchanged from here on.
  std::string_view rest = cleaned;

  const std::size_t colon = rest.find(':');
  // Without a letter first and only scheme characters before the colon, the text is left whole:
  // "/a:b" has no scheme, but "localhost:80" gives scheme "localhost" and path "80".
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = text::ascii_lower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (!is_well_formed_authority(authority)) {
      // The scheme found so far stays in the result; the later pieces are not filled in.
      parts.valid = false;
      return parts;
    }
    parts.netloc = authority;
    parts.host = host_of(authority);
    rest.remove_prefix(2 + authority.size());
  }
  // The fragment goes before the query, since a "?" after "#" belongs to the fragment: "a#b?c" has
  // fragment "b?c" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (takes_parameters(parts.scheme)) {
    const std::size_t last_slash = rest.rfind('/');
    // Searching from the last slash leaves semicolons of earlier segments in the path: "/a;x/b;y"
    // gives path "/a;x/b" and parameters "y".
    const std::size_t semicolon = rest.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    if (semicolon != std::string_view::npos) {
      parts.params = rest.substr(semicolon + 1);
      rest = rest.substr(0, semicolon);
    }
  }
  parts.path = rest;
  return parts;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied unchanged.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      // Only the current character is copied after a failed escape, and the next is tried afresh:
      // "%%41" gives "%A". Decoded output is not read again, so "%2541" gives "%41".
      out += text[i];
    }
  }
  return out;
}

}  // namespace oxlan::common
