#include "quarantine/sensor_holder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarantine_fakes.hpp"
#include "sensor/target_control.hpp"
#include "support/sleep_tree.hpp"

namespace oxlan::quarantine {
namespace {

TEST(QuarantineSensorHolder, TheSensorsQuarantineVerdictGoesThroughTheManager) {
  testing::ManagerBench bench;
  QuarantineOptions quarantine_options;
  quarantine_options.monitor = bench.monitor;  // the running system's facility reads the facts
  const auto holder =
      make_sensor_holder(std::make_shared<QuarantineManager>(bench.world.context(), std::move(quarantine_options)));
  sensor::PlatformMonitor platform(bench.world.context());
  sensor::SensorOptions options;
  options.quarantine_manager = holder;
  notifications::NotificationManager silent({}, {}, {}, bench.world.clock);  // no channel: alerts go nowhere
  options.alerts = &silent;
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
}

}  // namespace
}  // namespace oxlan::quarantine
