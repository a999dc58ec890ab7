#include "panel_host/host_screen.hpp"

#include <cstring>

#include "common/text.hpp"

namespace oxlan::panel_host {

namespace {

// Characters that never stand in an address: they end it in running text.
bool ends_address(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '^':
      return true;
    default:
      return false;
  }
}

bool ends_authority(unsigned char c) {
  return c == '/' || c == '?' || c == '#' || ends_address(c);
}

bool lower_equals(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(lower_word[i])) return false;
  }
  return true;
}

// The scheme in front of "://" at `colon`: http or https, in any case.
bool web_scheme_before(std::string_view line, std::size_t colon) {
  return (colon >= 4 && lower_equals(line.substr(colon - 4, 4), "http")) ||
         (colon >= 5 && lower_equals(line.substr(colon - 5, 5), "https"));
}

std::string strip_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool plain_host(std::string_view host) {
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool next_host(std::string_view line, std::size_t& from, std::string& host) {
  while (from < line.size()) {
    const void* found = ::memmem(line.data() + from, line.size() - from, "://", 3);
    if (found == nullptr) break;
    const std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(found) - line.data());
    const std::size_t begin = colon + 3;
    if (!web_scheme_before(line, colon)) {
      from = begin;
      continue;
    }
    std::size_t end = begin;
    while (end < line.size() && !ends_authority(static_cast<unsigned char>(line[end]))) ++end;
    const std::string_view authority = line.substr(begin, end - begin);
    from = end;

    std::string_view name;
    if (authority.find('\\') != std::string_view::npos) {
      // Clients disagree on a backslash (a path separator to a browser, part of the user name to
      // others), so no reading of it is trusted: the whole authority is the host.
      name = authority;
    } else {
      const std::size_t at = authority.rfind('@');
      name = at == std::string_view::npos ? authority : authority.substr(at + 1);
      // An address literal keeps its brackets (and is never a domain); anything else ends at a port.
      const std::size_t close = name.starts_with('[') ? name.find(']') : std::string_view::npos;
      name = close != std::string_view::npos ? name.substr(0, close + 1) : name.substr(0, name.find(':'));
    }
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) continue;
    host.assign(name);
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
  }
  from = line.size();
  return false;
}

std::vector<std::string> hosts_in_line(std::string_view line) {
  std::vector<std::string> hosts;
  std::string host;
  for_each_host(line, host, [&](std::string_view found) { hosts.emplace_back(found); });
  return hosts;
}

std::string normalise_domain(std::string_view domain) {
  return strip_trailing_dots(common::text::ascii_lower(common::text::strip(domain)));
}

bool host_covered(std::string_view host, const HostSet& domains) {
  if (domains.empty() || !plain_host(host)) return false;
  if (domains.contains(host)) return true;
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (domains.contains(host.substr(dot + 1))) return true;
  }
  return false;
}

}  // namespace oxlan::panel_host
