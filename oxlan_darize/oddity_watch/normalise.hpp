#pragma once
// The comparable key of an action's target: URLs without query and fragment, files by folder
// and extension, commands by their program word. Two actions with one key count as a repeat.

#include <string>
#include <string_view>

namespace oxlan::oddity_watch {

// "https://api.example.com/v1?page=2" -> "https://api.example.com/v1";
// file_read "/tmp/file_3.txt" -> "/tmp/*.txt"; command "curl -s x" -> "curl". A URL that does
// not split (a malformed host part, such as an unclosed "[") is kept as it is. Never fails.
std::string _normalise_target(std::string_view action_type, std::string_view target);

}  // namespace oxlan::oddity_watch
