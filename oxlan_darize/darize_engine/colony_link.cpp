#include "darize_engine/colony_link.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "darize_engine/config.hpp"

namespace oxlan::darize {

namespace {

void remove_all(std::string& text, std::string_view needle) {
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.erase(at, needle.size());
  }
}

bool is_switch_off_word(const char* value) {
  if (value == nullptr) return false;
  const std::string lowered = common::text::lower(value);
  return lowered == "off" || lowered == "0" || lowered == "false" || lowered == "no";
}

}  // namespace

bool colony_switched_off() {
  return is_switch_off_word(std::getenv("OXLAN_COLONY"));
}

std::string relay_host_text(std::string_view relay_url) {
  std::string text(relay_url);
  remove_all(text, "wss://");
  remove_all(text, "ws://");
  return text.substr(0, text.find('/'));
}

std::string colony_relay_url() {
  const char* value = std::getenv("COLONY_RELAY_URL");
  return value != nullptr ? std::string(value) : std::string(DEFAULT_COLONY_URL);
}

// This build has no relay client yet; the engine runs standalone.
bool colony_client_available() {
  return false;
}

bool colony_client_enabled() {
  static const bool enabled = !is_switch_off_word(std::getenv("OXLAN_COLONY"));
  return enabled;
}

common::Expected<std::unique_ptr<ColonyClient>> start_colony_client(const std::string&) {
  return common::Error{"the relay client is not part of this build"};
}

}  // namespace oxlan::darize
