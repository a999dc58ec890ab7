/*
 * Checks how a HiveWarden reports the layers it was built from, what it puts in the threat record
 * of a killed task, and how it files task results. No task is run here: the tests build wardens
 * from a WardenWorld context and a Layers value, then read back log lines, stats and records. The
 * build is logged during construction, so a LogCapture has to exist before the warden whose lines
 * it should hold. The scripted gossip layer shares its script with the test, which is how a record
 * made inside the warden can be inspected.
 */
#include "hive_warden/warden.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "hive_warden/warden_world.hpp"

namespace oxlan::hive_warden {
namespace {

using oxlan::testing::ScriptedLayers;
using oxlan::testing::WardenWorld;

// The orchestrator's own INFO lines, as "LEVEL message".
std::vector<std::string> warden_lines(const common::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const common::LogRecord& record : capture.records()) {
    // Lines of other loggers are left out, since the tests compare the whole list and rely on its
    // indexes.
    if (record.logger == "oxlan.manager")
      lines.push_back(std::string(common::to_string(record.level)) + " " + record.message);
  }
  return lines;
}

// Keys come in the map's own iteration order. The list they are compared with is not alphabetical,
// so the order in which the stats are laid out is checked too.
std::vector<std::string> json_keys(const common::Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

class WardenBuildTest : public ::testing::Test {
 protected:
  // The level belongs to a logger that is looked up by name and shared by the whole test program,
  // so the destructor sets it back to kNotSet for the tests that follow.
  WardenBuildTest() { common::Logger::get("oxlan.manager").set_level(common::LogLevel::kInfo); }
  ~WardenBuildTest() override { common::Logger::get("oxlan.manager").set_level(common::LogLevel::kNotSet); }
  WardenWorld world;
};

TEST_F(WardenBuildTest, EveryLayerOfTheBuildIsReportedAndCounted) {
  const common::LogCapture capture;
  const HiveWarden warden(world.context(), built_in_layers(), "demo_node");
  EXPECT_EQ(
      warden_lines(capture),
      (std::vector<std::string>{"INFO Hive Warden initialized: demo_node", "INFO   \u2705 Rule Forge",
                                "INFO   \u2705 Gate-Probe", "INFO   \u2705 Threat DB", "INFO   \u2705 Quarantine",
                                "INFO   \u2705 Hive Wire", "INFO   \u2705 Sensor", "INFO   \u2705 Oddity Watch"}));
  const common::Json stats = warden.get_stats();
  EXPECT_EQ(json_keys(stats), (std::vector<std::string>{"node_id", "total_tasks", "total_safe", "total_blocked",
                                                        "total_killed", "active_policies", "threat_signatures",
                                                        "quarantine_active", "components", "anomaly_detection"}));
  EXPECT_EQ(stats["node_id"], "demo_node");
  EXPECT_EQ(stats["active_policies"], 6);
  // The signature memory seeded the test's own store from the built-in catalogue.
  EXPECT_GT(stats["threat_signatures"].get<int>(), 0);
  EXPECT_EQ(stats["quarantine_active"], 0);
  EXPECT_EQ(stats["components"].dump(),
            R"({"rule_forge":true,"gate_probe":true,"threat_db":true,"quarantine":true,"hive_wire":true,)"
            R"("sensor":true,"oddity_watch":true})");
  EXPECT_EQ(stats["anomaly_detection"]["active"], true);
  EXPECT_EQ(stats["anomaly_detection"]["total_actions"], 0);
  EXPECT_TRUE(warden.tasks().empty());
  EXPECT_TRUE(warden.task_history().empty());
}

TEST_F(WardenBuildTest, WithoutAnyLayerItStillBuildsAndReportsEachMissing) {
  const common::LogCapture capture;
  // No node id is given, so the warden makes one up: a fixed prefix and eight hex digits.
  const HiveWarden warden(world.context(), Layers::none());
  const std::vector<std::string> lines = warden_lines(capture);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(common::Regex::must("INFO Hive Warden initialized: oxlan_[0-9a-f]{8}").fullmatch(lines[0]).has_value());
  EXPECT_EQ(lines[7], "INFO   \u274C Oddity Watch");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find("\u274C"), std::string::npos) << lines[i];
  // The made-up node id differs between wardens, so the comparison starts at the key after it.
  EXPECT_EQ(warden.get_stats().dump().substr(warden.get_stats().dump().find("\"total_tasks\"")),
            R"("total_tasks":0,"total_safe":0,"total_blocked":0,"total_killed":0,"active_policies":0,)"
            R"("threat_signatures":0,"quarantine_active":0,"components":{"rule_forge":false,"gate_probe":false,)"
            R"("threat_db":false,"quarantine":false,"hive_wire":false,"sensor":false,"oddity_watch":false},)"
            R"("anomaly_detection":{"active":false}})");
  EXPECT_TRUE(warden.get_policies().empty());
  EXPECT_NE(HiveWarden(world.context(), Layers::none()).node_id(), warden.node_id());
}

TEST_F(WardenBuildTest, TakingOneLayerAwayChangesOnlyItsLine) {
  // The two lists run in parallel: index i names the same layer in the log and in the stats, and
  // `away` is an index into both.
  const std::vector<std::string> labels = {"Rule Forge", "Gate-Probe", "Threat DB",   "Quarantine",
                                           "Hive Wire",  "Sensor",     "Oddity Watch"};
  const std::vector<std::string> keys = {"rule_forge", "gate_probe", "threat_db",   "quarantine",
                                         "hive_wire",  "sensor",     "oddity_watch"};
  for (std::size_t away = 0; away < labels.size(); ++away) {
    // Built anew in each round, because the layers are moved into that round's warden.
    Layers layers = built_in_layers();
    // Rule Forge is made of two parts, so both go: the templates become null and the policies an
    // empty registry, which brings the count of active policies to 0.
    if (away == 0) {
      layers.templates = nullptr;
      layers.policies = std::make_shared<const PolicyRegistry>();
    }
    if (away == 1) layers.gate_probe = nullptr;
    if (away == 2) layers.threat_db = nullptr;
    if (away == 3) layers.quarantine = nullptr;
    if (away == 4) layers.hive_wire = nullptr;
    // The sensor is a plain flag, so it is switched off instead of being set to null.
    if (away == 5) layers.sensor = false;
    if (away == 6) layers.oddity_watch = nullptr;
    const common::LogCapture capture;
    const HiveWarden warden(world.context(), std::move(layers), "n1");
    const std::vector<std::string> lines = warden_lines(capture);
    ASSERT_EQ(lines.size(), 8u);
    const common::Json stats = warden.get_stats();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(lines[i + 1], std::string("INFO   ") + (i == away ? "\u274C " : "\u2705 ") + labels[i]);
      EXPECT_EQ(stats["components"][keys[i]], i != away) << keys[i];
    }
    if (away == 0) {
      EXPECT_EQ(stats["active_policies"], 0);
    }
    if (away == 2) {
      EXPECT_EQ(stats["threat_signatures"], 0);
    }
    if (away == 6) {
      EXPECT_EQ(stats["anomaly_detection"], common::Json({{"active", false}}));
    }
  }
}

TEST_F(WardenBuildTest, TheRecordOfAKilledTaskIsUnsignedAndCarriesTheTasksOwnFacts) {
  ScriptedLayers scripted;
  HiveWarden warden(world.context(), scripted.layers(), "node_a");
  EXPECT_EQ(scripted.gossip->node_id, "node_a");
  TaskResult killed;
  killed.command = {"python3", "-c", "import time; time.sleep(100)"};
  // An empty task type leaves the label ending in a colon and a space.
  killed.task_type = "";
  // Four threats go in, but kill_reason holds the first three. They are written as a Python list
  // would be, so the text with an apostrophe gets double quotes and the others single ones.
  killed.threats_detected = {"one", "it's", "three", "four"};
  const common::LogCapture capture;
  ASSERT_TRUE(warden.broadcast_threat(killed).ok());
  ASSERT_EQ(scripted.gossip->made.size(), 1u);
  // A copy, not a reference: the next broadcast appends to `made`, which may move its elements,
  // and these fields are used again further down.
  const ThreatFields fields = scripted.gossip->made[0];
  // The hash is taken over the arguments joined by single spaces, without any quoting.
  EXPECT_EQ(fields.threat_hash, common::sha256_hex("python3 -c import time; time.sleep(100)"));
  EXPECT_EQ(fields.threat_label, "Killed task: ");
  EXPECT_EQ(fields.threat_type, "runtime_kill");
  EXPECT_EQ(fields.severity, 0.8);
  EXPECT_EQ(fields.feature_vector, std::vector<double>(15, 0.0));
  EXPECT_EQ(fields.kill_reason, R"(['one', "it's", 'three'])");
  EXPECT_EQ(warden_lines(capture), (std::vector<std::string>{"INFO Threat broadcast: Killed task: "}));

  // With no arguments and no threats a record is still made: the hash is that of an empty text and
  // the reason is an empty list.
  killed.command = {};
  killed.threats_detected = {};
  ASSERT_TRUE(warden.broadcast_threat(killed).ok());
  EXPECT_EQ(scripted.gossip->made[1].threat_hash, common::sha256_hex(""));
  EXPECT_EQ(scripted.gossip->made[1].kill_reason, "[]");

  // The colony's own engine makes an unsigned record of this node.
  Layers real = built_in_layers();
  const std::unique_ptr<ThreatGossip> gossip = real.hive_wire(world.context(), "node_b");
  const common::Expected<MadeThreat> made = gossip->create_threat_broadcast(fields);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->source_node_id, "node_b");
  EXPECT_EQ(made->signature, "");
  EXPECT_EQ(made->message_id.size(), 12u);

  // Without a gossip layer a broadcast still reports success, but it logs nothing.
  HiveWarden lone(world.context(), Layers::none());
  const common::LogCapture quiet;
  EXPECT_TRUE(lone.broadcast_threat(killed).ok());
  EXPECT_TRUE(warden_lines(quiet).empty());
}

TEST_F(WardenBuildTest, TheHistoryKeepsTheLatestThousandAndTheTableEveryTask) {
  HiveWarden warden(world.context(), Layers::none());
  TaskResult record;
  // Runs 1001 times, one more than the history holds, so task_0 drops off the front while the
  // table keeps all 1001.
  for (int i = 0; i <= 1000; ++i) {
    record.task_id = "task_" + std::to_string(i);
    warden.archive_task(record);
  }
  EXPECT_EQ(warden.task_history().size(), 1000u);
  EXPECT_EQ(warden.task_history().front()["task_id"], "task_1");
  EXPECT_EQ(warden.tasks().size(), 1001u);
  // Filing a known id again replaces its entry in the table, whose size stays 1001, yet the
  // history still gets a new record at its end.
  record.task_id = "task_5";
  record.output = "again";
  warden.archive_task(record);
  EXPECT_EQ(warden.tasks().at("task_5").output, "again");
  EXPECT_EQ(warden.task_history().back()["output"], "again");
  EXPECT_EQ(warden.tasks().size(), 1001u);
}

}  // namespace
}  // namespace oxlan::hive_warden
