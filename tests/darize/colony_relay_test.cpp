// The colony on the main roads, against a local relay: `darize run` registers and keeps what
// the relay sends, and the engine then blocks a file whose digest came from the colony. Every
// run has the fake docker first on PATH, so the run with a docker in /usr/bin leaves these tests
// out (tests/CMakeLists.txt).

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

// The client runs from a library of its own beside the program: its loggers still answer to the
// program's (`darize run` silences the colony's warnings, the engine shows them), and a program
// without that library beside it runs standalone.
TEST(ColonyRelayRoad, TheClientLibraryLogsThroughTheProgramAndItsAbsenceLeavesTheRunStandalone) {
  testing::TempDir home;
  fs::create_directories(home.path() / ".oxlan/colony");
  std::ofstream(home.path() / ".oxlan/config.json") << R"({"mode": "balanced", "first_run_complete": true})";
  const fs::path key = home.path() / ".oxlan/colony/relay.key";
  std::ofstream(key) << "a key others can read";
  fs::permissions(key, fs::perms(0644));
  const fs::path file = home.write("notes.txt", "nothing the colony knows");
  const std::string warning = "Ignoring relay key file";

  testing::LocalRelay relay;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"OXLAN_COLONY", "on"},
      {"COLONY_RELAY_URL", relay.url()},
      {"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"},
      {"FAKE_DOCKER_EXIT_info", "1"}};
  const std::vector<std::string> run_args = {
      "darize", "run", "--timeout", "60", "--policy", "api_interaction", OXLAN_TEST_AGENT, "/dev/null", "0", "0", "1"};
  const testing::ProgramRun run = testing::run_program("oxlan", run_args, home.path(), env, {}, 120);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(relay.registered().size(), 1u) << run.out << run.err;
  EXPECT_EQ(run.err.find(warning), std::string::npos) << run.err;

  const testing::ProgramRun analyze =
      testing::run_program("oxlan", {"darize", "--analyze", file.string()}, home.path(), env, {}, 120);
  EXPECT_NE(analyze.err.find(warning), std::string::npos) << analyze.out << analyze.err;

  // The same program, alone in a folder.
  const std::size_t registrations = relay.registered().size();
  testing::TempDir elsewhere;
  const fs::path alone = elsewhere.path() / "oxlan";
  std::error_code linked;
  fs::create_hard_link(testing::built_program("oxlan"), alone, linked);
  if (linked) fs::copy_file(testing::built_program("oxlan"), alone);
  const testing::ProgramRun standalone = testing::run_program(alone.string(), run_args, home.path(), env, {}, 120);
  EXPECT_EQ(standalone.exit_code, 0) << standalone.out << standalone.err;
  EXPECT_NE(standalone.out.find("  [COLONY] Standalone mode (colony client not available: "), std::string::npos)
      << standalone.out;
  EXPECT_EQ(relay.registered().size(), registrations);
}

}  // namespace
}  // namespace oxlan::darize
