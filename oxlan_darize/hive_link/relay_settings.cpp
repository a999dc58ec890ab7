#include "hive_link/relay_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/colony_defaults.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace oxlan::hive_link {

namespace {

constexpr std::size_t kMaxKeyBytes = 4096;

// The key file's text without its final line break; none when the file is absent or not safe to
// trust (a link, another owner's, readable by others), which is said on the log.
std::optional<std::string> read_key_file(const std::filesystem::path& home, const std::filesystem::path& path) {
  common::Expected<common::ReadableFile> file = common::open_own_file(home, path, common::Links::kRefuse);
  if (!file) {
    // A folder or file another user could write: said in the one line that names the fix.
    if (file.error_code() == common::OwnFileError::kNotTrusted) {
      common::warn_untrusted(file.take_error());
    } else if (file.error_code() != std::errc::no_such_file_or_directory) {
      common::Logger::get("oxlan.colony").warning("Ignoring relay key file: " + file.error());
    }
    return std::nullopt;
  }
  const struct stat& status = file->status();
  if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
    common::Logger::get("oxlan.colony")
        .warning("Ignoring relay key file " + path.string() + ": it must belong to this user with mode 0600");
    return std::nullopt;
  }
  common::Expected<std::string> text = file->read_all(kMaxKeyBytes);
  if (!text) {
    common::Logger::get("oxlan.colony").warning("Ignoring relay key file: " + text.error());
    return std::nullopt;
  }
  std::string key = std::move(*text);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

}  // namespace

bool colony_enabled(const common::Environment& environment) {
  const std::string value = common::text::lower(environment.get("OXLAN_COLONY").value_or("on"));
  return !(value == "off" || value == "0" || value == "false" || value == "no");
}

RelaySettings RelaySettings::load(const common::Environment& environment, const ColonyPaths& paths) {
  RelaySettings settings;
  if (std::optional<std::string> url = environment.get("COLONY_RELAY_URL")) {
    settings.default_relay_url = std::move(*url);
  } else if (std::optional<std::string> other = environment.get("OXLAN_COLONY_URL")) {
    settings.default_relay_url = std::move(*other);
  } else {
    settings.default_relay_url = std::string(common::DEFAULT_COLONY_URL);
  }
  if (std::optional<std::string> secret = environment.get("COLONY_SECRET")) {
    settings.colony_secret = std::move(*secret);
  } else if (std::optional<std::string> key = read_key_file(paths.oxlan_home, paths.colony_dir / kRelayKeyFile)) {
    settings.colony_secret = std::move(*key);
  } else {
    settings.colony_secret = std::string(kPublicRegistrationKey);
  }
  settings.colony_enabled = hive_link::colony_enabled(environment);
  return settings;
}

}  // namespace oxlan::hive_link
