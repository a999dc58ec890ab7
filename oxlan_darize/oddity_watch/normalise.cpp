/*
 * Reduces an action's target to the key under which repeats are counted. The action type, or an
 * http(s) prefix on the target, picks the URL, file or command reducer, and a target that fits
 * none of them is its own key. Nothing is kept between calls, so equal input gives an equal key.
 */
#include "oddity_watch/normalise.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"

namespace oxlan::oddity_watch {

namespace {

// Scheme, "://", host part and path; parameters, query and fragment dropped. std::nullopt
// when the URL does not split (a malformed host part).
std::optional<std::string> url_key(std::string_view url) {
  const common::UrlParts parts = common::split_url(url);
  if (!parts.valid) return std::nullopt;
  std::string key;
  key.reserve(parts.scheme.size() + 3 + parts.netloc.size() + parts.path.size());
  key += parts.scheme;
  key += "://";
  key += parts.netloc;
  key += parts.path;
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
    // For a command of blanks alone both searches stop at the end, and the word is empty.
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
