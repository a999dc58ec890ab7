#pragma once
// The user's settings as the commands reach them: read from and written to the config.json of
// a per-user folder, failures answered as values.

#include "common/context.hpp"
#include "common/expected.hpp"
#include "darize_engine/config.hpp"

namespace oxlan::darize {

// The stored settings, the defaults when there is no file, or why the file cannot be used.
common::Expected<DarizeConfig> load_settings(const common::UserPaths& paths);
// Why the settings may not be used as they stand (another user could have written them, or
// ~/.oxlan or HOME that holds them), for a command that stops there; nothing when they may.
common::Expected<void> refuse_untrusted_settings(const common::UserPaths& paths);
// Writes the settings keys, keeping every other key of the file.
common::Expected<void> save_settings(const DarizeConfig& config, const common::UserPaths& paths);

}  // namespace oxlan::darize
