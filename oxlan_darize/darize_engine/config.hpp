#pragma once
// The user's settings (the top-level keys of ~/.oxlan/config.json), the protection mode and
// the program's fixed constants.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/colony_defaults.hpp"
#include "common/expected.hpp"

namespace oxlan::darize {

inline constexpr std::string_view VERSION = "0.4.0";
// The colony relay used when COLONY_RELAY_URL is not set.
using common::DEFAULT_COLONY_URL;

// How restrictive the policy-free engine is; stored and shown by its value text.
enum class DarizeMode { RELAXED, BALANCED, PARANOID };

std::string_view to_string(DarizeMode mode);
// Exact, case-sensitive match of a value text; anything else is refused.
common::Expected<DarizeMode> darize_mode_from_string(std::string_view text);

struct DarizeConfig {
  DarizeMode mode = DarizeMode::BALANCED;
  std::optional<std::string> openclaw_path;
  bool auto_update_threats = true;
  bool join_community_colony = true;
  long long max_memory_mb = 512;
  long long max_timeout_seconds = 300;
  std::vector<std::string> allowed_domains;
  bool show_notifications = true;
  bool first_run_complete = false;

  // Writes the ten settings keys into the settings file at `path` (the per-user one is
  // common::UserPaths::config()), keeping every other key (the alert sections among them), or
  // answers why the file cannot be written. A settings file that cannot be used ends the
  // command that needed it with status 1.
  [[nodiscard]] common::Expected<void> save_to(const std::filesystem::path& path) const;
  // The stored settings, or the defaults when there is no file; refused for a file that exists
  // but cannot be read, does not parse, or holds a bad value.
  static common::Expected<DarizeConfig> load_from(const std::filesystem::path& path);

  bool operator==(const DarizeConfig&) const = default;
};

// The refusal of the settings file at `path` as the user's own (common/files.hpp): the file,
// the folder that holds it or the one above that is one another user could have written, or a
// link where none is followed. Nothing when it may be used, or when it is damaged or missing.
common::Expected<void> refuse_untrusted_settings(const std::filesystem::path& path);

}  // namespace oxlan::darize
