/*
 * Turns a host as written in a URL into one normal form, so that the decimal, octal, hexadecimal
 * and escaped spellings of an IPv4 address end as the same text. A bracketed host goes to the IPv6
 * parser; other hosts are percent-decoded, mapped to ASCII, screened for forbidden characters and,
 * when the last label is numeric, parsed as IPv4. The order matters: each step judges what the one
 * before it made, not what was written. A refusal at one step travels up as std::nullopt, with no
 * partial host. The one shared state is the IDNA mapper, opened on first use.
 */
#include "common/web_host.hpp"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"

namespace oxlan::common {

namespace {

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Characters no domain may hold once mapped: the forbidden host code points, the other C0
// controls, "%" and DEL.
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// One part of an IPv4 address in decimal, octal ("0" first) or hexadecimal ("0x" first); a part
// beyond 32 bits answers a value past any address (every such part fails the address).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A lone "0" stays decimal, since both prefixes need two characters; "0x" with nothing after it
  // skips the loop and reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Clamping at 2^33 keeps the multiplication within 64 bits however long the part is. The clamp
  // still lies above 2^32, the highest limit in parse_ipv4, so a huge part can't wrap round into a
  // valid address.
  constexpr std::uint64_t kPastAny = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kPastAny) value = kPastAny;
  }
  return value;
}

// Whether the standard reads the name as an IPv4 address: its last label (before a final dot) is
// all digits, or a number in any of the IPv4 forms.
bool ends_in_number(std::string_view name) {
  if (name.ends_with('.') && name.size() > 1) name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // Digits are enough even when they don't parse: "09" isn't octal, yet it answers true here, so
  // read_web_host refuses the host instead of keeping it as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// The last part fills all the bytes the earlier ones leave: "169.254.43518" gives 169 << 24, 254
// << 16 and 43518 (0xa9fe), which is 169.254.169.254.
std::optional<std::uint32_t> parse_ipv4(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = name.find('.', from);
    parts.push_back(name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // One final dot is allowed, so "1.2.3.4." has four parts; a second one leaves an empty part
  // behind and the address is refused.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t numbers[4] = {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> number = ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  const std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part has 5 - count bytes: it must be below 2^32 when alone, 2^16 as the third, 256 as
  // the fourth. This also keeps the sum within 32 bits, so the cast below loses nothing.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Takes the text without its brackets and fills the groups from the left: `piece` is the next
// group, `compress` the one just after a "::". Groups behind the "::" are stored right after it
// and moved to the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  // Past the end this answers NUL, which the input may also hold as a real byte, so the end is
  // tested with at_end().
  const auto c = [&]() -> char { return at < input.size() ? input[at] : '\0'; };
  const auto at_end = [&] { return at >= input.size(); };
  if (c() == ':') {
    if (at + 1 >= input.size() || input[at + 1] != ':') return std::nullopt;
    at += 2;
    compress = ++piece;
  }
  while (!at_end()) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && hex_digit_value(c()) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(c()));
      ++at;
      ++length;
    }
    // A dot shows that the digits just read began a dotted IPv4 tail, not a hexadecimal group:
    // step back and read them again as decimal. The tail fills two groups, hence at most six
    // before it.
    if (!at_end() && c() == '.') {
      if (length == 0) return std::nullopt;
      at -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!at_end()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return std::nullopt;
          }
        }
        if (at_end() || !ascii_digit(c())) return std::nullopt;
        while (!at_end() && ascii_digit(c())) {
          const unsigned number = static_cast<unsigned>(c() - '0');
          // The empty optional tells "no digit yet" from a leading 0: "0" passes, but "01" is
          // refused, unlike in parse_ipv4, which reads it as octal.
          if (!part) {
            part = number;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + number;
          }
          if (*part > 255) return std::nullopt;
          ++at;
        }
        // Two decimal parts share a group: 169 and 254 make 169 * 0x100 + 254 = 0xa9fe.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!at_end() && c() == ':') {
      ++at;
      // "1:" is refused here, while the second colon of "1::" is left for the next round, which
      // takes it as the compression.
      if (at_end()) return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // "1::2" arrives as 1, 0, 2 with piece 3 and compress 2, so one swap exchanges the 2 in group
    // 2 with the zero in group 7. Working down from the last group keeps several moved groups in
    // order.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero groups is written "::".
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // The group before has already written its colon, so one more completes the "::"; at the
      // start there is none yet.
      out += i == 0 ? "::" : ":";
      i += longest - 1;
      continue;
    }
    char group[8];
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(address[i]));
    out += group;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const UIDNA* idna() {
  // Opened once and kept for the life of the process. A failed open is kept too: names that need
  // IDNA are then refused, while plain ASCII ones still pass.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

// What the standard does not hold against a name, since it neither checks hyphens nor
// verifies lengths as DNS would.
constexpr std::uint32_t kLenientErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One IDNA mapping (to ASCII or to Unicode) of a whole name; std::nullopt on any error that counts.
template <class Convert>
std::optional<std::string> idna_convert(std::string_view name, Convert convert) {
  const UIDNA* mapper = idna();
  if (mapper == nullptr || name.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
    return std::nullopt;
  std::string out(name.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = convert(mapper, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU answers the length it needs, so the second attempt gets a buffer of that
    // size.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // ICU reports a bad name in info.errors while status may still be a success, so both are
    // tested.
    if (U_FAILURE(status) || (info.errors & ~kLenientErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Whether a label begins "xn--", in any case.
bool has_encoded_label(std::string_view ascii) {
  for (std::size_t at = 0; at + 4 <= ascii.size();) {
    // Or-ing 0x20 folds ASCII case. `at` stands at the start of a label in each round, so "axn--b"
    // doesn't match.
    if ((ascii[at] | 0x20) == 'x' && (ascii[at + 1] | 0x20) == 'n' && ascii[at + 2] == '-' && ascii[at + 3] == '-') {
      return true;
    }
    const std::size_t dot = ascii.find('.', at);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Plain ASCII with no encoded label maps to its lower case alone.
  if (text::is_ascii(domain) && !has_encoded_label(domain)) return text::ascii_lower(domain);
  if (!text::is_valid_utf8(domain)) return std::nullopt;  // U+FFFD, which IDNA refuses
  return idna_convert(domain, uidna_nameToASCII_UTF8);
}

}  // namespace

// For ::ffff:a9fe:a9fe the last two groups join as 0xa9fea9fe, 169.254.169.254. read_web_host
// leaves `ipv4` at 0 for such a host, so a caller that checks IPv4 ranges has to ask here too.
std::optional<std::uint32_t> WebHost::mapped_ipv4() const {
  if (kind != Kind::kIpv6) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if (ipv6[i] != 0) return std::nullopt;
  }
  if (ipv6[5] != 0xffff) return std::nullopt;
  return (static_cast<std::uint32_t>(ipv6[6]) << 16) | ipv6[7];
}

std::string ipv4_text(std::uint32_t address) {
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
  return out;
}

bool reads_as_itself(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Upper case is refused rather than folded, because read_web_host would answer a different
    // text.
    if (!((c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-' || c == '.')) return false;
  }
  return !has_encoded_label(name) && !ends_in_number(name);
}

std::optional<WebHost> read_web_host(std::string_view written) {
  WebHost host;
  if (written.starts_with('[')) {
    if (!written.ends_with(']') || written.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(written.substr(1, written.size() - 2));
    if (!address) return std::nullopt;
    host.kind = WebHost::Kind::kIpv6;
    host.ipv6 = *address;
    host.text = ipv6_text(*address);
    return host;
  }
  if (written.empty()) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(percent_decode(written));
  if (!ascii || ascii->empty()) return std::nullopt;
  // Tested after the mapping, since decoding can bring a separator in: "a%2Fb" becomes "a/b" and
  // is refused.
  for (const char c : *ascii) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A numeric ending commits the host to IPv4: if the parse fails, the host is refused and doesn't
  // fall back to a domain.
  if (ends_in_number(*ascii)) {
    const std::optional<std::uint32_t> address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = WebHost::Kind::kIpv4;
    host.ipv4 = *address;
    host.text = ipv4_text(*address);
    return host;
  }
  host.text = std::move(*ascii);
  return host;
}

std::optional<std::string> web_domain_unicode(std::string_view ascii_domain) {
  // Without this test a plain domain would come back converted to itself instead of as
  // std::nullopt.
  if (!has_encoded_label(ascii_domain)) return std::nullopt;
  return idna_convert(ascii_domain, uidna_nameToUnicodeUTF8);
}

}  // namespace oxlan::common
