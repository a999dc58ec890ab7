#pragma once
// The relay protocol's frames: one JSON object per WebSocket text message, with the envelope
// "type", "node_id", "timestamp", "version" first. Frames are written in the colony's one text
// form (", " and ": " separators, ASCII only), so every peer reads and hashes them alike.

#include <string>
#include <string_view>

#include "common/expected.hpp"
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

// "register", "heartbeat", "vaccinate", "pull_signatures", "peer_list", "welcome", "vaccination",
// "peer_update", "sig_bundle", "error", "pong".
std::string_view message_type_text(MessageType type);

// This client's protocol version, carried in every frame it sends.
inline constexpr std::string_view VERSION = "2.1.0";

// The largest frame the client accepts from a relay.
inline constexpr std::size_t kMaxFrameBytes = 1 << 20;

// One frame's JSON text: the envelope (type, node_id, the given timestamp in epoch seconds,
// version), then `fields` in order. A field named like an envelope member replaces its value in
// place.
std::string build_message(MessageType type, std::string_view node_id, const nlohmann::ordered_json& fields,
                          double timestamp);

// A received frame: the JSON object when `raw` is one JSON object with a "type" member (of any
// kind); a failure for anything else (invalid JSON, trailing text, another value, more than
// kMaxFrameBytes). JSON nested deeper than the reader takes fails with
// common::JsonError::kNestedTooDeeply: refused for this client's own bound, not for what the text
// is. Whole numbers too wide for 64 bits keep their digits.
common::Expected<nlohmann::ordered_json> parse_message(std::string_view raw);

}  // namespace oxlan::hive_link
