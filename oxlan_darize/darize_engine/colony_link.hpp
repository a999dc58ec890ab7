#pragma once
// The engine's view of the colony relay client: the switch-off test, the host text shown for a
// relay, and the one place that knows whether this build carries a relay client at all.

#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/expected.hpp"

namespace oxlan::darize {

// OXLAN_COLONY (default "on"), lower-cased and not trimmed, is "off", "0", "false" or "no".
// Read afresh from `environment` on every call.
bool colony_switched_off(const common::Environment& environment);

// "wss://host:port/colony" -> "host:port": every "wss://", then every "ws://" removed, then the
// text before the first "/".
std::string relay_host_text(std::string_view relay_url);

// Whether the user's settings let a run join the colony: "join_community_colony" of config.json,
// true when the file or the key is absent. Settings that cannot be read, or a value that is not
// true or false, give no consent: an error that says why.
common::Expected<bool> settings_join_colony(const common::UserPaths& paths);

// The relay URL to use: COLONY_RELAY_URL when set (even empty), else DEFAULT_COLONY_URL.
std::string colony_relay_url(const common::Environment& environment);

// Whether this build carries the relay client. The only place that decides it.
bool colony_client_available();

// The relay client's own switch: OXLAN_COLONY by the same rule, read once per process (from the
// first caller's environment) when the client is first asked for.
bool colony_client_enabled(const common::Environment& environment);

// A started relay client as the engine sees it: only its connection state is read.
class ColonyClient {
 public:
  virtual ~ColonyClient() = default;
  // "disconnected", "connecting", "connected" or "reconnecting".
  virtual std::string state() const = 0;
};

// Builds the relay client for `relay_url` and starts it in the background, or answers why it
// cannot be built. Only called when colony_client_available(). Dropping the answer stops the
// client, joins its thread and saves the node's stores.
common::Expected<std::unique_ptr<ColonyClient>> start_colony_client(const common::Context& context,
                                                                    const std::string& relay_url);

}  // namespace oxlan::darize
