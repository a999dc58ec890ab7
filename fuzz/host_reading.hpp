#pragma once
// How the fuzz targets of the run's host screening read a host apart from the screen itself:
// whether text a tab glued onto a host adds a label, and which hosts browsers refuse for a last
// label that is a number.

#include <cctype>
#include <cstddef>
#include <string_view>

#include "panel_host/host_screen.hpp"

namespace oxlan::fuzz {

// The length of a blank beyond ASCII at `at` (Unicode's White_Space), which no host holds; 0 when
// none stands there.
inline std::size_t wide_blank_at(std::string_view text, std::size_t at) {
  constexpr std::string_view kBlanks[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                          "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                          "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string_view blank : kBlanks) {
    if (text.substr(at).starts_with(blank)) return blank.size();
  }
  return 0;
}

// The length of a joiner (U+200C, U+200D) at `at`; 0 when none stands there.
inline std::size_t joiner_at(std::string_view text, std::size_t at) {
  return text.substr(at).starts_with("\u200c") || text.substr(at).starts_with("\u200d") ? 3 : 0;
}

// Whether text glued on by a tab adds a label: a dot, a "%", or beyond ASCII anything but the
// marks that close a link (an ellipsis only with nothing but such marks after it), in front of
// any blank beyond ASCII.
inline bool glued_adds_label(std::string_view glued) {
  constexpr std::string_view kMarks[] = {"\u2019", "\u201d", "\u00bb", "\u2014", "\u2013", "\u3001", "\u300d", "\u300f",
                                         "\u3011", "\uff09", "\uff0c", "\uff1a", "\uff1b", "\uff01", "\uff1f"};
  constexpr std::string_view kAsciiMarks = "!$&'()*+,;=_~[]";
  const auto mark_at = [&](std::size_t at) -> std::size_t {
    if (kAsciiMarks.find(glued[at]) != std::string_view::npos) return 1;
    for (const std::string_view mark : kMarks) {
      if (glued.substr(at).starts_with(mark)) return mark.size();
    }
    return glued.substr(at).starts_with("\u2026") ? 3 : 0;
  };
  for (std::size_t at = 0; at < glued.size();) {
    const auto c = static_cast<unsigned char>(glued[at]);
    if (c == '.' || c == '%') return true;
    if (c < 0x80) {
      ++at;
      continue;
    }
    if (wide_blank_at(glued, at) > 0) return false;
    const std::size_t mark = mark_at(at);
    if (mark == 0) return true;
    if (glued.substr(at).starts_with("\u2026")) {
      for (at += mark; at < glued.size();) {
        const std::size_t next = mark_at(at);
        if (next == 0) return true;
        at += next;
      }
      return false;
    }
    at += mark;
  }
  return false;
}

// Whether browsers refuse a host for a last label that is a number, the whole no address.
inline bool number_ended_no_address(std::string_view written) {
  std::string_view name = written;
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  if (last.empty()) return false;
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
  if (hex) last.remove_prefix(2);
  for (const char c : last) {
    if (!((c >= '0' && c <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(c))))) return false;
  }
  return !oxlan::panel_host::reached_host(written);
}

}  // namespace oxlan::fuzz
