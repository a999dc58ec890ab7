// The relay client without a relay: construction, state and status, the dispatcher and its
// handlers, sharing records and the send queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "hive_link/hive_link.hpp"
#include "relay_test_support.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

using common::Json;
using relay_testing::digest;
using relay_testing::RecordingLines;
using relay_testing::remote_record;

// Supplies each test with a temporary home, a FakeWorld on top of it for clock and environment,
// and a console that records its lines. The tests call the dispatcher, the frame builders and the
// send queue directly, so each step happens when the test asks for it.
class RelayClient : public ::testing::Test {
 protected:
  // Debug lines are part of what the tests compare, so the level is lowered to let them through.
  // The logger is reached by name and outlives the fixture, hence the reset in the destructor.
  RelayClient() { common::Logger::get("oxlan.colony").set_level(common::LogLevel::kDebug); }
  ~RelayClient() override { common::Logger::get("oxlan.colony").set_level(common::LogLevel::kNotSet); }

  // Puts in a loopback URL if the test gave none and keeps the other options as they are. Tests
  // that are about where the URL comes from call create or from_darize_config themselves.
  std::unique_ptr<HiveLink> make(HiveLinkOptions options = {}) {
    if (!options.relay_url) options.relay_url = "ws://127.0.0.1:9/colony";
    auto link = HiveLink::create(world.context(), console, std::move(options));
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error());
    return std::move(*link);
  }

  testing::TempDir home;
  // Takes home's path when it is constructed, so home has to stay declared above it.
  testing::FakeWorld world{home.path()};
  RecordingLines console;
};

TEST_F(RelayClient, ANewClientMakesItsIdentityAndReportsItsStatus) {
  // No options are passed in this test, so the URL in the status can be traced to this variable.
  world.environment.set("COLONY_RELAY_URL", "wss://relay.example/colony");
  common::Context context = world.context();
  context.host_name = "box";
  auto link = HiveLink::create(context, console);
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".oxlan/colony/state.json"));
  EXPECT_EQ((*link)->identity().display_name, "box-darize") << "named after the context's host";
  const common::Expected<Json> status = (*link)->get_status();
  ASSERT_TRUE(status.ok());
  // Comparing the whole text also fixes the member order and the null for a link that has not
  // connected. The trust level depends on the build: PROBATIONARY if HIVE_WIRE_AVAILABLE is set,
  // otherwise NEW.
  EXPECT_EQ(common::dumps(*status), R"({"state": "disconnected", "node_id": ")" + (*link)->identity().node_id +
                                        R"(", "relay_url": "wss://relay.example/colony", "peer_count": 0, )"
                                        R"("signatures_cached": 0, "trust_level": ")" +
                                        (HIVE_WIRE_AVAILABLE ? "PROBATIONARY" : "NEW") +
                                        R"(", "stats": {"connected_since": null, "threats_broadcast": 0, )"
                                        R"("threats_received": 0, "signatures_pulled": 0, "reconnect_count": 0, )"
                                        R"("bytes_sent": 0, "bytes_received": 0}})");
}

TEST_F(RelayClient, StateChangesLogAndCallBackOnlyWhenTheStateDiffers) {
  std::vector<ConnectionState> seen;
  HiveLinkOptions options;
  // Throws after noting the state, to show that a failing host callback neither undoes the change
  // nor escapes from set_state.
  options.on_state_change = [&](ConnectionState state) {
    seen.push_back(state);
    throw std::runtime_error("host handler fails");
  };
  auto link = make(std::move(options));
  const common::LogCapture log;
  // A new link is already disconnected, so this call changes nothing, and neither does the second
  // CONNECTING. Of the three calls one counts, giving one callback and one log line.
  link->set_state(ConnectionState::DISCONNECTED);
  link->set_state(ConnectionState::CONNECTING);
  link->set_state(ConnectionState::CONNECTING);
  EXPECT_EQ(seen, std::vector<ConnectionState>{ConnectionState::CONNECTING});
  EXPECT_EQ(link->state(), ConnectionState::CONNECTING);
  EXPECT_EQ(log.text(), "DEBUG:oxlan.colony:State: disconnected \u2192 connecting\n");
}

TEST_F(RelayClient, FromDarizeConfigReadsColonyUrl) {
  const std::filesystem::path config = home.path() / "config.json";
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> url;  // none: an error
  };
  // A missing file, text that is not JSON and an object without colony_url fall back to the
  // default relay. A colony_url of the wrong type, or a top level that is not an object, is an
  // error, so a mistyped setting is not silently replaced by the default.
  const std::vector<Case> cases = {
      {std::nullopt, "wss://relay.oxlan.example/colony"},
      {"not json", "wss://relay.oxlan.example/colony"},
      {R"({"other": 1})", "wss://relay.oxlan.example/colony"},
      {R"({"colony_url": "ws://127.0.0.1:1/x"})", "ws://127.0.0.1:1/x"},
      {R"({"colony_url": 5})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    // Removed before each case, so the case without text really runs without a file; removing a
    // file that is not there is no error.
    std::filesystem::remove(config);
    if (c.text) std::ofstream(config) << *c.text;
    auto link = HiveLink::from_darize_config(world.context(), console, config);
    ASSERT_EQ(link.ok(), c.url.has_value()) << c.text.value_or("(none)");
    if (c.url) {
      EXPECT_EQ((*link)->relay_url(), *c.url);
    }
  }
}

TEST_F(RelayClient, RegisterAndHeartbeatFramesCarryTheProof) {
  world.environment.set("COLONY_SECRET", "k3y");
  auto link = make();
  const std::string& node = link->identity().node_id;
  const Json reg = *parse_message(link->register_frame());
  std::vector<std::string> keys;
  for (const auto& [key, value] : reg.items()) keys.push_back(key);
  // The order of the members is checked as well as their names, because Json keeps them as they
  // were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "node_id", "timestamp", "version", "display_name", "trust_level",
                                            "capabilities", "signatures_count", "auth_signature"}));
  // The proof is the HMAC-SHA256 of the node id, keyed with the value of COLONY_SECRET.
  EXPECT_EQ(reg["auth_signature"], common::hmac_sha256_hex("k3y", node));
  EXPECT_EQ(reg["capabilities"], Json::array({"darize", "threat_sharing", "pull"}));
  EXPECT_EQ(reg["trust_level"], 1);
  EXPECT_EQ(reg["timestamp"], world.clock.now());

  const Json beat = *parse_message(link->heartbeat_frame());
  // Compared as text, so the form of the numbers counts too: the timestamp and the uptime carry a
  // decimal, the two counts do not.
  EXPECT_EQ(common::dumps(beat), R"({"type": "heartbeat", "node_id": ")" + node +
                                     R"(", "timestamp": 1700000000.0, "version": "2.1.0", "signatures_count": 0, )"
                                     R"("uptime": 0.0, "threats_broadcast": 0})");
}

TEST_F(RelayClient, DispatchContainsHandlerFailuresAndIgnoresUnknownTypes) {
  auto link = make();
  const common::LogCapture log;
  // Types are matched exactly, so "Welcome" with a capital is unknown, and so is "register", which
  // this node sends but does not handle. A type that is not a text is logged as JSON. "pong" is
  // known and logs nothing, hence six messages but five lines.
  for (const char* raw : {R"({"type": "Welcome"})", R"({"type": "register"})", R"({"type": 5})", R"({"type": [1]})",
                          R"({"type": {"a": 1}})", R"({"type": "pong"})"}) {
    link->handle_message(*parse_message(raw));
  }
  EXPECT_EQ(log.text(),
            "DEBUG:oxlan.colony:Unknown message type: Welcome\n"
            "DEBUG:oxlan.colony:Unknown message type: register\n"
            "DEBUG:oxlan.colony:Unknown message type: 5\n"
            "DEBUG:oxlan.colony:Unknown message type: [1]\n"
            "DEBUG:oxlan.colony:Unknown message type: {\"a\": 1}\n");

  const common::LogCapture failures;
  // An object stands where the list of signatures belongs, so the handler fails. The dispatcher
  // logs that under the message's type and returns, and the next message is handled as usual.
  link->handle_message(Json{{"type", "welcome"}, {"latest_signatures", Json{{"a", 1}}}});
  // The 7 between two good ids stops the handler midway: "alpha" is already added, while "beta"
  // and the list of lost peers are not reached.
  link->handle_message(Json{{"type", "peer_update"},
                            {"new_peers", Json::array({"alpha", 7, "beta"})},
                            {"lost_peers", Json::array({"alpha"})}});
  EXPECT_TRUE(failures.contains("ERROR:oxlan.colony:Handler error for welcome: "));
  EXPECT_TRUE(failures.contains("ERROR:oxlan.colony:Handler error for peer_update: a peer id is not a text: 7"));
  const Json peers = link->peers().to_dict();
  EXPECT_TRUE(peers.contains("alpha"));  // applied before the failure, departures never reached
  EXPECT_FALSE(peers.contains("beta"));
}

TEST_F(RelayClient, WelcomePeerUpdateAndErrorNotices) {
  auto link = make();
  const common::LogCapture log;
  // Without a peer_count the number is taken as 0, as the first log line shows.
  link->handle_message(Json{{"type", "welcome"}});
  // Two good records and one with a bad hash. The bad one is refused by itself: it still counts
  // towards the total of 3, and the other two are stored.
  link->handle_message(Json{
      {"type", "welcome"},
      {"peer_count", 3},
      {"latest_signatures", Json::array({remote_record("a"), remote_record("b"), Json{{"threat_hash", "not hex"}}})}});
  // "a" is known from the list before, so just "c" is new: 1 of 2.
  link->handle_message(
      Json{{"type", "welcome"}, {"latest_signatures", Json::array({remote_record("a"), remote_record("c")})}});
  // "beta" arrives and leaves in the same message and "gamma" was not known, so "alpha" alone
  // remains. The +2 -2 in the log gives the lengths of the two lists, not what changed in the
  // table.
  link->handle_message(Json{{"type", "peer_update"},
                            {"peer_count", 2},
                            {"new_peers", Json::array({"alpha", "beta"})},
                            {"lost_peers", Json::array({"beta", "gamma"})}});
  link->handle_message(Json{{"type", "error"}});
  // Text from the relay is logged with its control characters escaped, so that it cannot steer the
  // terminal on which the log is shown.
  link->handle_message(Json{{"type", "error"}, {"error", "bad \x1b[31m thing"}});
  EXPECT_EQ(log.text(),
            "INFO:oxlan.colony:Registered with colony \u2014 0 peers online\n"
            "INFO:oxlan.colony:Registered with colony \u2014 3 peers online\n"
            "INFO:oxlan.colony:Registered with colony \u2014 0 peers online\n"
            "DEBUG:oxlan.colony:Peer update: 2 online (+2 -2)\n"
            "ERROR:oxlan.colony:Colony relay error: Unknown error\n"
            "ERROR:oxlan.colony:Colony relay error: bad \\x1b[31m thing\n");
  // What the lists brought is told once the store holds it, each list's lines together.
  EXPECT_EQ(link->stats().signatures_pulled, 0);
  const common::LogCapture written;
  // The handlers put records in the cache; this call writes the store and then tells of them.
  // Keeping the steps apart lets the test check that nothing was counted before.
  link->write_received_records();
  EXPECT_EQ(written.text(),
            "INFO:oxlan.colony:Welcome bundle: 2 new signatures from 3 total\n"
            "WARNING:oxlan.colony:Refused 1 signature entry from the relay: member \"threat_hash\" is not a SHA-256 "
            "digest in hexadecimal\n"
            "INFO:oxlan.colony:Welcome bundle: 1 new signatures from 2 total\n");
  EXPECT_EQ(link->stats().signatures_pulled, 3);
  EXPECT_EQ(link->peers().count(), 1u);
  // Each of the three welcomes prints this line, not just the first.
  EXPECT_EQ(console.count("  [COLONY] Connected \u2014 registered as node " + link->identity().node_id), 3);
  const std::string events = testing::slurp(home.path() / ".oxlan/colony/events.jsonl");
  EXPECT_NE(events.find(R"("event": "connected", "peer_count": 3})"), std::string::npos);
  EXPECT_NE(events.find(R"("event": "relay_error", "error": "Unknown error"})"), std::string::npos);
}

TEST_F(RelayClient, ReceivedRecordsAreCheckedStoredOnceAndHandedToTheHost) {
  std::vector<std::string> handed;
  HiveLinkOptions options;
  // Throws on each record, to show that a failing host callback does not keep the later records
  // from being handed over and counted.
  options.on_threat_received = [&](const ThreatBroadcast& record) {
    handed.push_back(record.threat_label);
    throw std::runtime_error("ignored");
  };
  auto link = make(std::move(options));
  const std::string own = link->identity().node_id;
  // The limit on hops is inclusive: a record with 5 is still taken, one with 6 is dropped.
  Json over = remote_record("hops");
  over["hop_count"] = 6;
  Json at_limit = remote_record("limit");
  at_limit["hop_count"] = 5;
  Json whole = remote_record("whole");
  // A whole number has to be accepted as a severity, and it is logged as 1 rather than 1.0.
  whole["severity"] = 1;

  const common::LogCapture log;
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", remote_record("one")}, {"from_node", "peer-1"}});
  // The same record again; it is already held, so it must not be counted or handed over twice.
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", remote_record("one")}, {"from_node", "peer-1"}});
  // This node is named as the sender, so the record is its own coming back and is not stored.
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", remote_record("mine")}, {"from_node", own}});
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", over}});
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", at_limit}});
  // Here the record's members sit beside the type rather than in a "vaccination" object, and the
  // handler takes that form too. No from_node is added, and the log names oxlan-aaaaaaaaaaaa as
  // the source.
  Json flat = whole;
  flat["type"] = "vaccination";
  link->handle_message(flat);
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", "text"}});
  // Stored at once, told of (counted, logged, handed over) once the store's write has landed.
  EXPECT_TRUE(link->sig_cache().holds(digest("one")));
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(link->stats().threats_received, 0);
  EXPECT_FALSE(log.contains("New threat from"));
  link->write_received_records();

  // Three of the seven messages get this far. The repeat, the node's own record, the one over the
  // hop limit and the one that is not an object drop out.
  EXPECT_EQ(handed, (std::vector<std::string>{"label one", "label limit", "label whole"}));
  EXPECT_EQ(link->stats().threats_received, 3);
  EXPECT_EQ(link->identity().total_threats_received.load(), 3);
  EXPECT_TRUE(log.contains("INFO:oxlan.colony:New threat from peer-1: label one (severity: 0.85)"));
  EXPECT_TRUE(log.contains("INFO:oxlan.colony:New threat from oxlan-aaaaaaaaaaaa: label whole (severity: 1)"));
  EXPECT_TRUE(log.contains("DEBUG:oxlan.colony:Dropping threat broadcast m-hops: max hops exceeded"));
  EXPECT_TRUE(log.contains("ERROR:oxlan.colony:Handler error for vaccination: the vaccination is not an object"));
  // Two messages came from peer-1, but the repeat adds nothing to its count.
  EXPECT_EQ(link->peers().to_dict()["peer-1"]["threats_broadcast"], 1);
  EXPECT_TRUE(link->sig_cache().get_all_hashes().contains(digest("one")));
  EXPECT_FALSE(link->sig_cache().get_all_hashes().contains(digest("mine")));

  const common::LogCapture bundle_log;
  link->handle_message(Json{{"type", "sig_bundle"}});
  link->handle_message(
      Json{{"type", "sig_bundle"},
           {"signatures", Json::array({remote_record("one"), remote_record("x"), remote_record("y")})}});
  link->write_received_records();
  // The bundle without signatures leaves no line at all, and "one" is already stored, so 2 of 3
  // are new. Bundled records count as signatures_pulled, not as threats_received.
  EXPECT_EQ(bundle_log.text(), "INFO:oxlan.colony:Signature bundle: 2 new from 3 total\n");
  EXPECT_EQ(link->stats().signatures_pulled, 2);
}

// While the store cannot be written, received records are held and nothing is told of them:
// not counted, logged, written to the event log or handed to the host; the first write that
// lands tells of them all, in the order they came.
TEST_F(RelayClient, ReceivedRecordsAreToldOfOnlyOnceTheStoreHoldsThem) {
  std::vector<std::string> handed;
  HiveLinkOptions options;
  options.on_threat_received = [&](const ThreatBroadcast& record) { handed.push_back(record.threat_label); };
  auto link = make(std::move(options));
  const std::filesystem::path store = home.path() / ".oxlan/threats.json";
  const std::filesystem::path events = home.path() / ".oxlan/colony/events.jsonl";
  std::filesystem::create_directories(store);  // in the file's place: no write lands
  const common::LogCapture log;
  link->handle_message(Json{{"type", "vaccination"}, {"vaccination", remote_record("first")}, {"from_node", "peer-1"}});
  // This write fails, so "first" stays held while a list and another record come in behind it.
  link->write_received_records();
  link->handle_message(Json{{"type", "sig_bundle"}, {"signatures", Json::array({remote_record("listed")})}});
  link->handle_message(
      Json{{"type", "vaccination"}, {"vaccination", remote_record("second")}, {"from_node", "peer-1"}});
  link->write_received_records();
  EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Cannot write the signature store")) << log.text();
  EXPECT_FALSE(log.contains("New threat from"));
  EXPECT_FALSE(log.contains("Signature bundle"));
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(link->stats().threats_received, 0);
  EXPECT_EQ(link->stats().signatures_pulled, 0);
  // Two single records and one list are waiting; the failed writes have dropped none of them.
  EXPECT_EQ(link->waiting_announcements(), 3u);
  EXPECT_EQ(testing::slurp(events).find("threat_received_event"), std::string::npos);

  // Clears the path, so the next write can land. No new message arrives in between, so that call
  // has to work through what was held.
  std::filesystem::remove(store);
  const common::LogCapture written;
  link->write_received_records();
  const std::string stored = testing::slurp(store);
  for (const char* seed : {"first", "listed", "second"}) EXPECT_NE(stored.find(digest(seed)), std::string::npos);
  EXPECT_EQ(written.text(),
            "INFO:oxlan.colony:New threat from peer-1: label first (severity: 0.85)\n"
            "INFO:oxlan.colony:Signature bundle: 1 new from 1 total\n"
            "INFO:oxlan.colony:New threat from peer-1: label second (severity: 0.85)\n");
  EXPECT_EQ(handed, (std::vector<std::string>{"label first", "label second"}));
  EXPECT_EQ(link->stats().threats_received, 2);
  EXPECT_EQ(link->stats().signatures_pulled, 1);
  EXPECT_EQ(link->waiting_announcements(), 0u);
  const std::string told = testing::slurp(events);
  EXPECT_NE(told.find(digest("first")), std::string::npos);
  EXPECT_NE(told.find(digest("second")), std::string::npos);
}

TEST_F(RelayClient, BroadcastCompletesSignsCachesAndQueues) {
  // Set to show that it plays no part here: the signature expected below comes from the identity's
  // own key through sign_message.
  world.environment.set("COLONY_SECRET", "ignored for records");
  auto link = make();
  ThreatBroadcast record;
  record.threat_hash = digest("incident");
  record.threat_label = "ssh key read";
  record.severity = 0.7;
  // With the id cleared and the time at zero, broadcast_threat has to fill in both. It completes
  // the caller's record in place, which is what the checks after the call read.
  record.message_id.clear();
  record.timestamp = 0.0;
  const common::LogCapture log;
  ASSERT_TRUE(link->broadcast_threat(record).ok());
  EXPECT_EQ(record.source_node_id, link->identity().node_id);
  // Four characters of "sig-" and 16 more behind them.
  EXPECT_EQ(record.message_id.size(), 20u);
  EXPECT_TRUE(record.message_id.starts_with("sig-"));
  EXPECT_EQ(record.timestamp, world.clock.now());

  // The signature covers the record with its signature member emptied, since it cannot cover
  // itself. Sorting the keys makes the signed text independent of the order in which the members
  // are held.
  ThreatBroadcast unsigned_copy = record;
  unsigned_copy.signature.clear();
  common::JsonTextOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(record.signature, link->identity().sign_message(common::dumps(unsigned_copy.to_dict(), sorted)));

  const std::optional<std::string> frame = link->take_frame();
  ASSERT_TRUE(frame);
  const Json parsed = *parse_message(*frame);
  // Outgoing records travel as "vaccinate" under "threat_msg", while incoming ones arrive as
  // "vaccination".
  EXPECT_EQ(parsed["type"], "vaccinate");
  EXPECT_EQ(parsed["threat_msg"], record.to_dict());
  EXPECT_TRUE(link->sig_cache().get_all_hashes().contains(record.threat_hash));
  EXPECT_EQ(link->stats().threats_broadcast, 1);
  EXPECT_TRUE(log.contains(
      "INFO:oxlan.colony:Broadcasting threat: ssh key read (hash: " + record.threat_hash.substr(0, 16) + "...)"));

  link->pull_latest_signatures();
  const Json pull = *parse_message(*link->take_frame());
  // The pull reaches back 72 hours, or 259200 seconds: with the clock at 1700000000 it asks from
  // 1699740800 on. known_hashes lists what the cache holds, here the record just broadcast.
  EXPECT_EQ(pull["since_timestamp"], world.clock.now() - 72 * 3600.0);
  EXPECT_EQ(pull["known_hashes"], Json::array({record.threat_hash}));
  EXPECT_TRUE(log.contains("INFO:oxlan.colony:Pulling signatures from colony (since 72.0h ago)"));
}

// A record too large for an entry is one neither this node nor its peers would keep: it is not
// sent, and the caller is told. One that fits, a long kill reason and all, goes out.
TEST_F(RelayClient, ARecordTooLargeToKeepIsNotSent) {
  auto link = make();
  ThreatBroadcast record;
  record.threat_hash = digest("huge");
  // The reason alone is as long as a whole entry may be, so the other members push the record over
  // the limit.
  record.kill_reason = std::string(SignatureCache::kMaxEntryBytes, 'r');
  record.threat_label = record.kill_reason;
  const common::LogCapture log;
  const common::Expected<void> sent = link->broadcast_threat(record);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Threat record not broadcast: threat record larger than 16384 bytes");
  EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Threat record not broadcast: threat record larger than 16384 bytes"));
  // The refusal comes before any effect: nothing is queued, counted or cached.
  EXPECT_EQ(link->queued_frames(), 0u);
  EXPECT_EQ(link->stats().threats_broadcast, 0);
  EXPECT_FALSE(link->sig_cache().get_all_hashes().contains(record.threat_hash));

  // Reason and label together take 12000 characters, which leaves 4384 of the 16384 bytes for the
  // other members.
  record.kill_reason = std::string(6000, 'r');
  record.threat_label = record.kill_reason;
  ASSERT_TRUE(link->broadcast_threat(record).ok());
  EXPECT_EQ(link->queued_frames(), 1u);
  EXPECT_TRUE(link->sig_cache().get_all_hashes().contains(record.threat_hash));
}

TEST_F(RelayClient, TheSendQueueKeepsTheNewestThousandAndTakesFramesBackAtTheFront) {
  auto link = make();
  // Runs from 0 to 1000, which is 1001 frames, one more than the queue holds; "f0", the oldest, is
  // dropped.
  for (int i = 0; i <= 1000; ++i) link->enqueue("f" + std::to_string(i));
  EXPECT_EQ(link->queued_frames(), 1000u);
  EXPECT_EQ(link->take_frame(), "f1");
  // Taking "f1" left 999 frames, so this one fits again and fills the queue. The next put_back
  // goes in front of it and pushes "f1000" out at the far end, so "again", "f1" and "f2" come out
  // in that order.
  link->put_back("f1");
  link->put_back("again");  // full: the newest is dropped
  EXPECT_EQ(link->take_frame(), "again");
  EXPECT_EQ(link->take_frame(), "f1");
  EXPECT_EQ(link->take_frame(), "f2");
}

TEST_F(RelayClient, StopBeforeStartSavesTheStores) {
  auto link = make();
  const common::LogCapture log;
  // Stopping has to work on a link that was not started and again on one already stopped; each
  // call succeeds and logs its line.
  ASSERT_TRUE(link->stop().ok());
  ASSERT_TRUE(link->stop().ok());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".oxlan/colony/peers.json"));
  EXPECT_EQ(log.text(), "INFO:oxlan.colony:Hive link stopped\nINFO:oxlan.colony:Hive link stopped\n");
  EXPECT_EQ(link->state(), ConnectionState::DISCONNECTED);
}

}  // namespace
}  // namespace oxlan::hive_link
