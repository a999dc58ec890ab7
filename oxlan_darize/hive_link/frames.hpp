#pragma once
// The relay protocol's frames: one JSON object per WebSocket text message, every frame this node
// sends opening with "type", "node_id", "timestamp" and "version".

#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace oxlan::hive_link {

enum class MessageType {
  kRegister,
  kHeartbeat,
  kVaccinate,
  kPullSignatures,
  kPeerList,
  kWelcome,
  kVaccination,
  kPeerUpdate,
  kSigBundle,
  kError,
  kPong
};

// The frame's "type" text ("register", "pull_signatures", ...).
std::string_view message_type_text(MessageType type);

// The protocol version every frame carries.
inline constexpr std::string_view VERSION = "2.1.0";

// The frame's text: the envelope, then `fields` in their order (a field named like an envelope
// member replaces its value in place). Compact, with ", " and ": " separators, printable ASCII
// only, floats keeping their fraction ("72.0").
std::string build_message(MessageType type, std::string_view node_id, const nlohmann::ordered_json& fields,
                          double timestamp);

// The object of a received frame, when the text is one JSON object with a "type" member;
// nothing for anything else.
std::optional<nlohmann::ordered_json> parse_message(std::string_view raw);

}  // namespace oxlan::hive_link
