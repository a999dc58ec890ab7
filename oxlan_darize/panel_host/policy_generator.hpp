#pragma once
// The plain-language policy builder: turns a description of an agent's task into proposed
// rules, a suggested name, the domains, folders and file types it names, a one-sentence summary
// and a confidence score. Pure: no file, clock or random source.

#include <cstddef>
#include <string_view>

#include "common/json_text.hpp"

namespace oxlan::panel_host {

// Descriptions are read up to this many characters; the rest is ignored.
inline constexpr std::size_t kMaxDescriptionCharacters = 10'000;

// {"rules", "warning", "suggested_name", "domains", "paths", "extensions", "summary",
// "confidence"}. Every rule is {"action", "text", "category", "pattern", "enabled": true}.
common::Json parse_policy_description(std::string_view description);

}  // namespace oxlan::panel_host
