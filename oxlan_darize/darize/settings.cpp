/*
 * Loads and saves the configuration at the user's config path, turning a thrown ConfigError into a
 * returned common::Error with its text; other exception types still reach the caller.
 */
#include "darize/settings.hpp"

namespace oxlan::darize {

common::Expected<DarizeConfig> load_settings(const common::UserPaths& paths) {
  try {
    return DarizeConfig::load_from(paths.config());
  } catch (const ConfigError& error) {
    return common::Error{error.what()};
  }
}

common::Expected<void> save_settings(const DarizeConfig& config, const common::UserPaths& paths) {
  try {
    config.save_to(paths.config());
    return {};
  } catch (const ConfigError& error) {
    return common::Error{error.what()};
  }
}

}  // namespace oxlan::darize
