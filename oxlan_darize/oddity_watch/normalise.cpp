#include "oddity_watch/normalise.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace oxlan::oddity_watch {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Schemes whose last path segment may carry ";parameters".
bool takes_parameters(std::string_view scheme) {
  static constexpr std::array<std::string_view, 15> kSchemes = {"",      "http", "https", "ftp",      "sftp",
                                                                "shttp", "imap", "mms",   "rtsp",     "rtspu",
                                                                "sip",   "sips", "tel",   "prospero", "hdl"};
  return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

// Scheme, "://", host part and path of a URL, split after the RFC 1808 structure; parameters,
// query and fragment are dropped. std::nullopt when the host part has an unbalanced bracket.
std::optional<std::string> url_key(std::string_view url) {
  // Leading controls and blanks go, and tabs and line breaks anywhere, as URL splitters do.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string cleaned;
  cleaned.reserve(url.size() - start);
  for (std::size_t i = start; i < url.size(); ++i) {
    if (url[i] != '\t' && url[i] != '\r' && url[i] != '\n') cleaned += url[i];
  }
  std::string_view rest = cleaned;

  std::string key;
  key.reserve(cleaned.size() + 3);
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    for (std::size_t i = 0; i < colon; ++i) key += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
    rest.remove_prefix(colon + 1);
  }
  const bool params = takes_parameters(key);
  key += "://";

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    key += netloc;
    rest.remove_prefix(netloc.size());
  }

  std::string_view path = rest.substr(0, rest.find('#'));
  path = path.substr(0, path.find('?'));
  if (params) {
    const std::size_t last_slash = path.rfind('/');
    const std::size_t semicolon = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    path = path.substr(0, semicolon);
  }
  key += path;
  return key;
}

std::string file_key(std::string_view target) {
  std::string path(target);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.rfind('/');
  const std::string_view directory =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);

  std::string key(directory);
  key += extension.empty() ? "/*" : "/*.";
  key += extension;
  return key;
}

// The white space that str.split() separates words at, within ASCII.
bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string first_word(std::string_view command) {
  if (std::all_of(command.begin(), command.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto begin = std::find_if_not(command.begin(), command.end(), is_ascii_space);
    const auto end = std::find_if(begin, command.end(), is_ascii_space);
    return std::string(begin, end);
  }
  // Beyond ASCII, words are also separated by the Unicode spaces.
  std::vector<std::string> words = common::text::split(command);
  return words.empty() ? std::string() : std::move(words.front());
}

}  // namespace

std::string _normalise_target(std::string_view action_type, std::string_view target) {
  if (target.empty()) return {};
  if (action_type == "net_connect" || target.starts_with("http://") || target.starts_with("https://")) {
    auto key = url_key(target);
    return key ? std::move(*key) : std::string(target);
  }
  if (action_type == "file_read" || action_type == "file_write") return file_key(target);
  if (action_type == "command") return first_word(target);
  return std::string(target);
}

}  // namespace oxlan::oddity_watch
