// The relay frame format: exact texts of built frames and the acceptance rule of received ones.

#include "hive_link/frames.hpp"

#include <gtest/gtest.h>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::hive_link {
namespace {

using common::Json;

// The whole text is compared, which fixes the key order, the space after each comma and colon, and
// the spelling of numbers. The caller's fields follow the four envelope keys in the order they
// were added.
TEST(RelayFrames, EnvelopeComesFirstInItsOrderAndTheTextIsTheColonyForm) {
  EXPECT_EQ(build_message(MessageType::kPong, "oxlan-0123456789ab", Json::object(), 1700000000.5),
            R"({"type": "pong", "node_id": "oxlan-0123456789ab", "timestamp": 1700000000.5, "version": "2.1.0"})");

  Json fields = Json::object();
  // The emoji lies above U+FFFF, so it is escaped as a surrogate pair: 0x1F600 - 0x10000 = 0xF600,
  // whose upper bits give d83d and lower ten bits de00. The backslash is doubled, while the slash
  // stays as it is.
  fields["display_name"] = "caf\u00e9 \U0001F600 \"q\"\\/";
  fields["trust_level"] = 1;
  fields["capabilities"] = Json::array({"darize", "threat_sharing", "pull"});
  fields["signatures_count"] = 0;
  // A whole-valued double keeps its ".0", unlike the integers above, and 0.00001 switches to
  // exponent form with two digits, 1e-05.
  fields["ratio"] = 72.0;
  fields["tiny"] = 0.00001;
  EXPECT_EQ(build_message(MessageType::kRegister, "n", fields, 3.0),
            R"({"type": "register", "node_id": "n", "timestamp": 3.0, "version": "2.1.0", )"
            R"("display_name": "caf\u00e9 \ud83d\ude00 \"q\"\\/", "trust_level": 1, )"
            R"("capabilities": ["darize", "threat_sharing", "pull"], "signatures_count": 0, "ratio": 72.0, )"
            R"("tiny": 1e-05})");
}

TEST(RelayFrames, AFieldNamedLikeTheEnvelopeReplacesItInPlace) {
  // The version given by the caller stays in fourth place and appears once; uptime is no envelope
  // key, so it goes to the end.
  const std::string text = build_message(MessageType::kHeartbeat, "n", Json{{"version", "9"}, {"uptime", 1.5}}, 1.0);
  EXPECT_EQ(text, R"({"type": "heartbeat", "node_id": "n", "timestamp": 1.0, "version": "9", "uptime": 1.5})");
}

TEST(RelayFrames, EveryTypeHasItsText) {
  // A new MessageType value needs its row added by hand, as nothing here walks the enum.
  const std::vector<std::pair<MessageType, std::string_view>> table = {
      {MessageType::kRegister, "register"},
      {MessageType::kHeartbeat, "heartbeat"},
      {MessageType::kVaccinate, "vaccinate"},
      {MessageType::kPullSignatures, "pull_signatures"},
      {MessageType::kPeerList, "peer_list"},
      {MessageType::kWelcome, "welcome"},
      {MessageType::kVaccination, "vaccination"},
      {MessageType::kPeerUpdate, "peer_update"},
      {MessageType::kSigBundle, "sig_bundle"},
      {MessageType::kError, "error"},
      {MessageType::kPong, "pong"}};
  for (const auto& [type, text] : table) EXPECT_EQ(message_type_text(type), text);
}

TEST(RelayFrames, ParseTakesOnlyOneObjectWithAType) {
  // Covers JSON that is no object, blank text, an object without the type key, two objects in one
  // text, an object cut short, and a byte that is not UTF-8.
  const std::vector<std::string> refused = {"null",
                                            "[]",
                                            "42",
                                            "",
                                            "   ",
                                            R"({"node_id": "x"})",
                                            R"(["type"])",
                                            R"("type")",
                                            R"({"type": "a"} {"type": "b"})",
                                            R"({"type": "a")",
                                            "{\"type\": \"\xff\"}"};
  for (const std::string& raw : refused) EXPECT_FALSE(parse_message(raw)) << raw;

  // The key must be present but its value is not checked, so a receiver has to test that type is
  // text before using it. Blanks around the object are accepted.
  const common::Expected<Json> null_type = parse_message(R"( {"type": null} )");
  ASSERT_TRUE(null_type);
  EXPECT_TRUE((*null_type)["type"].is_null());
  // The last of two equal keys wins, and the bare word NaN is taken although standard JSON has no
  // such value.
  const common::Expected<Json> repeated = parse_message(R"({"type": "a", "type": "b", "n": NaN})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["type"], "b");

  EXPECT_FALSE(parse_message(std::string(kMaxFrameBytes + 1, ' ')));

  // Nesting: as deep as the reader goes is a frame; deeper is refused for that reason alone, so
  // the receiver can tell it from text that is no frame.
  const auto nested = [](int levels) {
    // The object itself is the first level, so levels - 1 arrays go inside: nested(3) gives
    // {"type": "pong", "x": [[]]}.
    return R"({"type": "pong", "x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_message(nested(common::kMaxJsonDepth)));
  // The first count tests the exact edge; the second is deep enough that a reader recursing
  // without a limit could exhaust the stack.
  for (const int levels : {common::kMaxJsonDepth + 1, 100000}) {
    const common::Expected<Json> deep = parse_message(nested(levels));
    ASSERT_FALSE(deep) << levels;
    EXPECT_EQ(deep.error_code(), common::JsonError::kNestedTooDeeply) << levels;
  }
  // Ordinary refusals leave error_code empty, which is what lets a receiver single out the nesting
  // case.
  for (const std::string& raw : refused) EXPECT_FALSE(parse_message(raw).error_code()) << raw;
}

TEST(RelayFrames, BuiltFramesParseBackToTheSameMembers) {
  Json fields = Json::object();
  fields["since_timestamp"] = 1699740800.25;
  fields["known_hashes"] = Json::array({"aa", "bb"});
  fields["nested"] = Json{{"x", Json::array({1, 2.5, nullptr, true})}};
  const std::string text = build_message(MessageType::kPullSignatures, "node", fields, 10.0);
  const common::Expected<Json> back = parse_message(text);
  ASSERT_TRUE(back);
  // Equal text means that parsing kept the key order and the difference between 10.0 and 10.
  EXPECT_EQ(common::dumps(*back), text);
}

}  // namespace
}  // namespace oxlan::hive_link
