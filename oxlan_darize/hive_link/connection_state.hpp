#pragma once
// The state of a colony node's connection to its relay.

#include <string_view>

namespace oxlan::hive_link {

enum class ConnectionState { DISCONNECTED, CONNECTING, CONNECTED, RECONNECTING };

// "disconnected", "connecting", "connected", "reconnecting".
std::string_view to_string(ConnectionState state);

}  // namespace oxlan::hive_link
