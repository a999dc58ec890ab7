#include "darize_engine/colony_link.hpp"

#include <optional>

#include "common/text.hpp"
#include "darize_engine/config.hpp"

namespace oxlan::darize {

namespace {

void remove_all(std::string& text, std::string_view needle) {
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.erase(at, needle.size());
  }
}

bool is_switch_off_word(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string lowered = common::text::lower(*value);
  return lowered == "off" || lowered == "0" || lowered == "false" || lowered == "no";
}

}  // namespace

bool colony_switched_off(const common::Environment& environment) {
  return is_switch_off_word(environment.get("OXLAN_COLONY"));
}

std::string relay_host_text(std::string_view relay_url) {
  std::string text(relay_url);
  remove_all(text, "wss://");
  remove_all(text, "ws://");
  return text.substr(0, text.find('/'));
}

std::string colony_relay_url(const common::Environment& environment) {
  return environment.get("COLONY_RELAY_URL").value_or(std::string(DEFAULT_COLONY_URL));
}

// This build has no relay client yet; the engine runs standalone.
bool colony_client_available() {
  return false;
}

bool colony_client_enabled(const common::Environment& environment) {
  static const bool enabled = !is_switch_off_word(environment.get("OXLAN_COLONY"));
  return enabled;
}

common::Expected<std::unique_ptr<ColonyClient>> start_colony_client(const std::string&) {
  return common::Error{"the relay client is not part of this build"};
}

}  // namespace oxlan::darize
