#pragma once
// How an event's target is read for the allowlists: its type, its host, its normalised path
// and its command word. Shared by the allowlist test and the allow-always answer, so an
// entry added for a target admits that same target afterwards.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Where the parts of a live-watch connection target lie: "address", "address:port",
// "name (address)" or "name (address):port", the address dotted IPv4 or IPv6 (bare, or in
// square brackets as some listings keep it); a bare host that is no address counts as a name.
// Offsets are bytes into the target.
struct EndpointParts {
  std::string_view name;            // the host name; empty when the target names none
  std::string_view address;         // without brackets
  std::string_view host;            // what stands before the port: the name with its address, or the address
  std::vector<std::size_t> starts;  // where a match may begin: the name, after a dot inside it, the address
  std::vector<std::size_t> ends;    // where it may end: the name, the address, the host, the port

  // A non-empty match that begins where the host name or the address begins (or right after a
  // dot inside the name) and ends where one of them ends or where the port after them ends.
  bool admits(std::size_t begin, std::size_t end) const;
  // The IPv4 address inside an IPv4-mapped IPv6 address ("::ffff:127.0.0.1"); else empty.
  std::string_view mapped_ipv4() const;
};

EndpointParts endpoint_parts(std::string_view target);

// Lexical POSIX normalisation without file-system access ("a//b/./c/.." -> "a/b", "" -> ".").
std::string normalize_path(std::string_view path);

// The first white-space-separated word; empty for an empty or all-blank target.
std::string command_word(std::string_view target);

}  // namespace oxlan::rule_forge
