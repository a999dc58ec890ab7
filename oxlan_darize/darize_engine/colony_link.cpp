#include "darize_engine/colony_link.hpp"

#include <optional>

#include "common/text.hpp"
#include "darize_engine/config.hpp"
#include "hive_link/hive_link.hpp"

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

bool colony_client_available() {
  return true;
}

bool colony_client_enabled(const common::Environment& environment) {
  static const bool enabled = !is_switch_off_word(environment.get("OXLAN_COLONY"));
  return enabled;
}

namespace {

class HiveLinkClient : public ColonyClient {
 public:
  explicit HiveLinkClient(std::unique_ptr<hive_link::HiveLink> link) : link_(std::move(link)) {}
  std::string state() const override { return std::string(hive_link::to_string(link_->state())); }

 private:
  std::unique_ptr<hive_link::HiveLink> link_;  // its destructor stops the client and saves the stores
};

}  // namespace

common::Expected<std::unique_ptr<ColonyClient>> start_colony_client(const common::Context& context,
                                                                    const std::string& relay_url) {
  hive_link::HiveLinkOptions options;
  options.relay_url = relay_url;
  common::Expected<std::unique_ptr<hive_link::HiveLink>> link =
      hive_link::HiveLink::create(context, hive_link::standard_output_lines(), std::move(options));
  if (!link) return link.take_error();
  (*link)->start();
  return std::unique_ptr<ColonyClient>(std::make_unique<HiveLinkClient>(std::move(*link)));
}

}  // namespace oxlan::darize
