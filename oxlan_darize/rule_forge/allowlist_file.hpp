#pragma once
// Allow-always entries recorded in a saved policy file (the line-based YAML-like layout the
// dashboard writes): under the list's key line when the file has one, else in a new block
// at the end.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/files.hpp"

namespace oxlan::rule_forge {

enum class AllowlistAppend {
  kInserted,  // the item went directly below the existing key line
  kAppended,  // a new commented key block was added at the end
  kNoFile,    // nothing at the path: nothing done
  kNoKey,     // a target type other than domain, path or command: nothing written
  kRefused,   // the entry holds a line break or another control character
  kFailed,    // the file could not be read, was not UTF-8, could not be written, or would then be
              // past what its readers take (it is left as it was)
};

struct AllowlistAppendResult {
  AllowlistAppend outcome = AllowlistAppend::kFailed;
  std::string error;  // set for kFailed and kRefused
  bool written() const { return outcome == AllowlistAppend::kInserted || outcome == AllowlistAppend::kAppended; }
};

// A YAML single-quoted scalar: `value` between single quotes, each quote inside written twice,
// as the saved policy files write their quoted values.
std::string single_quoted_scalar(std::string_view value);

// The file key of a target type: "allowed_domains", "allowed_paths", "allowed_commands", or
// empty for any other type.
std::string_view allowlist_key(std::string_view target_type);

// Adds one entry ("  - '<entry>'", single quotes doubled) to the saved policy file at
// `filepath`: below the first line that begins with the list's key, or in a new block at the end
// when no line does. The file is always replaced atomically; its line ends become line feeds
// when an existing key line takes the item. `clock` gives the local time of a new block's
// comment.
AllowlistAppendResult append_allowlist_to_yaml(const std::filesystem::path& filepath, std::string_view target_type,
                                               std::string_view entry, const common::Clock& clock);
// The same for the file `name` in a folder held open (a saved policy in the user's folder, which
// was checked): read, written and replaced through the folder's handle; `links` says whether a
// link in the file's own place is read through.
AllowlistAppendResult append_allowlist_to_yaml(const common::HeldFolder& folder, std::string_view name,
                                               std::string_view target_type, std::string_view entry,
                                               const common::Clock& clock, common::Links links);

}  // namespace oxlan::rule_forge
