#include "hive_link/frames.hpp"

#include <array>

namespace oxlan::hive_link {

namespace {

constexpr std::array<std::string_view, 11> kMessageTypeTexts = {
    "register",    "heartbeat",   "vaccinate",  "pull_signatures", "peer_list", "welcome",
    "vaccination", "peer_update", "sig_bundle", "error",           "pong"};

}  // namespace

std::string_view message_type_text(MessageType type) {
  return kMessageTypeTexts.at(static_cast<std::size_t>(type));
}

std::string build_message(MessageType type, std::string_view node_id, const nlohmann::ordered_json& fields,
                          double timestamp) {
  common::Json frame = common::Json::object();
  frame["type"] = message_type_text(type);
  frame["node_id"] = node_id;
  frame["timestamp"] = timestamp;
  frame["version"] = VERSION;
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) frame[name] = value;
  }
  return common::dumps(frame);
}

std::optional<nlohmann::ordered_json> parse_message(std::string_view raw) {
  auto parsed = common::parse_json(raw);
  if (!parsed || !parsed->is_object() || !parsed->contains("type")) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace oxlan::hive_link
