#include "quarantine/sensor_holder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "quarantine_fakes.hpp"
#include "sensor/demo.hpp"
#include "sensor/target_control.hpp"
#include "support/sleep_tree.hpp"

namespace oxlan::quarantine {
namespace {

using testing::SentAlert;

// The sensor and the manager raise their alerts through one recording channel: a freeze that
// took hold is announced once, by the manager.
TEST(QuarantineSensorHolder, TheSensorsQuarantineVerdictGoesThroughTheManager) {
  testing::ManagerBench bench;
  QuarantineOptions quarantine_options;
  quarantine_options.monitor = bench.monitor;  // the running system's facility reads the facts
  quarantine_options.alerts = &bench.alerts.manager;
  const auto holder =
      make_sensor_holder(std::make_shared<QuarantineManager>(bench.world.context(), std::move(quarantine_options)));
  sensor::PlatformMonitor platform(bench.world.context());
  sensor::SensorOptions options;
  options.quarantine_manager = holder;
  options.alerts = &bench.alerts.manager;
  sensor::OxlanSensorV2 sensor(platform, bench.world.context(), std::move(options),
                               sensor::tree_target_control(bench.world.proc));
  EXPECT_TRUE(sensor.get_stats()["quarantine"].get<bool>());

  const oxlan::testing::SleepTree tree({-1, 0});
  rule_forge::PolicyDecision decision;
  decision.verdict = rule_forge::Verdict::QUARANTINE;
  decision.rule_matched = "Quarantine on outbound";
  decision.confidence = 0.7;
  ASSERT_TRUE(sensor._handle_quarantine(tree.root(), "", decision).ok());

  const auto lock = holder->lock();
  EXPECT_EQ(holder->manager().counters().total_quarantined, 1);
  EXPECT_EQ(holder->manager().counters().containment_failures, 0);
  // Nothing alarming was found: the case was released, and the tree runs again.
  ASSERT_EQ(holder->manager().history().size(), 1u);
  const common::Json& closed = holder->manager().history()[0];
  EXPECT_EQ(closed["container_id"], std::to_string(tree.root()));
  EXPECT_EQ(closed["pid"], tree.root());
  EXPECT_EQ(closed["state"], "RELEASED");
  EXPECT_EQ(closed["snapshot"]["trigger_rule"], "Quarantine on outbound");
  EXPECT_EQ(closed["snapshot"]["trigger_confidence"], 0.7);
  for (const pid_t pid : tree.pids()) {
    EXPECT_NE(proc_info::read_proc_stat(proc_info::kSystemProcRoot, pid)->state, 'T') << pid;
  }
  const std::vector<SentAlert> sent = bench.alerts.sent();
  ASSERT_EQ(sent.size(), 1u) << "one FROZEN alert, from the manager";
  EXPECT_EQ(sent[0].kind, "FROZEN");
  EXPECT_EQ(sent[0].policy_name, "quarantine");
  EXPECT_EQ(sent[0].rule_matched, "Quarantine on outbound");
  EXPECT_EQ(sent[0].command, std::to_string(tree.root()));
}

// A monitor that sees the watched process busy, so the code-execution policy asks to quarantine.
class BusyMonitor : public sensor::PlatformMonitor {
 public:
  using sensor::PlatformMonitor::PlatformMonitor;
  sensor::ResourceUsage get_resource_usage(int) override { return {5.0, 64.0}; }
};

// The sensor's demonstration, given the holder the program builds for it, hands its verdict on
// its own process to the manager, which holds "self_test" without touching this process.
TEST(QuarantineSensorHolder, TheSensorDemonstrationsQuarantineReachesTheManager) {
  testing::ManagerBench bench;
  const common::Context context = bench.world.context();
  const auto holder = make_sensor_holder(context, &bench.alerts.manager);
  BusyMonitor platform(context);
  std::ostringstream out;
  const auto done = sensor::demo(
      out, sensor::DemoSetting{
               platform, context, "linux", static_cast<int>(::getpid()), sensor::tree_target_control(bench.world.proc),
               std::make_shared<gate_probe::InputScanner>(gate_probe::InputScanner::without_memory(bench.world.clock)),
               sensor::Availability{}, holder, &bench.alerts.manager});
  ASSERT_TRUE(done.ok()) << done.error();
  const std::string text = out.str();
  EXPECT_NE(text.find("\n  Verdict: QUARANTINE\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  total_quarantines: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    Quarantine:     OK\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ALL SENSOR v2 DEMOS PASSED"), std::string::npos) << text;

  const auto lock = holder->lock();
  const QuarantineManager& manager = holder->manager();
  EXPECT_EQ(manager.counters().total_quarantined, 1);
  ASSERT_EQ(manager.entries().size(), 1u);
  const QuarantineEntry& held = *manager.entries()[0];
  EXPECT_EQ(held.container_id, "self_test");
  EXPECT_EQ(held.pid, 0) << "the sensor never hands over its own process";
  EXPECT_EQ(held.state, QuarantineState::AWAITING_DECISION);
  EXPECT_TRUE(bench.alerts.sent().empty()) << "nothing was paused, so nothing is announced";
  EXPECT_NE(proc_info::read_proc_stat(proc_info::kSystemProcRoot, ::getpid())->state, 'T');
}

}  // namespace
}  // namespace oxlan::quarantine
