#include "darize_engine/config.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "common/files.hpp"
#include "common/json_text.hpp"

namespace oxlan::darize {

namespace fs = std::filesystem;
using common::Json;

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

common::Expected<DarizeMode> darize_mode_from_string(std::string_view text) {
  for (const DarizeMode mode : {DarizeMode::RELAXED, DarizeMode::BALANCED, DarizeMode::PARANOID}) {
    if (to_string(mode) == text) return mode;
  }
  return common::Error{"'" + std::string(text) + "' is not a valid DarizeMode"};
}

namespace {

// Reads the settings one after another into a record that holds their defaults. The first
// value that is refused is kept as the answer and every later read is skipped.
class SettingsReader {
 public:
  explicit SettingsReader(const Json& object) : object_(object) {}

  // A stored value of the wrong JSON type is refused like a damaged file: the record is typed.
  template <typename T>
  void typed(const char* key, T& field) {
    const Json* value = find(key);
    if (value == nullptr) return;
    try {
      field = value->get<T>();
    } catch (const Json::exception&) {
      refused_ =
          common::Error{std::string("config.json: \"") + key + "\" holds " + value->dump() + ", which is not valid"};
    }
  }

  // A whole-number setting: an integer, or a float with no fraction, within [low, high].
  // Anything else (-5, 0, 1e300, NaN, 2^64-1, true, "300") is refused like a value of the wrong
  // type; a float is never converted before it is known to fit.
  void whole_number(const char* key, long long& field, long long low, long long high) {
    const Json* found = find(key);
    if (found == nullptr) return;
    const Json& value = *found;
    std::optional<long long> number;
    if (value.is_number_integer()) {
      const bool in_range = value.is_number_unsigned()
                                ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
      if (in_range) number = value.get<long long>();
    } else if (value.is_number_float()) {
      const double real = value.get<double>();
      if (std::isfinite(real) && real == std::floor(real) && real >= static_cast<double>(low) &&
          real <= static_cast<double>(high)) {
        number = static_cast<long long>(real);
      }
    }
    if (!number) {
      refused_ = common::Error{std::string("config.json: \"") + key + "\" holds " + common::dumps(value) +
                               ", which is not valid (a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high) + ")"};
      return;
    }
    field = *number;
  }

  const std::optional<common::Error>& refused() const { return refused_; }

 private:
  // The stored value of `key`; nullptr when it is absent or a value was refused already.
  const Json* find(const char* key) const {
    if (refused_) return nullptr;
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }

  const Json& object_;
  std::optional<common::Error> refused_;
};

constexpr long long kMaxTimeoutSeconds = 7LL * 24 * 3600;  // a week
constexpr long long kMaxMemoryMb = 1048576;                // a tebibyte

}  // namespace

namespace {

bool is_refusal(const common::ErrorCode& code) {
  return code == common::OwnFileError::kNotTrusted || code == std::errc::too_many_symbolic_link_levels;
}

// The settings file opened as the user's own, or none when there is none. Settings that another
// user could have written (or a folder they may write, where they could put some) are not taken,
// and not taken as no settings either: the first-run wizard would then ask its questions only to
// be refused, or write over what may be the user's own. The refusal is answered as it is, the
// line that names the fix.
common::Expected<std::optional<common::ReadableFile>> open_settings(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (common::Expected<common::HeldFolder> held = common::HeldFolder::open_own_below(folder, folder);
      !held && is_refusal(held.error_code())) {
    return held.take_error();
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<common::ReadableFile>();
  common::Expected<common::ReadableFile> file = common::open_own_file(folder, path);
  if (!file) {
    if (is_refusal(file.error_code())) return file.take_error();
    if (file.error_code() == std::errc::no_such_file_or_directory) return std::optional<common::ReadableFile>();
    return common::Error{"cannot read " + file.error()};
  }
  return std::optional<common::ReadableFile>(std::move(*file));
}

}  // namespace

common::Expected<void> refuse_untrusted_settings(const fs::path& path) {
  const common::Expected<std::optional<common::ReadableFile>> opened = open_settings(path);
  if (!opened && is_refusal(opened.error_code())) return opened.take_error();
  return {};
}

common::Expected<DarizeConfig> DarizeConfig::load_from(const fs::path& path) {
  DarizeConfig config;
  common::Expected<std::optional<common::ReadableFile>> opened = open_settings(path);
  if (!opened) return opened.take_error();
  if (!*opened) return config;
  common::ReadableFile& file = **opened;
  const common::Expected<std::string> text = file.read_all(common::kSettingsReadLimit);
  if (!text) return common::Error{"cannot read " + text.error()};
  const common::Expected<Json> parsed = common::parse_json(*text);
  if (!parsed) return common::Error{path.string() + " is not valid JSON: " + parsed.error()};
  if (!parsed->is_object()) return common::Error{path.string() + " does not hold a JSON object"};
  const Json& object = *parsed;

  if (const auto mode = object.find("mode"); mode != object.end()) {
    if (!mode->is_string()) return common::Error{mode->dump() + " is not a valid DarizeMode"};
    const common::Expected<DarizeMode> known = darize_mode_from_string(mode->get<std::string>());
    if (!known) return known.take_error();
    config.mode = *known;
  }
  SettingsReader reader(object);
  if (const auto path_value = object.find("openclaw_path"); path_value != object.end() && !path_value->is_null()) {
    std::string openclaw_path;
    reader.typed("openclaw_path", openclaw_path);
    config.openclaw_path = std::move(openclaw_path);
  }
  reader.typed("auto_update_threats", config.auto_update_threats);
  reader.typed("join_community_colony", config.join_community_colony);
  reader.whole_number("max_memory_mb", config.max_memory_mb, 1, kMaxMemoryMb);
  reader.whole_number("max_timeout_seconds", config.max_timeout_seconds, 1, kMaxTimeoutSeconds);
  reader.typed("allowed_domains", config.allowed_domains);
  reader.typed("show_notifications", config.show_notifications);
  reader.typed("first_run_complete", config.first_run_complete);
  if (reader.refused()) return *reader.refused();
  return config;
}

common::Expected<void> DarizeConfig::save_to(const fs::path& path) const {
  // The folder is checked once and held: the file is locked, read and replaced through its handle,
  // so a link swapped in for the folder meanwhile cannot take the settings elsewhere.
  const common::Expected<common::HeldFolder> folder = common::HeldFolder::open_private(path.parent_path(), 0700);
  if (!folder) return folder.take_error();
  // The file also holds the alert settings (secrets among them): owner-only, whoever writes it.
  const common::Expected<void> written =
      folder->update_json_object(path.filename().string(),
                                 [this](Json& object) {
                                   object["mode"] = std::string(to_string(mode));
                                   object["openclaw_path"] = openclaw_path ? Json(*openclaw_path) : Json(nullptr);
                                   object["auto_update_threats"] = auto_update_threats;
                                   object["join_community_colony"] = join_community_colony;
                                   object["max_memory_mb"] = max_memory_mb;
                                   object["max_timeout_seconds"] = max_timeout_seconds;
                                   object["allowed_domains"] = allowed_domains;
                                   object["show_notifications"] = show_notifications;
                                   object["first_run_complete"] = first_run_complete;
                                   object["version"] = std::string(VERSION);
                                   return true;
                                 },
                                 {.mode = 0600});
  return written;
}

}  // namespace oxlan::darize
