/*
 * Takes quarantine cases from opening to their end against fakes for docker, the monitor, alerts
 * and the clock. freeze contains, inspects and decides in one call, so a test that needs another
 * outcome rewrites the snapshot of the returned entry and calls _auto_decide again. Docker answers
 * are set per subcommand before the call that uses them, and advancing the clock is what makes
 * cases expire. Results are read from the shared entry, which stays valid after its case leaves
 * the table, and from the counters, history, alerts and captured log.
 */
#include "quarantine/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quarantine_fakes.hpp"

namespace oxlan::quarantine {
namespace {

using oxlan::testing::exited;
using testing::ManagerBench;
using testing::SentAlert;

using Calls = std::vector<std::vector<std::string>>;

TEST(QuarantineManager, ANewManagerIsEmptyAndTouchesNothing) {
  ManagerBench bench;
  QuarantineManager& manager = bench.manager();
  EXPECT_TRUE(manager.entries().empty());
  EXPECT_TRUE(manager.history().empty());
  EXPECT_EQ(manager.hold_timeout, 300.0);
  EXPECT_EQ(manager.log_dir, bench.archive());
  // Construction must not create the folder; it appears when a case is archived.
  EXPECT_FALSE(std::filesystem::exists(bench.home.path() / ".oxlan"));
  // Compares the dumped text, so the order of the keys counts as well. With no decisions made the
  // rate is a plain 0.0 and not the result of a division by zero.
  EXPECT_EQ(
      common::dumps(manager.get_stats()),
      R"({"active_quarantines": 0, "total_quarantined": 0, "total_killed": 0, "total_released": 0, )"
      R"("total_auto_decisions": 0, "false_positives": 0, "false_positive_rate": 0.0, "containment_failures": 0})");
}

TEST(QuarantineManager, AnUncontainedTargetIsRecordedInspectedAndHeldWithoutAlert) {
  ManagerBench bench(60.0);
  const auto entry = bench.manager().freeze("box", "Accessing /etc/shadow", "rule-7", 0.9);
  const std::string& id = entry->quarantine_id;
  EXPECT_EQ(id.size(), 12u);
  // No character outside the set is found, so the id is lowercase hexadecimal throughout.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(entry->containment_effective);
  EXPECT_EQ(entry->hold_timeout_seconds, 60.0);
  EXPECT_EQ(entry->created_at, bench.world.clock.now());
  EXPECT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  // The score here is 0.15, low enough for a release had the inspection been effective. It is the
  // missing inspection that holds the case, so a target nobody could look at is not let go as
  // harmless.
  EXPECT_EQ(entry->decision, QuarantineDecision::HOLD_FOR_REVIEW);
  ASSERT_TRUE(entry->snapshot);
  EXPECT_EQ(entry->snapshot->snapshot_id, "snap_" + id);
  EXPECT_EQ(entry->snapshot->trigger_reason, "Accessing /etc/shadow");
  EXPECT_EQ(entry->snapshot->trigger_rule, "rule-7");
  EXPECT_EQ(entry->snapshot->trigger_confidence, 0.9);
  EXPECT_FALSE(entry->snapshot->inspection_effective) << "nothing could be learned";
  EXPECT_EQ(entry->snapshot->risk_factors, (std::vector<std::string>{"High sensor confidence: 0.90 (+0.15)"}));
  EXPECT_TRUE(
      bench.logged("ERROR:oxlan.quarantine:CONTAINMENT FAILED [" + id + "] container=box pid=0 was NOT paused"));
  EXPECT_TRUE(
      bench.logged("WARNING:oxlan.quarantine:QUARANTINE-ATTEMPTED (not contained) [" + id + "] container=box reason="));
  EXPECT_TRUE(bench.logged("INFO:oxlan.quarantine:INSPECTED [" + id + "] risk=0.15 factors=1"));
  EXPECT_TRUE(bench.logged("HOLD [" + id + "] forensic inspection unavailable"));
  EXPECT_TRUE(bench.alerts.sent().empty()) << "no FROZEN alert for a target that was not contained";
  const auto stats = bench.manager().get_stats();
  EXPECT_EQ(stats["active_quarantines"], 1);
  EXPECT_EQ(stats["containment_failures"], 1);
  // The hold that freeze ended with counts as an automatic decision.
  EXPECT_EQ(stats["total_auto_decisions"], 1);
  EXPECT_TRUE(bench.docker_calls().empty());

  // An unknown id comes back as an error value with a message, not as an exception.
  const auto missing = bench.manager().inspect("nothere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No quarantine entry: nothere");
}

TEST(QuarantineManager, AContainedTargetRaisesTheFrozenAlertAndAFailingChannelIsIgnored) {
  ManagerBench bench;
  bench.with_docker();
  const auto entry = bench.manager().freeze("web_1", "policy_violation", "no outbound", 0.5);
  EXPECT_TRUE(entry->containment_effective);
  const std::vector<SentAlert> sent = bench.alerts.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "FROZEN");
  EXPECT_EQ(sent[0].reason, "policy_violation");
  EXPECT_EQ(sent[0].policy_name, "quarantine");
  EXPECT_EQ(sent[0].rule_matched, "no outbound");
  EXPECT_EQ(sent[0].command, "web_1");
  EXPECT_TRUE(bench.logged("WARNING:oxlan.quarantine:QUARANTINED [" + entry->quarantine_id + "] container=web_1"));

  ManagerBench failing;
  failing.with_docker();
  // Set before freeze, so that the FROZEN alert is the one that fails.
  failing.alerts.api->failing = true;
  const auto held = failing.manager().freeze("web_1", "r");
  EXPECT_EQ(held->state, QuarantineState::AWAITING_DECISION);
  EXPECT_EQ(failing.alerts.sent().size(), 1u) << "asked once, failed, and the case is held all the same";
}

// The decision rule at and around its thresholds, with a container engine that obeys.
TEST(QuarantineManager, DecisionsAtTheThresholds) {
  struct Case {
    double score;
    bool effective;
    QuarantineDecision decision;
    QuarantineState state;
    bool closed;
    std::string logged;
  };
  // Both thresholds include their own value: 0.80 already kills and 0.20 already releases. The
  // last row scores above the kill threshold, yet is held because its inspection was not
  // effective.
  const std::vector<Case> cases = {
      {0.8, true, QuarantineDecision::AUTO_KILL, QuarantineState::KILLED, true, "reason=auto_kill: risk=0.80"},
      {0.84, true, QuarantineDecision::AUTO_KILL, QuarantineState::KILLED, true, "reason=auto_kill: risk=0.84"},
      {0.2, true, QuarantineDecision::AUTO_RELEASE, QuarantineState::RELEASED, true, "reason=auto_release: risk=0.20"},
      {0.5, true, QuarantineDecision::HOLD_FOR_REVIEW, QuarantineState::AWAITING_DECISION, false,
       "] risk=0.50 — awaiting manual review"},
      {0.95, false, QuarantineDecision::HOLD_FOR_REVIEW, QuarantineState::AWAITING_DECISION, false,
       "forensic inspection unavailable — cannot auto-decide, holding for manual review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    // A new bench for each row starts the counters, alerts and log from nothing, which the exact
    // counts below depend on.
    ManagerBench bench;
    bench.with_docker();
    QuarantineManager& manager = bench.manager();
    const auto entry = manager.freeze("web_1", "trigger", "rule", 0.5);
    // The case must still be open here, since a closed one would ignore the second decision and
    // the row would test nothing.
    ASSERT_EQ(entry->decision, QuarantineDecision::HOLD_FOR_REVIEW);
    entry->snapshot->risk_score = c.score;
    entry->snapshot->inspection_effective = c.effective;
    manager._auto_decide(entry->quarantine_id);

    EXPECT_EQ(entry->decision, c.decision);
    EXPECT_EQ(entry->state, c.state);
    EXPECT_EQ(manager.find(entry->quarantine_id) == nullptr, c.closed);
    // One decision was made inside freeze and one by the call above.
    EXPECT_EQ(manager.counters().total_auto_decisions, 2);
    // A hold names no decider and no time; both are filled in when the case closes.
    EXPECT_EQ(entry->decided_by, c.closed ? "auto" : "");
    EXPECT_EQ(entry->decided_at.has_value(), c.closed);
    // An automatic release is what the manager counts as a false positive.
    EXPECT_EQ(manager.counters().false_positives, c.decision == QuarantineDecision::AUTO_RELEASE ? 1 : 0);
    EXPECT_EQ(manager.counters().total_killed, c.decision == QuarantineDecision::AUTO_KILL ? 1 : 0);
    EXPECT_TRUE(bench.logged(c.logged)) << bench.capture.text();
    const std::vector<SentAlert> sent = bench.alerts.sent();
    if (c.decision == QuarantineDecision::AUTO_KILL) {
      // The kill alert carries what triggered the hold, not the decision's text.
      ASSERT_EQ(sent.size(), 2u);
      // The first alert is the FROZEN one from freeze, so the kill alert is the second.
      EXPECT_EQ(sent[1].kind, "KILLED");
      EXPECT_EQ(sent[1].reason, "trigger");
      EXPECT_EQ(sent[1].rule_matched, "rule");
    } else {
      EXPECT_EQ(sent.size(), 1u) << "a release or a hold sends nothing";
    }
    // A closed case is not decided again.
    manager._auto_decide(entry->quarantine_id);
    // A closed case stays at 2, while a held one may be decided again and goes to 3.
    EXPECT_EQ(manager.counters().total_auto_decisions, c.closed ? 2 : 3);
  }
}

TEST(QuarantineManager, ContainerIdsFollowDoubleDashAndBareProcessesNeverReachTheEngine) {
  const oxlan::testing::TempDir no_processes;
  ManagerBench bench(300.0, no_processes.path());
  bench.with_docker();
  QuarantineManager& manager = bench.manager();
  const auto entry = manager.freeze("abc123def456", "r");
  EXPECT_TRUE(manager.manual_kill(entry->quarantine_id));
  // The whole list is compared, so an extra call would fail too: the kill goes straight to the
  // paused container with no unpause before it. The double dash ends option parsing, so what
  // follows is read as a name even if it starts with a dash.
  EXPECT_EQ(bench.docker_calls(), (Calls{{"pause", "--", "abc123def456"},
                                         {"top", "--", "abc123def456", "-eo", "pid,pcpu,rss,comm,args"},
                                         {"kill", "--", "abc123def456"}}));
  EXPECT_EQ(entry->decided_by, "operator");
  EXPECT_EQ(entry->decision, QuarantineDecision::MANUAL_KILL);
  EXPECT_EQ(entry->state, QuarantineState::KILLED);

  // Forgets the calls of the container case, so the emptiness check at the end speaks for the
  // targets below alone.
  bench.world.containers.calls.clear();
  // A pid's text (with or without the pid) and texts no container could be named.
  for (const auto& [target, pid] : std::vector<std::pair<std::string, int>>{
           {"999999", 999999}, {"31337", 0}, {"-v", 0}, {"--help", 0}, {"a b", 0}, {"", 0}, {"x;rm -rf /", 0}}) {
    SCOPED_TRACE(target);
    const auto held = manager.freeze(target, "r", "", 0.5, pid);
    EXPECT_FALSE(held->containment_effective);
    // True means that the case was closed, not that something was killed.
    EXPECT_TRUE(manager.manual_kill(held->quarantine_id)) << "a target that is not there closes its case";
  }
  EXPECT_TRUE(bench.docker_calls().empty());
}

TEST(QuarantineManager, TheContainerListingFillsTheFactsAndTheMonitorTheEvidence) {
  ManagerBench bench;
  bench.world.containers.command_present = true;
  // freeze is given pid 0, so the first row of this listing supplies the pid, 812, and the
  // monitor's evidence is found under that number. The listing therefore has to be read before the
  // monitor is asked.
  bench.world.containers.answer(
      "top", exited(0, "PID %CPU RSS COMMAND COMMAND\n812 12.5 3072 bash bash run.sh now\n813 0.0 10 sleep sleep 5\n"));
  sensor::Observation seen;
  seen.descendants = {{813, 812, "sleep 5"}};
  seen.connections = {{"203.0.113.5", 4444, 0, "ESTABLISHED", 812}};
  seen.open_files = {{"/etc/shadow", 3, "read", 812}};
  bench.monitor->seen[812] = seen;
  const auto entry = bench.manager().freeze("web_1", "r", "", 0.5, 0);

  const ForensicSnapshot& snapshot = *entry->snapshot;
  EXPECT_TRUE(snapshot.inspection_effective);
  EXPECT_EQ(snapshot.pid, 812);
  EXPECT_EQ(snapshot.cpu_percent, 12.5);
  // The listing gives resident memory in kibibytes: 3072 / 1024 = 3.0.
  EXPECT_EQ(snapshot.memory_mb, 3.0) << "megabytes, not a share of memory";
  EXPECT_EQ(snapshot.process_name, "bash");
  // The fourth column is the name; the rest of the row is the command line with its spaces kept.
  EXPECT_EQ(snapshot.command_line, "bash run.sh now");
  EXPECT_EQ(snapshot.open_files, (std::vector<std::string>{"/etc/shadow"}));
  EXPECT_EQ(snapshot.active_connections, (std::vector<ConnectionItem>{{"203.0.113.5", 4444, "ESTABLISHED"}}));
  // A descendant becomes a clone entry under its pid, and its command becomes the execve entry
  // below.
  EXPECT_EQ(snapshot.suspicious_syscalls, (std::vector<std::string>{"clone(pid=813)"}));
  EXPECT_EQ(snapshot.recent_syscalls, (std::vector<std::string>{"execve(sleep 5)"}));
  // The sensitive file adds 0.25 and the spawned process 0.15. One connection, 12.5% CPU and a
  // confidence of 0.5 add nothing. The sum of 0.40 lies between the two thresholds, so the case is
  // held.
  EXPECT_EQ(snapshot.risk_score, 0.25 + 0.15);
  EXPECT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  EXPECT_TRUE(bench.facility->intervals.empty()) << "the facility is not asked when the listing answered";
}

TEST(QuarantineManager, ListingEdgeCases) {
  struct Case {
    const char* listing;
    int pid;
    double cpu;
    std::string name;
  };
  // A header alone gives no pid, and a row of three columns gives a pid without a name. In the
  // last row the CPU figure is not a number: the pid is kept, but the name is dropped along with
  // the figures, although a fourth column is there.
  for (const Case& c : std::vector<Case>{{"PID %CPU RSS COMMAND COMMAND", 0, 0.0, ""},
                                         {"PID %CPU RSS COMMAND COMMAND\n812 0.0 1536", 812, 0.0, ""},
                                         {"PID %CPU RSS COMMAND COMMAND\n812 abc 1.5 bash", 812, 0.0, ""}}) {
    SCOPED_TRACE(c.listing);
    ManagerBench bench;
    bench.world.containers.command_present = true;
    bench.world.containers.answer("top", exited(0, c.listing));
    const auto entry = bench.manager().freeze("web_1", "r");
    // An engine that answered counts as an effective inspection even when the listing has no
    // process row.
    EXPECT_TRUE(entry->snapshot->inspection_effective);
    EXPECT_EQ(entry->snapshot->pid, c.pid);
    EXPECT_EQ(entry->snapshot->cpu_percent, c.cpu);
    EXPECT_EQ(entry->snapshot->process_name, c.name);
    EXPECT_EQ(entry->snapshot->command_line, "");
  }
}

TEST(QuarantineManager, AResistedKillOrResumeKeepsTheCaseOpen) {
  ManagerBench bench;
  bench.with_docker();
  QuarantineManager& manager = bench.manager();
  // Answers for one subcommand are used in order: the first kill is refused and the retry at the
  // end of the test succeeds.
  bench.world.containers.answer("kill", exited(1, "", "Error response from daemon: permission denied"));
  bench.world.containers.answer("kill", exited(0));
  bench.world.containers.answer("unpause", exited(1, "", "Error response from daemon: permission denied"));
  const auto entry = manager.freeze("web_1", "r");
  const std::string id = entry->quarantine_id;

  EXPECT_FALSE(manager.manual_kill(id, "alice"));
  EXPECT_EQ(manager.find(id), entry) << "a live target that resisted stays held";
  EXPECT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  // The decision records what was last attempted, while the state tells what has happened, so the
  // two differ after a refused kill.
  EXPECT_EQ(entry->decision, QuarantineDecision::MANUAL_KILL);
  EXPECT_EQ(entry->failure, "kill failed: manual_kill by alice");
  EXPECT_EQ(manager.counters().total_killed, 0);
  // History and archive file are written on closing, so a refused kill leaves neither.
  EXPECT_TRUE(manager.history().empty());
  EXPECT_FALSE(std::filesystem::exists(bench.archive() / (id + ".json")));
  EXPECT_TRUE(bench.logged("KILL FAILED [" + id + "] container=web_1 resisted the kill"));

  EXPECT_FALSE(manager.manual_release(id));
  EXPECT_EQ(manager.find(id), entry);
  // A later failure replaces the text of the earlier one, and a kill that works clears it.
  EXPECT_EQ(entry->failure, "resume failed: manual_release by operator");
  EXPECT_EQ(manager.counters().total_released, 0);

  EXPECT_TRUE(manager.manual_kill(id, "alice"));
  EXPECT_EQ(entry->state, QuarantineState::KILLED);
  EXPECT_TRUE(entry->failure.empty());
  EXPECT_EQ(manager.find(id), nullptr);
  EXPECT_FALSE(manager.manual_kill(id)) << "a closed case is never reopened";
  EXPECT_FALSE(manager.manual_release("never-opened"));
  const std::vector<SentAlert> sent = bench.alerts.sent();
  // One FROZEN and one KILLED alert: the refused kill sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, "KILLED");
}

TEST(QuarantineManager, TwoCasesOnOneContainerShareItsPause) {
  ManagerBench bench;
  bench.with_docker();
  QuarantineManager& manager = bench.manager();
  const auto first = manager.freeze("web_1", "r");
  const auto second = manager.freeze("web_1", "r");
  ASSERT_TRUE(first->containment_effective);
  ASSERT_TRUE(second->containment_effective);
  // The first word of each recorded call is the docker subcommand. The calls are fetched anew each
  // time, so a count covers the whole test so far.
  const auto count = [&](const std::string& subcommand) {
    const Calls calls = bench.docker_calls();
    return std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call[0] == subcommand; });
  };
  EXPECT_EQ(count("pause"), 1) << "a container already held is not paused twice";

  EXPECT_TRUE(manager.manual_release(first->quarantine_id));
  EXPECT_EQ(count("unpause"), 0) << "the second case still holds it";
  EXPECT_TRUE(manager.manual_release(second->quarantine_id));
  // The unpause belongs to the last holder: it runs when no open case needs the container any
  // more.
  EXPECT_EQ(count("unpause"), 1);

  // A kill ends the target whoever else holds it.
  const auto third = manager.freeze("web_1", "r");
  const auto fourth = manager.freeze("web_1", "r");
  EXPECT_TRUE(manager.manual_kill(third->quarantine_id));
  EXPECT_EQ(count("kill"), 1);
}

TEST(QuarantineManager, AKillOfATargetThatIsNotThereClosesTheCaseUnchanged) {
  ManagerBench bench;
  bench.with_docker();
  // The exit code is 1, as for a kill that was refused; the message makes the difference. "No such
  // container" means there is nothing left to hold, so the case closes, where "permission denied"
  // would keep it open.
  bench.world.containers.answer("kill", exited(1, "", "Error response from daemon: No such container: web_1"));
  const auto entry = bench.manager().freeze("web_1", "r");
  EXPECT_TRUE(bench.manager().manual_kill(entry->quarantine_id, "bob"));
  // Nothing was killed, so the state is not moved to KILLED, and neither the counter nor an alert
  // claims a kill.
  EXPECT_EQ(entry->state, QuarantineState::AWAITING_DECISION);
  ASSERT_EQ(bench.manager().history().size(), 1u);
  EXPECT_EQ(bench.manager().history()[0]["decision"], "MANUAL_KILL");
  EXPECT_EQ(bench.manager().history()[0]["decided_by"], "bob");
  EXPECT_EQ(bench.manager().counters().total_killed, 0);
  EXPECT_EQ(bench.alerts.sent().size(), 1u) << "no KILLED alert";
  // The log still warns that the target may be running, since the manager did not end it itself.
  EXPECT_TRUE(bench.logged("KILL FAILED [" + entry->quarantine_id +
                           "] container=web_1 could NOT be killed (no container runtime or docker error) — it may "
                           "STILL BE RUNNING. reason=manual_kill by bob"));
}

TEST(QuarantineManager, HoldTimeoutsFollowTheClock) {
  ManagerBench bench(60.0);
  QuarantineManager& manager = bench.manager();
  const auto first = manager.freeze("one", "r");
  bench.world.clock.advance(1.0);
  const auto second = manager.freeze("two", "r");
  bench.world.clock.advance(1.0);
  const auto young = manager.freeze("three", "r");
  young->state = QuarantineState::INSPECTING;  // never expired, however old

  // 1 + 1 + 58 = 60 seconds, exactly the hold time of the first case. The comparison is strict, so
  // it is not due yet.
  bench.world.clock.advance(58.0);  // the first has waited exactly its hold time
  EXPECT_TRUE(manager.check_timeouts().empty());
  // The ages are now 61.5, 60.5 and 59.5 seconds, so two cases are past 60. The result is compared
  // as an ordered list, first opened first.
  bench.world.clock.advance(1.5);
  EXPECT_EQ(manager.check_timeouts(), (std::vector<std::string>{first->quarantine_id, second->quarantine_id}));
  for (const auto& entry : {first, second}) {
    EXPECT_EQ(entry->decision, QuarantineDecision::TIMEOUT_KILL);
    EXPECT_EQ(entry->decided_by, "timeout");
    EXPECT_EQ(entry->state, QuarantineState::EXPIRED) << "nothing was there to kill";
    EXPECT_EQ(manager.find(entry->quarantine_id), nullptr);
  }
  // The third case was still too young a moment ago. Now it is far past its hold time, so its
  // INSPECTING state alone keeps it in the table.
  bench.world.clock.advance(1000.0);
  EXPECT_TRUE(manager.check_timeouts().empty());
  EXPECT_EQ(manager.entries().size(), 1u);
}

TEST(QuarantineManager, AnExpiredCaseWhoseKillWasResistedIsTriedAgain) {
  ManagerBench bench(10.0);
  bench.with_docker();
  bench.world.containers.answer("kill", exited(1, "", "Error response from daemon: cannot kill"));
  bench.world.containers.answer("kill", exited(0));
  QuarantineManager& manager = bench.manager();
  const auto entry = manager.freeze("web_1", "r");
  bench.world.clock.advance(11.0);
  // The id is reported although the kill was refused, so a reported case is not necessarily a
  // closed one.
  EXPECT_EQ(manager.check_timeouts(), (std::vector<std::string>{entry->quarantine_id}));
  EXPECT_EQ(entry->state, QuarantineState::EXPIRED);
  EXPECT_EQ(manager.find(entry->quarantine_id), entry);
  // The clock has not moved: an EXPIRED case still in the table is taken up again by the next
  // check, and this time its kill works.
  EXPECT_EQ(manager.check_timeouts(), (std::vector<std::string>{entry->quarantine_id}));
  EXPECT_EQ(entry->state, QuarantineState::KILLED);
  EXPECT_EQ(manager.find(entry->quarantine_id), nullptr);
}

TEST(QuarantineManager, EvictionAtTheBoundAlwaysMakesRoomAndIdsNeverCollide) {
  ManagerBench bench;
  bench.with_docker();
  // Every kill resists: eviction must still make room.
  bench.world.containers.answer("kill", exited(1, "", "Error response from daemon: cannot kill"));
  QuarantineManager& manager = bench.manager();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < QuarantineManager::MAX_QUARANTINED; ++i) {
    // The same target at the same clock reading every time: each case still gets its own id.
    ids.push_back(manager.freeze("web_1", "r")->quarantine_id);
  }
  // A set drops duplicates, so equal sizes prove that the ids all differ.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The entries are shared, so this changes the live case. Eviction must go by opening time and
  // not by position in the table.
  manager.entries()[3]->created_at -= 1.0;  // the oldest, though not the first opened

  const auto newest = manager.freeze("web_2", "r");
  EXPECT_EQ(manager.entries().size(), QuarantineManager::MAX_QUARANTINED);
  // The kill was refused, yet the case is gone. Unlike a manual kill, an eviction removes it
  // regardless, or the table could grow past its bound.
  EXPECT_EQ(manager.find(ids[3]), nullptr);
  EXPECT_NE(manager.find(ids[0]), nullptr);
  EXPECT_TRUE(bench.logged("reason=quarantine_overflow"));
  ASSERT_EQ(manager.history().size(), 1u);
  EXPECT_EQ(manager.history()[0]["quarantine_id"], ids[3]);
  // Eviction records no decision of its own; the stored item keeps the hold that freeze decided.
  EXPECT_EQ(manager.history()[0]["decision"], "HOLD_FOR_REVIEW");

  // Among equal opening times, the first opened goes.
  (void)manager.freeze("web_3", "r");
  // The clock was never advanced, so the remaining cases, web_2 included, share one opening time
  // and their order in the table settles it.
  EXPECT_EQ(manager.find(ids[0]), nullptr);
  EXPECT_EQ(manager.entries().size(), QuarantineManager::MAX_QUARANTINED);
  EXPECT_NE(manager.find(newest->quarantine_id), nullptr);
}

TEST(QuarantineManager, FalsePositiveRateIsReleasesOverDecisions) {
  ManagerBench bench;
  bench.with_docker();
  QuarantineManager& manager = bench.manager();
  (void)manager.freeze("one", "r");
  const auto second = manager.freeze("two", "r");
  second->snapshot->risk_score = 0.1;
  second->snapshot->inspection_effective = true;
  manager._auto_decide(second->quarantine_id);
  const common::Json stats = manager.get_stats();
  // One decision from each freeze plus the explicit one; both holds count in the divisor of the
  // rate.
  EXPECT_EQ(stats["total_auto_decisions"], 3);
  EXPECT_EQ(stats["false_positives"], 1);
  // Written as a division and then a multiplication, because the comparison of doubles is exact
  // and another order could round differently.
  EXPECT_EQ(stats["false_positive_rate"].get<double>(), 1.0 / 3.0 * 100.0);
  EXPECT_EQ(stats["total_released"], 1);
  EXPECT_EQ(stats["active_quarantines"], 1);
}

}  // namespace
}  // namespace oxlan::quarantine
