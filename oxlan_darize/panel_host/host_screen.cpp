#include "panel_host/host_screen.hpp"

#include <algorithm>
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

bool plain_host(std::string_view host) {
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

// The host of a whole authority into `host`; false when it names none.
bool read_host(std::string_view authority, std::string& host) {
  if (authority.size() > kLongestAuthority) {
    host.assign(authority.substr(0, kLongestAuthority));
    host.append(kCutMark);
    return true;
  }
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
  if (name.empty()) return false;
  host.assign(name);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

constexpr std::string_view kSchemes[] = {"http://", "https://"};

// Whether `text` begins one of the schemes without completing it ("htt", "HTTPS:/").
bool begins_scheme(std::string_view text) {
  for (const std::string_view scheme : kSchemes) {
    if (text.size() < scheme.size() && lower_equals(text, scheme.substr(0, text.size()))) return true;
  }
  return false;
}

bool whole_scheme(std::string_view text) {
  return lower_equals(text, kSchemes[0]) || lower_equals(text, kSchemes[1]);
}

// The longest end of `text` that begins a scheme; a scheme is never cut elsewhere.
std::size_t scheme_start_at_end(std::string_view text) {
  const std::size_t longest = kSchemes[1].size() - 1;
  for (std::size_t size = text.size() < longest ? text.size() : longest; size > 0; --size) {
    const char first = text[text.size() - size];
    if ((first == 'h' || first == 'H') && begins_scheme(text.substr(text.size() - size))) return size;
  }
  return 0;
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
    from = authority_end(line, begin);
    if (read_host(line.substr(begin, from - begin), host)) return true;
  }
  from = line.size();
  return false;
}

bool HostStream::next(std::string_view bytes, std::size_t& from) {
  while (from < bytes.size()) {
    switch (state_) {
      case State::kScheme: {
        // A scheme begun at the end of the last piece goes on here, or was none.
        std::size_t used = from;
        while (used < bytes.size() && begins_scheme(open_)) open_ += bytes[used++];
        if (whole_scheme(open_)) {
          state_ = State::kAuthority;
          open_.clear();
          from = used;
        } else if (begins_scheme(open_)) {
          from = used;
        } else {
          // Read again as text: a scheme may begin among the bytes just tried.
          state_ = State::kText;
          open_.clear();
        }
        break;
      }
      case State::kAuthority: {
        const std::size_t end = authority_end(bytes, from);
        if (end == bytes.size() && open_.size() + (end - from) <= kLongestAuthority) {
          open_.append(bytes.substr(from));
          from = end;
          return false;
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
        const bool named = read_host(authority, host_);
        open_.clear();
        if (named) return true;
        break;
      }
      case State::kPastLongest:
        from = authority_end(bytes, from);
        if (from < bytes.size()) state_ = State::kText;
        break;
      case State::kText: {
        const void* found = ::memmem(bytes.data() + from, bytes.size() - from, "://", 3);
        if (found == nullptr) {
          const std::size_t begun = scheme_start_at_end(bytes.substr(from));
          if (begun > 0) {
            state_ = State::kScheme;
            open_.assign(bytes.substr(bytes.size() - begun));
          }
          from = bytes.size();
          return false;
        }
        const std::size_t colon = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        from = colon + 3;
        if (web_scheme_before(bytes, colon)) state_ = State::kAuthority;
        break;
      }
    }
  }
  return false;
}

bool HostStream::end_open() {
  const bool open = state_ == State::kAuthority;
  state_ = State::kText;
  const bool named = open && read_host(open_, host_);
  open_.clear();
  return named;
}

std::vector<std::string> hosts_in_line(std::string_view line) {
  std::vector<std::string> hosts;
  std::string host;
  for_each_host(line, host, [&](std::string_view found) { hosts.emplace_back(found); });
  return hosts;
}

std::string normalise_domain(std::string_view value) {
  return std::string(common::text::strip_chars(common::text::ascii_lower(common::text::strip(value)), "."));
}

std::string named_domain(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos) return {};
  std::string domain = normalise_domain(pattern);
  if (domain.find('.') == std::string::npos) domain.clear();
  return domain;
}

HostJudge::HostJudge(const std::vector<std::string>& allowed_always, const std::vector<DomainRule>& rules) {
  for (std::size_t place = 0; place < rules.size(); ++place) {
    std::string domain = named_domain(rules[place].pattern);
    if (domain.empty()) continue;
    longest_ = std::max(longest_, domain.size());
    // A domain listed again keeps its first rule: a later one is never reached.
    first_rule_.try_emplace(std::move(domain), FirstRule{place, rules[place].allows});
    allowlist_ = allowlist_ || rules[place].allows;
  }
  for (const std::string& entry : allowed_always) {
    std::string domain = normalise_domain(entry);
    if (domain.empty()) continue;
    longest_ = std::max(longest_, domain.size());
    allowed_always_.insert(std::move(domain));
  }
}

bool HostJudge::passes(std::string_view host) const {
  if (!judges()) return true;
  if (!plain_host(host)) return false;
  // The host itself and each name it lies below ("b.example.com" and "example.com" above
  // "a.b.example.com"): one allowed always lets it pass before any rule; otherwise, of the rules
  // naming them, the first decides.
  bool always = false;
  const FirstRule* decides = nullptr;
  const auto consider = [&](std::string_view name) {
    if (name.size() > longest_) return;
    always = always || allowed_always_.contains(name);
    const auto found = first_rule_.find(name);
    if (found != first_rule_.end() && (decides == nullptr || found->second.place < decides->place)) {
      decides = &found->second;
    }
  };
  consider(host);
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    consider(host.substr(dot + 1));
  }
  if (always) return true;
  return decides != nullptr ? decides->allows : !allowlist_;
}

}  // namespace oxlan::panel_host
