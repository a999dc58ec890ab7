#pragma once
// The secrets oxlan keeps to itself: the alert channels' mail password and bot token, and the
// colony's registration key. With them an agent could post a false all-clear to the alert chat,
// read its updates or send mail as the user, so no program started for an agent (nor the
// container engine's client that starts one) is given them.

#include <array>
#include <string_view>

#include "common/process.hpp"

namespace oxlan::common {

inline constexpr std::array<std::string_view, 3> kWithheldVariables = {"OXLAN_SMTP_PASS", "OXLAN_TELEGRAM_TOKEN",
                                                                       "COLONY_SECRET"};

// Adds the withheld names to what `options` removes from the child's environment.
inline void withhold_secrets(ProcessOptions& options) {
  for (const std::string_view name : kWithheldVariables) options.env_unset.emplace_back(name);
}

}  // namespace oxlan::common
