#pragma once
// The relay client's settings, read from the context's environment and the colony folder when a
// client or a command needs them: the default relay endpoint, the registration key and the
// colony's on/off switch.

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "hive_link/colony_paths.hpp"

namespace oxlan::hive_link {

// The registration key every node uses unless told otherwise. It is a shared public value that
// proves nothing: anyone can read it here and register under any node id. The relay keeps it
// only because peers speak it; trust rests on the checked wss:// relay, not on this key.
inline constexpr std::string_view kPublicRegistrationKey = "oxlan-colony-hive-public";

struct RelaySettings {
  // COLONY_RELAY_URL when set (even empty), else OXLAN_COLONY_URL when set, else the built-in
  // endpoint. Used unchanged.
  std::string default_relay_url;
  // COLONY_SECRET when set (even empty), else the key file colony/relay.key when it is a regular
  // file of its owner's alone (0600 or stricter, not a link), else kPublicRegistrationKey.
  std::string colony_secret;
  // OXLAN_COLONY, default "on": off for exactly "off", "0", "false" or "no" in any case.
  bool colony_enabled = true;

  static RelaySettings load(const common::Environment& environment, const ColonyPaths& paths);
};

// The colony switch alone, by the rule above.
bool colony_enabled(const common::Environment& environment);

// The key file's name in the colony folder.
inline constexpr std::string_view kRelayKeyFile = "relay.key";

}  // namespace oxlan::hive_link
