// The relay client against a local relay: registration, heartbeats, what the relay sends, the
// reconnection sequence, TLS checks, a misbehaving relay, and stopping in every phase.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/name_resolver.hpp"
#include "hive_link/hive_link.hpp"
#include "local_relay.hpp"
#include "relay_test_support.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::hive_link {
namespace {

using common::Json;
using relay_testing::digest;
using relay_testing::eventually;
using relay_testing::RecordingLines;
using relay_testing::remote_record;
using relay_testing::StateLog;
using testing::LocalRelay;

// A port that nothing listens on (bound to find a free one, then closed without listening).
unsigned short closed_port() {
  // The kernel picks the port: the value-initialised address leaves sin_port at 0, bind assigns a
  // free one, and getsockname writes it back into the same struct. Loopback keeps the socket off
  // outside interfaces.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // getsockname reads this as the room available and overwrites it with the length used, so it has
  // to hold the struct's size before the call.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // sin_port is in network byte order, and callers paste the number into a URL, so it is converted
  // here.
  return ntohs(address.sin_port);
}

// Gives each test its own home directory, fake world, console and state log. Tests create their
// links as locals, so a link is destroyed before the members that its callback and references
// point to.
class RelaySession : public ::testing::Test {
 protected:
  // The tests assert on log text, so the logger's level is fixed here instead of depending on the
  // surrounding configuration. The destructor puts it back to kNotSet, since the logger is shared
  // by name and the setting would otherwise carry over into later tests.
  RelaySession() {
    common::Logger::get("oxlan.colony").set_level(common::LogLevel::kInfo);
    ca_file = scratch.write("ca.pem", testing::TestCertificates::instance().ca);
    // The test CA is named through the fake world's environment, not the process's, so the TLS
    // tests can have their relay's certificate accepted without touching the machine's own trust
    // store.
    world.environment.set("SSL_CERT_FILE", ca_file.string());
  }

  ~RelaySession() override { common::Logger::get("oxlan.colony").set_level(common::LogLevel::kNotSet); }

  // Builds a link wired to the fixture's console and state log. The resolver is read at the moment
  // of the call, so a test that wants its own must set the member first and keep the object alive
  // as long as the link. The pause scale of 0.001 shortens the reconnection waits, while the log
  // still shows the unscaled seconds.
  std::unique_ptr<HiveLink> make(const std::string& url, bool auto_pull = true) {
    HiveLinkOptions options;
    options.relay_url = url;
    options.auto_pull_on_connect = auto_pull;
    options.on_state_change = [this](ConnectionState state) { states.add(state); };
    common::Context context = world.context();
    context.resolver = resolver;
    auto link = HiveLink::create(context, console, std::move(options));
    // gtest's ASSERT macros return void and so cannot be used in a function that returns a value,
    // hence EXPECT here.
    EXPECT_TRUE(link.ok());
    (*link)->timing.pause_scale = 0.001;
    return std::move(*link);
  }

  // Declaration order matters: world is initialised from home.path(), so home has to come before
  // it.
  testing::TempDir home;
  testing::TempDir scratch;
  std::filesystem::path ca_file;
  testing::FakeWorld world{home.path()};
  const common::NameResolver* resolver = nullptr;
  RecordingLines console;
  // Collects states for the whole test, across all links made by it. Tests that loop over cases
  // therefore wait for a running number of occurrences, not for the first one.
  StateLog states;
};

// Follows one session from a frame queued before the start to the files left after the stop. Each
// wait is on something the relay or the link has recorded, because the link works in the
// background and its effects arrive in their own time.
TEST_F(RelaySession, RegistersReceivesWhatTheRelaySendsSharesAndStops) {
  LocalRelay relay;
  relay.set_welcome_signatures(Json::array({remote_record("welcome")}));
  // "welcome" is in both answers, so three records are offered but two are distinct, which is the
  // number signatures_pulled has to reach below.
  relay.set_pull_answer(Json::array({remote_record("pulled"), remote_record("welcome")}));
  auto link = make(relay.url());
  link->timing.heartbeat_interval = 0.05;
  // Queued while there is no connection yet. It must survive until the session opens, and it then
  // leaves ahead of the registration, which is why it is expected as frames[0].
  link->enqueue(R"({"type": "queued before"})");
  link->start();
  const std::string node = link->identity().node_id;

  ASSERT_TRUE(relay.wait_until([&] { return relay.registered() == std::vector<std::string>{node}; }));
  ASSERT_TRUE(relay.wait_until([&] { return relay.frames_of_type("heartbeat").size() >= 2; }));
  // One snapshot serves both the order checks and the byte sum below. Two heartbeats have already
  // arrived by now, so later ones may be missing from it, which does no harm because heartbeats
  // are left out of the sum.
  const std::vector<Json> frames = relay.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "queued before");
  EXPECT_EQ(frames[1]["type"], "register");
  EXPECT_EQ(frames[2]["type"], "pull_signatures");
  // The expected signature is recomputed from the link's own node id, so the registration has to
  // be signed over the same id that identity() reports.
  EXPECT_EQ(frames[1]["auth_signature"], common::hmac_sha256_hex("oxlan-colony-hive-public", node));
  ASSERT_TRUE(eventually([&] { return link->stats().signatures_pulled == 2; }));
  EXPECT_EQ(console.count("  [COLONY] Connected \u2014 registered as node " + node), 1);
  EXPECT_EQ(link->state(), ConnectionState::CONNECTED);

  // Heartbeats go out beside the queue and are not counted as sent.
  std::int64_t queued_bytes = 0;
  // Each frame is serialised again with common::dumps and its size added, so the equality holds as
  // long as the link sends that same form. The check has to come before broadcast_threat, which
  // queues a frame that the snapshot does not contain.
  for (const Json& frame : frames) {
    if (frame["type"] != "heartbeat") queued_bytes += static_cast<std::int64_t>(common::dumps(frame).size());
  }
  EXPECT_EQ(link->stats().bytes_sent, queued_bytes);

  relay.send_text(common::dumps(
      Json{{"type", "vaccination"}, {"vaccination", remote_record("pushed")}, {"from_node", "oxlan-bbbbbbbbbbbb"}}));
  ASSERT_TRUE(eventually([&] { return link->stats().threats_received == 1; }));
  // Received records reach the store with the session's next write of them.
  EXPECT_TRUE(eventually(
      [&] { return testing::slurp(home.path() / ".oxlan/threats.json").find(digest("pushed")) != std::string::npos; }));

  ThreatBroadcast mine;
  mine.threat_hash = digest("mine");
  mine.threat_label = "mine";
  ASSERT_TRUE(link->broadcast_threat(mine).ok());
  ASSERT_TRUE(relay.wait_until([&] { return relay.frames_of_type("vaccinate").size() == 1; }));
  EXPECT_EQ(relay.frames_of_type("vaccinate")[0]["threat_msg"]["threat_hash"], digest("mine"));

  // The state file is read after stop() has returned, so the test sees what a finished session
  // leaves on disk.
  ASSERT_TRUE(link->stop().ok());
  EXPECT_EQ(link->state(), ConnectionState::DISCONNECTED);
  EXPECT_EQ(states.states().back(), ConnectionState::DISCONNECTED);
  EXPECT_TRUE(relay.wait_until([&] { return relay.connections_open() == 0; }));
  const Json state = common::parse_json(testing::slurp(home.path() / ".oxlan/colony/state.json")).value();
  // The total is 1 although the welcome and the pull also delivered records: the pushed
  // vaccination counts as a received threat, the pulled signatures do not.
  EXPECT_EQ(state["total_threats_received"], 1);
  EXPECT_EQ(state["total_threats_broadcast"], 1);
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".oxlan/colony/peers.json"));
}

TEST_F(RelaySession, ReconnectPausesGrowToTheCeilingAndTheFirstFailureIsShownOnce) {
  const common::LogCapture log;
  auto link = make("ws://127.0.0.1:" + std::to_string(closed_port()) + "/colony");
  link->start();
  // Takes a fresh copy of the log on each call, so it can be polled while the link is still adding
  // lines.
  const auto waits = [&] {
    std::vector<std::string> out;
    for (const common::LogRecord& record : log.records()) {
      if (record.message.starts_with("Reconnecting in ")) out.push_back(record.message);
    }
    return out;
  };
  // At face value the twelve pauses before the thirteenth message add up to 1154 seconds, over 19
  // minutes; the pause scale set in make() is what lets this finish in time.
  ASSERT_TRUE(eventually([&] { return waits().size() >= 13; }));
  ASSERT_TRUE(link->stop().ok());
  // Each pause is 1.5 times the one before, capped at 300, and rounded just for display: 5, 7.5
  // shown as 8, 11.25 as 11, 16.875 as 17. Growing from the rounded 8 would give 12 instead of 11.
  // After 288 the next step would be about 432, so the ceiling of 300 takes over and stays.
  const std::vector<std::string> expected = {"5",  "8",   "11",  "17",  "25",  "38", "57",
                                             "85", "128", "192", "288", "300", "300"};
  const std::vector<std::string> seen = waits();
  // Loops over the expected values, not the seen ones, because the link may have logged further
  // pauses before stop() took effect. The same reason makes the reconnect count a lower bound.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], "Reconnecting in " + expected[i] + "s...");
  // The whole console output is compared, so a second failure line from any of the later attempts
  // would fail the test.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"  [COLONY] Connection failed: Connection refused"});
  EXPECT_GE(link->stats().reconnect_count, 13);
  const std::vector<ConnectionState> seen_states = states.states();
  ASSERT_GE(seen_states.size(), 4u);
  EXPECT_EQ(std::vector<ConnectionState>(seen_states.begin(), seen_states.begin() + 4),
            (std::vector<ConnectionState>{ConnectionState::CONNECTING, ConnectionState::RECONNECTING,
                                          ConnectionState::CONNECTING, ConnectionState::RECONNECTING}));
  EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Connection lost: Connection refused"));
}

TEST_F(RelaySession, AMisbehavingRelayEndsTheSessionAndTheClientComesBack) {
  struct Case {
    std::string name;
    std::function<void(LocalRelay&)> misbehave;
    std::string reason;
  };
  // The oversized text is a single byte past kMaxFrameBytes, the smallest message that must be
  // refused. The dropped connection has an empty reason, so that case checks the start of the
  // message and leaves its ending open.
  const std::vector<Case> cases = {
      {"binary", [](LocalRelay& relay) { relay.send_binary("\x01\x02"); }, "the relay sent a binary frame"},
      {"oversized", [](LocalRelay& relay) { relay.send_text(std::string(kMaxFrameBytes + 1, ' ')); },
       "The WebSocket message exceeded the locally configured limit"},
      {"drop", [](LocalRelay& relay) { relay.drop_all(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::LogCapture log;
    // A new relay and link for each case start the counters from zero, so two registrations and
    // one reconnect belong to this case alone.
    LocalRelay relay;
    auto link = make(relay.url(), false);
    link->start();
    ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
    c.misbehave(relay);
    ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 2; }));
    EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Connection lost: " + c.reason));
    EXPECT_EQ(link->stats().reconnect_count, 1);
    ASSERT_TRUE(link->stop().ok());
  }
}

// A relay that sends what breaks the WebSocket protocol and then stays silent is left at once:
// the node sends its close, waits a moment for the relay's answer, ends the session naming the
// fault and comes back, where it once looked connected until its ping went unanswered.
TEST_F(RelaySession, AFrameThatBreaksTheProtocolEndsTheSessionAtOnce) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string told;
    bool tls = false;
  };
  // Takes ints because values such as 0x83 do not fit a signed char and would be rejected as
  // narrowing in a braced list. The padding supplies payload bytes for a header that announces a
  // length.
  const auto bytes = [](std::initializer_list<int> values, std::size_t padding = 0) {
    std::string out;
    for (const int value : values) out += static_cast<char>(value);
    return out + std::string(padding, 'p');
  };
  // Every entry is a raw frame, header included. In the long ping, 0x7E says that a 16-bit length
  // follows, and 0x00C8 is 200, matching the padding; control frames may carry at most 125 bytes.
  // In the close frame 0x03ED is 1005, a code that must not be sent on the wire. The fragmented
  // ping differs from an ordinary one by its missing final-fragment bit.
  const std::vector<Case> cases = {
      {"reserved opcode", bytes({0x83, 0x00}), "The WebSocket frame contained an illegal opcode"},
      {"reserved bits", bytes({0xA1, 0x01, 'a'}), "The WebSocket frame contained illegal reserved bits"},
      {"masked", bytes({0x81, 0x81, 0x01, 0x02, 0x03, 0x04, 'a' ^ 0x01}), "The WebSocket frame was masked"},
      {"ping of 200 bytes", bytes({0x89, 0x7E, 0x00, 0xC8}, 200), "The WebSocket control frame size was invalid"},
      {"fragmented ping", bytes({0x09, 0x00}), "The WebSocket control frame was fragmented"},
      {"close code 1005", bytes({0x88, 0x02, 0x03, 0xED}), "The WebSocket close frame reason code was invalid"},
      {"data frame inside a fragmented message", bytes({0x01, 0x01, 'a', 0x81, 0x01, 'b'}),
       "The WebSocket data frame was unexpected"},
      {"reserved opcode over TLS", bytes({0x83, 0x00}), "The WebSocket frame contained an illegal opcode", true},
  };
  // Each case connects twice, so the count rises by two per case: the first case waits for the 1st
  // and 2nd CONNECTED, the next for the 3rd and 4th.
  int connected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::LogCapture log;
    LocalRelay relay(LocalRelay::Options{.tls = c.tls});
    relay.set_silent(true);  // reads nothing: neither the node's frames nor its close
    auto link = make(relay.url(), false);
    // Only the fault can end the session in time: no ping goes out meanwhile.
    link->timing.ping_interval = 600.0;
    // The silent relay never answers the node's close, so the full wait is spent in each case; a
    // short one keeps the loop quick.
    link->timing.close_wait = 0.1;
    link->start();
    // The state log stands in for the usual wait on registered(), since a relay that reads nothing
    // never sees the registration.
    ASSERT_TRUE(states.wait_for(ConnectionState::CONNECTED, ++connected));
    // The node may hold the relay's answer to its handshake before the relay holds the
    // connection among those it sends to.
    ASSERT_TRUE(relay.wait_until([&] { return relay.connections_open() == 1; }));
    const auto sent = std::chrono::steady_clock::now();
    relay.send_raw(c.bytes);
    ASSERT_TRUE(relay.wait_until([&] { return relay.connections_accepted() == 2; }, std::chrono::seconds(6)))
        << log.text();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(6));
    EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Connection lost: the relay broke the WebSocket protocol: " + c.told))
        << log.text();
    EXPECT_EQ(link->stats().reconnect_count, 1);
    // The second CONNECTED must be waited for before stop(). Stopping earlier could cut the new
    // connection short, and the running count would then be one too high for the next case.
    ++connected;  // the second connection
    ASSERT_TRUE(states.wait_for(ConnectionState::CONNECTED, connected));
    ASSERT_TRUE(link->stop().ok());
  }
}

TEST_F(RelaySession, BadFramesAreCountedAndDroppedWithoutEndingTheSession) {
  LocalRelay relay;
  auto link = make(relay.url(), false);
  link->start();
  ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return link->stats().bytes_received > 0; }));
  // The baseline is taken once the relay's first bytes have been counted. Without the wait above,
  // its answer to the registration could land after this line and be added to the difference.
  const std::int64_t before = link->stats().bytes_received;
  const common::LogCapture log;
  // The last text is a well-formed error message that serves as a marker: messages arrive in
  // order, so once it shows up in the log, the five bad ones before it have been handled too.
  const std::vector<std::string_view> sent_texts = {
      "{not json",      "[1, 2]",        R"({"no": "type"})",
      R"({"type": 7})", "\"caf\u00e9\"", R"({"type": "error", "error": "after the bad ones"})"};
  for (const std::string_view text : sent_texts) relay.send_text(std::string(text));
  ASSERT_TRUE(eventually([&] { return log.contains("Colony relay error: after the bad ones"); }));
  std::int64_t sent = 0;
  for (const std::string_view text : sent_texts) {
    // bytes_received counts characters, not bytes, so UTF-8 continuation bytes (binary 10xxxxxx)
    // are skipped. The quoted café takes 7 bytes but counts as 6: for the é, 0xC3 is counted and
    // 0xA9 is not.
    for (const char c : text) sent += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  EXPECT_EQ(link->stats().bytes_received - before, sent);
  EXPECT_EQ(link->stats().reconnect_count, 0);
  EXPECT_EQ(relay.connections_accepted(), 1);
  ASSERT_TRUE(link->stop().ok());
}

TEST_F(RelaySession, ASilentRelayIsLeftWhenItsPongDoesNotCome) {
  LocalRelay relay;
  relay.set_silent(true);
  const common::LogCapture log;
  auto link = make(relay.url(), false);
  // A ping goes out soon after connecting and its pong is overdue 0.1 s later. The same 0.1
  // appears in the expected log message, so the two have to be changed together.
  link->timing.ping_interval = 0.05;
  link->timing.pong_timeout = 0.1;
  link->start();
  ASSERT_TRUE(states.wait_for(ConnectionState::RECONNECTING));
  EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Connection lost: no pong from the relay within 0.1 s"));
  ASSERT_TRUE(link->stop().ok());
}

// The relay's pong to the node's ping is taken as soon as it arrives, ahead of the frames the
// node still has to handle: a host that spends a while on each record (a slow disk, say) does
// not make the node give up on a relay that answers.
TEST_F(RelaySession, ThePongIsTakenAheadOfFramesStillToBeHandled) {
  LocalRelay relay;
  const common::LogCapture log;
  // The callback below increments this from the link's side while the test polls it, hence the
  // atomic. It is declared before the link so that it outlives it.
  std::atomic<int> handled{0};
  HiveLinkOptions options;
  options.relay_url = relay.url();
  options.auto_pull_on_connect = false;
  options.on_threat_received = [&](const ThreatBroadcast&) {
    // The host's own slow work on each record (the very condition under test, not a wait).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++handled;
  };
  // Built by hand because make() offers no way to set on_threat_received. The link made here has
  // neither the shortened pauses nor the state log.
  common::Context context = world.context();
  auto made = HiveLink::create(context, console, std::move(options));
  ASSERT_TRUE(made.ok());
  auto& link = *made;
  link->timing.ping_interval = 0.2;
  // Handling the flood takes at least 60 times 50 ms, or 3 seconds, twice this timeout. A pong
  // that had to queue behind the records would come too late, and the session would end.
  link->timing.pong_timeout = 1.5;
  link->start();
  ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
  std::vector<std::string> flood;
  // The number in each name makes the 60 records distinct, so none can pass for a repeat of
  // another and the callback count can reach 60.
  for (int n = 0; n < 60; ++n) {
    flood.push_back(common::dumps(Json{{"type", "vaccination"},
                                       {"vaccination", remote_record("slow " + std::to_string(n))},
                                       {"from_node", "oxlan-bbbbbbbbbbbb"}}));
  }
  relay.send_texts(std::move(flood));
  ASSERT_TRUE(eventually([&] { return handled.load() == 60; }, std::chrono::seconds(120))) << log.text();
  EXPECT_EQ(link->stats().reconnect_count, 0) << log.text();
  EXPECT_EQ(relay.connections_accepted(), 1);
  EXPECT_FALSE(log.contains("no pong")) << log.text();
  ASSERT_TRUE(link->stop().ok());
}

// When the relay ends the session the node is no longer connected while it waits to come back;
// a close that does not say the session is simply over (1000) or the relay is going away (1001)
// is logged once, with its code and the relay's reason, and shown as the first failure.
TEST_F(RelaySession, ARelaysCloseLeavesTheConnectedStateAndAnUnusualCodeIsToldOnce) {
  struct Case {
    int code;
    std::string reason;
    std::string told;  // the failure, or empty for an orderly end
  };
  // The control byte in the 1008 reason must come out as the visible text \x1b, so a relay cannot
  // send terminal sequences to the console or log. Code 1011 has no reason and so no trailing
  // colon, and 4000 has no standard meaning, so just the number is shown.
  const std::vector<Case> cases = {
      {1000, "done", ""},
      {1001, "restarting", ""},
      {1008, "you are \x1b[31mbanned",
       "the relay closed the session (code 1008, policy violation): you are \\x1b[31mbanned"},
      {1011, "", "the relay closed the session (code 1011, internal error)"},
      {4000, "custom", "the relay closed the session (code 4000): custom"},
  };
  int ends = 0;
  for (const Case& c : cases) {
    LocalRelay relay;
    const common::LogCapture log;
    // A console for this case alone, so that each case's failure line counts from zero; the
    // fixture's console would add up the lines of all cases.
    RecordingLines lines;
    HiveLinkOptions options;
    options.relay_url = relay.url();
    options.auto_pull_on_connect = false;
    options.on_state_change = [this](ConnectionState state) { states.add(state); };
    auto made = HiveLink::create(world.context(), lines, std::move(options));
    ASSERT_TRUE(made.ok());
    auto& link = *made;
    // This link does not go through make(), so its pauses are not scaled down.
    link->timing.reconnect_delay = 3600.0;  // the wait outlasts the test; stop() ends it
    link->start();
    ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return link->state() == ConnectionState::CONNECTED; }));
    relay.close_all(c.code, c.reason);
    ASSERT_TRUE(states.wait_for(ConnectionState::RECONNECTING, ++ends)) << c.code;
    EXPECT_EQ(link->state(), ConnectionState::RECONNECTING) << c.code;
    // The counts below are taken after the link has announced its pause. An orderly close is
    // expected to log no loss, and checking that too early would prove nothing.
    ASSERT_TRUE(eventually([&] { return log.contains("Reconnecting in 3600s..."); })) << c.code;
    const std::vector<common::LogRecord> records = log.records();
    const auto told = std::count_if(records.begin(), records.end(), [](const common::LogRecord& r) {
      return r.message.starts_with("Connection lost");
    });
    if (c.told.empty()) {
      EXPECT_EQ(told, 0) << c.code << "\n" << log.text();
      EXPECT_EQ(lines.count("  [COLONY] Connection failed"), 0) << c.code;
      // An orderly end does not count as a reconnect even though the state is RECONNECTING,
      // whereas the other codes raise the count to 1.
      EXPECT_EQ(link->stats().reconnect_count, 0) << c.code;
    } else {
      EXPECT_EQ(told, 1) << c.code << "\n" << log.text();
      EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Connection lost: " + c.told)) << log.text();
      EXPECT_EQ(lines.count("  [COLONY] Connection failed: " + c.told), 1) << c.code;
      EXPECT_EQ(link->stats().reconnect_count, 1) << c.code;
    }
    ASSERT_TRUE(link->stop().ok());
  }
}

TEST_F(RelaySession, TlsChecksTheCertificateAndTheHostName) {
  {
    LocalRelay relay(LocalRelay::Options{.tls = true});
    auto link = make(relay.url(), false);
    link->start();
    EXPECT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
    ASSERT_TRUE(link->stop().ok());
  }
  {
    LocalRelay relay(LocalRelay::Options{.tls = true});
    // The same certificate has to hold for the numeric address as well, not just for the host in
    // relay.url().
    auto link = make("wss://127.0.0.1:" + std::to_string(relay.port()) + "/colony", false);
    link->start();
    EXPECT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
    ASSERT_TRUE(link->stop().ok());
  }
  int failures = 0;
  // Three different defects must all stop the handshake with the same verification message.
  for (const testing::RelayCertificate certificate :
       {testing::RelayCertificate::kWrongHost, testing::RelayCertificate::kExpired,
        testing::RelayCertificate::kUntrusted}) {
    LocalRelay relay(LocalRelay::Options{.tls = true, .certificate = certificate});
    const common::LogCapture log;
    auto link = make(relay.url(), false);
    link->start();
    ASSERT_TRUE(states.wait_for(ConnectionState::RECONNECTING, ++failures));
    ASSERT_TRUE(link->stop().ok());
    // The registration is sent after the handshake, so a relay whose certificate is refused never
    // learns the node id.
    EXPECT_TRUE(relay.registered().empty());
    EXPECT_TRUE(log.contains("Connection lost: TLS handshake failed: certificate verify failed"));
  }
}

// The refusal takes the same route as a failed connection: it is logged as a loss and the link
// goes on to RECONNECTING, so it still has to be stopped.
TEST_F(RelaySession, PlainWebSocketIsOnlyForLoopback) {
  const common::LogCapture log;
  auto link = make("ws://relay.example:80/colony");
  link->start();
  ASSERT_TRUE(states.wait_for(ConnectionState::RECONNECTING));
  ASSERT_TRUE(link->stop().ok());
  EXPECT_TRUE(log.contains("Connection lost: plain ws:// is refused except to loopback addresses; use wss://"));
}

// A look-up that hangs until its caller gives up.
class HangingResolver : public common::NameResolver {
 public:
  common::Expected<std::vector<std::string>> resolve(std::string_view, std::stop_token stop,
                                                     std::chrono::milliseconds) const override {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // Nothing notifies the condition and the predicate stays false, so the wait ends when a stop
    // is requested on the token or after 60 seconds. That limit is well above the 10 seconds the
    // test allows, so a stop that failed to reach the look-up would show as a failure and not as
    // an endless hang.
    never.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
    return common::Error{"gave up"};
  }
};

TEST_F(RelaySession, StopEndsEveryPhaseAndTheClientStartsAgain) {
  // Declared before the link that keeps a pointer to it, so it is destroyed after that link.
  const HangingResolver hanging;
  resolver = &hanging;
  auto looking_up = make("wss://relay.example/colony");
  looking_up->start();
  ASSERT_TRUE(states.wait_for(ConnectionState::CONNECTING));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(looking_up->stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Links made from here on get no custom resolver; the first link took its pointer when it was
  // made.
  resolver = nullptr;

  // Capturing begins after the first link has stopped, so the checks at the end for "crashed" and
  // "Connection lost" concern the second link alone.
  const common::LogCapture log;
  LocalRelay relay;
  auto link = make(relay.url(), false);
  link->start();
  // A second start on a running link must change nothing except for the warning checked below.
  link->start();
  ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 1; }));
  ASSERT_TRUE(link->stop().ok());
  // The same object is started again after a stop, and the second registration shows that it
  // opened a new session.
  link->start();
  ASSERT_TRUE(relay.wait_until([&] { return relay.registered().size() == 2; }));
  // Called straight from the test, without the relay, to show that the event log still takes
  // entries after a restart. The file is read once stop() has returned.
  link->handle_message(Json{{"type", "error"}, {"error", "logged after restart"}});
  ASSERT_TRUE(link->stop().ok());
  EXPECT_TRUE(log.contains("WARNING:oxlan.colony:Hive link already running"));
  EXPECT_FALSE(log.contains("crashed"));
  EXPECT_FALSE(log.contains("Connection lost"));
  EXPECT_NE(testing::slurp(home.path() / ".oxlan/colony/events.jsonl").find("logged after restart"), std::string::npos);
}

}  // namespace
}  // namespace oxlan::hive_link
