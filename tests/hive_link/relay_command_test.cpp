// oxlan-colony's roads and the colony bridge.

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "hive_link/bridge.hpp"
#include "hive_link/colony_command.hpp"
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

// The run gets both --status and a relay address, yet its whole output must equal the status text,
// so any line of the connection road would fail the test. The node's id and name are not known
// beforehand, so the expected text takes them from the state.json that the run itself leaves in
// the empty home.
TEST(ColonyCommand, StatusOnAFreshHomeMakesTheIdentityAndReportsIt) {
  testing::TempDir home;
  const testing::ProgramRun run =
      testing::run_program("oxlan-colony", {"--status", "--connect", "ws://127.0.0.1:1/"}, home.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const Json state = common::parse_json(testing::slurp(home.path() / ".oxlan/colony/state.json")).value();
  // The rule is built by appending because U+2500 takes several bytes in UTF-8, so the
  // std::string(count, char) constructor cannot repeat it.
  const std::string rule = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\u2500";
    return text;
  }();
  EXPECT_EQ(run.out, "\n  Oxlan Colony Status\n  " + rule + "\n  Node ID:      " + state["node_id"].get<std::string>() +
                         "\n  Display Name: " + state["display_name"].get<std::string>() +
                         "\n  Trust Level:  PROBATIONARY\n  Signatures:   0\n  Threats Broadcast:     0\n"
                         "  Threats Received: 0\n\n");
}

TEST(ColonyCommand, ParseErrorsEndWithStatusTwo) {
  testing::TempDir home;
  // One case is an unknown option, the other a known option without its value; both must give the
  // usage text and status 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--connect"}}) {
    const testing::ProgramRun run = testing::run_program("oxlan-colony", args, home.path());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("usage: oxlan-colony"), std::string::npos);
  }
}

// The command runs on the test's own thread and gets its wait as a callback, so no real ten
// seconds pass. The first wait returns false and the road goes on to print a state line; the
// second returns true, which stands for the interrupt.
TEST(ColonyCommand, TheConnectionRoadPrintsTheStateUntilInterrupted) {
  testing::TempDir home;
  testing::FakeWorld world{home.path()};
  testing::LocalRelay relay;
  RecordingLines out;
  std::ostringstream err;
  int waits = 0;
  const int status = run_colony_command(
      {"--connect", relay.url()}, world.context(),
      ColonyCommandIo{out, err, [&](double seconds) {
                        EXPECT_EQ(seconds, 10.0);
                        if (waits++ == 0) {
                          // The relay's welcome is handled on the client's own thread:
                          // wait for its line so it comes before the status line.
                          EXPECT_TRUE(eventually([&] { return out.count("  [COLONY] Connected") == 1; }));
                          return false;
                        }
                        return true;
                      }});
  common::reset_logging();
  EXPECT_EQ(status, 0);
  const std::vector<std::string> lines = out.lines();
  // Stops the test here if lines are missing, since the fixed indexes below would otherwise read
  // past the end.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[1], "Connected to colony: " + relay.url());
  EXPECT_EQ(lines[2], "Press Ctrl+C to disconnect.");
  // Searched for at any position, because the client's thread writes its own lines among those of
  // the road.
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "  [colony] state=connected peers=0 sigs=0") != lines.end());
  EXPECT_EQ(lines.back(), "Disconnecting...");
}

// Each line of the simulation reaches the output while the simulation still runs: the clock
// the writer moves at every line shows in the frames printed later.
TEST(ColonyCommand, TheDemoRoadStreamsItsLines) {
  // Moves the world's clock a second at each line it is handed.
  class ClockedLines : public LineWriter {
   public:
    explicit ClockedLines(common::ManualClock& clock) : clock_(clock) {}
    void write_line(std::string_view line) override {
      // Stores a copy of the text, as the view is only sure to be valid during the call.
      lines.emplace_back(line);
      clock_.advance(1.0);
    }
    std::vector<std::string> lines;

   private:
    common::ManualClock& clock_;
  };
  testing::TempDir home;
  testing::FakeWorld world{home.path()};
  const double start = world.clock.now();
  ClockedLines out(world.clock);
  std::ostringstream err;
  const int status =
      run_colony_command({"--demo"}, world.context(), ColonyCommandIo{out, err, [](double) { return true; }});
  common::reset_logging();
  EXPECT_EQ(status, 0) << err.str();
  std::vector<double> stamps;
  for (const std::string& line : out.lines) {
    const std::size_t at = line.find("\"timestamp\": ");
    // The searched text `"timestamp": ` is 13 characters long, so the number starts at at + 13;
    // std::stod stops at the first character after it.
    if (at != std::string::npos) stamps.push_back(std::stod(line.substr(at + 13)));
  }
  ASSERT_EQ(stamps.size(), 2u);
  // Each line handed over adds one second, so eleven lines before the first frame put its stamp at
  // start + 11 or later. Had the lines been held back until the end, they could not have moved the
  // clock before the frames were made.
  EXPECT_GT(stamps[0], start + 10.0) << "the lines before the first frame were handed over already";
  EXPECT_GT(stamps[1], stamps[0]);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines.front(), "");
}

TEST(ColonyBridge, KeepsTheNewestRecordsAndAnswersKnownHashes) {
  // The level is process-wide and must let INFO through for the log checks below; the last line of
  // the test sets it back.
  common::Logger::get("oxlan.bridge").set_level(common::LogLevel::kInfo);
  testing::TempDir home;
  testing::FakeWorld world{home.path()};
  RecordingLines console;
  auto bridge = DarizeColonyBridge::create(world.context(), console, "ws://127.0.0.1:9/colony");
  ASSERT_TRUE(bridge.ok());
  EXPECT_TRUE((*bridge)->get_recent_threats().empty());
  const common::LogCapture log;
  // The bridge is never started: messages go straight into its client, so no relay has to listen
  // at the address.
  for (int i = 0; i < 150; ++i) {
    (*bridge)->client().handle_message(
        Json{{"type", "vaccination"}, {"vaccination", remote_record("r" + std::to_string(i))}});
  }
  (*bridge)->client().handle_message(Json{{"type", "vaccination"}, {"vaccination", remote_record("r149")}});
  (*bridge)->client().write_received_records();
  // Of r0 to r149 the newest 100 stay, so the oldest kept is r50 even when 200 are asked for. The
  // second r149 must not count: as a new entry it would push r50 out and make r141 the first of
  // the last ten.
  EXPECT_EQ((*bridge)->get_recent_threats(200).size(), 100u);
  EXPECT_EQ((*bridge)->get_recent_threats(200).front().threat_label, "label r50");
  const std::vector<ThreatBroadcast> recent = (*bridge)->get_recent_threats();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().threat_label, "label r140");
  EXPECT_EQ(recent.back().threat_label, "label r149");
  // Zero asks for no records; it does not mean all of them.
  EXPECT_TRUE((*bridge)->get_recent_threats(0).empty());
  EXPECT_TRUE(log.contains("INFO:oxlan.bridge:Colony threat update: label r0 (from oxlan-aaaaaaaaaaaa)"));

  // r3 has already left the list of recent records, so the answer cannot depend on that list.
  EXPECT_TRUE((*bridge)->is_known_threat(digest("r3")));
  EXPECT_FALSE((*bridge)->is_known_threat(""));
  std::string upper = digest("r3");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hashes are compared by exact case, so the upper-case form of a known hash is unknown.
  EXPECT_FALSE((*bridge)->is_known_threat(upper));

  const common::LogCapture states;
  (*bridge)->client().set_state(ConnectionState::CONNECTING);
  (*bridge)->client().set_state(ConnectionState::CONNECTED);
  (*bridge)->client().set_state(ConnectionState::RECONNECTING);
  // Three state changes give two lines: the whole text is compared, so a line for CONNECTING would
  // fail the test.
  EXPECT_EQ(states.text(),
            "INFO:oxlan.bridge:Colony connected \u2014 threat sharing active\n"
            "WARNING:oxlan.bridge:Colony connection lost \u2014 reconnecting...\n");
  common::Logger::get("oxlan.bridge").set_level(common::LogLevel::kNotSet);
}

}  // namespace
}  // namespace oxlan::hive_link
