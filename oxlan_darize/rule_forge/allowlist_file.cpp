#include "rule_forge/allowlist_file.hpp"

#include <algorithm>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace oxlan::rule_forge {

namespace {

const common::Logger& policy_log() {
  return common::Logger::get("oxlan.policy");
}

// A line break or any other control character (C0, DEL, C1, and the Unicode line and
// paragraph separators) would break the line layout or smuggle in a line of its own.
bool holds_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F; U+2028 / U+2029 are E2 80 A8 / E2 80 A9.
    if (byte == 0xc2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
    if (byte == 0xe2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(utf8[i + 2]);
      if (last == 0xa8 || last == 0xa9) return true;
    }
  }
  return false;
}

std::string item_line(std::string_view entry) {
  return "  - " + single_quoted_scalar(entry);
}

std::string local_time_text(double epoch_seconds) {
  const auto seconds = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  const std::size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, size);
}

}  // namespace

std::string single_quoted_scalar(std::string_view value) {
  std::string written = "'";
  for (const char c : value) {
    written += c;
    if (c == '\'') written += '\'';
  }
  written += '\'';
  return written;
}

std::string_view allowlist_key(std::string_view target_type) {
  if (target_type == "domain") return "allowed_domains";
  if (target_type == "path") return "allowed_paths";
  if (target_type == "command") return "allowed_commands";
  return {};
}

AllowlistAppendResult append_allowlist_to_yaml(const std::filesystem::path& filepath, std::string_view target_type,
                                               std::string_view entry, const common::Clock& clock) {
  const common::Expected<common::HeldFolder> folder = common::HeldFolder::open_parent_of(filepath);
  if (!folder) return {AllowlistAppend::kNoFile, {}};  // no folder, so no file either
  return append_allowlist_to_yaml(*folder, filepath.filename().string(), target_type, entry, clock,
                                  common::Links::kFollow);
}

AllowlistAppendResult append_allowlist_to_yaml(const common::HeldFolder& folder, std::string_view name,
                                               std::string_view target_type, std::string_view entry,
                                               const common::Clock& clock, common::Links links) {
  const std::filesystem::path filepath = folder.path(name);
  const auto content = folder.read_file(name, common::kSettingsReadLimit, links);
  if (!content && content.error_code() == std::errc::no_such_file_or_directory) {
    return {AllowlistAppend::kNoFile, {}};
  }
  if (!content) return {AllowlistAppend::kFailed, "cannot read " + filepath.string() + ": " + content.error()};
  if (!common::text::is_valid_utf8(*content)) {
    return {AllowlistAppend::kFailed, filepath.string() + " is not valid UTF-8 text"};
  }

  const std::string_view key = allowlist_key(target_type);
  if (key.empty()) return {AllowlistAppend::kNoKey, {}};

  if (holds_control(entry)) {
    const std::string shown = common::text::escape_control(entry);
    policy_log().warning("Refused to save allow-always " + std::string(target_type) + " '" + shown + "' to " +
                         filepath.string() + ": it holds a line break or control character");
    return {AllowlistAppend::kRefused, "entry holds a line break or control character"};
  }

  const std::string marker = std::string(key) + ":";
  std::string updated;
  AllowlistAppend outcome = AllowlistAppend::kAppended;
  // Only a line that begins with the key takes the entry: the key's words inside another value
  // (a rule's description, a comment) are no list, and the entry then starts a block of its own.
  const std::vector<std::string> lines = common::text::splitlines(*content);
  const auto key_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return common::text::strip(line).starts_with(marker);
  });
  if (key_line != lines.end()) {
    for (auto line = lines.begin(); line != lines.end(); ++line) {
      updated += *line;
      updated += '\n';
      if (line == key_line) {
        updated += item_line(entry);
        updated += '\n';
      }
    }
    outcome = AllowlistAppend::kInserted;
  } else {
    updated = *content;
    updated += "\n# Added by allow-always (" + local_time_text(clock.now()) + ")\n";
    updated += marker + "\n";
    updated += item_line(entry) + "\n";
  }

  // A file past what its readers take would be left out of every listing and run from then on.
  if (updated.size() > common::kSettingsReadLimit) {
    return {AllowlistAppend::kFailed, filepath.string() + " would be past the " +
                                          std::to_string(common::kSettingsReadLimit) +
                                          " bytes its readers take; the entry was not written"};
  }
  if (const auto status = folder.write_atomic(name, updated, 0600, true); !status) {
    return {AllowlistAppend::kFailed, status.error()};  // names the file and what stopped the write
  }
  OXLAN_LOG(policy_log(), kInfo,
            "Saved allow-always " + std::string(target_type) + " '" + std::string(entry) + "' to " + filepath.string());
  return {outcome, {}};
}

}  // namespace oxlan::rule_forge
