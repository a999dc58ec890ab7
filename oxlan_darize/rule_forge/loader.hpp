#pragma once
// Policy JSON files: the stored layout (two-space indent, ASCII only, members in field order)
// and the reader that builds a policy back from a file or an already parsed object.

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "rule_forge/model.hpp"

namespace oxlan::rule_forge {

class PolicyLoader {
 public:
  // Builds a policy from a parsed object. Missing members take their defaults; the first
  // fault (in the order limits, thresholds, rules, mode, name, default verdict, allowlists)
  // is the one reported. An unknown mode text quietly means autonomous.
  static common::Expected<Policy> from_dict(const common::Json& data);
  // Reads and parses a whole file, then from_dict.
  static common::Expected<Policy> from_json(const std::filesystem::path& filepath);
  // The text to_json writes (no line break after the closing brace).
  static std::string to_text(const Policy& policy);
  // Replaces the file atomically with the policy's text; the folder must exist.
  static common::FileStatus to_json(const Policy& policy, const std::filesystem::path& filepath);
};

}  // namespace oxlan::rule_forge
