/*
 * Runs a sensor through single polls, direct calls of its kill and quarantine handlers, and
 * background watches, and checks the events, verdicts, counters, log records and enforcement
 * requests that result. The scripted monitor supplies the usage figures, a policy from policy_for
 * judges the events made of them, and the outcome lands in the log behind FakeTargetControl or in
 * a RecordingHolder. The sensors of one test share the fixture's monitor, clock, container engine
 * and control log, so calls pile up across them unless a test clears the lists. A log capture
 * records only while it lives, so where it is opened relative to make() decides whether the
 * construction record is in it.
 */
#include "sensor/sensor_v2.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "notifications/alert_fakes.hpp"
#include "notifications/manager.hpp"
#include "sensor_fakes.hpp"

namespace oxlan::sensor {
namespace {

using rule_forge::BehavioralRule;
using testing::FakeTargetControl;
using testing::RecordingHolder;
using testing::ScriptedMonitor;
using testing::World;

// Expected texts spell this number out, as in "kill 4242", and its successor as 4243, so a new
// value has to be carried into them too.
constexpr int kPid = 4242;

// A policy that judges each kind of sensor event by its own rule and allows the rest.
std::shared_ptr<Policy> policy_for(Verdict cpu, Verdict memory, Verdict connection = Verdict::ALLOW) {
  // Each call builds a fresh policy, so a test may break a pattern in one without touching
  // another.
  auto policy = std::make_shared<Policy>("scripted", "judges each kind of event");
  policy->default_verdict = Verdict::ALLOW;
  policy->rules = {
      BehavioralRule(SyscallCategory::PROCESS_EXEC, "^cpu_usage:", cpu, "cpu rule"),
      BehavioralRule(SyscallCategory::MEMORY_MAP, "^memory_usage:", memory, "memory rule"),
      BehavioralRule(SyscallCategory::NET_CONNECT, ".", connection, "connection rule"),
  };
  return policy;
}

SensorOptions with_policy(std::shared_ptr<Policy> policy, double poll_interval = 1.0) {
  SensorOptions options;
  options.policy = std::move(policy);
  options.poll_interval = poll_interval;
  return options;
}

// Sets no policy, because the tests that use a holder this way call _handle_quarantine themselves
// with a ready-made decision.
SensorOptions holding(std::shared_ptr<QuarantineHolder> holder) {
  SensorOptions options;
  options.quarantine_manager = std::move(holder);
  return options;
}

SensorOptions screening(std::shared_ptr<InputScanner> scanner) {
  SensorOptions options;
  options.gate_probe = std::move(scanner);
  return options;
}

Availability quarantine_library(bool present) {
  Availability availability;
  availability.quarantine = present;
  return availability;
}

Availability without_rule_forge() {
  Availability availability;
  availability.rule_forge = false;
  return availability;
}

ContainerMetrics busy_sample() {
  ContainerMetrics metrics;
  metrics.pid = kPid;
  metrics.cpu_percent = 5;
  return metrics;
}

ContainerMetrics idle_sample() {
  ContainerMetrics metrics;
  metrics.pid = kPid;
  return metrics;
}

// Picks records by logger name and flattens each to level and message, for example "INFO
// Monitoring stopped", so whole sequences can be compared as strings.
std::vector<std::string> records_of(const common::LogCapture& capture, std::string_view logger) {
  std::vector<std::string> found;
  for (const common::LogRecord& record : capture.records()) {
    if (record.logger == logger) found.push_back(std::string(to_string(record.level)) + " " + record.message);
  }
  return found;
}

// One sensor over a scripted monitor, a recording control and a fake container engine.
class SensorTest : public ::testing::Test {
 protected:
  // Both usage figures are above zero, so a poll under a policy judges two events, cpu first and
  // then memory. Tests that count decisions or violations rely on this.
  SensorTest() : context_(world_.context()), monitor_(context_, &world_.clock) { monitor_.usage = {12.34, 256.0}; }

  // Takes the options by value so that the silent manager can be filled in; a manager the test
  // supplied is kept. Each sensor owns its own control object, but all of these write to control_.
  std::unique_ptr<OxlanSensorV2> make(SensorOptions options = {}, Availability availability = {}) {
    if (options.alerts == nullptr) options.alerts = &silent_;
    return std::make_unique<OxlanSensorV2>(monitor_, context_, std::move(options),
                                           std::make_unique<FakeTargetControl>(control_), availability);
  }
  // Copies the list under the log's mutex, because a watch appends to it from its own thread.
  std::vector<std::string> control_calls() {
    const std::lock_guard lock(control_->mutex);
    return control_->calls;
  }
  // Builds the decision a policy would have reached, for tests that call a handler without
  // polling.
  static PolicyDecision decision(Verdict verdict, std::optional<std::string> rule, double confidence = 1.0) {
    PolicyDecision made;
    made.verdict = verdict;
    made.rule_matched = std::move(rule);
    made.confidence = confidence;
    return made;
  }

  // Members are built in the order of declaration, and the later ones depend on the earlier:
  // silent_ and monitor_ use world_.clock, context_ is made from world_, and monitor_ is given
  // context_. Moving world_ down would hand out objects that do not exist yet.
  World world_;
  // No channel: the alerts of the kills and freezes under test go nowhere.
  notifications::NotificationManager silent_{{}, {}, {}, world_.clock};
  common::Context context_;
  ScriptedMonitor monitor_;
  // Held by shared pointer so the calls can still be read after a sensor and its control are gone.
  // Setting the outcome here also changes what the controls of existing sensors answer next.
  std::shared_ptr<FakeTargetControl::Log> control_ = std::make_shared<FakeTargetControl::Log>();
};

TEST_F(SensorTest, ConstructionReportsTheMonitorsReachOnce) {
  // Opened before the first make(), since the record under test is written during construction.
  const testing::ChannelLogs logs("oxlan.sensor", common::LogLevel::kInfo);
  const common::LogCapture& capture = logs.capture();
  const auto basic = make();
  EXPECT_EQ(basic->poll_interval, 1.0);
  EXPECT_EQ(basic->evaluator, nullptr);
  EXPECT_EQ(basic->quarantine, nullptr);
  EXPECT_EQ(basic->gate_probe, nullptr);
  EXPECT_EQ(records_of(capture, "oxlan.sensor"), (std::vector<std::string>{"INFO Basic monitoring (fallback)"}));

  // The level and capabilities are changed on the shared monitor before the second sensor is made,
  // so that its construction record shows the new reach.
  monitor_.level = MonitoringLevel::ENHANCED;
  monitor_._capabilities = {"ss", "/proc"};
  const auto enhanced = make(with_policy(policy_for(Verdict::ALLOW, Verdict::ALLOW)));
  EXPECT_NE(enhanced->evaluator, nullptr);
  EXPECT_EQ(records_of(capture, "oxlan.sensor").back(), "INFO Enhanced monitoring (platform-specific): ss, /proc");
  EXPECT_EQ(enhanced->monitoring_level(), MonitoringLevel::ENHANCED);

  // The capability list handed out is a copy.
  auto capabilities = enhanced->monitoring_capabilities();
  capabilities.push_back("changed");
  EXPECT_EQ(enhanced->monitoring_capabilities(), (std::vector<std::string>{"ss", "/proc"}));

  const common::Json stats = enhanced->get_stats();
  // The whole text is compared, which fixes the order of the keys as well as their values. The
  // three build flags are spliced in, so the expectation follows whatever libraries this build
  // has.
  EXPECT_EQ(common::dumps(stats),
            R"({"total_polls": 0, "total_violations": 0, "total_kills": 0, "total_quarantines": 0, )"
            R"("monitoring": false, "monitoring_level": "enhanced", "monitoring_capabilities": ["ss", "/proc"], )"
            R"("rule_forge": true, "quarantine": )" +
                std::string(QUARANTINE_AVAILABLE ? "true" : "false") + R"(, "gateprobe": )" +
                (GATEPROBE_AVAILABLE ? "true" : "false") + R"(, "psutil": )" + (PSUTIL_AVAILABLE ? "true" : "false") +
                "}");

  // A build without the policy library judges nothing, whatever policy it is given.
  const auto without_rules = make(with_policy(policy_for(Verdict::KILL, Verdict::KILL)), without_rule_forge());
  EXPECT_EQ(without_rules->evaluator, nullptr);
  EXPECT_EQ(without_rules->get_stats()["rule_forge"], false);
  // The sample carries 5 percent cpu, so the empty result comes from the missing evaluator and not
  // from a sample with nothing to report.
  EXPECT_TRUE(without_rules->_metrics_to_events(busy_sample()).empty());
}

// With no policy there is no evaluator, yet connections and children must still reach the caller.
// Two rounds show that total_polls grows by one per poll while the other counters stay at zero.
TEST_F(SensorTest, WithoutAPolicyEveryPollAllowsAndReportsWhatItSaw) {
  monitor_.connections = {{"10.0.0.1", 443, 0, "ESTABLISHED", 0}};
  monitor_.children = {{kPid + 1, kPid, "worker"}};
  const auto sensor = make();
  for (int round = 1; round <= 2; ++round) {
    const auto polled = sensor->poll_once(kPid);
    ASSERT_TRUE(polled.ok()) << polled.error();
    EXPECT_EQ(polled->verdict, Verdict::ALLOW);
    EXPECT_TRUE(polled->violations.empty());
    EXPECT_EQ(polled->metrics.pid, kPid);
    EXPECT_EQ(polled->connections, monitor_.connections);
    EXPECT_EQ(polled->children, monitor_.children);
    EXPECT_EQ(sensor->total_polls, round);
  }
  EXPECT_EQ(sensor->total_violations + sensor->total_kills + sensor->total_quarantines, 0);
  EXPECT_TRUE(control_calls().empty());

  const common::Json result = sensor->poll_once(kPid, "box")->to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"metrics", "verdict", "violations", "connections", "children"}));
  EXPECT_EQ(result["metrics"]["container_id"], "box");
  // The exported connection leaves out the local port, although the record itself holds one.
  EXPECT_EQ(common::dumps(result["connections"]),
            R"([{"remote_ip": "10.0.0.1", "remote_port": 443, "state": "ESTABLISHED", "pid": 0}])");
  EXPECT_EQ(common::dumps(result["children"]), R"([{"pid": 4243, "ppid": 4242, "command": "worker"}])");
}

TEST_F(SensorTest, ASampleBecomesEventsInAFixedOrder) {
  const auto sensor = make(with_policy(policy_for(Verdict::ALLOW, Verdict::ALLOW)));
  ContainerMetrics metrics;
  metrics.pid = kPid;
  metrics.timestamp = 1700000123.0;
  metrics.cpu_percent = 12.34;
  metrics.memory_mb = 256;
  // Differs on purpose from the two connections listed below, so "active_connections:3" can only
  // come from this figure and not from the length of the list.
  metrics.network_connections = 3;
  const std::vector<NetworkConnection> connections = {{"10.0.0.1", 443, 0, "ESTABLISHED", 0},
                                                      {"10.0.0.2", 80, 0, "SYN_SENT", 77}};
  const std::vector<SyscallEvent> events = sensor->_metrics_to_events(metrics, connections);
  ASSERT_EQ(events.size(), 5u);
  // The order is cpu, memory, one event per connection in list order, and the count last. The
  // target rounds to one decimal, so 12.34 becomes "cpu_usage:12.3%".
  const std::vector<std::tuple<SyscallCategory, std::string, std::int64_t>> expected = {
      {SyscallCategory::PROCESS_EXEC, "cpu_usage:12.3%", kPid},
      {SyscallCategory::MEMORY_MAP, "memory_usage:256.0MB", kPid},
      {SyscallCategory::NET_CONNECT, "10.0.0.1:443", kPid},  // no owner named: the sampled process
      {SyscallCategory::NET_CONNECT, "10.0.0.2:80", 77},
      {SyscallCategory::NET_CONNECT, "active_connections:3", kPid},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].category, std::get<0>(expected[i]));
    EXPECT_EQ(events[i].target, std::get<1>(expected[i]));
    EXPECT_EQ(events[i].pid, std::get<2>(expected[i]));
    // Events take the time of the sample, not that of the clock when they are made.
    EXPECT_EQ(events[i].timestamp, 1700000123.0);
  }
  // Each event says what it describes; a connection names its peer and state.
  const std::vector<std::string> details = {
      R"({"cpu_percent": 12.34, "action": "cpu_usage"})",
      R"({"memory_mb": 256.0, "action": "memory_usage"})",
      R"({"remote_ip": "10.0.0.1", "remote_port": 443, "state": "ESTABLISHED", "action": "net_connect"})",
      R"({"remote_ip": "10.0.0.2", "remote_port": 80, "state": "SYN_SENT", "action": "net_connect"})",
      R"({"count": 3, "action": "active_connections"})",
  };
  // The details keep the unrounded 12.34 that the target text shortens, and "action" comes after
  // the other keys.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(common::dumps(events[i].details.to_dict()), details[i]);

  // Exactly zero makes no event.
  EXPECT_TRUE(sensor->_metrics_to_events(idle_sample(), {}).empty());
}

TEST_F(SensorTest, AnEmptySampleIsNeverJudged) {
  // Clears the fixture's usage figures, so that the sample yields no event.
  monitor_.usage = {};
  const auto sensor = make(with_policy(policy_for(Verdict::KILL, Verdict::KILL)));
  // With a default of KILL, even an event that no rule matched would show up as a kill.
  sensor->policy->default_verdict = Verdict::KILL;
  const auto polled = sensor->poll_once(kPid);
  ASSERT_TRUE(polled.ok());
  EXPECT_EQ(polled->verdict, Verdict::ALLOW);
  // Zero decisions show that the evaluator was not asked at all, which an ALLOW verdict alone
  // would not prove.
  EXPECT_EQ(sensor->evaluator->decisions_total(), 0u);
}

// Enforcement happens per event, while the verdict of the poll is settled over all of them. A
// later DENY does not replace an earlier KILL, but a later QUARANTINE does.
TEST_F(SensorTest, EveryEventIsJudgedAndTheLatestKillOrQuarantineWins) {
  struct Case {
    Verdict cpu;
    Verdict memory;
    Verdict verdict;
    std::vector<std::string> actions;
    int kills;
    int quarantines;
  };
  const std::string kill = "kill " + std::to_string(kPid);
  const std::string stop = "stop " + std::to_string(kPid);
  // Cpu is judged before memory. KILL then QUARANTINE therefore sends "kill 4242", then "stop
  // 4242", and reports QUARANTINE. KILL twice sends two kills, because the first does not end the
  // poll.
  const std::vector<Case> cases = {
      {Verdict::KILL, Verdict::DENY, Verdict::KILL, {kill}, 1, 0},
      {Verdict::DENY, Verdict::KILL, Verdict::KILL, {kill}, 1, 0},
      {Verdict::QUARANTINE, Verdict::DENY, Verdict::QUARANTINE, {stop}, 0, 1},
      {Verdict::KILL, Verdict::QUARANTINE, Verdict::QUARANTINE, {kill, stop}, 1, 1},
      {Verdict::KILL, Verdict::KILL, Verdict::KILL, {kill, kill}, 2, 0},
      {Verdict::DENY, Verdict::DENY, Verdict::DENY, {}, 0, 0},
      {Verdict::ALLOW, Verdict::ALLOW, Verdict::ALLOW, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rule_forge::to_string(c.cpu)) + " then " + std::string(rule_forge::to_string(c.memory)));
    control_->calls.clear();
    const auto sensor = make(with_policy(policy_for(c.cpu, c.memory)));
    int told = 0;
    sensor->on_kill = [&](int pid, const std::string& container, const PolicyDecision& decision) {
      EXPECT_EQ(pid, kPid);
      EXPECT_EQ(container, "box");
      EXPECT_EQ(decision.verdict, Verdict::KILL);
      // The counter is already raised when the callback runs: with two kills it reads 1 while told
      // is 0, then 2 while told is 1.
      EXPECT_EQ(sensor->total_kills, told + 1) << "counted before the enforcement";
      ++told;
    };
    const auto polled = sensor->poll_once(kPid, "box");
    ASSERT_TRUE(polled.ok()) << polled.error();
    EXPECT_EQ(polled->verdict, c.verdict);
    // Each verdict other than ALLOW counts as one violation, so KILL with DENY gives 2. The
    // monitor has no connections here, so the connection rule adds nothing.
    const int violations = (c.cpu != Verdict::ALLOW) + (c.memory != Verdict::ALLOW);
    EXPECT_EQ(polled->violations.size(), static_cast<std::size_t>(violations));
    EXPECT_EQ(sensor->total_violations, violations);
    EXPECT_EQ(sensor->total_kills, c.kills);
    EXPECT_EQ(sensor->total_quarantines, c.quarantines);
    EXPECT_EQ(told, c.kills);
    EXPECT_EQ(control_calls(), c.actions);
    if (!polled->violations.empty()) {
      // The first violation is the cpu rule's in every case of the table, because no case allows
      // cpu while objecting to memory. A case of that kind would need another expectation here.
      EXPECT_EQ(common::dumps(polled->violations[0].to_dict()), R"({"verdict": ")" +
                                                                    std::string(rule_forge::to_string(c.cpu)) +
                                                                    R"(", "rule": "cpu rule", "confidence": 1.0})");
    }
  }
  // A decision without a matched rule is exported as null, not as an empty string.
  EXPECT_EQ(common::dumps(ViolationEntry{Verdict::DENY, std::nullopt, 0.5}.to_dict()),
            R"({"verdict": "DENY", "rule": null, "confidence": 0.5})");
}

// The sensor's kill and its own freeze raise their alerts through the manager it is given; a
// freeze handed to a holder is the holder's to announce (it alone knows whether it took hold).
TEST_F(SensorTest, KillAndFreezeRaiseTheirAlerts) {
  struct Case {
    const char* name;
    Verdict cpu;
    bool holder;
    const char* subject;  // nullptr: no alert from the sensor
  };
  for (const Case& c :
       {Case{"kill", Verdict::KILL, false, "KILLED"}, Case{"own suspend", Verdict::QUARANTINE, false, "FROZEN"},
        Case{"held", Verdict::QUARANTINE, true, nullptr}}) {
    SCOPED_TRACE(c.name);
    auto mail = std::make_shared<notifications::testing::FakeMailSender>();
    notifications::NotificationConfig config;
    config.enabled = true;
    config.recipient = "jo@example.com";
    config.smtp_user = "bot@example.com";
    config.smtp_pass = "pw";
    notifications::NotificationManager manager(config, notifications::TelegramConfig{},
                                               notifications::AlertDelivery{mail, nullptr}, world_.clock);
    SensorOptions options = with_policy(policy_for(c.cpu, Verdict::ALLOW));
    auto holder = std::make_shared<RecordingHolder>();
    // The holder exists in each case but is handed over only in the held one, so the count of
    // freezes below also shows that the other cases leave it alone.
    if (c.holder) options.quarantine_manager = holder;
    options.alerts = &manager;
    const auto sensor = make(std::move(options));
    const auto polled = sensor->poll_once(kPid, "");
    ASSERT_TRUE(polled.ok()) << polled.error();
    // Waits before the mail is read, also in the case that expects none, so that an alert still on
    // its way cannot be missed. The twenty seconds are a limit, not a delay.
    ASSERT_TRUE(manager.wait_for_sends(std::chrono::seconds(20)));
    const std::vector<std::string> sent = mail->messages();
    EXPECT_EQ(holder->freezes.size(), c.holder ? 1u : 0u);
    if (c.subject == nullptr) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(c.subject), std::string::npos);
  }
}

// The connection rule says KILL and the monitor does hold a connection, so a sample that slipped
// past the failed query would change the verdict. Two decisions remain, cpu and memory.
TEST_F(SensorTest, AFailingConnectionQueryStillJudgesTheRest) {
  monitor_.connections_fail = true;
  monitor_.connections = {{"10.0.0.1", 443, 0, "ESTABLISHED", 0}};
  const auto sensor = make(with_policy(policy_for(Verdict::DENY, Verdict::DENY, Verdict::KILL)));
  const auto polled = sensor->poll_once(kPid);
  ASSERT_TRUE(polled.ok()) << polled.error();
  EXPECT_TRUE(polled->connections.empty());
  EXPECT_EQ(polled->metrics.network_connections, 0);
  EXPECT_EQ(polled->verdict, Verdict::DENY) << "no connection event was made to be killed for";
  EXPECT_EQ(sensor->evaluator->decisions_total(), 2u);
}

TEST_F(SensorTest, AFailedJudgementEndsThePollAfterWhatWasAlreadyEnforced) {
  auto policy = policy_for(Verdict::KILL, Verdict::ALLOW);
  // The parenthesis is left open, so this is no valid regular expression. The cpu event comes
  // first and is killed for before the memory event fails, which is why one violation and one kill
  // remain counted.
  policy->rules[1].pattern = "(unclosed";  // the memory event cannot be judged
  const auto sensor = make(with_policy(policy));
  const auto polled = sensor->poll_once(kPid);
  ASSERT_FALSE(polled.ok());
  EXPECT_NE(polled.error().find("evaluation failed"), std::string::npos) << polled.error();
  EXPECT_EQ(sensor->total_violations, 1);
  EXPECT_EQ(sensor->total_kills, 1);
  EXPECT_EQ(control_calls(), (std::vector<std::string>{"kill 4242"}));

  // A callback that fails is the poll's failure too, after the kill.
  control_->calls.clear();
  const auto second = make(with_policy(policy_for(Verdict::KILL, Verdict::KILL)));
  second->on_kill = [](int, const std::string&, const PolicyDecision&) { throw std::runtime_error("listener down"); };
  const auto failed = second->poll_once(kPid);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("listener down"), std::string::npos) << failed.error();
  // Both rules say KILL, yet there is a single call: the failing callback ended the poll before
  // the memory event was enforced.
  EXPECT_EQ(control_calls(), (std::vector<std::string>{"kill 4242"}));
  EXPECT_EQ(second->total_kills, 1);
}

// Unlike on_kill, whose exception fails the poll, a throwing on_violation is logged and the poll
// goes on to the next event.
TEST_F(SensorTest, AViolationListenerIsToldAfterTheEnforcementAndCannotHoldItBack) {
  const auto sensor = make(with_policy(policy_for(Verdict::KILL, Verdict::DENY)));
  std::vector<std::string> told;
  sensor->on_violation = [&](int pid, const std::string&, const PolicyDecision& decision, const ViolationEntry& entry) {
    EXPECT_EQ(pid, kPid);
    EXPECT_EQ(decision.verdict, entry.verdict);
    // Notes how many control calls had been made when the listener ran. "KILL after 1" means the
    // kill was already sent; "DENY after 1" means the denial sent nothing more.
    told.push_back(std::string(rule_forge::to_string(entry.verdict)) + " after " +
                   std::to_string(control_calls().size()));
    throw std::runtime_error("listener down");
  };
  // Opened after make(), so the construction record is not counted and the two records expected
  // below answer to the two throws.
  const testing::ChannelLogs logs("oxlan.sensor", common::LogLevel::kInfo);
  const common::LogCapture& capture = logs.capture();
  const auto polled = sensor->poll_once(kPid);
  ASSERT_TRUE(polled.ok()) << polled.error();
  EXPECT_EQ(told, (std::vector<std::string>{"KILL after 1", "DENY after 1"}));
  EXPECT_EQ(records_of(capture, "oxlan.sensor").size(), 2u);
}

TEST_F(SensorTest, KillEndsTheTreeAndFallsBackOnTheContainerOnlyWhenDenied) {
  struct Case {
    const char* name;
    ControlOutcome outcome;
    std::string container;
    bool docker_kill;
  };
  // Only a denied kill with a usable container id goes on to the container engine. An id such as
  // "--help" would be read as an option on the engine's command line, so it is not passed on.
  const std::vector<Case> cases = {
      {"done", ControlOutcome::kDone, "box", false},
      {"already gone", ControlOutcome::kNoSuchProcess, "box", false},
      {"denied, in a container", ControlOutcome::kPermissionDenied, "box", true},
      {"denied, on the host", ControlOutcome::kPermissionDenied, "", false},
      {"denied, id like an option", ControlOutcome::kPermissionDenied, "--help", false},
      {"other failure", ControlOutcome::kFailed, "box", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_->calls.clear();
    // The control reads the outcome at the time of the call, so it has to be set before
    // _handle_kill.
    control_->outcome = c.outcome;
    world_.containers.calls.clear();
    const auto sensor = make();
    std::vector<int> told;
    sensor->on_kill = [&](int pid, const std::string&, const PolicyDecision&) { told.push_back(pid); };
    ASSERT_TRUE(sensor->_handle_kill(kPid, c.container, decision(Verdict::KILL, "rule")).ok());
    EXPECT_EQ(control_calls(), (std::vector<std::string>{"kill 4242"}));
    EXPECT_EQ(told, (std::vector<int>{kPid})) << "told whether or not the kill worked";
    if (c.docker_kill) {
      ASSERT_EQ(world_.containers.calls.size(), 1u);
      EXPECT_EQ(world_.containers.calls[0].argv, (std::vector<std::string>{"kill", c.container}));
      EXPECT_EQ(world_.containers.calls[0].options.timeout, std::chrono::milliseconds(5000));
    } else {
      EXPECT_TRUE(world_.containers.calls.empty());
    }
    // The handlers do not touch the counters; those are raised on the way through poll_once.
    EXPECT_EQ(sensor->total_kills + sensor->total_quarantines + sensor->total_violations, 0);
  }
}

TEST_F(SensorTest, NothingIsEverSignalledForInitOrThisProgram) {
  const auto sensor = make();
  int told = 0;
  sensor->on_kill = [&](int, const std::string&, const PolicyDecision&) { ++told; };
  // To the system's kill call, 0 and negative numbers address whole process groups, 1 is init, and
  // the last is the test program itself. None of them may reach the control.
  for (const int pid : {-5, 0, 1, static_cast<int>(::getpid())}) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(sensor->_handle_kill(pid, "", decision(Verdict::KILL, "rule")).ok());
    ASSERT_TRUE(sensor->_handle_quarantine(pid, "", decision(Verdict::QUARANTINE, "rule")).ok());
  }
  EXPECT_TRUE(control_calls().empty());
  // One call for each of the four ids: the kill handler tells the callback even when it sends
  // nothing, and the quarantine handler does not call it.
  EXPECT_EQ(told, 4);
}

TEST_F(SensorTest, QuarantineGoesToTheHolderWithTheDecisionsReasons) {
  auto holder = std::make_shared<RecordingHolder>();
  const auto sensor = make(holding(holder), quarantine_library(true));
  // Without a container id the target is the process id as text, "4242". A missing rule gives the
  // reason "policy_violation", and so does the empty rule in the next call.
  ASSERT_TRUE(sensor->_handle_quarantine(kPid, "", decision(Verdict::QUARANTINE, std::nullopt, 0.7)).ok());
  ASSERT_TRUE(sensor->_handle_quarantine(kPid, "box", decision(Verdict::QUARANTINE, "", 0.5)).ok());
  ASSERT_TRUE(sensor->_handle_quarantine(kPid, "box", decision(Verdict::QUARANTINE, "Quarantine on x", 0.9)).ok());
  // The holder may pause the container, but never suspend this program.
  ASSERT_TRUE(sensor->_handle_quarantine(::getpid(), "self_test", decision(Verdict::QUARANTINE, "r")).ok());
  // Neither a container nor a process that may be suspended is left here, so the holder is not
  // asked. This is why five calls make four freezes.
  ASSERT_TRUE(sensor->_handle_quarantine(::getpid(), "", decision(Verdict::QUARANTINE, "r")).ok());

  ASSERT_EQ(holder->freezes.size(), 4u);
  const auto& f = holder->freezes;
  EXPECT_EQ(f[0].target_id, "4242");
  EXPECT_EQ(f[0].reason, "policy_violation");
  EXPECT_EQ(f[0].trigger_rule, "");
  EXPECT_EQ(f[0].trigger_confidence, 0.7);
  EXPECT_EQ(f[0].pid, kPid);
  EXPECT_EQ(f[1].target_id, "box");
  EXPECT_EQ(f[1].reason, "policy_violation");
  EXPECT_EQ(f[2].reason, "Quarantine on x");
  EXPECT_EQ(f[2].trigger_rule, "Quarantine on x");
  EXPECT_EQ(f[2].trigger_confidence, 0.9);
  EXPECT_EQ(f[3].target_id, "self_test");
  // The program's own id is replaced by 0, so the holder gets the container to pause but no
  // process.
  EXPECT_EQ(f[3].pid, 0);
  EXPECT_TRUE(control_calls().empty()) << "the holder pauses; the sensor sends nothing itself";

  // Set only now, so the four freezes above succeed. The holder's error text must come back
  // unchanged as the handler's own failure.
  holder->failure = "engine gone";
  const auto failed = sensor->_handle_quarantine(kPid, "", decision(Verdict::QUARANTINE, "r"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "engine gone");
  EXPECT_EQ(sensor->total_quarantines, 0);
}

TEST_F(SensorTest, WithoutAUsableHolderQuarantineSuspendsTheTree) {
  auto holder = std::make_shared<RecordingHolder>();
  // A holder in a build without the quarantine library is not used.
  const auto sensor = make(holding(holder), quarantine_library(false));
  ASSERT_TRUE(sensor->_handle_quarantine(kPid, "box", decision(Verdict::QUARANTINE, "r")).ok());
  EXPECT_TRUE(holder->freezes.empty());
  // A target that has already gone is no failure of the quarantine. The second sensor has no
  // holder at all, and its stop lands in the same log as the first one's.
  control_->outcome = ControlOutcome::kNoSuchProcess;
  ASSERT_TRUE(make()->_handle_quarantine(kPid, "", decision(Verdict::QUARANTINE, "r")).ok());
  EXPECT_EQ(control_calls(), (std::vector<std::string>{"stop 4242", "stop 4242"}));
}

// Each input is sorted into the url, file or command screen, and the results keep the order of the
// inputs.
TEST_F(SensorTest, PreScanSendsEachInputToItsScreenInOrder) {
  EXPECT_TRUE(make()->pre_scan({"https://example.com", "rm -rf /"})->empty()) << "no scanner, nothing screened";

  const oxlan::testing::TempDir dir;
  const auto file = dir.write("notes.txt", "plain words\n");
  auto scanner = std::make_shared<InputScanner>(InputScanner::without_memory(world_.clock));
  const auto sensor = make(screening(scanner));
  // A call that takes a C string would stop at the NUL and find the existing file. The full string
  // names no file, so it must go to the command screen.
  const std::string behind_nul = file.string() + std::string(1, '\0') + "x";  // names nothing
  const auto results =
      sensor->pre_scan({"https://example.com", file.string(), "HTTPS://nowhere rm -rf /", "", behind_nul});
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 5u);
  EXPECT_EQ((*results)[0].file_type, "url");
  EXPECT_NE((*results)[1].file_type, "url");
  EXPECT_NE((*results)[1].file_type, "command");
  EXPECT_EQ((*results)[2].file_type, "command");
  EXPECT_EQ((*results)[2].threat_level, gate_probe::ThreatLevel::kMalicious);
  EXPECT_EQ((*results)[3].file_type, "command");
  EXPECT_EQ((*results)[4].file_type, "command");
  EXPECT_EQ(scanner->total_scans(), 5);

  // A folder goes to the file screen, which cannot read it: the whole pre-scan fails.
  const auto folder = sensor->pre_scan({"https://example.com", dir.path().string()});
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find(dir.path().string()), std::string::npos) << folder.error();
}

TEST_F(SensorTest, AWatchEndsAtItsFirstKill) {
  // With an hour between polls, a watch that did not end at its kill would still be pausing when
  // the five-minute wait below runs out.
  const auto sensor = make(with_policy(policy_for(Verdict::KILL, Verdict::ALLOW), 3600));
  const testing::ChannelLogs logs("oxlan.sensor", common::LogLevel::kInfo);
  const common::LogCapture& capture = logs.capture();
  ASSERT_TRUE(sensor->start_monitoring(kPid).ok());
  ASSERT_TRUE(sensor->wait_until_idle(std::chrono::minutes(5)));
  EXPECT_EQ(sensor->total_polls, 1);
  EXPECT_EQ(sensor->get_stats()["monitoring"], false);
  EXPECT_EQ(records_of(capture, "oxlan.sensor"),
            (std::vector<std::string>{"INFO Monitoring started: pid=4242 container=",
                                      "WARNING Monitoring action: KILL for pid=4242"}));
  EXPECT_EQ(control_calls(), (std::vector<std::string>{"kill 4242"}));

  // Idle again, it can be started again.
  ASSERT_TRUE(sensor->start_monitoring(kPid, "box").ok());
  ASSERT_TRUE(sensor->wait_until_idle(std::chrono::minutes(5)));
  // The poll count runs on across watches: one from the first and one from the second.
  EXPECT_EQ(sensor->total_polls, 2);
}

TEST_F(SensorTest, AWatchPollsUntilItsTimeOut) {
  // The manual clock moves only when a sample is taken, so the number of polls does not depend on
  // how fast the machine is.
  monitor_.seconds_per_sample = 1.0;  // each poll takes one second of the watch's clock
  struct Case {
    std::shared_ptr<Policy> policy;
    double timeout;
    int polls;
    std::size_t errors;
  };
  auto broken = policy_for(Verdict::DENY, Verdict::DENY);
  broken->rules[0].pattern = "(unclosed";
  // With one second per poll and a limit of 3.5, polls begin at 0, 1, 2 and 3, which makes four.
  // With a limit of 3.0 they begin at 0, 1 and 2, since reaching the limit ends the watch. A limit
  // of zero or below allows no poll, so the KILL policies there are not consulted.
  const std::vector<Case> cases = {
      {policy_for(Verdict::DENY, Verdict::DENY), 3.5, 4, 0},
      {broken, 3.0, 3, 3},  // a failing poll is logged and the watch goes on
      {policy_for(Verdict::KILL, Verdict::KILL), 0.0, 0, 0},
      {policy_for(Verdict::KILL, Verdict::KILL), -1.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto sensor = make(with_policy(c.policy, 0.0));
    const testing::ChannelLogs logs("oxlan.sensor", common::LogLevel::kInfo);
    const common::LogCapture& capture = logs.capture();
    ASSERT_TRUE(sensor->start_monitoring(kPid, "", c.timeout).ok());
    ASSERT_TRUE(sensor->wait_until_idle(std::chrono::minutes(5)));
    // A poll that fails counts as well: the broken policy gives three polls and three error
    // records.
    EXPECT_EQ(sensor->total_polls, c.polls);
    EXPECT_FALSE(sensor->_monitoring);
    std::size_t errors = 0;
    for (const std::string& record : records_of(capture, "oxlan.sensor")) {
      if (record.rfind("ERROR Monitor error: ", 0) == 0) ++errors;
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(SensorTest, StopIsPromptAndASecondStartIsRefusedWhileAWatchRuns) {
  const testing::ChannelLogs logs("oxlan.sensor", common::LogLevel::kInfo);
  const common::LogCapture& capture = logs.capture();
  {
    const auto idle = make();
    idle->stop_monitoring();  // nothing was started
  }
  EXPECT_EQ(records_of(capture, "oxlan.sensor").back(), "INFO Monitoring stopped");

  // DENY is used because a KILL would end the watch by itself. The long interval and the limit of
  // 1e9 seconds leave stop_monitoring as the only thing that ends it here.
  const auto sensor = make(with_policy(policy_for(Verdict::DENY, Verdict::ALLOW), 3600));
  ASSERT_TRUE(sensor->start_monitoring(kPid, "", 1e9).ok());
  // Without this wait the stop could come before the first sample, and the poll count checked
  // below would not be certain.
  monitor_.wait_for_samples(1);  // the watch is now in its hour-long pause
  // Uses a different process id, so that the log record shows which start was refused.
  const auto refused = sensor->start_monitoring(kPid + 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(records_of(capture, "oxlan.sensor").back(),
            "WARNING Monitoring already running: refused a second start for pid=4243");
  EXPECT_TRUE(sensor->get_stats()["monitoring"]);

  sensor->stop_monitoring();  // would take an hour if the pause were a sleep
  EXPECT_TRUE(sensor->wait_until_idle(std::chrono::minutes(5)));
  EXPECT_FALSE(sensor->get_stats()["monitoring"]);
  EXPECT_EQ(sensor->total_polls, 1) << "no poll after the stop";
  EXPECT_EQ(records_of(capture, "oxlan.sensor").back(), "INFO Monitoring stopped");
}

TEST_F(SensorTest, DestroyingAWatchingSensorEndsItsThread) {
  auto sensor = make(with_policy(policy_for(Verdict::DENY, Verdict::ALLOW), 3600));
  ASSERT_TRUE(sensor->start_monitoring(kPid, "", 1e9).ok());
  monitor_.wait_for_samples(1);
  sensor.reset();  // joins: the thread never outlives the sensor it polls
  // The count is read from the monitor because the sensor and its counters are gone. The monitor
  // belongs to the fixture and outlives the sensor, and a count still at 1 means the watch took no
  // further sample.
  EXPECT_EQ(monitor_.samples(), 1);
}

}  // namespace
}  // namespace oxlan::sensor
