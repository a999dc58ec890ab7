/*
 * Turns the settings file, a JSON object, into a typed record and back. Loading starts from the
 * defaults and overrides them key by key: an absent key keeps its default and an unknown one is
 * ignored, but a value of the wrong type stops the load with a ConfigError instead of falling
 * back. Saving sets its own keys inside the file, which it shares with other settings. Both
 * directions spell the mode through to_string, so a saved mode reads back.
 */
#include "darize/config.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "common/files.hpp"
#include "common/json_text.hpp"

namespace oxlan::darize {

namespace fs = std::filesystem;
using common::Json;

// A new mode needs a case here and a place in the list of darize_mode_from_string; without the
// case it would be saved as "balanced", the answer for a value the switch doesn't know.
std::string_view to_string(DarizeMode mode) {
  switch (mode) {
    case DarizeMode::RELAXED:
      return "relaxed";
    case DarizeMode::BALANCED:
      return "balanced";
    case DarizeMode::PARANOID:
      return "paranoid";
  }
  return "balanced";
}

// Compares with what to_string writes, so the spellings live in one place. The match is exact:
// "Balanced" or an empty text throws.
DarizeMode darize_mode_from_string(std::string_view text) {
  for (const DarizeMode mode : {DarizeMode::RELAXED, DarizeMode::BALANCED, DarizeMode::PARANOID}) {
    if (to_string(mode) == text) return mode;
  }
  throw ConfigError("'" + std::string(text) + "' is not a valid DarizeMode");
}

namespace {

// A stored value of the wrong JSON type is refused like a damaged file: the record is typed.
template <typename T>
T typed(const Json& object, const char* key, T fallback) {
  // The fallback is for an absent key. A null counts as present, fails the conversion and throws,
  // as does a number where a bool is due.
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  try {
    return found->get<T>();
  } catch (const Json::exception&) {
    throw ConfigError(std::string("config.json: \"") + key + "\" holds " + found->dump() + ", which is not valid");
  }
}

// A whole-number setting: an integer, or a float with no fraction, within [low, high]. Anything
// else (-5, 0, 1e300, NaN, 2^64-1, true, "300") is refused like a value of the wrong type; a
// float is never converted before it is known to fit.
long long whole_number(const Json& object, const char* key, long long fallback, long long low, long long high) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  const Json& value = *found;
  // Stays empty when no branch accepts the value, as with a string or a bool, so the one throw at
  // the end serves all refusals.
  std::optional<long long> number;
  if (value.is_number_integer()) {
    const bool in_range = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                              : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    if (in_range) number = value.get<long long>();
  } else if (value.is_number_float()) {
    const double real = value.get<double>();
    // The tests come before the cast because casting a double that long long can't hold is
    // undefined. 300.0 passes as 300; 300.5 and infinity don't.
    if (std::isfinite(real) && real == std::floor(real) && real >= static_cast<double>(low) &&
        real <= static_cast<double>(high)) {
      number = static_cast<long long>(real);
    }
  }
  if (!number) {
    throw ConfigError(std::string("config.json: \"") + key + "\" holds " + common::dumps(value) +
                      ", which is not valid (a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ")");
  }
  return *number;
}

constexpr long long kMaxTimeoutSeconds = 7LL * 24 * 3600;  // a week
constexpr long long kMaxMemoryMb = 1048576;                // a tebibyte

}  // namespace

DarizeConfig DarizeConfig::load() {
  return load_from(oxlan_config());
}

DarizeConfig DarizeConfig::load_from(const fs::path& path) {
  DarizeConfig config;
  std::error_code ec;
  // symlink_status doesn't follow links, so a link to nowhere counts as present: the read below
  // then fails with an error, where answering the defaults would hide the broken link.
  if (!fs::exists(fs::symlink_status(path, ec))) return config;
  const common::Expected<std::string> text = common::read_file(path, common::kSettingsReadLimit);
  if (!text) throw ConfigError("cannot read " + text.error());
  const common::Expected<Json> parsed = common::parse_json(*text);
  if (!parsed) throw ConfigError(path.string() + " is not valid JSON: " + parsed.error());
  // Texts such as [] or 3 are valid JSON too, but the lookups by key below need an object.
  if (!parsed->is_object()) throw ConfigError(path.string() + " does not hold a JSON object");
  const Json& object = *parsed;

  if (const auto mode = object.find("mode"); mode != object.end()) {
    if (!mode->is_string()) throw ConfigError(mode->dump() + " is not a valid DarizeMode");
    config.mode = darize_mode_from_string(mode->get<std::string>());
  }
  // A null means unset, which is how save_to writes it. typed() would throw on it, so it is sorted
  // out first.
  if (const auto path_value = object.find("openclaw_path"); path_value != object.end() && !path_value->is_null()) {
    config.openclaw_path = typed<std::string>(object, "openclaw_path", "");
  }
  config.auto_update_threats = typed<bool>(object, "auto_update_threats", true);
  config.join_community_colony = typed<bool>(object, "join_community_colony", true);
  config.max_memory_mb = whole_number(object, "max_memory_mb", 512, 1, kMaxMemoryMb);
  config.max_timeout_seconds = whole_number(object, "max_timeout_seconds", 300, 1, kMaxTimeoutSeconds);
  config.allowed_domains = typed<std::vector<std::string>>(object, "allowed_domains", {});
  config.show_notifications = typed<bool>(object, "show_notifications", true);
  config.first_run_complete = typed<bool>(object, "first_run_complete", false);
  return config;
}

void DarizeConfig::save() const {
  save_to(oxlan_config());
}

// The directory is made first, since the file can't be created without it; a failure of either
// step throws.
void DarizeConfig::save_to(const fs::path& path) const {
  if (const common::Expected<void> dir = common::ensure_private_dir(path.parent_path(), 0700); !dir) {
    throw ConfigError(dir.error());
  }
  // The file also holds the alert settings (secrets among them): owner-only, whoever writes it.
  const common::Expected<void> written =
      common::update_json_object_file(path,
                                      [this](Json& object) {
                                        object["mode"] = std::string(to_string(mode));
                                        object["openclaw_path"] = openclaw_path ? Json(*openclaw_path) : Json(nullptr);
                                        object["auto_update_threats"] = auto_update_threats;
                                        object["join_community_colony"] = join_community_colony;
                                        // The limits are written unchecked, so the caller keeps
                                        // them within the ceilings of load_from; a larger one
                                        // would be stored and then stop the next load.
                                        object["max_memory_mb"] = max_memory_mb;
                                        object["max_timeout_seconds"] = max_timeout_seconds;
                                        object["allowed_domains"] = allowed_domains;
                                        object["show_notifications"] = show_notifications;
                                        object["first_run_complete"] = first_run_complete;
                                        // Written for the record: load_from doesn't read it back.
                                        object["version"] = std::string(VERSION);
                                        return true;
                                      },
                                      {.mode = 0600});
  if (!written) throw ConfigError(written.error());
}

}  // namespace oxlan::darize
