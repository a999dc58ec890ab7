#include "panel_host/host_screen.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "common/web_host.hpp"

namespace oxlan::panel_host {

namespace {

// Characters that end an address in running text, though a client handed them reads on.
bool running_text_mark(unsigned char c) {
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

bool blank_or_control(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

bool ends_authority(unsigned char c) {
  return c == '/' || c == '?' || c == '#' || blank_or_control(c) || running_text_mark(c);
}

// Where a client handed the whole text ends an authority. A tab ends it here as well: the
// reading without tabs reads on across it.
bool ends_longer_authority(unsigned char c) {
  return c == '/' || c == '?' || c == '#' || c == '\t' || c == '\n' || c == '\r';
}

// A blank or control character that a client handed the whole text keeps in the user part: any
// of them but those that end the longer reading.
bool crossed_in_user_part(unsigned char c) {
  return blank_or_control(c) && !ends_longer_authority(c);
}

// Appends up to one byte past the longest authority: enough to tell that it stands cut.
void append_bounded(std::string& to, std::string_view bytes) {
  if (to.size() <= kLongestAuthority) to.append(bytes.substr(0, kLongestAuthority + 1 - to.size()));
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the bytes right before a colon name a web scheme: they end in "http" or "https", in
// any case. The length of the scheme they end in; 0 when none.
std::size_t scheme_ends(std::string_view before) {
  const auto ends_with = [&](std::string_view word) {
    if (before.size() < word.size()) return false;
    const std::string_view end = before.substr(before.size() - word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_lower(end[i]) != word[i]) return false;
    }
    return true;
  };
  if (ends_with("https")) return 5;
  if (ends_with("http")) return 4;
  // A WebSocket scheme only as a word of its own: "news:" or "rows:" names none.
  for (const std::string_view scheme : {std::string_view("wss"), std::string_view("ws")}) {
    if (!ends_with(scheme)) continue;
    if (before.size() == scheme.size()) return scheme.size();
    const char in_front = ascii_lower(before[before.size() - scheme.size() - 1]);
    if (!((in_front >= 'a' && in_front <= 'z') || (in_front >= '0' && in_front <= '9'))) return scheme.size();
  }
  return 0;
}

constexpr std::size_t kLongestScheme = 5;

bool is_slash(char c) {
  return c == '/' || c == '\\';
}

bool plain_name(std::string_view host) {
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::size_t authority_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !ends_authority(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

// The host of a whole authority into `host`, and where in the authority it begins and ends into
// `begin_at` and `end_at`; false when it names none.
bool read_host(std::string_view authority, std::string& host, std::size_t& begin_at, std::size_t& end_at) {
  if (authority.size() > kLongestAuthority) {
    host.assign(authority.substr(0, kLongestAuthority));
    host.append(kCutMark);
    begin_at = 0;
    end_at = authority.size();
    return true;
  }
  std::string_view name;
  std::size_t begin = 0;
  // Backslashes at the very end ("\\/", "\\\"" of JSON) end the host for a browser and glue onto
  // it for others: either way the host in front of them is the one reached.
  std::string_view unescaped = authority;
  while (unescaped.ends_with('\\')) unescaped.remove_suffix(1);
  if (unescaped.find('\\') != std::string_view::npos) {
    // Clients disagree on a backslash (a path separator to a browser, part of the user name to
    // others), so no reading of it is trusted: the whole authority is the host.
    name = authority;
  } else {
    authority = unescaped;
    const std::size_t at = authority.rfind('@');
    begin = at == std::string_view::npos ? 0 : at + 1;
    name = authority.substr(begin);
    // Up to a port: the first colon outside square brackets.
    bool bracketed = false;
    std::size_t end = 0;
    for (; end < name.size(); ++end) {
      if (name[end] == '[') {
        bracketed = true;
      } else if (name[end] == ']') {
        bracketed = false;
      } else if (name[end] == ':' && !bracketed) {
        break;
      }
    }
    name = name.substr(0, end);
  }
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  host.assign(name);
  for (char& c : host) c = ascii_lower(c);
  begin_at = begin;
  end_at = begin + name.size();
  return true;
}

constexpr std::string_view kRegexMarks = "\\^$|?*+()[]{}";

// Blanks and dots around a value, in any mix, gone: ASCII dots and those IDNA reads as dots.
std::string_view strip_blanks_and_dots(std::string_view value) {
  constexpr std::string_view kOtherDots[] = {"\u3002", "\uff0e", "\uff61"};
  for (;;) {
    std::string_view stripped = common::text::strip_chars(common::text::strip(value), ".");
    for (const std::string_view dot : kOtherDots) {
      if (stripped.starts_with(dot)) stripped.remove_prefix(dot.size());
      if (stripped.ends_with(dot)) stripped.remove_suffix(dot.size());
    }
    if (stripped.size() == value.size()) return stripped;
    value = stripped;
  }
}

// A plain value (no pattern marks, blanks and dots around it gone) read as a host; an IPv6
// address may stand without its brackets.
std::optional<ReachedHost> value_host(std::string_view value) {
  if (value.find(':') != std::string_view::npos && value.find('[') == std::string_view::npos) {
    return reached_host("[" + std::string(value) + "]");
  }
  std::optional<ReachedHost> host = reached_host(value);
  // A dot of another script ("\u3002evil.com") is an ASCII one only once read: it goes as they do.
  if (host && host->kind == ReachedHost::Kind::kName && host->text.starts_with('.')) {
    const std::string_view name = common::text::strip_chars(host->text, ".");
    return name.empty() ? std::nullopt : reached_host(name);
  }
  return host;
}

// What a rule's pattern says of hosts.
struct HostPattern {
  enum class Kind { kNothing, kHost, kBelow, kRegex };
  Kind kind = Kind::kNothing;
  ReachedHost host;   // kHost: the name or address; kBelow: the name
  std::string regex;  // kRegex: the pattern without blanks around it
};

HostPattern read_pattern(std::string_view pattern) {
  HostPattern read;
  const std::string_view trimmed = common::text::strip(pattern);
  if (trimmed.empty() || trimmed == "*") return read;
  if (trimmed.find_first_of(kRegexMarks) == std::string_view::npos) {
    std::optional<ReachedHost> host = value_host(strip_blanks_and_dots(trimmed));
    // A single label names no domain: read as one it would cover every host under it.
    if (!host || (host->kind == ReachedHost::Kind::kName && host->text.find('.') == std::string::npos)) return read;
    read.kind = HostPattern::Kind::kHost;
    read.host = std::move(*host);
    return read;
  }
  if (trimmed.starts_with("*.")) {
    const std::string_view below = strip_blanks_and_dots(trimmed.substr(2));
    if (below.find_first_of(kRegexMarks) == std::string_view::npos) {
      if (std::optional<ReachedHost> host = value_host(below); host && host->kind == ReachedHost::Kind::kName) {
        read.kind = HostPattern::Kind::kBelow;
        read.host = std::move(*host);
        return read;
      }
    }
  }
  if (trimmed.starts_with('[') && trimmed.ends_with(']')) {
    if (std::optional<ReachedHost> host = reached_host(trimmed); host && host->kind != ReachedHost::Kind::kName) {
      read.kind = HostPattern::Kind::kHost;
      read.host = std::move(*host);
      return read;
    }
  }
  read.kind = HostPattern::Kind::kRegex;
  read.regex = std::string(trimmed);
  return read;
}

// The marks of other scripts that close a sentence or a quote, which no IDNA mapping makes a dot:
// right single and double quotes, the right guillemet, dashes, the ideographic comma and closing
// brackets, and the full-width closing parenthesis, comma, colon, semicolon and marks of
// exclamation and question (read as their ASCII forms).
constexpr std::string_view kClosingMarks[] = {
    "\u2019", "\u201d", "\u00bb", "\u2014", "\u2013", "\u3001", "\u300d", "\u300f",
    "\u3011", "\uff09", "\uff0c", "\uff1a", "\uff1b", "\uff01", "\uff1f",
};
// An ellipsis reads through IDNA as three dots: it closes a link only at the end of the host,
// where dots are dropped.
constexpr std::string_view kEllipsis = "\u2026";

// The length of the mark at `at` that closes a link in running text; 0 when none stands there.
std::size_t closing_mark_at(std::string_view text, std::size_t at) {
  switch (text[at]) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '_':
    case '~':
    case '[':
    case ']':
      return 1;
    default:
      break;
  }
  if (static_cast<unsigned char>(text[at]) < 0x80) return 0;
  const std::string_view rest = text.substr(at);
  for (const std::string_view mark : kClosingMarks) {
    if (rest.starts_with(mark)) return mark.size();
  }
  return rest.starts_with(kEllipsis) ? kEllipsis.size() : 0;
}

// The length of the blank at `at` of a host as written, beyond ASCII (whose blanks end an
// address before it): white space of any script (a no-break, thin or ideographic space), which
// IDNA reads as a blank that no host holds; 0 when none stands there.
std::size_t blank_at(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) < 0x80 ? 0 : common::text::space_at(text, at);
}

// The joiners U+200C and U+200D, which IDNA keeps in a name only after a virama: elsewhere they
// leave no host a client reaches, as a blank does.
constexpr std::string_view kJoiners[] = {"\u200c", "\u200d"};

std::size_t joiner_at(std::string_view text, std::size_t at) {
  for (const std::string_view joiner : kJoiners) {
    if (text.substr(at).starts_with(joiner)) return joiner.size();
  }
  return 0;
}

// Whether text glued onto a host adds a label to it: a dot, a "%" (read as "%2e"), or anything
// beyond ASCII (IDNA reads some letters as dots) but a closing mark, before any blank (nothing
// after one is part of a host).
bool adds_label(std::string_view glued) {
  for (std::size_t at = 0; at < glued.size();) {
    const char c = glued[at];
    if (c == '.' || c == '%') return true;
    if (static_cast<unsigned char>(c) < 0x80) {
      ++at;
      continue;
    }
    if (blank_at(glued, at) > 0) return false;
    const std::size_t mark = closing_mark_at(glued, at);
    if (mark == 0) return true;
    at += mark;
    if (glued.substr(at - mark, mark) == kEllipsis) {
      // Only closing marks may follow it, and none of them adds a label.
      for (std::size_t after = at; after < glued.size();) {
        const std::size_t next = closing_mark_at(glued, after);
        if (next == 0) return true;
        after += next;
      }
      return false;
    }
  }
  return false;
}

// Whether browsers refuse a host because its last label is a number while the whole is no IPv4
// address: they read such a host only as an address.
bool number_ended_no_address(std::string_view written) {
  std::string_view name = written;
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  bool hex = false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    last.remove_prefix(2);
    hex = true;
  }
  const bool number = std::all_of(last.begin(), last.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
  return number && !reached_host(written);
}

}  // namespace

std::size_t link_end(std::string_view written) {
  if (written.find_first_of("\\@") != std::string_view::npos) return written.size();
  std::size_t from = 0;
  if (written.starts_with('[')) {
    // An IPv6 address's brackets are its own.
    const std::size_t close = written.find(']');
    if (close == std::string_view::npos) return written.size();
    from = close + 1;
  }
  // No client reaches a host with a blank in it: whatever follows, the link ends at the first, as
  // a reader of running text ends it, and at a joiner where the text in front of that blank is no
  // host a client reaches.
  std::string_view host = written;
  for (std::size_t at = std::max<std::size_t>(from, 1); at < host.size(); ++at) {
    if (blank_at(host, at) == 0) continue;
    host = host.substr(0, at);
    break;
  }
  for (std::size_t at = std::max<std::size_t>(from, 1); at < host.size(); ++at) {
    if (joiner_at(host, at) == 0) continue;
    if (!reached_host(host)) host = host.substr(0, at);
    break;
  }
  for (std::size_t at = from; at < host.size(); ++at) {
    if (closing_mark_at(host, at) == 0) continue;
    if (at == 0) return host.size();
    const std::string_view rest = host.substr(at);
    if (!adds_label(rest)) return at;
    // Other letters beyond ASCII ("good.com\uff0c\u7136\u540e" of a line in Chinese) add a
    // label only where IDNA reads one of them as a dot: the reading of the whole tells.
    if (rest.find_first_of(".%") != std::string_view::npos) return host.size();
    const std::optional<ReachedHost> whole = reached_host(host);
    const std::optional<ReachedHost> front = reached_host(host.substr(0, at));
    const auto dots = [](const std::string& text) { return std::count(text.begin(), text.end(), '.'); };
    const bool same_labels =
        whole && front && whole->kind == ReachedHost::Kind::kName && dots(whole->text) == dots(front->text);
    return same_labels ? at : host.size();
  }
  return host.size();
}

const std::string* HostStream::next(std::string_view bytes, std::size_t& from) {
  while (from < bytes.size()) {
    switch (state_) {
      case State::kText: {
        const void* found = std::memchr(bytes.data() + from, ':', bytes.size() - from);
        const std::size_t stop = found == nullptr
                                     ? bytes.size()
                                     : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
        // The longer reading may name a host before the colon: the colon waits for the next turn.
        std::size_t read_to = stop;
        const bool longer = read_on(bytes, from, stop, read_to);
        from = read_to;
        if (found != nullptr && read_to == stop) {
          const std::size_t colon = stop - 1;
          // The scheme may have begun in the pieces before this one.
          const std::size_t here = std::min(colon, kLongestScheme);
          std::string_view before = bytes.substr(colon - here, here);
          char joined[kLongestScheme];
          if (here < kLongestScheme && !tail_.empty()) {
            const std::size_t kept = std::min(tail_.size(), kLongestScheme - here);
            std::memcpy(joined, tail_.data() + tail_.size() - kept, kept);
            std::memcpy(joined + kept, before.data(), here);
            before = std::string_view(joined, kept + here);
          }
          if (const std::size_t scheme = scheme_ends(before); scheme > 0) {
            state_ = State::kSlashes;
            begin_address(read_ + colon - scheme);
          }
        }
        if (longer) return &wide_host_;
        break;
      }
      case State::kSlashes: {
        // Browsers skip any run of slashes and backslashes before the authority.
        std::size_t stop = from;
        while (stop < bytes.size() && is_slash(bytes[stop])) ++stop;
        // Slashes hold no end of a word of the longer reading, only its own end.
        std::size_t read_to = stop;
        const bool longer = read_on(bytes, from, stop, read_to);
        from = stop;
        if (from < bytes.size()) {
          state_ = State::kAuthority;
          authority_begin_ = read_ + from;
        }
        if (longer) return &wide_host_;
        break;
      }
      case State::kAuthority: {
        const std::size_t end = authority_end(bytes, from);
        // An authority holds no end of the longer reading, nor of a word of it.
        std::size_t read_to = end;
        (void)read_on(bytes, from, end, read_to);
        if (end == bytes.size() && open_.size() + (end - from) <= kLongestAuthority) {
          open_.append(bytes.substr(from));
          from = end;
          return nullptr;
        }
        std::string_view authority = bytes.substr(from, end - from);
        if (!open_.empty()) {
          // Held open, it never passed the longest: one byte past it is enough to tell.
          open_.append(authority.substr(0, kLongestAuthority + 1 - open_.size()));
          authority = open_;
        }
        // Past the longest, the rest of the authority is skipped unread.
        state_ = end == bytes.size() ? State::kPastLongest : State::kText;
        from = end;
        std::size_t name_begin = 0;
        std::size_t name_end = 0;
        const bool named = read_host(authority, host_, name_begin, name_end);
        // A mark, blank or control character ended it: a client handed the whole text reads on.
        // One longer reading at a time: one still open holds this one, and reads on over the
        // same words.
        if (end < bytes.size() && !wide_open_) {
          const auto ended_by = static_cast<unsigned char>(bytes[end]);
          if (running_text_mark(ended_by) || crossed_in_user_part(ended_by)) {
            wide_open_ = true;
            wide_user_ = false;
            wide_.assign(authority.substr(0, kLongestAuthority + 1));
            wide_after_.clear();
            wide_begin_ = authority_begin_;
            wide_tab_ = address_tab_;
          }
        }
        if (named) {
          host_end_ = read_ + end;
          handed_tab_ = address_tab_;
          handed_begin_ = authority_begin_ + name_begin;
          handed_end_ = authority_begin_ + name_end;
        }
        // An empty port that is a scheme, a slash after it: "http://a.comhttp://evil.com/" holds
        // the address of evil.com, which a client handed the text from its scheme on reaches.
        if (state_ == State::kText && end < bytes.size() && bytes[end] == '/' && authority.ends_with(':')) {
          const std::string_view before = authority.substr(0, authority.size() - 1);
          if (const std::size_t scheme = scheme_ends(before); scheme > 0) {
            state_ = State::kSlashes;
            begin_address(authority_begin_ + before.size() - scheme);
          }
        }
        open_.clear();
        if (named) return &host_;
        break;
      }
      case State::kPastLongest: {
        const std::size_t end = authority_end(bytes, from);
        std::size_t read_to = end;
        (void)read_on(bytes, from, end, read_to);
        from = end;
        if (from < bytes.size()) state_ = State::kText;
        break;
      }
    }
  }
  return nullptr;
}

void HostStream::begin_address(std::uint64_t scheme_begin) {
  if (tabs_ != TabReading::kRemoved) return;
  // A tab inside the scheme, or between it and the colon, was noted before.
  address_tab_.reset();
  for (std::size_t i = 0; i < recent_count_ && !address_tab_; ++i) {
    if (recent_tabs_[i] > scheme_begin) address_tab_ = recent_tabs_[i];
  }
}

bool HostStream::read_on(std::string_view bytes, std::size_t begin, std::size_t end, std::size_t& read_to) {
  read_to = end;
  while (wide_open_ && begin < end) {
    std::size_t stop = begin;
    while (stop < end) {
      const auto c = static_cast<unsigned char>(bytes[stop]);
      if (ends_longer_authority(c) || crossed_in_user_part(c)) break;
      ++stop;
    }
    const std::string_view seen = bytes.substr(begin, stop - begin);
    append_bounded(wide_, seen);
    if (const std::size_t at = seen.rfind('@'); at != std::string_view::npos) {
      wide_user_ = true;
      wide_after_.clear();
      append_bounded(wide_after_, seen.substr(at + 1));
    } else if (wide_user_) {
      append_bounded(wide_after_, seen);
    }
    if (stop == end) return false;
    const bool last = ends_longer_authority(static_cast<unsigned char>(bytes[stop]));
    const bool named = last ? end_wide(read_ + stop) : end_word(read_ + stop);
    begin = stop + 1;
    if (!last) {
      // A client handed the text up to a later blank reads the word before it as the end of
      // its user part and host.
      wide_.clear();
      wide_user_ = false;
      wide_after_.clear();
      wide_begin_ = read_ + begin;
    }
    if (named) {
      read_to = begin;
      return true;
    }
  }
  return false;
}

bool HostStream::end_wide(std::uint64_t at) {
  if (!wide_open_) return false;
  wide_open_ = false;
  return end_word(at);
}

bool HostStream::end_word(std::uint64_t at) {
  // Without a user part after the mark, or in a later word, the longer reading names no other
  // host.
  if (!wide_user_) return false;
  std::string_view word = wide_;
  if (wide_.size() <= kLongestAuthority) {
    // A quote after the host closes the text a shell or a string hands the client; no client
    // reaches a host that holds any other mark.
    const auto mark = std::find_if(wide_after_.begin(), wide_after_.end(),
                                   [](char c) { return running_text_mark(static_cast<unsigned char>(c)); });
    if (mark != wide_after_.end()) {
      if (*mark != '"') return false;
      word.remove_suffix(static_cast<std::size_t>(wide_after_.end() - mark));
    }
  }
  std::size_t name_begin = 0;
  std::size_t name_end = 0;
  if (!read_host(word, wide_host_, name_begin, name_end)) return false;
  handed_tab_ = wide_tab_;
  handed_begin_ = wide_begin_ + name_begin;
  handed_end_ = wide_begin_ + name_end;
  // The address that ended right here named it already.
  return at != host_end_ || wide_host_ != host_;
}

void HostStream::keep_tail(std::string_view bytes) {
  read_ += bytes.size();
  if (bytes.size() >= kLongestScheme) {
    tail_.assign(bytes.substr(bytes.size() - kLongestScheme));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > kLongestScheme) tail_.erase(0, tail_.size() - kLongestScheme);
}

bool HostStream::end_open() {
  const bool open = state_ == State::kAuthority;
  state_ = State::kText;
  tail_.clear();
  std::size_t name_begin = 0;
  std::size_t name_end = 0;
  const bool named = open && read_host(open_, host_, name_begin, name_end);
  open_.clear();
  if (named) {
    host_end_ = read_;
    handed_tab_ = address_tab_;
    handed_begin_ = authority_begin_ + name_begin;
    handed_end_ = authority_begin_ + name_end;
  }
  return named;
}

void HostStream::note_tab() {
  const std::uint64_t at = read_;
  if (recent_count_ == 0 || recent_tabs_[recent_count_ - 1] != at) {
    if (recent_count_ == kTabsKept) {
      std::copy(recent_tabs_ + 1, recent_tabs_ + kTabsKept, recent_tabs_);
      --recent_count_;
    }
    recent_tabs_[recent_count_++] = at;
  }
  if (state_ != State::kText && !address_tab_) address_tab_ = at;
  if (wide_open_ && !wide_tab_) wide_tab_ = at;
}

std::size_t HostStream::tab_in_host() const {
  if (tabs_ == TabReading::kAsPrinted || !handed_tab_ || *handed_tab_ <= handed_begin_) return 0;
  return static_cast<std::size_t>(*handed_tab_ - handed_begin_);
}

bool HostStream::tab_changed() const {
  // A tab right where the host ends changes nothing: the printed reading ends it there too.
  return tabs_ == TabReading::kAsPrinted || (handed_tab_ && *handed_tab_ < handed_end_);
}

namespace {

std::vector<std::string> hosts_read(std::string_view line, TabReading tabs) {
  std::vector<std::string> hosts;
  HostStream stream(tabs);
  const auto take = [&](std::string_view host) { hosts.emplace_back(host); };
  stream.feed(line, take);
  stream.finish(take);
  return hosts;
}

}  // namespace

std::vector<std::string> hosts_in_line(std::string_view line) {
  return hosts_read(line, TabReading::kAsPrinted);
}

std::vector<std::string> tab_removed_hosts_in_line(std::string_view line) {
  return hosts_read(line, TabReading::kRemoved);
}

std::vector<TabRemovedHost> tab_removed_readings_in_line(std::string_view line) {
  std::vector<TabRemovedHost> found;
  HostStream stream(TabReading::kRemoved);
  const auto take = [&](std::string_view host) {
    found.push_back(TabRemovedHost{std::string(host), stream.tab_in_host()});
  };
  stream.feed(line, take);
  stream.finish(take);
  return found;
}

std::optional<ReachedHost> reached_host(std::string_view written) {
  // A host that stands cut is never read: what it was cut from is unknown.
  if (written.size() > kLongestAuthority) return std::nullopt;
  std::optional<common::WebHost> web = common::read_web_host(written);
  if (!web) return std::nullopt;
  ReachedHost host;
  switch (web->kind) {
    case common::WebHost::Kind::kDomain:
      if (web->text.ends_with('.')) {
        // A name with dots at its end is the name without them, read again: "a.com." is a.com,
        // and "169.254.169.254.." the address.
        std::string_view name = web->text;
        while (!name.empty() && name.back() == '.') name.remove_suffix(1);
        return name.empty() ? std::nullopt : reached_host(name);
      }
      host.text = std::move(web->text);
      break;
    case common::WebHost::Kind::kIpv4:
      host.kind = ReachedHost::Kind::kIpv4;
      host.text = std::move(web->text);
      break;
    case common::WebHost::Kind::kIpv6:
      if (const std::optional<std::uint32_t> ipv4 = web->mapped_ipv4()) {
        host.kind = ReachedHost::Kind::kIpv4;
        host.text = common::ipv4_text(*ipv4);
        host.mapped_from = web->text.substr(1, web->text.size() - 2);
      } else {
        host.kind = ReachedHost::Kind::kIpv6;
        host.text = std::move(web->text);
      }
      break;
  }
  return host;
}

bool names_hosts(std::string_view pattern) {
  return read_pattern(pattern).kind != HostPattern::Kind::kNothing;
}

HostJudge::HostJudge(const std::vector<std::string>& allowed_always, const std::vector<DomainRule>& rules)
    : allows_(rules.size()) {
  for (std::size_t place = 0; place < rules.size(); ++place) {
    const bool allows = rules[place].allows;
    allows_[place] = allows;
    HostPattern read = read_pattern(rules[place].pattern);
    if (read.kind == HostPattern::Kind::kNothing) continue;
    judges_ = true;
    allowlist_ = allowlist_ || allows;
    if (read.kind == HostPattern::Kind::kRegex) {
      common::Expected<common::Regex> regex = common::Regex::compile(read.regex, common::Regex::kIgnoreCase);
      patterns_.push_back(PatternRule{place, allows, regex ? std::optional(std::move(*regex)) : std::nullopt});
      continue;
    }
    // A name or address listed again keeps its first rule: a later one is never reached.
    Places& at = places_[read.host.text];
    const bool name = read.host.kind == ReachedHost::Kind::kName;
    if (read.kind == HostPattern::Kind::kHost && at.self == kNone) at.self = place;
    if (name && at.below == kNone) at.below = place;
    if (name) longest_ = std::max(longest_, read.host.text.size());
  }
  for (const std::string& entry : allowed_always) {
    const HostPattern read = read_pattern(entry);
    std::optional<ReachedHost> host;
    if (read.kind == HostPattern::Kind::kHost || read.kind == HostPattern::Kind::kBelow) {
      host = read.host;
    } else if (read.kind == HostPattern::Kind::kNothing) {
      // A single label allowed always is taken as well: it is a host the operator let pass.
      host = value_host(strip_blanks_and_dots(entry));
    }
    if (!host) continue;
    Covers& covers = allowed_always_[host->text];
    const bool name = host->kind == ReachedHost::Kind::kName;
    covers.self = covers.self || read.kind != HostPattern::Kind::kBelow;
    covers.below = covers.below || name;
    if (name) longest_ = std::max(longest_, host->text.size());
  }
}

bool HostJudge::passes(std::string_view written) const {
  return !judges_ || passes(verdict(written));
}

bool HostJudge::passes(const ReachedHost& host) const {
  return !judges_ || passes(verdict(host));
}

bool HostJudge::refused_by_rule(std::string_view written) const {
  return judges_ && verdict(written) == Verdict::kRefusedByRule;
}

std::optional<std::string_view> HostJudge::flagged(std::string_view written) const {
  if (!judges_) return std::nullopt;
  return flagged(written, verdict(written));
}

std::optional<std::string_view> HostJudge::flagged(std::string_view written, Verdict whole) const {
  if (whole == Verdict::kRefusedByRule) return written;
  const std::size_t end = link_end(written);
  if (end == written.size()) {
    if (passes(whole)) return std::nullopt;
    return written;
  }
  // A rule that refuses the host in front of the mark flags it even where the whole passes:
  // "evil.com\u201d" reads through IDNA as a name under no rule, yet it is evil.com the line links.
  const std::string_view front = written.substr(0, end);
  const Verdict in_front = verdict(front);
  if (in_front == Verdict::kRefusedByRule) return front;
  if (passes(whole) || passes(in_front)) return std::nullopt;
  return front;
}

std::optional<std::string_view> HostJudge::flags_tab_removed(std::string_view written, std::size_t tab_in_host) const {
  if (!judges_) return std::nullopt;
  const Verdict whole = verdict(written);
  if (whole == Verdict::kRefusedByRule) return written;
  // A link that ends in front of the tab names the host as printed, which is judged there.
  const bool tab_inside = tab_in_host > 0 && tab_in_host < written.size();
  if (tab_inside && link_end(written) <= tab_in_host) return std::nullopt;
  const std::optional<std::string_view> flags = flagged(written, whole);
  if (!flags) return std::nullopt;
  if (flags->size() < written.size() && verdict(*flags) == Verdict::kRefusedByRule) return flags;
  if (number_ended_no_address(written)) return std::nullopt;
  if (!tab_inside) return flags;
  // A dot, a "%" (read as "%2e") or a letter IDNA maps to a dot would add a label: the host
  // then lies elsewhere, however the host in front of the tab is judged.
  if (adds_label(written.substr(tab_in_host))) return flags;
  return flagged(written.substr(0, tab_in_host)) ? flags : std::nullopt;
}

bool HostJudge::passes(Verdict verdict) const {
  return verdict == Verdict::kPasses || (verdict == Verdict::kNamedByNone && !allowlist_);
}

HostJudge::Verdict HostJudge::verdict(std::string_view written) const {
  // The usual host is its own reading.
  if (!written.ends_with('.') && common::reads_as_itself(written)) return name_verdict(written, nullptr);
  const std::optional<ReachedHost> host = reached_host(written);
  return host ? verdict(*host) : Verdict::kUnread;
}

HostJudge::Verdict HostJudge::verdict(const ReachedHost& host) const {
  return host.kind == ReachedHost::Kind::kName ? name_verdict(host.text, &host) : address_verdict(host);
}

HostJudge::Verdict HostJudge::name_verdict(std::string_view name, const ReachedHost* host) const {
  if (!plain_name(name)) return Verdict::kUnread;
  // The name itself and each name it lies below ("b.example.com" and "example.com" above
  // "a.b.example.com"): one allowed always lets it pass before any rule; otherwise, of the rules
  // speaking for them, the first decides.
  bool always = false;
  std::size_t first = kNone;
  const auto consider = [&](std::string_view above, bool itself) {
    if (above.size() > longest_) return;
    if (const auto found = allowed_always_.find(above); found != allowed_always_.end()) {
      always = always || (itself ? found->second.self : found->second.below);
    }
    if (const auto found = places_.find(above); found != places_.end()) {
      first = std::min(first, itself ? found->second.self : found->second.below);
    }
  };
  consider(name, true);
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    consider(name.substr(dot + 1), false);
  }
  if (always) return Verdict::kPasses;
  if (!patterns_.empty() && patterns_.front().place < first) {
    std::optional<ReachedHost> made;
    if (host == nullptr) made = ReachedHost{ReachedHost::Kind::kName, std::string(name), {}};
    bool allows = false;
    if (decided_by_pattern(host != nullptr ? *host : *made, first, allows)) return decided(allows);
  }
  return first != kNone ? decided(allows_[first]) : Verdict::kNamedByNone;
}

HostJudge::Verdict HostJudge::address_verdict(const ReachedHost& host) const {
  if (const auto found = allowed_always_.find(host.text); found != allowed_always_.end() && found->second.self) {
    return Verdict::kPasses;
  }
  std::size_t first = kNone;
  if (const auto found = places_.find(host.text); found != places_.end()) first = found->second.self;
  bool allows = false;
  if (!patterns_.empty() && patterns_.front().place < first && decided_by_pattern(host, first, allows)) {
    return decided(allows);
  }
  return first != kNone ? decided(allows_[first]) : Verdict::kNamedByNone;
}

bool HostJudge::decided_by_pattern(const ReachedHost& host, std::size_t before, bool& allows) const {
  // Each form a pattern may be written for: the name in ASCII and in Unicode; the address, an
  // IPv6 one without its brackets, and the IPv6 address an IPv4 one came as.
  std::string_view forms[2];
  std::size_t count = 0;
  std::optional<std::string> unicode;
  if (host.kind == ReachedHost::Kind::kIpv6) {
    forms[count++] = std::string_view(host.text).substr(1, host.text.size() - 2);
  } else {
    forms[count++] = host.text;
  }
  if (host.kind == ReachedHost::Kind::kName) {
    unicode = common::web_domain_unicode(host.text);
    if (unicode) forms[count++] = *unicode;
  } else if (!host.mapped_from.empty()) {
    forms[count++] = host.mapped_from;
  }
  for (const PatternRule& rule : patterns_) {
    if (rule.place >= before) break;
    bool speaks = false;
    if (!rule.regex) {
      // A pattern that does not compile fails closed: it refuses, and allows nothing.
      speaks = !rule.allows;
    } else {
      bool gave_up = false;
      for (std::size_t i = 0; i < count && !speaks; ++i) {
        const auto found = rule.allows ? rule.regex->fullmatch_checked(forms[i]) : rule.regex->search_checked(forms[i]);
        if (!found) {
          gave_up = true;
        } else {
          speaks = found->has_value();
        }
      }
      // A search that gave up fails closed the same way.
      speaks = speaks || (gave_up && !rule.allows);
    }
    if (speaks) {
      allows = rule.allows;
      return true;
    }
  }
  return false;
}

}  // namespace oxlan::panel_host
