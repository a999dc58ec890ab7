/*
 * Turns a message type and its fields into the JSON text of one frame, and received text back into
 * a JSON object once its size and shape have been checked.
 */
#include "hive_link/frames.hpp"

#include <array>
#include <string>

#include "hive_common/colony_record.hpp"

namespace oxlan::hive_link {

namespace {

// Indexed by the enumerator's value, so the order must match MessageType: kWelcome is 5 and finds
// "welcome".
constexpr std::array<std::string_view, 11> kTypeTexts = {"register",   "heartbeat", "vaccinate",   "pull_signatures",
                                                         "peer_list",  "welcome",   "vaccination", "peer_update",
                                                         "sig_bundle", "error",     "pong"};

}  // namespace

std::string_view message_type_text(MessageType type) {
  const auto index = static_cast<std::size_t>(type);
  // A value cast from outside the enum would index past the table, so it gets a fixed text
  // instead.
  return index < kTypeTexts.size() ? kTypeTexts[index] : std::string_view("unknown");
}

std::string build_message(MessageType type, std::string_view node_id, const nlohmann::ordered_json& fields,
                          double timestamp) {
  common::Json frame = common::Json::object();
  frame["type"] = message_type_text(type);
  frame["node_id"] = node_id;
  frame["timestamp"] = timestamp;
  frame["version"] = VERSION;
  if (fields.is_object()) {
    // operator[] keeps an existing member where it stands, so an envelope name keeps its place.
    for (const auto& [key, value] : fields.items()) frame[key] = value;
  }
  return common::dumps(frame);
}

common::Expected<nlohmann::ordered_json> parse_message(std::string_view raw) {
  // Checked before parsing, so an oversized text costs no parse; exactly 1048576 bytes still
  // passes.
  if (raw.size() > kMaxFrameBytes) return common::Error{"larger than " + std::to_string(kMaxFrameBytes) + " bytes"};
  common::Expected<common::Json> parsed = hive_common::colony_record::parse_text(raw);
  if (!parsed) return parsed;
  if (!parsed->is_object() || !parsed->contains("type")) return common::Error{"not a JSON object with a type"};
  return parsed;
}

}  // namespace oxlan::hive_link
