#include "rule_forge/targets.hpp"

#include <vector>

#include "common/text.hpp"

namespace oxlan::rule_forge {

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
  if (path.starts_with("//") && !path.starts_with("///")) initial_slashes = 2;

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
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
