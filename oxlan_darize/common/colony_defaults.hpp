#pragma once
// The colony's built-in relay endpoint, shared by the engine (which shows its host) and the relay
// client (which connects to it unless the environment names another).

#include <string_view>

namespace oxlan::common {

// The colony relay used when COLONY_RELAY_URL and OXLAN_COLONY_URL are not set.
inline constexpr std::string_view DEFAULT_COLONY_URL = "wss://relay.oxlan.example/colony";

}  // namespace oxlan::common
