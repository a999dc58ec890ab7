/*
 * Applies each settings operation to the one path paths.config() gives, so load, check and save
 * meet the same file; errors pass through unchanged.
 */
#include "darize_engine/settings.hpp"

namespace oxlan::darize {

common::Expected<DarizeConfig> load_settings(const common::UserPaths& paths) {
  return DarizeConfig::load_from(paths.config());
}

common::Expected<void> refuse_untrusted_settings(const common::UserPaths& paths) {
  return refuse_untrusted_settings(paths.config());
}

common::Expected<void> save_settings(const DarizeConfig& config, const common::UserPaths& paths) {
  return config.save_to(paths.config());
}

}  // namespace oxlan::darize
