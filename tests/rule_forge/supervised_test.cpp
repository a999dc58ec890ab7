/*
 * Drives the policy evaluator in supervised mode, where an outcome other than ALLOW is put to a
 * prompt handler and the reply becomes the final decision. A scripted handler supplies the replies
 * and records the prompts, so a test can check both what was asked and what came of it. An
 * allow-always reply goes further: it adds an entry to a list in the policy, which lets the same
 * target through next time, and saves it to the policy file once a source path is set. Failing
 * handlers and failing saves are covered as well.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "helpers.hpp"
#include "rule_forge/evaluator.hpp"
#include "rule_forge/templates.hpp"
#include "support/test_support.hpp"

namespace oxlan::rule_forge {
namespace {

using testing::make_event;
using testing::Outcome;
using testing::outcome_of;
using C = SyscallCategory;
using V = Verdict;

// Answers from a script and remembers what it was asked.
struct ScriptedHandler {
  // One reply per prompt, in order; nullopt plays a response that was not understood.
  std::vector<std::optional<SupervisedDecision>> answers;
  std::vector<SupervisedPrompt> asked;

  // The returned handler captures this object by pointer, so the script must outlive the evaluator
  // and must not move.
  PromptHandler handler() {
    return [this](const SupervisedPrompt& prompt) {
      asked.push_back(prompt);
      // The prompt is stored first, so on the first call the size is 1 and answer 0 is read. A
      // prompt beyond the end of the script makes at() throw.
      const auto answer = answers.at(asked.size() - 1);
      return answer;
    };
  }
};

// The template starts out autonomous, so the mode must be switched for the handler to be
// consulted.
Policy supervised_web_scrape() {
  Policy policy = PolicyTemplates::web_scrape();
  policy.mode = MonitoringMode::SUPERVISED;
  return policy;
}

// Runs one KILL outcome through each possible reply. An allowing reply overrides even KILL,
// whereas BLOCK and a missing reply both end in QUARANTINE, and the original rule text is kept
// behind the prefix.
TEST(Supervised, AnswersBecomeTheDecision) {
  struct Case {
    std::optional<SupervisedDecision> answer;
    Outcome expected;
  };
  const std::string rule = "Kill on reading sensitive system paths";
  const Case cases[] = {
      {SupervisedDecision::BLOCK, {V::QUARANTINE, "[SUPERVISED] Blocked by user: " + rule}},
      {SupervisedDecision::ALLOW_ONCE, {V::ALLOW, "[SUPERVISED] Allowed once by user: " + rule}},
      {SupervisedDecision::ALLOW_ALWAYS, {V::ALLOW, "[SUPERVISED] Allow-always by user: " + rule}},
      {std::nullopt, {V::QUARANTINE, "[SUPERVISED] Unknown response, blocking: " + rule}},
  };
  for (const auto& c : cases) {
    ScriptedHandler script{{c.answer}, {}};
    common::ManualClock clock;
    PolicyEvaluator evaluator(supervised_web_scrape(), script.handler(), clock);
    const auto decision = evaluator.evaluate(make_event(C::FILE_READ, "/etc/passwd"));
    EXPECT_EQ(outcome_of(decision), c.expected);
    EXPECT_EQ(decision->confidence, 1.0);
    ASSERT_EQ(script.asked.size(), 1u);
    // The prompt carries the verdict the rules reached, not the one the reply leads to.
    EXPECT_EQ(script.asked[0].verdict, V::KILL);
    EXPECT_EQ(script.asked[0].rule_matched, rule);
    ASSERT_EQ(evaluator.pending_prompts().size(), 1u);
    // The reply is written back into the recorded prompt, so an unknown response leaves its
    // decision empty.
    EXPECT_EQ(evaluator.pending_prompts()[0].decision, c.answer);
    EXPECT_EQ(evaluator.event_log().size(), 1u);
    // Only allow-always widens the policy.
    EXPECT_EQ(evaluator.policy().allowed_paths.size(), c.answer == SupervisedDecision::ALLOW_ALWAYS ? 1u : 0u);
  }
}

// Supervision leaves an ALLOW alone, and autonomous mode lets a KILL stand without recording a
// prompt.
TEST(Supervised, AllowedOutcomesAndAutonomousModeAskNobody) {
  common::ManualClock clock;
  PolicyEvaluator supervised(supervised_web_scrape(), testing::never_asked, clock);
  EXPECT_EQ(supervised.evaluate(make_event(C::FILE_WRITE, "/tmp/x"))->verdict, V::ALLOW);
  PolicyEvaluator autonomous(PolicyTemplates::web_scrape(), testing::never_asked, clock);
  EXPECT_EQ(outcome_of(autonomous.evaluate(make_event(C::FILE_READ, "/etc/passwd"))),
            (Outcome{V::KILL, "Kill on reading sensitive system paths"}));
  EXPECT_TRUE(autonomous.pending_prompts().empty());
}

// Prompts do not come from rules alone. The write to /tmp/x would be allowed by its rule, but
// entropy 8.0 turns it into a KILL, and the read of /usr/x matches no rule and takes the default
// DENY. Both reach the handler, and both end up in the event log.
TEST(Supervised, AnomalyAndDefaultOutcomesAreAsked) {
  ScriptedHandler script{{SupervisedDecision::ALLOW_ONCE, SupervisedDecision::BLOCK}, {}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(supervised_web_scrape(), script.handler(), clock);
  const auto anomaly = evaluator.evaluate(make_event(C::FILE_WRITE, "/tmp/x", 1700000000.0, {{"entropy", 8.0}}));
  EXPECT_EQ(outcome_of(anomaly),
            (Outcome{V::ALLOW, "[SUPERVISED] Allowed once by user: Ransomware suspected: write entropy 8.00"}));
  EXPECT_EQ(anomaly->confidence, 1.0);
  const auto fallback = evaluator.evaluate(make_event(C::FILE_READ, "/usr/x"));
  EXPECT_EQ(outcome_of(fallback),
            (Outcome{V::QUARANTINE, "[SUPERVISED] Blocked by user: Default policy (no rule matched)"}));
  ASSERT_EQ(script.asked.size(), 2u);
  EXPECT_EQ(script.asked[0].verdict, V::KILL);
  EXPECT_EQ(script.asked[1].verdict, V::DENY);
  EXPECT_EQ(evaluator.pending_prompts().size(), 2u);
  EXPECT_EQ(evaluator.event_log().size(), 2u);
}

// The mode is changed through the evaluator's own policy reference, and the next event follows it
// without a new evaluator. The same spawn goes from a plain DENY to a prompt whose BLOCK reply
// gives QUARANTINE.
TEST(Supervised, ModeIsReadAtEveryEvent) {
  ScriptedHandler script{{SupervisedDecision::BLOCK}, {}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(PolicyTemplates::web_scrape(), script.handler(), clock);
  EXPECT_FALSE(evaluator.is_supervised());
  EXPECT_EQ(evaluator.evaluate(make_event(C::PROCESS_SPAWN, "x"))->verdict, V::DENY);
  evaluator.policy().mode = MonitoringMode::SUPERVISED;
  EXPECT_TRUE(evaluator.is_supervised());
  EXPECT_EQ(evaluator.evaluate(make_event(C::PROCESS_SPAWN, "x"))->verdict, V::QUARANTINE);
}

// A handler error is passed on to the caller in place of a decision, and the event is not logged.
TEST(Supervised, FailingHandlerRecordsNoDecision) {
  common::ManualClock clock;
  PolicyEvaluator evaluator(
      supervised_web_scrape(),
      [](const SupervisedPrompt&) -> common::Expected<std::optional<SupervisedDecision>> {
        return common::Error{"terminal gone"};
      },
      clock);
  const auto decision = evaluator.evaluate(make_event(C::FILE_READ, "/etc/passwd"));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(), "terminal gone");
  EXPECT_TRUE(evaluator.event_log().empty());
  // The prompt is recorded even though the handler failed, so an entry without a decision can mean
  // a failure as well as an unknown response.
  ASSERT_EQ(evaluator.pending_prompts().size(), 1u);
  EXPECT_FALSE(evaluator.pending_prompts()[0].decision);
}

// The stored entry is derived from the target by category: a connection loses its port, a command
// keeps only its first word, and a path is taken whole.
TEST(Supervised, AllowAlwaysAdmitsTheSameTargetNextTime) {
  struct Case {
    C category;
    std::string target;
    // Pointer to member that selects which of the policy's lists the row expects to grow.
    std::vector<std::string> Policy::*list;
    std::string entry;
  };
  const Case cases[] = {
      {C::NET_CONNECT, "cdn.example.org:8443", &Policy::allowed_domains, "cdn.example.org"},
      {C::FILE_READ, "/etc/hostname", &Policy::allowed_paths, "/etc/hostname"},
      {C::PROCESS_SPAWN, "git clone x", &Policy::allowed_commands, "git"},
  };
  for (const auto& c : cases) {
    ScriptedHandler script{{SupervisedDecision::ALLOW_ALWAYS}, {}};
    // The evaluator works on the shared policy rather than on a copy, so the new entry is visible
    // through this pointer too.
    auto shared = std::make_shared<Policy>(supervised_web_scrape());
    common::ManualClock clock;
    PolicyEvaluator evaluator(shared, script.handler(), clock);
    const testing::PolicyInfoLogs info;
    common::LogCapture logs;
    EXPECT_EQ(evaluator.evaluate(make_event(c.category, c.target))->verdict, V::ALLOW);
    EXPECT_EQ((*shared).*(c.list), std::vector<std::string>{c.entry}) << "the caller's policy is widened";
    EXPECT_TRUE(logs.contains("Allow-always: added")) << logs.text();
    // The script holds one reply, so a second prompt would throw. The list must therefore settle
    // this event before the outcome that caused the first prompt applies again.
    EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(c.category, c.target))),
              (Outcome{V::ALLOW, "Allowlisted (allow-always)"}));
    EXPECT_EQ(script.asked.size(), 1u);
  }
}

// Calls the list step directly, without a prompt. A target with no host gives an empty entry, and
// repeating it adds no duplicate.
TEST(Supervised, AllowAlwaysKeepsOneListEntryAndSkipsUnknownTargets) {
  common::ManualClock clock;
  PolicyEvaluator evaluator(supervised_web_scrape(), testing::never_asked, clock);
  evaluator.add_to_allowlist(make_event(C::NET_CONNECT, "/local"));
  evaluator.add_to_allowlist(make_event(C::NET_CONNECT, "/local"));
  EXPECT_EQ(evaluator.policy().allowed_domains, std::vector<std::string>{""});
  // A command of blanks has no first word, so it is also stored as an empty entry.
  evaluator.add_to_allowlist(make_event(C::PROCESS_EXEC, "   "));
  EXPECT_EQ(evaluator.policy().allowed_commands, std::vector<std::string>{""});
  // A memory mapping belongs to none of the three kinds of list, so the call adds no path.
  evaluator.add_to_allowlist(make_event(C::MEMORY_MAP, "anon"));
  EXPECT_TRUE(evaluator.policy().allowed_paths.empty());
}

// Saving adds the new entry to what the file holds instead of writing out the policy in memory:
// 'one' was allowed before the path was set and stays in memory only, while 'two' reaches the
// file.
TEST(Supervised, AllowAlwaysWritesTheSavedPolicyFile) {
  oxlan::testing::TempDir dir;
  const auto file = dir.write("policy.yaml", "name: demo\n");
  ScriptedHandler script{{SupervisedDecision::ALLOW_ALWAYS, SupervisedDecision::ALLOW_ALWAYS}, {}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(supervised_web_scrape(), script.handler(), clock);
  // Without a source path nothing is written.
  EXPECT_TRUE(evaluator.evaluate(make_event(C::NET_CONNECT, "http://one:80/")));
  EXPECT_EQ(oxlan::testing::slurp(file), "name: demo\n");
  evaluator.set_policy_source_path(file);
  EXPECT_TRUE(evaluator.evaluate(make_event(C::NET_CONNECT, "http://two:80/")));
  const std::string text = oxlan::testing::slurp(file);
  EXPECT_NE(text.find("allowed_domains:\n  - 'two'\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("'one'"), std::string::npos);
  EXPECT_EQ(script.asked.size(), 2u);
}

// The source path names a directory, so the file step cannot succeed. The failure is only logged,
// and the entry still counts for the running evaluator.
TEST(Supervised, FailedFileStepIsLoggedAndTheListStillGrows) {
  oxlan::testing::TempDir dir;
  std::filesystem::create_directory(dir / "a-folder");
  common::ManualClock clock;
  PolicyEvaluator evaluator(supervised_web_scrape(), testing::never_asked, clock);
  evaluator.set_policy_source_path(dir / "a-folder");
  common::LogCapture logs;
  evaluator.add_to_allowlist(make_event(C::FILE_READ, "/data/x"));
  EXPECT_EQ(evaluator.policy().allowed_paths, std::vector<std::string>{"/data/x"});
  EXPECT_TRUE(logs.contains("Failed to save allowlist to " + (dir / "a-folder").string())) << logs.text();
}

// The comparison is on text, so key order matters too. The fraction .25 is exact in binary and
// prints without rounding noise.
TEST(SupervisedPromptRecord, MapForm) {
  SupervisedPrompt prompt(make_event(C::NET_CONNECT, "https://x.org"), V::DENY, "some rule", 1700000000.25);
  EXPECT_EQ(common::dumps(prompt.to_dict()),
            R"({"category": "net_connect", "target": "https://x.org", "verdict": "DENY", "severity": "suspicious", )"
            R"("rule": "some rule", "timestamp": 1700000000.25, "decision": null})");
  // Severity follows the current verdict and is not fixed at construction: DENY gives suspicious,
  // QUARANTINE and KILL give dangerous.
  prompt.verdict = V::QUARANTINE;
  prompt.decision = SupervisedDecision::ALLOW_ALWAYS;
  EXPECT_EQ(prompt.to_dict()["severity"], "dangerous");
  EXPECT_EQ(prompt.to_dict()["decision"], "allow_always");
  prompt.verdict = V::KILL;
  EXPECT_EQ(prompt.severity(), "dangerous");
}

}  // namespace
}  // namespace oxlan::rule_forge
