// The colony on the main roads, against a local relay: `darize run` registers and keeps what
// the relay sends, and the engine then blocks a file whose digest came from the colony.

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "local_relay.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using common::Json;

TEST(ColonyRelayRoad, DarizeRunJoinsTheColonyAndTheEngineBlocksWhatTheColonyKnows) {
  testing::TempDir home;
  fs::create_directories(home.path() / ".oxlan");
  std::ofstream(home.path() / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  const std::string payload = "%PDF-1.4 a document the colony has seen before";
  const fs::path file = home.write("report.pdf", payload);

  testing::LocalRelay relay;
  Json record = Json::object();
  record["message_id"] = "m-colony";
  record["source_node_id"] = "oxlan-cccccccccccc";
  record["timestamp"] = 1700000000.0;
  record["threat_hash"] = common::sha256_hex(payload);
  record["threat_label"] = "Colony stealer";
  record["threat_type"] = "data_exfiltration";
  record["severity"] = 0.9;
  relay.set_vaccination_on_register(record);

  const std::vector<std::pair<std::string, std::string>> env = {
      {"OXLAN_COLONY", "on"},
      {"COLONY_RELAY_URL", relay.url()},
      {"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"},
      {"FAKE_DOCKER_EXIT_info", "1"}};
  const testing::ProgramRun run = testing::run_program(
      "oxlan",
      {"darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT, "/dev/null", "0", "0", "3"},
      home.path(), env, {}, 120);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json state = common::parse_json(testing::slurp(home.path() / ".oxlan/colony/state.json")).value();
  EXPECT_EQ(relay.registered(), std::vector<std::string>{state["node_id"].get<std::string>()}) << run.out << run.err;
  EXPECT_EQ(state["total_threats_received"], 1) << run.out << run.err;
  EXPECT_TRUE(fs::exists(home.path() / ".oxlan/colony/peers.json"));
  EXPECT_NE(testing::slurp(home.path() / ".oxlan/threats.json").find(common::sha256_hex(payload)), std::string::npos);
  EXPECT_NE(run.out.find("  [COLONY] Connected \u2014 registered as node " + state["node_id"].get<std::string>()),
            std::string::npos)
      << run.out;

  const testing::ProgramRun analyze =
      testing::run_program("oxlan", {"darize", "--analyze", file.string()}, home.path(),
                           {{"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"}, {"FAKE_DOCKER_EXIT_info", "1"}});
  EXPECT_NE(analyze.out.find("  BLOCKED: Known threat: Colony stealer"), std::string::npos) << analyze.out;
}

}  // namespace
}  // namespace oxlan::darize
