#include "darize_run/live_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "darize_run/reverse_dns.hpp"
#include "proc_control/held_time.hpp"
#include "run_fakes.hpp"

namespace oxlan::darize {
namespace {

using rule_forge::PolicyDecision;
using rule_forge::SyscallCategory;
using rule_forge::SyscallEvent;
using rule_forge::Verdict;
using testing::FakeAgent;
using testing::FakeControl;
using testing::FakeWatch;

WatchSample sample_of(std::vector<WatchedConnection> connections, std::vector<WatchedFile> files = {},
                      std::vector<WatchedChild> children = {}, WatchedUsage usage = {}) {
  WatchSample sample;
  sample.connections = std::move(connections);
  sample.open_files = std::move(files);
  sample.descendants = std::move(children);
  sample.usage = usage;
  return sample;
}

class LiveLoopTest : public ::testing::Test {
 protected:
  LiveLoopTest() {
    policy.name = "test_policy";
    policy.resource_limits.max_execution_seconds = 300;
  }

  MonitorResult watch(bool with_monitor = true) { return watch_with(agent, monitor, control, out, with_monitor); }

  // The same with an agent, a monitor, stops and a console of the test's own.
  MonitorResult watch_with(FakeAgent& watched, FakeWatch& looks, FakeControl& stops, std::ostream& console,
                           bool with_monitor = true) {
    start = clock.now();
    WatchedRun run(watched, policy, [this](const SyscallEvent& event) -> common::Expected<PolicyDecision> {
      judged.push_back(event);
      if (on_judge) on_judge(event);
      if (fail_on && *fail_on == event.category) return common::Error{"pattern does not compile"};
      PolicyDecision decision;
      decision.verdict = verdict_of(event);
      decision.rule_matched = "rule for " + event.target;
      decision.event = event;
      return decision;
    });
    run.timeout = timeout;
    run.container_name = container_name;
    run.watched_pid = 4242;
    run.agent_command = watched.args();
    run.late_degraded = late_degraded;
    LoopWorld world(clock, stops, console, colours);
    world.monitor = with_monitor ? &looks : nullptr;
    world.names = names.get();
    world.question_watch = &questions;
    world.held_time = held_time;
    world.notify_kill = [this](const std::string& reason, const std::string& policy_name, const std::string& rule,
                               const std::string& command) {
      alerts.push_back(reason + "|" + policy_name + "|" + rule + "|" + command);
    };
    return monitor_process(run, world);
  }

  common::ManualClock clock;
  proc_control::HeldTime* held_time = nullptr;  // the run's account of holds; none: the loop's own
  double start = 0.0;
  FakeAgent agent{clock, {"python3", "agent.py"}};
  FakeWatch monitor;
  FakeControl control;
  std::ostringstream out;
  common::Palette colours;  // colour off
  rule_forge::Policy policy;
  long long timeout = 60;
  std::string container_name;
  std::vector<std::string> late_degraded;
  std::unique_ptr<ConnectionNamer> names;
  std::function<Verdict(const SyscallEvent&)> verdict_of = [](const SyscallEvent&) { return Verdict::ALLOW; };
  std::optional<SyscallCategory> fail_on;
  std::function<void(const SyscallEvent&)> on_judge;  // what a judgement does besides (asks, say)
  QuestionWatch questions;
  std::vector<SyscallEvent> judged;
  std::vector<std::string> alerts;
};

TEST_F(LiveLoopTest, NewObservationsAreJudgedOnceAndAllowAndDenyLetTheAgentRun) {
  agent.ends_at = clock.now() + 1.2;
  const WatchSample first =
      sample_of({{"1.2.3.4", 443}, {"1.2.3.4", 443}, {"", 80}, {"1.2.3.4", 0}},
                {{"/tmp/out", "Write"}, {"/etc/hosts", "open"}, {"", "open"}}, {{77, "curl"}, {78, ""}}, {10.0, 20.0});
  WatchSample later = first;
  later.descendants = std::vector<WatchedChild>{{77, "nc"}, {78, ""}};  // 77 came back as another program
  monitor.samples = {first, later};
  verdict_of = [](const SyscallEvent& event) {
    return event.category == SyscallCategory::NET_CONNECT ? Verdict::DENY : Verdict::ALLOW;
  };

  const MonitorResult result = watch();

  EXPECT_EQ(out.str(),
            "  [ALLOW] Process execution: python3\n"
            "  [....] Monitoring process (PID 4242, AUTONOMOUS)...\n"
            "  [DENY]  Network connection: 1.2.3.4:443\n"
            "         Rule: rule for 1.2.3.4:443\n"
            "         Action: Logged (process continues)\n"
            "  [DENY]  Network connection: 1.2.3.4\n"
            "         Rule: rule for 1.2.3.4\n"
            "         Action: Logged (process continues)\n"
            "  [ALLOW] File access: /tmp/out\n"
            "  [ALLOW] File access: /etc/hosts\n"
            "  [ALLOW] Child process: curl\n"
            "  [ALLOW] Child process: 78\n"
            "  [ALLOW] Child process: nc\n");
  EXPECT_EQ(monitor.observed.size(), 3u);  // ticks at 0, 0.5 and 1.0 s; ended by 1.5 s
  ASSERT_EQ(judged.size(), 8u);
  EXPECT_EQ(judged[0].category, SyscallCategory::PROCESS_EXEC);
  EXPECT_EQ(judged[3].category, SyscallCategory::FILE_WRITE);
  EXPECT_EQ(judged[4].category, SyscallCategory::FILE_READ);
  EXPECT_EQ(judged[6].target, "pid:78");
  EXPECT_EQ(judged[6].pid, 78);
  EXPECT_EQ(result.status, "warnings");
  EXPECT_EQ(result.events, 8);
  EXPECT_EQ(result.allowed, 6);
  EXPECT_EQ(result.denied, 2);
  EXPECT_EQ(result.violations, (std::vector<std::string>{"DENY: rule for 1.2.3.4:443 \u2192 1.2.3.4:443",
                                                         "DENY: rule for 1.2.3.4 \u2192 1.2.3.4"}));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(control.calls.empty());
}

// A look that cannot read the agent's processes for a reason of this program's own (it says
// so, it throws, the program ran short of memory) leaves the watch blind: the agent is stopped
// at once and the run ends KILLED, naming it, before anything of that look is judged.
TEST_F(LiveLoopTest, ALookThatFailsStopsTheAgentAsABlindWatch) {
  struct Case {
    std::string name;
    std::function<void(FakeWatch&, std::function<bool()>&)> blind;
    std::string reason;
  };
  const Case cases[] = {
      {"a failure it names",
       [](FakeWatch& watch, std::function<bool()>&) {
         WatchSample failed = sample_of({{"1.2.3.4", 443}});
         failed.failure = "cannot open /proc: Too many open files";
         watch.samples = {sample_of({}), failed};
       },
       "Watch failed: cannot open /proc: Too many open files"},
      {"no memory",
       [](FakeWatch& watch, std::function<bool()>&) {
         watch.on_observe = [&watch](int) {
           if (watch.observed.size() == 2) throw std::bad_alloc();
         };
       },
       "Watch failed: out of memory"},
      {"another error",
       [](FakeWatch& watch, std::function<bool()>&) {
         watch.on_observe = [&watch](int) {
           if (watch.observed.size() == 2) throw std::runtime_error("no table");
         };
       },
       "Watch failed: no table"},
      {"the program short of memory",
       [](FakeWatch& watch, std::function<bool()>& memory_short) {
         watch.samples = {sample_of({{"1.2.3.4", 443}})};
         memory_short = [&watch] { return !watch.observed.empty(); };
       },
       "Watch failed: out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3", "agent.py"});
    FakeWatch looks;
    FakeControl recorded;
    std::ostringstream text;
    std::vector<SyscallEvent> events;
    WatchedRun run(fresh, policy, [&events](const SyscallEvent& event) -> common::Expected<PolicyDecision> {
      events.push_back(event);
      PolicyDecision decision;
      decision.verdict = Verdict::KILL;
      decision.event = event;
      if (event.category == SyscallCategory::PROCESS_EXEC) decision.verdict = Verdict::ALLOW;
      return decision;
    });
    run.agent_command = fresh.args();
    run.watched_pid = 4242;
    LoopWorld world(clock, recorded, text, colours);
    world.monitor = &looks;
    bool alerted = false;
    world.notify_kill = [&alerted](const std::string&, const std::string&, const std::string&, const std::string&) {
      alerted = true;
    };
    c.blind(looks, world.memory_short);
    const MonitorResult result = monitor_process(run, world);
    EXPECT_EQ(text.str(),
              "  [ALLOW] Process execution: python3\n"
              "  [....] Monitoring process (PID 4242, AUTONOMOUS)...\n"
              "  [KILL]  " +
                  c.reason + "\n");
    EXPECT_EQ(recorded.calls, std::vector<std::string>{"stop "});
    EXPECT_EQ(events.size(), 1u);  // the command alone: nothing of the failed look
    EXPECT_EQ(result.status, "killed");
    EXPECT_EQ(result.violations, std::vector<std::string>{c.reason});
    EXPECT_FALSE(result.exit_code.has_value());
    EXPECT_FALSE(alerted);
  }
}

TEST_F(LiveLoopTest, KillStopsTheWorkloadAtOnceAndRaisesTheAlert) {
  monitor.samples = {sample_of({}, {{"/etc/shadow", "open"}}, {{77, "curl"}})};
  verdict_of = [](const SyscallEvent& event) {
    return event.category == SyscallCategory::FILE_READ ? Verdict::KILL : Verdict::ALLOW;
  };

  const MonitorResult result = watch();

  EXPECT_EQ(out.str(),
            "  [ALLOW] Process execution: python3\n"
            "  [....] Monitoring process (PID 4242, AUTONOMOUS)...\n"
            "  [KILL]  File access: /etc/shadow\n"
            "         Rule: rule for /etc/shadow\n");
  EXPECT_EQ(control.calls, std::vector<std::string>{"stop "});
  EXPECT_EQ(judged.size(), 2u);  // the child probe never ran
  EXPECT_EQ(alerts, std::vector<std::string>{"rule for /etc/shadow|test_policy|rule for /etc/shadow|python3 agent.py"});
  EXPECT_EQ(result.status, "killed");
  EXPECT_EQ(result.violations, std::vector<std::string>{"KILL: rule for /etc/shadow"});
  EXPECT_FALSE(result.exit_code.has_value());
}

TEST_F(LiveLoopTest, QuarantineFreezesThenTerminatesAndNamesTheFreeze) {
  struct Case {
    std::size_t frozen;
    std::string tag;
  };
  for (const Case& c : {Case{3, "[FREEZE x3]"}, Case{1, "[FREEZE]"}, Case{0, "[FREEZE-FAILED]"}}) {
    SCOPED_TRACE(c.tag);
    FakeAgent fresh(clock, {"node", "bot.js"});
    FakeControl recorded;
    recorded.frozen = c.frozen;
    std::ostringstream text;
    WatchedRun run(fresh, policy, [](const SyscallEvent& event) -> common::Expected<PolicyDecision> {
      PolicyDecision decision;
      decision.verdict = Verdict::QUARANTINE;
      decision.rule_matched = "Quarantine on unexpected interpreter";
      decision.event = event;
      return decision;
    });
    run.agent_command = fresh.args();
    run.watched_pid = 4242;
    LoopWorld world(clock, recorded, text, colours);
    const MonitorResult result = monitor_process(run, world);
    EXPECT_EQ(text.str(), "  " + c.tag +
                              " Process execution: node\n"
                              "          Rule: Quarantine on unexpected interpreter\n"
                              "          No approval \u2014 terminating quarantined process\n");
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"freeze ", "stop "}));
    EXPECT_EQ(result.status, "killed");
    EXPECT_EQ(result.events, 1);
    EXPECT_FALSE(result.exit_code.has_value());
  }
}

// A stop that may have left something running ends the run killed, with what it left among
// the reasons.
TEST_F(LiveLoopTest, AStopThatLeavesSomethingRunningNamesItAmongTheReasons) {
  container_name = "oxlan-cell-1-2";
  control.report.container_killed = false;
  control.report.processes_left = 2;
  verdict_of = [](const SyscallEvent&) { return Verdict::KILL; };

  const MonitorResult result = watch();

  EXPECT_EQ(out.str(),
            "  [KILL]  Process execution: python3\n"
            "         Rule: rule for python3\n"
            "         WARNING: container may still be running (docker kill failed)\n"
            "         WARNING: 2 process(es) of the agent could not be stopped\n");
  EXPECT_EQ(control.calls, std::vector<std::string>{"stop oxlan-cell-1-2"});
  EXPECT_EQ(result.status, "killed");
  EXPECT_EQ(result.violations, (std::vector<std::string>{"KILL: rule for python3",
                                                         "Stop failed: container oxlan-cell-1-2 may still be running",
                                                         "Stop failed: 2 process(es) of the agent still running"}));
}

// A judgement that failed judged nothing: the act would go on unjudged, so the watch is blind to
// it and the agent is stopped, the failure named.
TEST_F(LiveLoopTest, AFailedJudgementStopsTheAgentAsABlindWatch) {
  agent.ends_at = clock.now() + 1.0;
  monitor.samples = {sample_of({{"8.8.8.8", 53}})};
  fail_on = SyscallCategory::NET_CONNECT;

  const MonitorResult result = watch();

  EXPECT_NE(out.str().find("  [KILL]  Watch failed: cannot judge 8.8.8.8:53: pattern does not compile\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("Evaluation error"), std::string::npos);
  EXPECT_EQ(control.calls, std::vector<std::string>{"stop "});
  EXPECT_EQ(result.status, "killed");
  EXPECT_EQ(result.violations,
            std::vector<std::string>{"Watch failed: cannot judge 8.8.8.8:53: pattern does not compile"});
}

// While a question waits (here, the one about the connection) the held agent is looked at: what
// it did before the freeze took hold is seen then and judged once the answer has decided the act
// it was asked about, in turn after an allow, never after a block. A stop the question's hold
// names (it failed, or broke), or the run's time-out while it waits, ends the run for that
// reason, the act asked about left unjudged. Every act judged counts once.
TEST_F(LiveLoopTest, WhatALookSeesWhileAQuestionWaitsIsJudgedAfterTheAnswer) {
  struct Case {
    std::string name;
    Verdict answer;                     // the decision about the connection
    std::function<void()> while_asked;  // besides the look
    std::string shown;                  // after the start line
    std::vector<std::string> judged;    // after the start event
    std::vector<std::string> violations;
    long long events;
    long long allowed;
  };
  const std::vector<Case> cases = {
      {"allowed",
       Verdict::ALLOW,
       {},
       "  [ALLOW] Network connection: 8.8.8.8:53\n"
       "  [ALLOW] File access: /tmp/a\n"
       "  [KILL]  File access: /etc/shadow\n"
       "         Rule: rule for /etc/shadow\n",
       {"8.8.8.8:53", "/tmp/a", "/etc/shadow"},
       {"KILL: rule for /etc/shadow"},
       4,
       3},
      {"blocked",
       Verdict::QUARANTINE,
       {},
       "  [FREEZE] Network connection: 8.8.8.8:53\n"
       "          Rule: rule for 8.8.8.8:53\n"
       "          No approval \u2014 terminating quarantined process\n",
       {"8.8.8.8:53"},
       {"QUARANTINE: rule for 8.8.8.8:53"},
       2,
       1},
      {"a broken hold",
       Verdict::QUARANTINE,
       [this] { questions.stop("Freeze broken: process 7 ran while the agent was held"); },
       "  [KILL]  Freeze broken: process 7 ran while the agent was held\n",
       {"8.8.8.8:53"},
       {"Freeze broken: process 7 ran while the agent was held"},
       1,
       1},
      {"the time-out",
       Verdict::QUARANTINE,
       [this] { questions.time_out(); },
       "  [KILL]  Timeout exceeded: 60s\n",
       {"8.8.8.8:53"},
       {"Timeout exceeded (60s)"},
       1,
       1},
      // A look that finds the run's time up while the question waits leaves the time-out to the
      // question, which first says that it went unanswered.
      {"the time-out met by a look",
       Verdict::QUARANTINE,
       [this] {
         // The question's looks at their pace, the last one past the run's time-out.
         for (int look = 0; look <= 120; ++look) {
           clock.advance(0.5);
           EXPECT_TRUE(questions.look()) << look;
         }
         questions.time_out();
       },
       "  [KILL]  Timeout exceeded: 60s\n",
       {"8.8.8.8:53"},
       {"Timeout exceeded (60s)"},
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3"});
    FakeControl recorded;
    FakeWatch sampled;
    sampled.samples = {sample_of({{"8.8.8.8", 53}}, {{"/tmp/a", "open"}}),
                       sample_of({{"8.8.8.8", 53}}, {{"/tmp/a", "open"}, {"/etc/shadow", "open"}})};
    std::ostringstream shown;
    std::vector<std::string> seen;
    WatchedRun run(fresh, policy, [&](const SyscallEvent& event) -> common::Expected<PolicyDecision> {
      seen.push_back(event.target);
      PolicyDecision decision;
      decision.verdict = event.target == "/etc/shadow" ? Verdict::KILL : Verdict::ALLOW;
      if (event.category == SyscallCategory::NET_CONNECT) {
        EXPECT_TRUE(questions.look());  // the question's own look: nothing is judged meanwhile
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_TRUE(questions.acts_waiting());  // an allowed agent is held on for them
        if (c.while_asked) c.while_asked();
        // What the loop says meanwhile waits for the question to end its line.
        EXPECT_EQ(shown.str().find("[KILL]"), std::string::npos) << shown.str();
        decision.verdict = c.answer;
      }
      decision.rule_matched = "rule for " + event.target;
      decision.event = event;
      return decision;
    });
    run.timeout = 60;
    run.watched_pid = 4242;
    run.agent_command = fresh.args();
    LoopWorld world(clock, recorded, shown, colours);
    world.monitor = &sampled;
    world.question_watch = &questions;
    fresh.ends_at = clock.now() + 5.0;
    const MonitorResult result = monitor_process(run, world);
    const std::string start =
        "  [ALLOW] Process execution: python3\n  [....] Monitoring process (PID 4242, AUTONOMOUS)...\n";
    EXPECT_EQ(shown.str(), start + c.shown) << shown.str();
    std::vector<std::string> judged = c.judged;
    judged.insert(judged.begin(), "python3");
    EXPECT_EQ(seen, judged);
    EXPECT_EQ(result.status, "killed");
    EXPECT_EQ(result.violations, c.violations);
    EXPECT_EQ(result.events, c.events);
    EXPECT_EQ(result.allowed, c.allowed);
    EXPECT_EQ(result.denied, c.events - c.allowed);
    EXPECT_EQ(std::count(recorded.calls.begin(), recorded.calls.end(), "stop "), 1);
    EXPECT_FALSE(questions.look);  // the loop is gone: nothing to look with
  }
}

TEST_F(LiveLoopTest, TheLoopsOwnLimits) {
  struct Case {
    std::string name;
    long long timeout;
    long long execution_limit;
    WatchedUsage usage;
    std::string line;
    std::string violation;
  };
  const std::vector<Case> cases = {
      {"time-out", 1, 300, {}, "  [KILL]  Timeout exceeded: 1s\n", "Timeout exceeded (1s)"},
      {"time-out before execution limit", 1, 1, {}, "  [KILL]  Timeout exceeded: 1s\n", "Timeout exceeded (1s)"},
      {"execution limit", 60, 1, {}, "  [KILL]  Execution time limit exceeded\n", "Execution time limit: 1s"},
      {"memory",
       60,
       300,
       {0.0, 300.5},
       "  [KILL]  Memory limit exceeded: 300MB > 256MB\n",
       "Memory 300MB exceeds limit 256MB"},
      {"time-out of zero", 0, 300, {}, "  [KILL]  Timeout exceeded: 0s\n", "Timeout exceeded (0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3"});
    FakeControl recorded;
    FakeWatch sampled;
    sampled.samples = {sample_of({}, {}, {}, c.usage)};
    std::ostringstream text;
    rule_forge::Policy limited;
    limited.resource_limits.max_execution_seconds = c.execution_limit;
    WatchedRun run(fresh, limited, [](const SyscallEvent& event) -> common::Expected<PolicyDecision> {
      PolicyDecision decision;
      decision.verdict = Verdict::ALLOW;
      decision.event = event;
      return decision;
    });
    run.timeout = c.timeout;
    run.agent_command = fresh.args();
    LoopWorld world(clock, recorded, text, colours);
    world.monitor = &sampled;
    const MonitorResult result = monitor_process(run, world);
    EXPECT_NE(text.str().find(c.line), std::string::npos) << text.str();
    EXPECT_EQ(result.violations, std::vector<std::string>{c.violation});
    EXPECT_EQ(result.status, "killed");
    EXPECT_EQ(recorded.calls, std::vector<std::string>{"stop "});
  }
}

TEST_F(LiveLoopTest, CpuOverTheLimitWarnsOnEveryTickWithoutStopping) {
  agent.ends_at = clock.now() + 1.4;
  monitor.samples = {sample_of({}, {}, {}, {92.5, 1.0})};

  const MonitorResult result = watch();

  EXPECT_EQ(result.status, "warnings");
  EXPECT_EQ(result.violations, std::vector<std::string>(3, "CPU usage 92% exceeds limit 80.0%"));
  EXPECT_NE(out.str().find("  [WARN]  CPU usage: 92% (limit: 80.0%)\n"), std::string::npos);
  EXPECT_TRUE(control.calls.empty());
}

TEST_F(LiveLoopTest, AStartEventThatStopsTheRunEndsItBeforeAnyProbe) {
  verdict_of = [](const SyscallEvent&) { return Verdict::KILL; };
  const MonitorResult result = watch();
  EXPECT_EQ(out.str().find("Monitoring process"), std::string::npos);
  EXPECT_TRUE(monitor.observed.empty());
  EXPECT_EQ(result.events, 1);
  EXPECT_EQ(result.status, "killed");
  EXPECT_FALSE(result.exit_code.has_value());
}

// The agent's own exit status is its code; the run it ended by itself completed.
TEST_F(LiveLoopTest, AnAgentThatAlreadyEndedWithAFailureCompletedWithItsCode) {
  agent.ends_at = clock.now();
  agent.exit_code = 2;
  const MonitorResult result = watch();
  EXPECT_EQ(out.str(),
            "  [ALLOW] Process execution: python3\n"
            "  [....] Monitoring process (PID 4242, AUTONOMOUS)...\n"
            "  [NOTE] Process exited with code 2\n");
  EXPECT_TRUE(monitor.observed.empty());
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.exit_code, 2);
}

TEST_F(LiveLoopTest, WithoutAMonitorOnlyTheStartEventIsJudgedAndTheLateDegradedLineComesFirst) {
  agent.ends_at = clock.now() + 1.0;
  policy.mode = rule_forge::MonitoringMode::SUPERVISED;
  late_degraded = {"Process Monitor"};
  const MonitorResult result = watch(false);
  EXPECT_EQ(out.str(),
            "  [ALLOW] Process execution: python3\n"
            "  [DEGRADED] Layers with issues: Process Monitor\n"
            "  [....] Monitoring process (PID 4242, SUPERVISED)...\n");
  EXPECT_EQ(result.events, 1);
  EXPECT_EQ(result.status, "completed");
}

TEST_F(LiveLoopTest, WhatTheMonitorCannotSeeIsNamedOnceAndWhatItSawIsStillJudged) {
  agent.ends_at = clock.now() + 1.5;
  WatchSample partial = sample_of({}, {{"/tmp/seen", "open"}});
  partial.blind_spots = {"open files", "connections"};
  WatchSample later = partial;
  later.open_files = std::vector<WatchedFile>{};
  monitor.samples = {partial, later, later};
  watch();
  const std::string line = "  [DEGRADED] Layers with issues: Process Monitor (cannot see open files, connections)\n";
  const std::size_t first = out.str().find(line);
  ASSERT_NE(first, std::string::npos) << out.str();
  EXPECT_EQ(out.str().find(line, first + 1), std::string::npos);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[1].target, "/tmp/seen");
}

TEST_F(LiveLoopTest, WhatTheAgentLeftBehindOnTheHostIsWatchedAsPartOfIt) {
  agent.ends_at = clock.now() + 0.5;
  agent.roots = {4242, 777, 778, 780};
  monitor.samples = {sample_of({})};
  WatchSample daemon = sample_of({{"1.2.3.4", 443}}, {}, {{779, "curl"}});
  daemon.command = "daemon";
  monitor.by_pid[777] = daemon;
  WatchSample ended;
  ended.gone = true;  // since it was listed
  monitor.by_pid[778] = ended;
  // Still there, with its kernel name emptied: judged as an unnamed process.
  monitor.by_pid[780] = sample_of({{"5.6.7.8", 22}});
  watch();
  EXPECT_EQ(monitor.observed, (std::vector<int>{4242, 777, 778, 780}));
  std::vector<std::string> targets;
  for (const SyscallEvent& event : judged) targets.push_back(event.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"python3", "1.2.3.4:443", "5.6.7.8:22", "daemon", "curl", "pid:780"}));
  EXPECT_NE(out.str().find("  [ALLOW] Child process: 780\n"), std::string::npos) << out.str();
}

// What it left behind uses the processor and memory on the agent's account.
TEST_F(LiveLoopTest, WhatTheAgentLeftBehindCountsAgainstItsLimits) {
  agent.ends_at = clock.now() + 0.5;
  agent.roots = {4242, 777, 778};
  monitor.samples = {sample_of({}, {}, {}, {40.0, 100.0})};
  monitor.by_pid[777] = sample_of({}, {}, {}, {30.0, 60.0});
  monitor.by_pid[778] = sample_of({}, {}, {}, {50.0, 60.0});
  // 120 % of one processor is shown as the whole of it; 220 MB stay under the 256 MB limit
  // (the memory that takes a run over it: below).
  const MonitorResult result = watch();
  EXPECT_EQ(result.violations, std::vector<std::string>{"CPU usage 100% exceeds limit 80.0%"});
  EXPECT_EQ(result.status, "warnings");
}

// However many processes left the tree, every one is watched at every look.
TEST_F(LiveLoopTest, ASwarmOfProcessesThatLeftTheTreeIsWatchedWhole) {
  agent.ends_at = clock.now() + 0.5;
  agent.roots = {4242};
  for (int pid = 10000; pid < 10100; ++pid) {
    agent.roots.push_back(pid);
    monitor.by_pid[pid] = sample_of({}, {}, {{pid + 1000, "daemon-" + std::to_string(pid)}});
  }
  watch();
  EXPECT_EQ(monitor.observed.size(), 1u + 100u);
  EXPECT_NE(out.str().find("Child process: daemon-10099\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("[DEGRADED]"), std::string::npos) << out.str();
}

// Looks that take long never hold back the run's own limits: the time-out and the memory limit
// are tested between the looks of one tick.
class LongLooksTest : public LiveLoopTest {
 protected:
  LongLooksTest() {
    agent.roots = {4242};
    for (int pid = 10000; pid < 10040; ++pid) {
      agent.roots.push_back(pid);
      WatchSample daemon = sample_of({});
      daemon.command = "daemon";
      monitor.by_pid[pid] = daemon;
    }
    monitor.on_observe = [this](int) { clock.advance(0.4); };
  }
};

TEST_F(LongLooksTest, TheTimeOutIsTestedBetweenTheLooksOfATick) {
  timeout = 3;
  const MonitorResult result = watch();
  EXPECT_EQ(result.violations, std::vector<std::string>{"Timeout exceeded (3s)"});
  EXPECT_EQ(monitor.observed.size(), 8u);  // 3.2 s of looks, then the time-out
  EXPECT_EQ(out.str().find("Child process"), std::string::npos) << out.str();
}

TEST_F(LongLooksTest, MemoryOverTheLimitStopsTheAgentBeforeItsOtherTreesAreLookedAt) {
  monitor.samples = {sample_of({}, {}, {}, {0.0, 300.0})};
  const MonitorResult result = watch();
  EXPECT_EQ(result.violations, std::vector<std::string>{"Memory 300MB exceeds limit 256MB"});
  EXPECT_EQ(monitor.observed, std::vector<int>{4242});
}

TEST_F(LongLooksTest, MemoryOfTheOtherTreesCountsAsItIsLookedAt) {
  monitor.samples = {sample_of({}, {}, {}, {0.0, 200.0})};
  for (auto& [pid, daemon] : monitor.by_pid) daemon.usage = WatchedUsage{0.0, 10.0};
  const MonitorResult result = watch();
  EXPECT_EQ(result.violations, std::vector<std::string>{"Memory 260MB exceeds limit 256MB"});
  EXPECT_EQ(monitor.observed.size(), 1u + 6u);  // the seventh is never looked at
}

TEST_F(LiveLoopTest, InAContainerRunOnlyTheContainersProcessIsWatched) {
  // The workload is the container's process tree; the local client's orphans are not asked.
  container_name = "oxlan-cell-1";
  agent.ends_at = clock.now() + 0.5;
  agent.roots = {4242, 777};
  watch();
  EXPECT_EQ(monitor.observed, (std::vector<int>{4242}));
}

TEST_F(LiveLoopTest, WhatTheAgentNamesIsEscapedOnTheConsoleButJudgedAsItIs) {
  agent.ends_at = clock.now() + 0.5;
  monitor.samples = {sample_of({}, {{"/tmp/\x1b[2Jx", "open"}}, {{90, "evil\rname"}})};
  watch();
  EXPECT_NE(out.str().find("File access: /tmp/\\x1b[2Jx\n"), std::string::npos);
  EXPECT_NE(out.str().find("Child process: evil\\rname\n"), std::string::npos);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  ASSERT_EQ(judged.size(), 3u);
  EXPECT_EQ(judged[1].target, "/tmp/\x1b[2Jx");
}

class NamedResolver : public HostResolver {
 public:
  std::optional<std::string> name_of(std::string_view) override { return "example.org"; }
  std::vector<std::string> addresses_of(std::string_view) override { return {"93.184.216.34"}; }
};

TEST_F(LiveLoopTest, ConnectionsAreNamedByTheirConfirmedHostName) {
  agent.ends_at = clock.now() + 0.5;
  names = std::make_unique<ConnectionNamer>(std::make_shared<NamedResolver>());
  monitor.samples = {sample_of({{"93.184.216.34", 443}, {"127.0.0.1", 8080}})};
  watch();
  ASSERT_EQ(judged.size(), 3u);
  EXPECT_EQ(judged[1].target, "example.org (93.184.216.34):443");
  EXPECT_EQ(judged[2].target, "127.0.0.1:8080");
}

// Looks start every half second whatever one costs: the next is due half a second after the last
// began, at once when that has passed, and never two at once to make up for it.
TEST_F(LiveLoopTest, LooksKeepTheirPaceWhateverALookCosts) {
  struct Case {
    std::string name;
    double cost;                 // of each look
    std::vector<double> starts;  // of the looks, from the first
  };
  const std::vector<Case> cases = {
      {"cheap looks", 0.1, {0.0, 0.5, 1.0, 1.5}},
      {"looks of most of the period", 0.4, {0.0, 0.5, 1.0, 1.5}},
      {"looks longer than the period", 0.7, {0.0, 0.7, 1.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3"});
    fresh.ends_at = clock.now() + 2.0;
    FakeWatch timed;
    std::vector<double> starts;
    const double begun = clock.monotonic();
    timed.on_observe = [&](int) { starts.push_back(clock.monotonic() - begun); };
    timed.while_reading = [&](int) { clock.advance(c.cost); };
    FakeControl recorded;
    std::ostringstream shown;
    const MonitorResult result = watch_with(fresh, timed, recorded, shown);
    ASSERT_EQ(starts.size(), c.starts.size()) << ::testing::PrintToString(starts);
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 1e-6) << i;
    EXPECT_EQ(shown.str().find("[DEGRADED]"), std::string::npos) << shown.str();
    EXPECT_TRUE(result.unwatched.empty());
  }
}

// A watch that went longer than a second without a look at the agent (from the start of one look
// to the end of the next one's listing, less the time the agent was held meanwhile) says so once,
// at its end, with the longest gap (rounded up to the tenth): a run it could not watch is never
// reported as if it had been. A look that reads a flood of new descriptors holds the agent while
// it reads and judges them (and lets it go after), so that the flood costs the agent its time, not
// the watch its sight.
TEST_F(LiveLoopTest, ALookThatComesLateIsNamedWithTheLongestGap) {
  struct Case {
    std::string name;
    std::vector<double> listing;  // of the looks in turn, before they have listed; the last repeats
    std::vector<double> costs;    // of the looks in turn, once they have listed; the last repeats
    std::size_t new_descriptors;  // that each look reads
    std::optional<std::string> gap;
  };
  const std::vector<double> on_time(11, 0.2);
  std::vector<double> last_moments = on_time;
  last_moments.push_back(1.5);
  const std::vector<Case> cases = {
      {"looks on time", {0.0}, {0.2}, 0, std::nullopt},
      {"looks that list slowly", {0.3}, {0.0}, 0, std::nullopt},
      {"a look late by less than a period", {0.0}, {0.2, 0.95, 0.2}, 0, std::nullopt},
      {"a look that took 1.26 s", {0.0}, {0.2, 1.26, 0.2}, 0, "1.3 s"},
      {"a look slow to list", {0.0, 0.0, 0.9, 0.0}, {0.0}, 0, "1.4 s"},
      {"the longest of two", {0.0}, {0.2, 1.2, 0.2, 2.01, 0.2}, 0, "2.1 s"},
      {"the agent's last moments", {0.0}, last_moments, 0, "1.5 s"},
      {"long reading of a flood, the agent held", {0.0}, {1.5}, kHoldReadingAbove + 1, std::nullopt},
      {"long reading of a few thousand, the agent running", {0.0}, {1.5}, kHoldReadingAbove, "1.5 s"},
  };
  const auto nth = [](const std::vector<double>& costs, std::size_t look) {
    return costs[std::min(look, costs.size() - 1)];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3"});
    fresh.ends_at = clock.now() + 6.0;
    FakeWatch timed;
    std::size_t looks = 0;
    timed.on_observe = [&](int) { clock.advance(nth(c.listing, looks++)); };
    timed.new_descriptors = c.new_descriptors;
    timed.while_reading = [&](int) { clock.advance(nth(c.costs, looks - 1)); };
    FakeControl recorded;
    std::ostringstream shown;
    const MonitorResult result = watch_with(fresh, timed, recorded, shown);
    const std::string monitor =
        "Process Monitor (cannot see the agent for up to " + c.gap.value_or("") + " between two looks)";
    if (c.gap) {
      EXPECT_TRUE(shown.str().ends_with("  [DEGRADED] Layers with issues: " + monitor + "\n")) << shown.str();
      EXPECT_EQ(result.unwatched, std::vector<std::string>{monitor});
    } else {
      EXPECT_EQ(shown.str().find("[DEGRADED]"), std::string::npos) << shown.str();
      EXPECT_TRUE(result.unwatched.empty());
    }
    EXPECT_EQ(result.status, "completed");
    // Each look of a flood holds the agent once, and lets it go.
    const bool flood = c.new_descriptors > kHoldReadingAbove;
    EXPECT_EQ(recorded.calls.empty(), !flood);
    for (std::size_t i = 0; i < recorded.calls.size(); ++i) {
      EXPECT_EQ(recorded.calls[i], (std::vector<std::string>{"freeze ", "hold ", "resume  1"}[i % 3])) << i;
    }
    EXPECT_EQ(recorded.calls.size() % 3, 0u);
  }
}

// A look that read a flood has the next look hold the agent from its start, before it lists
// anything, and so on for as long as the looks read more than kHoldReadingAbove in all (new
// descriptors, and those read again); a tree that reads as much again each look without ever
// flooding is never held. A look held only once it had listed lists again, reading only what is
// new.
TEST_F(LiveLoopTest, AFloodHoldsTheLooksAfterItForAsLongAsTheyReadMuch) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, std::size_t>> reads;  // new and again, tick by tick
    std::vector<bool> held;                                  // the ticks that held the agent
    std::vector<bool> read_again;                            // by each observation
  };
  const std::vector<Case> cases = {
      {"a flood, then much read again, then little",
       {{5000, 0}, {0, 5000}, {0, 5000}, {0, 100}, {0, 5000}},
       {true, true, true, true, false},
       {true, false, true, true, true, true}},
      {"a big table and no flood", {{100, 16384}, {0, 16384}, {0, 16384}}, {false, false, false}, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3"});
    fresh.ends_at = clock.now() + 0.5 * static_cast<double>(c.reads.size()) - 0.1;
    FakeWatch counted;
    FakeControl recorded;
    std::vector<bool> held;
    const double begun = clock.monotonic();
    counted.on_observe = [&](int) {
      const auto tick = static_cast<std::size_t>((clock.monotonic() - begun) / 0.5 + 0.5);
      if (held.size() == tick) held.push_back(false);
      std::tie(counted.new_descriptors, counted.again) = c.reads[tick];
    };
    counted.while_reading = [&](int) { held.back() = held.back() || recorded.calls.size() % 3 == 2; };
    std::ostringstream shown;
    watch_with(fresh, counted, recorded, shown);
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(counted.read_again_at, c.read_again);
    EXPECT_EQ(recorded.calls.size(), 3 * static_cast<std::size_t>(std::count(c.held.begin(), c.held.end(), true)));
  }
}

// A look that lists the agent held (from its start, after a look that read a flood, or in its
// second pass, once its hold is made) saw all the agent held once the hold took it: the next gap is
// counted from then, not from the look's start. Here each freeze takes 0.45 s and each listing
// 0.4 s, so that counting from the looks' starts would name a gap of 1.3 s: the agent is seen from
// the watch's start to the first hold (0.85 s) and from each hold on to the next (0.45 s).
TEST_F(LiveLoopTest, ALookThatListsTheAgentHeldSeesItFromTheHold) {
  FakeAgent fresh(clock, {"python3"});
  fresh.ends_at = clock.now() + 4.0;
  FakeWatch flooded;
  flooded.new_descriptors = kHoldReadingAbove + 1;
  flooded.on_observe = [this](int) { clock.advance(0.4); };
  flooded.while_reading = [this](int) { clock.advance(0.2); };
  FakeControl recorded;
  recorded.on_freeze = [this] { clock.advance(0.45); };
  std::ostringstream shown;
  const MonitorResult result = watch_with(fresh, flooded, recorded, shown);
  EXPECT_GT(std::count(recorded.calls.begin(), recorded.calls.end(), "freeze "), 2);
  EXPECT_EQ(shown.str().find("[DEGRADED]"), std::string::npos) << shown.str();
  EXPECT_TRUE(result.unwatched.empty());
}

// The time a question holds the agent is no gap, however long it waits, nor is the time the run's
// account of holds tells (a stop of the program at its terminal, which holds the agent while no
// look can be made); a judgement that keeps the loop from looking while the agent runs is. A look
// while the question holds the agent makes no hold of its own; the question's hold is the run's
// account's too, one account for the loop and the program's signal watch.
TEST_F(LiveLoopTest, TheTimeAQuestionHoldsTheAgentIsNoGap) {
  enum class Held { kByAQuestion, kAtTheTerminal, kNot };
  for (const Held held : {Held::kByAQuestion, Held::kAtTheTerminal, Held::kNot}) {
    SCOPED_TRACE(held == Held::kByAQuestion ? "held by a question"
                 : held == Held::kNot       ? "not held"
                                            : "held at the terminal");
    proc_control::HeldTime account(clock);
    held_time = &account;
    FakeAgent fresh(clock, {"python3"});
    fresh.ends_at = clock.now() + 5.0;
    FakeWatch sampled;
    sampled.samples = {sample_of({{"8.8.8.8", 53}})};
    sampled.new_descriptors = held == Held::kByAQuestion ? 5000 : 0;
    FakeControl recorded;
    on_judge = [&](const SyscallEvent& event) {
      if (event.category != SyscallCategory::NET_CONNECT) return;
      const std::size_t calls = recorded.calls.size();
      if (held == Held::kByAQuestion) questions.held(true);
      if (held == Held::kAtTheTerminal) account.held(true);
      EXPECT_EQ(account.holding_since().has_value(), held != Held::kNot);
      for (int look = 0; look < 6; ++look) {
        clock.advance(0.5);
        if (held == Held::kByAQuestion) {
          EXPECT_TRUE(questions.look());
        }
      }
      if (held == Held::kByAQuestion) questions.held(false);
      if (held == Held::kAtTheTerminal) account.held(false);
      EXPECT_EQ(recorded.calls.size(), calls);
    };
    std::ostringstream shown;
    const MonitorResult result = watch_with(fresh, sampled, recorded, shown);
    held_time = nullptr;
    EXPECT_EQ(result.unwatched.empty(), held != Held::kNot) << shown.str();
    if (held == Held::kNot) {
      EXPECT_NE(shown.str().find("for up to 3.0 s between two looks"), std::string::npos) << shown.str();
    }
  }
}

// A held agent uses no processor: its share is that of the time it could run (here half of each
// period, the rest held while a look read a flood); one that ran all along has its share as
// measured.
TEST_F(LiveLoopTest, TheProcessorShareOfAnAgentHeldByItsLooksIsThatOfTheTimeItRan) {
  for (const std::size_t flood : {std::size_t{5000}, std::size_t{4000}}) {
    SCOPED_TRACE(flood);
    FakeAgent fresh(clock, {"python3"});
    fresh.ends_at = clock.now() + 1.7;
    FakeWatch sampled;
    sampled.samples = {sample_of({}, {}, {}, {45.0, 1.0})};
    sampled.new_descriptors = flood;
    sampled.while_reading = [this](int) { clock.advance(0.25); };
    FakeControl recorded;
    std::ostringstream shown;
    const MonitorResult result = watch_with(fresh, sampled, recorded, shown);
    // The first looks' shares are as measured: the first has no time before it, the agent was
    // held all the time before the second.
    const std::size_t warnings = flood > kHoldReadingAbove ? 2 : 0;
    EXPECT_EQ(result.violations, std::vector<std::string>(warnings, "CPU usage 90% exceeds limit 80.0%"));
  }
}

// A hold for a look's reading that cannot be made stops the agent rather than let it run on with a
// watch that cannot keep up: the look fails, and the stop takes what was held. An agent that ended
// meanwhile has nothing to hold, and a hold that gave up at the run's time-out ends the run as its
// time-out.
TEST_F(LiveLoopTest, AHoldForALooksReadingThatCannotBeMadeStopsTheAgent) {
  struct Case {
    std::string name;
    std::size_t frozen;
    std::optional<std::string> hold_failure;
    double ends_after;       // the agent's end, from the start
    double look_cost;        // before the look reads
    std::vector<int> roots;  // besides the agent's own
    std::size_t told;        // new descriptors each tree tells
    std::vector<std::string> calls;
    std::vector<std::string> violations;
  };
  // Its own tree and one it left, 3,000 each.
  const std::string why = "Watch failed: cannot hold the agent while a look reads 6000 new descriptors: ";
  const std::vector<Case> cases = {
      {"held", 1, std::nullopt, 0.4, 0.0, {10000}, 3000, {"freeze ", "hold ", "resume  1"}, {}},
      {"a hold that fails",
       1,
       "cannot hold process 7: Operation not permitted",
       0.4,
       0.0,
       {10000},
       3000,
       {"freeze ", "hold ", "stop "},
       {why + "cannot hold process 7: Operation not permitted"}},
      {"an agent that cannot be frozen",
       0,
       std::nullopt,
       2.0,
       0.0,
       {10000},
       3000,
       {"freeze ", "stop "},
       {why + "the agent could not be frozen"}},
      {"an agent that ended meanwhile", 0, std::nullopt, 0.3, 0.0, {10000}, 3000, {"freeze "}, {}},
      {"a hold that gave up at the time-out",
       1,
       "the run's time is up",
       100.0,
       61.0,
       {},
       5000,
       {"freeze ", "hold ", "stop "},
       {"Timeout exceeded (60s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent fresh(clock, {"python3"});
    fresh.ends_at = clock.now() + c.ends_after;
    fresh.roots = {4242};
    fresh.roots.insert(fresh.roots.end(), c.roots.begin(), c.roots.end());
    FakeWatch sampled;
    sampled.new_descriptors = c.told;
    sampled.on_observe = [&](int pid) {
      if (pid == 4242) clock.advance(c.look_cost);
    };
    for (const int root : c.roots) {
      WatchSample daemon = sample_of({});
      daemon.command = "daemon";
      sampled.by_pid[root] = daemon;
    }
    FakeControl recorded;
    recorded.frozen = c.frozen;
    recorded.hold_failure = c.hold_failure;
    std::ostringstream shown;
    const MonitorResult result = watch_with(fresh, sampled, recorded, shown);
    EXPECT_EQ(recorded.calls, c.calls);
    EXPECT_EQ(result.violations, c.violations);
    EXPECT_EQ(result.status, c.violations.empty() ? "completed" : "killed");
  }
}

}  // namespace
}  // namespace oxlan::darize
