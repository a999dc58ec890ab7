/*
 * Works out, from the text of an event's target alone, the pieces that allowlist entries are
 * compared with: endpoint parts, URL host, normalised path and command word. The endpoint reader
 * settles the port first, then the host, then the name and address inside it, and last records the
 * offsets where a match may begin and end, which admits() checks later. The views it returns point
 * into the caller's target, so that text must outlive the result.
 */
#include "rule_forge/targets.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"

namespace oxlan::rule_forge {

namespace {

constexpr std::string_view kMappedPrefix = "::ffff:";
constexpr std::size_t kMaxPortDigits = 5;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each pass consumes one group of digits. "1.2.3" fails because the text ends at the third group,
// and "1.2.3.4." fails because a fourth group must be the end.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    // The length test comes before std::stoi, which therefore gets one to three digits and can
    // neither throw nor overflow.
    if (digits == 0 || digits > 3 || std::stoi(std::string(text.substr(0, digits))) > 255) return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) return parts == 4;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

// IPv6 text as address listings print it: hex groups of up to four digits, at most one "::",
// optionally ending in a dotted IPv4 address.
bool is_ipv6(std::string_view text) {
  if (text.size() < 2) return false;
  const std::size_t gap = text.find("::");
  // Searching from gap + 1, not gap + 2, also rejects ":::", where two gaps overlap.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  int groups = 0;
  // Adds up the groups on one side of the gap. An empty run counts as none, which lets "::1"
  // through; only the run that ends the address may close with dotted IPv4.
  const auto count_groups = [&groups](std::string_view run, bool last) {
    if (run.empty()) return true;
    std::size_t at = 0;
    while (true) {
      const std::size_t colon = run.find(':', at);
      const std::string_view group = run.substr(at, colon == std::string_view::npos ? run.npos : colon - at);
      if (last && colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
        if (!is_ipv4(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex_digit)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      at = colon + 1;
    }
  };
  // Without a gap there must be exactly eight groups; with one at most seven, so the gap stands
  // for at least one.
  if (gap == std::string_view::npos) return count_groups(text, true) && groups == 8;
  return count_groups(text.substr(0, gap), false) && count_groups(text.substr(gap + 2), true) && groups < 8;
}

}  // namespace

// For "example.com:443" the range 0 to 11 or 0 to 15 is admitted, but 3 to 11 is not, as it begins
// inside a label.
bool EndpointParts::admits(std::size_t begin, std::size_t end) const {
  return begin < end && std::find(starts.begin(), starts.end(), begin) != starts.end() &&
         std::find(ends.begin(), ends.end(), end) != ends.end();
}

std::string_view EndpointParts::mapped_ipv4() const {
  if (address.size() <= kMappedPrefix.size() ||
      common::text::ascii_lower(address.substr(0, kMappedPrefix.size())) != kMappedPrefix) {
    return {};
  }
  const std::string_view rest = address.substr(kMappedPrefix.size());
  return is_ipv4(rest) ? rest : std::string_view();
}

EndpointParts endpoint_parts(std::string_view target) {
  // The port: the digits after the last colon. A bare IPv6 address also ends in a colon and
  // hex digits; it is read as carrying a port unless only the whole text is an address.
  std::size_t host_end = target.size();
  const std::size_t colon = target.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < target.size() && target.size() - colon - 1 <= kMaxPortDigits &&
      std::all_of(target.begin() + static_cast<std::ptrdiff_t>(colon) + 1, target.end(), is_digit)) {
    const std::string_view before = target.substr(0, colon);
    // "::1" stays whole, since ":" before its last colon is no address, while "::1:8080" gives
    // port 8080, since "::1" is one.
    const bool bare_ipv6 =
        before.find(':') != std::string_view::npos && !before.ends_with(')') && !before.ends_with(']');
    if (!bare_ipv6 || is_ipv6(before) || !is_ipv6(target)) host_end = colon;
  }

  EndpointParts parts;
  parts.host = target.substr(0, host_end);
  std::size_t address_begin = 0;
  std::size_t address_end = host_end;
  const std::size_t opening = parts.host.rfind(" (");
  if (parts.host.ends_with(')') && opening != std::string_view::npos) {
    parts.name = parts.host.substr(0, opening);
    address_begin = opening + 2;
    address_end = host_end - 1;
  } else if (parts.host.size() >= 2 && parts.host.starts_with('[') && parts.host.ends_with(']')) {
    address_begin = 1;
    address_end = host_end - 1;
  }
  parts.address = target.substr(address_begin, address_end - address_begin);
  // A bare host that is no address is a name ("localhost:8080").
  if (address_begin == 0 && address_end == host_end && !is_ipv4(parts.address) && !is_ipv6(parts.address)) {
    parts.name = parts.address;
  }

  // The name begins at offset 0 of the target, so an index into it is also a target offset:
  // "api.example.com" gives starts 0, 4 and 12. The loop bound leaves out a dot that ends the
  // name.
  parts.starts = {0, address_begin};
  for (std::size_t i = 0; i + 1 < parts.name.size(); ++i) {
    if (parts.name[i] == '.') parts.starts.push_back(i + 1);
  }
  if (const std::string_view ipv4 = parts.mapped_ipv4(); !ipv4.empty()) {
    parts.starts.push_back(address_end - ipv4.size());
  }
  parts.ends = {address_end, host_end, target.size()};
  if (!parts.name.empty()) parts.ends.push_back(parts.name.size());
  return parts;
}

std::string_view classify_target(SyscallCategory category) {
  switch (category) {
    case SyscallCategory::NET_CONNECT:
    case SyscallCategory::NET_DNS:
      return "domain";
    case SyscallCategory::FILE_READ:
    case SyscallCategory::FILE_WRITE:
    case SyscallCategory::FILE_DELETE:
      return "path";
    case SyscallCategory::PROCESS_SPAWN:
    case SyscallCategory::PROCESS_EXEC:
      return "command";
    default:
      return "unknown";
  }
}

std::string extract_domain(std::string_view target) {
  if (target.starts_with("https://")) {
    target.remove_prefix(8);
  } else if (target.starts_with("http://")) {
    target.remove_prefix(7);
  }
  target = target.substr(0, target.find('/'));
  target = target.substr(0, target.find(':'));
  return std::string(target);
}

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial_slashes = path.starts_with('/') ? 1 : 0;
  // Exactly two leading slashes are kept, as POSIX lets them carry a meaning of their own; three
  // or more become one.
  if (path.starts_with("//") && !path.starts_with("///")) initial_slashes = 2;

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    // ".." is kept only where a relative path has nothing left to cancel: "a/../../b" becomes
    // "../b", while "/../a" becomes "/a".
    if (component != ".." || (initial_slashes == 0 && kept.empty()) || (!kept.empty() && kept.back() == "..")) {
      kept.push_back(component);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }

  std::string out(initial_slashes, '/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string command_word(std::string_view target) {
  const auto words = common::text::split(target);
  return words.empty() ? std::string() : words.front();
}

}  // namespace oxlan::rule_forge
