#pragma once
// How an event's target is read for the allowlists: its type, its host, its normalised path
// and its command word. Shared by the allowlist test and the allow-always answer, so an
// entry added for a target admits that same target afterwards.

#include <string>
#include <string_view>

#include "rule_forge/model.hpp"

namespace oxlan::rule_forge {

// "domain", "path", "command" or "unknown", from the event's category alone.
std::string_view classify_target(SyscallCategory category);
inline std::string_view classify_target(const SyscallEvent& event) {
  return classify_target(event.category);
}

// The host part of a URL-like target: a leading "http://" or "https://" (lower case) is
// dropped, then everything from the first "/" and from the first ":" on. Never lower-cased.
std::string extract_domain(std::string_view target);

// Lexical POSIX normalisation without file-system access ("a//b/./c/.." -> "a/b", "" -> ".").
std::string normalize_path(std::string_view path);

// The first white-space-separated word; empty for an empty or all-blank target.
std::string command_word(std::string_view target);

}  // namespace oxlan::rule_forge
