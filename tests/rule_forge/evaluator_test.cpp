/*
 * Exercises the evaluator that turns one event into one decision, along with the helpers that read
 * hosts, paths and command words out of a target. An event passes the allowlists first, then the
 * rules of its category with their rate limits, then the anomaly checks if a rule allowed it or
 * none matched, and last the default verdict. Counters, traffic totals and idle times live in the
 * evaluator and carry over between events, so the order of calls within a test matters. Rate
 * limits follow the event's own time, while idle tracking follows the injected clock. Most cases
 * are judged by the pair of verdict and rule name.
 */
#include "rule_forge/evaluator.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "helpers.hpp"
#include "rule_forge/targets.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::rule_forge {
namespace {

using testing::make_event;
using testing::Outcome;
using testing::outcome_of;
using C = SyscallCategory;
using V = Verdict;

// Names reported when no rule of the policy made the decision. The tests use them to tell an
// allowlist hit or a default verdict from a rule with the same verdict.
constexpr char kAllowlisted[] = "Allowlisted (allow-always)";
constexpr char kNoRuleMatched[] = "Default policy (no rule matched)";

TEST(Targets, ClassificationAndHostExtraction) {
  EXPECT_EQ(classify_target(C::NET_DNS), "domain");
  EXPECT_EQ(classify_target(C::FILE_DELETE), "path");
  EXPECT_EQ(classify_target(C::PROCESS_SPAWN), "command");
  // These categories have no allowlist kind, which is why later cases find them refused even when
  // the target text equals an entry.
  for (const auto category : {C::NET_LISTEN, C::PRIVILEGE_ESCALATION, C::MEMORY_MAP, C::DEVICE_ACCESS}) {
    EXPECT_EQ(classify_target(category), "unknown");
  }
  const std::pair<std::string, std::string> hosts[] = {
      {"https://api.example.com:8443/v1/x", "api.example.com"},
      {"http://example.com", "example.com"},
      {"example.com:443", "example.com"},
      {"HTTPS://Example.com/", "HTTPS"},
      {"ftp://files.org/", "ftp"},
      {"/var/run/socket", ""},
      {"evil.net (1.2.3.4):443", "evil.net (1.2.3.4)"},
      {"", ""},
  };
  for (const auto& [target, host] : hosts) EXPECT_EQ(extract_domain(target), host) << target;
}

TEST(Targets, LexicalPathNormalisation) {
  // Works on the text alone. Exactly two leading slashes are kept, as POSIX gives them a meaning
  // of their own, while three collapse to one. A ".." at the root has nowhere to go and is
  // dropped, but at the head of a relative path it must stay: "../a/../.." first loses "a" and
  // ends as "../..".
  const std::pair<std::string, std::string> paths[] = {
      {"", "."},
      {"/", "/"},
      {"//", "//"},
      {"///a", "/a"},
      {"/tmp//output/./a", "/tmp/output/a"},
      {"/tmp/output/../etc/x", "/tmp/etc/x"},
      {"/..", "/"},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"//a//b/", "//a/b"},
  };
  for (const auto& [raw, normal] : paths) EXPECT_EQ(normalize_path(raw), normal) << raw;
  EXPECT_EQ(command_word("  python3 job.py"), "python3");
  EXPECT_EQ(command_word(" \t "), "");
}

struct AllowCase {
  C category;
  std::string target;
  bool allowed;
};

// Asks the allowlists alone and skips evaluate, so a false here means no entry admitted the
// target, whatever the rules would have said. Category and target are printed because the rows
// carry no name.
void expect_allowlist(const Policy& policy, const std::vector<AllowCase>& cases) {
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  for (const auto& c : cases) {
    EXPECT_EQ(evaluator.check_allowlists(make_event(c.category, c.target)), c.allowed)
        << to_string(c.category) << " " << c.target;
  }
}

// A domain entry admits the host itself and its subdomains, compared without regard to case or a
// dot at either end. The match must start at a label: "badexample.com" ends in the right letters
// but is refused, and "example.com.evil.net" only begins with them.
TEST(Allowlists, DomainsMatchWholeLabels) {
  Policy policy("p", "");
  policy.allowed_domains = {"", "Example.COM.", "0.0.1"};
  expect_allowlist(policy, {
                               {C::NET_CONNECT, "https://example.com/x", true},
                               {C::NET_CONNECT, "https://API.example.com:8443/", true},
                               {C::NET_DNS, ".example.com.", true},
                               {C::NET_CONNECT, "https://badexample.com/", false},
                               {C::NET_CONNECT, "https://example.com.evil.net/", false},
                               {C::NET_CONNECT, "127.0.0.1:80", true},
                               {C::NET_CONNECT, "/", false},
                               {C::NET_CONNECT, "", false},
                               {C::NET_LISTEN, "example.com", false},
                           });
  Policy unicode("p", "");
  // The literal is split because a hex escape takes as many hex digits as follow it, and the C of
  // "COLE" is one. The entry is in capitals and the URL in small letters, so case folding has to
  // reach beyond ASCII.
  unicode.allowed_domains = {
      "\xc3\x89"
      "COLE.fr"};
  expect_allowlist(unicode, {{C::NET_CONNECT,
                              "https://www.\xc3\xa9"
                              "cole.fr/",
                              true}});
  Policy scheme("p", "");
  scheme.allowed_domains = {"https"};
  expect_allowlist(scheme, {{C::NET_CONNECT, "HTTPS://anything.org/", true}});
}

// Entry and target are normalised before they are compared, so "/tmp/output/../etc/x" becomes
// "/tmp/etc/x" and falls outside. The comparison then goes by whole components, which keeps
// "/tmp/outputs/a" out. Process events are checked against commands and not paths, even if the
// target looks like one.
TEST(Allowlists, PathsAreNormalisedAndMatchWholeComponents) {
  Policy policy("p", "");
  policy.allowed_paths = {"", "/tmp/output/"};
  expect_allowlist(policy, {
                               {C::FILE_WRITE, "/tmp/output", true},
                               {C::FILE_WRITE, "/tmp/output/a/b", true},
                               {C::FILE_READ, "/tmp//output/./a", true},
                               {C::FILE_DELETE, "/tmp/outputs/a", false},
                               {C::FILE_WRITE, "/tmp/output/../etc/x", false},
                               {C::FILE_WRITE, "", false},
                               {C::PROCESS_EXEC, "/tmp/output/run", false},
                           });
  Policy root("p", "");
  root.allowed_paths = {"/"};
  // The root entry covers absolute paths; a relative path cannot be placed under it and is
  // refused.
  expect_allowlist(root, {{C::FILE_READ, "/etc/shadow", true}, {C::FILE_READ, "relative/x", false}});
  Policy dot("p", "");
  dot.allowed_paths = {"./"};
  expect_allowlist(dot, {{C::FILE_READ, "", true}});
}

// The first word is compared as it stands: no directory is stripped and case counts.
// "/usr/bin/python3" therefore needs an entry of its own.
TEST(Allowlists, CommandsCompareTheFirstWordExactly) {
  Policy policy("p", "");
  policy.allowed_commands = {"python3"};
  expect_allowlist(policy, {
                               {C::PROCESS_EXEC, "python3 job.py", true},
                               {C::PROCESS_SPAWN, "  python3", true},
                               {C::PROCESS_EXEC, "/usr/bin/python3 job.py", false},
                               {C::PROCESS_EXEC, "Python3 job.py", false},
                               {C::PROCESS_EXEC, "", false},
                               {C::PRIVILEGE_ESCALATION, "python3", false},
                           });
  Policy empty("p", "");
  empty.allowed_commands = {""};
  expect_allowlist(empty, {{C::PROCESS_EXEC, "   ", true}, {C::PROCESS_EXEC, "ls", false}});
}

// An allowlist hit returns before anything is counted or asked. The write carries an entropy that
// the ransomware check would kill, and the DNS event would normally be recorded, so the empty
// counters below show that those steps were skipped.
TEST(Evaluate, AllowlistWinsOverRulesAndTouchesNoState) {
  Policy policy = PolicyTemplates::web_scrape();
  policy.allowed_paths = {"/etc"};
  policy.allowed_domains = {"dns.example"};
  policy.mode = MonitoringMode::SUPERVISED;
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  const auto decision = evaluator.evaluate(make_event(C::FILE_WRITE, "/etc/hosts", 1700000000.0, {{"entropy", 8.0}}));
  EXPECT_EQ(outcome_of(decision), (Outcome{V::ALLOW, kAllowlisted}));
  EXPECT_EQ(decision->confidence, 1.0);
  EXPECT_TRUE(evaluator.evaluate(make_event(C::NET_DNS, "dns.example")));
  EXPECT_EQ(evaluator.rate_counter_keys(), 0u);
  EXPECT_TRUE(evaluator.dns_query_timestamps().empty());
  EXPECT_TRUE(evaluator.pending_prompts().empty());
}

TEST(Evaluate, FirstMatchingRuleOfTheCategoryDecides) {
  Policy policy("p", "");
  // Rules are tried in order within the event's category. "/tmp/a" fits both write rules and takes
  // the first, though the second is the closer match; the KILL rule on top belongs to reads and is
  // passed over.
  policy.rules = {
      {C::FILE_READ, ".*", V::KILL, "other category"},
      {C::FILE_WRITE, "^/tmp/", V::QUARANTINE, "first"},
      {C::FILE_WRITE, "^/tmp/a", V::ALLOW, "second"},
  };
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::FILE_WRITE, "/tmp/a"))), (Outcome{V::QUARANTINE, "first"}));
  EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::FILE_WRITE, "/var/a"))), (Outcome{V::DENY, kNoRuleMatched}));
  // The policy is read afresh for every event.
  evaluator.policy().default_verdict = V::ALLOW;
  // Same event as above with a new outcome: a change through policy() takes effect without
  // building a new evaluator.
  EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::FILE_WRITE, "/var/a"))), (Outcome{V::ALLOW, kNoRuleMatched}));
}

// A pattern that does not compile gives no decision at all, so callers must test the result before
// using it. The failed event leaves no entry in the log.
TEST(Evaluate, InvalidPatternFailsWithoutRecording) {
  Policy policy("p", "");
  policy.rules = {{C::FILE_READ, "[broken", V::KILL, "bad"}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  const auto decision = evaluator.evaluate(make_event(C::FILE_READ, "/x"));
  EXPECT_FALSE(decision);
  EXPECT_TRUE(evaluator.event_log().empty());
  // Other categories never reach the broken rule.
  EXPECT_TRUE(evaluator.evaluate(make_event(C::FILE_WRITE, "/x")));
}

TEST(RateLimit, CountsMatchesWithinTheWindow) {
  Policy policy("p", "");
  // Three matches are allowed in any 10 seconds, and the fourth is turned into KILL whatever the
  // rule's own verdict is.
  policy.rules = {{C::NET_CONNECT, ".*", V::DENY, "limited", 3, 10.0}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  const Outcome own{V::DENY, "limited"};
  const Outcome killed{V::KILL, "Rate limit exceeded: limited"};
  // The counter works on the times given here, as the clock stands still. At 3 the window holds 0,
  // 1, 2 and 3, which is one too many. By 12.5 the first three have aged out, so the rule's own
  // verdict returns. At 14 the times 12.5, 13, 13.5 and 14 exceed the limit again.
  const std::pair<double, Outcome> steps[] = {{0, own},
                                              {1, own},
                                              {2, own},
                                              {3, killed},
                                              {12.5, own},
                                              // 3 leaves at 13.5; 12.5 to 14 make four again.
                                              {13, own},
                                              {13.5, own},
                                              {14, killed}};
  for (const auto& [time, expected] : steps) {
    EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::NET_CONNECT, "x", time))), expected) << time;
  }
  // The match at 14 was killed and is stored all the same, so a stream that keeps going over the
  // limit stays blocked.
  EXPECT_EQ(evaluator.rate_counter("limited"), (std::deque<double>{12.5, 13, 13.5, 14}));
}

TEST(RateLimit, EdgesOfTheWindowAndCount) {
  Policy policy("p", "");
  // A limit of 1 lets a single match per window through; a limit of 0 kills on the first.
  policy.rules = {{C::NET_DNS, ".*", V::ALLOW, "once", 1, 10.0}, {C::NET_LISTEN, ".*", V::ALLOW, "never", 0, 10.0}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  EXPECT_EQ(evaluator.evaluate(make_event(C::NET_DNS, "a", 100.0))->verdict, V::ALLOW);
  // A time exactly one window old no longer counts.
  EXPECT_EQ(evaluator.evaluate(make_event(C::NET_DNS, "a", 110.0))->verdict, V::ALLOW);
  // 110 is 9 seconds old and still counts, so this is the second match in the window.
  EXPECT_EQ(evaluator.evaluate(make_event(C::NET_DNS, "a", 119.0))->verdict, V::KILL);
  // Times that arrive out of order are still pruned exactly.
  EXPECT_EQ(evaluator.evaluate(make_event(C::NET_DNS, "a", 105.0))->verdict, V::KILL);
  // The window now starts at 111. The late 105 sits behind 119 in the counter, so dropping old
  // times from the front alone would leave it there; the check below expects both 110 and 105
  // gone.
  EXPECT_EQ(evaluator.evaluate(make_event(C::NET_DNS, "a", 121.0))->verdict, V::KILL);
  EXPECT_EQ(evaluator.rate_counter("once"), (std::deque<double>{119, 121}));
  EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::NET_LISTEN, "a", 200.0))),
            (Outcome{V::KILL, "Rate limit exceeded: never"}));
}

// Pruning reaches the counters of all rules and not just the one that matched. The listen event at
// 11 makes the DNS time 0 too old, and the emptied counter is removed, so rules that go quiet do
// not hold memory. The listen counter keeps 5 and 11.
TEST(RateLimit, EmptyCountersAreDropped) {
  Policy policy("p", "");
  policy.rules = {{C::NET_DNS, ".*", V::ALLOW, "dns", 5, 10.0}, {C::NET_LISTEN, ".*", V::ALLOW, "listen", 5, 10.0}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  EXPECT_TRUE(evaluator.evaluate(make_event(C::NET_DNS, "a", 0.0)));
  EXPECT_TRUE(evaluator.evaluate(make_event(C::NET_LISTEN, "a", 5.0)));
  EXPECT_EQ(evaluator.rate_counter_keys(), 2u);
  EXPECT_TRUE(evaluator.evaluate(make_event(C::NET_LISTEN, "a", 11.0)));
  EXPECT_EQ(evaluator.rate_counter_keys(), 1u);
  EXPECT_TRUE(evaluator.rate_counter("dns").empty());
}

TEST(RateLimit, LimitedAllowRuleKillsWithoutAnomalyChecks) {
  Policy policy("p", "");
  policy.rules = {{C::NET_CONNECT, ".*", V::ALLOW, "net", 0, 10.0}};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  // 20 MiB out would be an exfiltration anomaly. The rate limit ends the evaluation before that,
  // so the bytes are not even added to the total.
  const auto decision =
      evaluator.evaluate(make_event(C::NET_CONNECT, "x", 1700000000.0, {{"egress_bytes", 20.0 * 1024 * 1024}}));
  EXPECT_EQ(outcome_of(decision), (Outcome{V::KILL, "Rate limit exceeded: net"}));
  EXPECT_EQ(evaluator.total_egress_bytes(), 0);
}

// Anomaly checks run on a policy without rules (no-rule path) unless a test says otherwise.
class Anomalies : public ::testing::Test {
 protected:
  common::ManualClock clock{1700000000.0};
  Policy policy{"p", ""};

  // Copies the policy as it stands, so a test edits it first. The clock reading at this moment
  // becomes the starting activity time; a test that needs an idle gap must call this before it
  // advances the clock.
  PolicyEvaluator make() { return PolicyEvaluator(policy, testing::never_asked, clock); }
  // Stamps the event with the clock's time, which keeps checks by event time and checks by clock
  // in agreement.
  SyscallEvent at_now(C category, std::map<std::string, double> details = {}) {
    return make_event(category, "t", clock.now(), std::move(details));
  }
};

// Two separate limits are covered: total bytes out, and the ratio of bytes out to bytes in. Each
// block builds its own evaluator because the totals add up over its lifetime.
TEST_F(Anomalies, Exfiltration) {
  {
    auto evaluator = make();
    const auto decision = evaluator.evaluate(at_now(C::NET_CONNECT, {{"egress_bytes", 10485760}}));
    EXPECT_EQ(outcome_of(decision), (Outcome{V::QUARANTINE, "Exfiltration anomaly: 10485760 bytes out / 0 in"}));
    EXPECT_DOUBLE_EQ(decision->confidence, 1.0);
  }
  {
    auto evaluator = make();
    // One byte less does not fire. With nothing received there is no ratio to judge, so only the
    // volume counts.
    EXPECT_EQ(evaluator.evaluate(at_now(C::NET_CONNECT, {{"egress_bytes", 10485759}}))->verdict, V::DENY);
  }
  {
    auto evaluator = make();
    // 1000 out to 100 in is a ratio of exactly 10, which is still accepted.
    EXPECT_EQ(evaluator.evaluate(at_now(C::NET_CONNECT, {{"egress_bytes", 1000}, {"ingress_bytes", 100}}))->verdict,
              V::DENY);
    // A single further byte makes the totals 1001 to 100, a ratio of 10.01. The confidence of
    // 0.5005 is that ratio divided by twice the limit of 10.
    const auto decision = evaluator.evaluate(at_now(C::NET_CONNECT, {{"egress_bytes", 1}}));
    EXPECT_EQ(outcome_of(decision), (Outcome{V::QUARANTINE, "Exfiltration anomaly: 1001 bytes out / 100 in"}));
    EXPECT_DOUBLE_EQ(decision->confidence, 0.5005);
    EXPECT_EQ(evaluator.total_egress_bytes(), 1001);
  }
  {
    // A ratio limit of zero has nothing to scale against: full confidence, no division.
    policy.oddity_watch.max_egress_ingress_ratio = 0.0;
    auto evaluator = make();
    const auto decision = evaluator.evaluate(at_now(C::NET_CONNECT, {{"egress_bytes", 2}, {"ingress_bytes", 1}}));
    EXPECT_EQ(decision->verdict, V::QUARANTINE);
    EXPECT_EQ(decision->confidence, 1.0);
  }
  {
    // Negative or fractional counts never shrink the totals.
    auto evaluator = make();
    // The negative count is taken as 0 and 10.9 is cut to 10, so an odd report cannot lower what
    // was already counted.
    EXPECT_TRUE(evaluator.evaluate(at_now(C::NET_CONNECT, {{"egress_bytes", -50}, {"ingress_bytes", 10.9}})));
    EXPECT_EQ(evaluator.total_egress_bytes(), 0);
    EXPECT_EQ(evaluator.total_ingress_bytes(), 10);
  }
}

TEST_F(Anomalies, DnsTunnelling) {
  auto evaluator = make();
  // Thirty queries at one-second steps stay within the limit, and DENY is simply the default
  // verdict.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(evaluator.evaluate(at_now(C::NET_DNS))->verdict, V::DENY) << i;
    clock.advance(1.0);
  }
  // The first query is now exactly 30 s old; the 31st within the window fires.
  const auto decision = evaluator.evaluate(at_now(C::NET_DNS));
  EXPECT_EQ(outcome_of(decision), (Outcome{V::QUARANTINE, "DNS tunneling suspected: 31 queries/min"}));
  EXPECT_DOUBLE_EQ(decision->confidence, 0.8);
  // 60 s after the first query it no longer counts.
  clock.set(1700000000.0 + 60.0);
  // The query at 0 is now exactly 60 seconds old and has left the window. Those at 1 to 30 plus
  // this one make 31 again, so a query that fired the check is still counted.
  EXPECT_EQ(outcome_of(evaluator.evaluate(at_now(C::NET_DNS))),
            (Outcome{V::QUARANTINE, "DNS tunneling suspected: 31 queries/min"}));
}

// Both limits see the same queries, all at one instant. The template's anomaly limit is 20 and the
// rule's rate limit 30, so from the 21st query on the verdict is QUARANTINE. Those queries still
// use up the rate limit, and the 31st is killed by it before the anomaly check runs. Index i holds
// query i + 1.
TEST_F(Anomalies, WebScrapeDnsHitsTheAnomalyBeforeTheRateLimit) {
  PolicyEvaluator evaluator(PolicyTemplates::web_scrape(), testing::never_asked, clock);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 31; ++i) outcomes.push_back(outcome_of(evaluator.evaluate(at_now(C::NET_DNS))));
  EXPECT_EQ(outcomes[19], (Outcome{V::ALLOW, "Allow DNS (rate-limited by oddity watch)"}));
  EXPECT_EQ(outcomes[20], (Outcome{V::QUARANTINE, "DNS tunneling suspected: 21 queries/min"}));
  EXPECT_EQ(outcomes[29], (Outcome{V::QUARANTINE, "DNS tunneling suspected: 30 queries/min"}));
  EXPECT_EQ(outcomes[30], (Outcome{V::KILL, "Rate limit exceeded: Allow DNS (rate-limited by oddity watch)"}));
}

// The entropy must be above 7.5; the limit itself passes, and so does a write that reports none.
// The rule name shows two decimals, so 7.501 appears as 7.50.
TEST_F(Anomalies, Ransomware) {
  auto evaluator = make();
  EXPECT_EQ(evaluator.evaluate(at_now(C::FILE_WRITE, {{"entropy", 7.5}}))->verdict, V::DENY);
  EXPECT_EQ(evaluator.evaluate(at_now(C::FILE_WRITE))->verdict, V::DENY);
  const auto decision = evaluator.evaluate(at_now(C::FILE_WRITE, {{"entropy", 7.501}}));
  EXPECT_EQ(outcome_of(decision), (Outcome{V::KILL, "Ransomware suspected: write entropy 7.50"}));
  EXPECT_DOUBLE_EQ(decision->confidence, 0.9);
}

TEST_F(Anomalies, AllowRuleHandsOverToTheHeuristic) {
  // An ALLOW rule is not the last word: the write to /tmp matches it and is then killed on its
  // entropy. The second rule stops /var/a at once, so the same entropy changes neither its verdict
  // nor its name.
  policy.rules = {{C::FILE_WRITE, "^/tmp/", V::ALLOW, "tmp ok"}, {C::FILE_WRITE, ".*", V::DENY, "no"}};
  auto evaluator = make();
  EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::FILE_WRITE, "/tmp/a", clock.now(), {{"entropy", 7.9}}))),
            (Outcome{V::KILL, "Ransomware suspected: write entropy 7.90"}));
  // A rule that does not allow never runs the heuristics.
  EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::FILE_WRITE, "/var/a", clock.now(), {{"entropy", 7.9}}))),
            (Outcome{V::DENY, "no"}));
}

TEST_F(Anomalies, SleeperBurstAfterLongIdle) {
  auto evaluator = make();
  // Forty seconds without activity. The next event marks the gap by setting idle_since to the time
  // of the last activity, which is when the evaluator was made.
  clock.advance(40.0);
  EXPECT_EQ(evaluator.evaluate(at_now(C::FILE_READ))->verdict, V::DENY);
  ASSERT_EQ(evaluator.idle_since(), 1700000000.0);
  Outcome last{V::DENY, ""};
  int fired_at = -1;
  // Steps of 10 ms keep all decisions within one second. The loop ends at the first QUARANTINE,
  // and the bound of 60 stops it if the check fails to fire.
  for (int i = 0; i < 60 && fired_at < 0; ++i) {
    clock.advance(0.01);
    last = outcome_of(evaluator.evaluate(at_now(C::FILE_READ)));
    if (last.verdict == V::QUARANTINE) fired_at = i;
  }
  // 51 decisions less than a second old are needed before the next event fires it.
  EXPECT_EQ(fired_at, 50);
  // At index 50 the clock has moved 40 + 51 * 0.01 = 40.51 seconds since the mark, shown rounded
  // as 41.
  EXPECT_EQ(last, (Outcome{V::QUARANTINE, "Sleeper attack pattern: idle 41s then burst"}));
  // Firing clears the mark, so the burst is not reported again for the same idle spell.
  EXPECT_EQ(evaluator.idle_since(), std::nullopt);
}

TEST_F(Anomalies, SleeperIgnoresAllowedEventsButTracksIdle) {
  policy.rules = {{C::FILE_READ, ".*", V::ALLOW, "reads ok"}};
  auto evaluator = make();
  clock.advance(40.0);
  // Eighty events in 0.08 seconds are more than the 51 prior decisions that set the check off in
  // the test above, but an ALLOW rule covers them. The mark is still set afterwards; firing would
  // have cleared it.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(evaluator.evaluate(at_now(C::FILE_READ))->verdict, V::ALLOW);
    clock.advance(0.001);
  }
  EXPECT_EQ(evaluator.idle_since(), 1700000000.0);
}

// Walks the idle mark through its changes. A gap of 40 seconds sets it, a gap of one second keeps
// it, and a gap of 5 seconds is long enough to end the burst without being long enough to count as
// a new idle spell.
TEST_F(Anomalies, IdleStateMachine) {
  auto evaluator = make();
  clock.advance(40.0);
  EXPECT_TRUE(evaluator.evaluate(at_now(C::FILE_READ)));
  EXPECT_TRUE(evaluator.idle_since());
  clock.advance(1.0);
  EXPECT_TRUE(evaluator.evaluate(at_now(C::FILE_READ)));
  EXPECT_TRUE(evaluator.idle_since()) << "a pause of exactly one second keeps the mark";
  clock.advance(5.0);
  EXPECT_TRUE(evaluator.evaluate(at_now(C::FILE_READ)));
  EXPECT_FALSE(evaluator.idle_since());
  EXPECT_EQ(evaluator.last_activity_time(), clock.now());
}

// An event caught by an anomaly check is logged, but the activity time stays at the value from
// construction. The next event therefore measures its gap from before the caught one.
TEST_F(Anomalies, FiringLeavesActivityTimeAlone) {
  auto evaluator = make();
  clock.advance(5.0);
  EXPECT_TRUE(evaluator.evaluate(at_now(C::FILE_WRITE, {{"entropy", 9.0}})));
  EXPECT_EQ(evaluator.last_activity_time(), 1700000000.0);
  EXPECT_EQ(evaluator.event_log().size(), 1u);
}

TEST(AuditTrail, OneEntryPerDecisionInOrder) {
  common::ManualClock clock(1700000000.0);
  PolicyEvaluator evaluator(PolicyTemplates::web_scrape(), testing::never_asked, clock);
  // With no decisions yet the trail is an empty array and not null, so readers can loop over it
  // without a special case.
  EXPECT_EQ(evaluator.get_audit_trail(), common::Json::array());
  EXPECT_TRUE(evaluator.evaluate(make_event(C::FILE_WRITE, "/tmp/a", clock.now())));
  clock.advance(0.5);
  EXPECT_TRUE(evaluator.evaluate(make_event(C::FILE_READ, "/etc/passwd", clock.now())));
  const common::Json trail = evaluator.get_audit_trail();
  ASSERT_EQ(trail.size(), 2u);
  // Compared as text, which fixes the order of the keys and the number format as well as the
  // values. The timestamp is the event's time.
  EXPECT_EQ(common::dumps(trail[1]),
            R"({"timestamp": 1700000000.5, "verdict": "KILL", "rule": "Kill on reading sensitive system paths", )"
            R"("category": "file_read", "target": "/etc/passwd", "confidence": 1.0})");
  EXPECT_EQ(trail[0]["verdict"], "ALLOW");
  EXPECT_EQ(evaluator.event_log().back().rule_matched, "Kill on reading sensitive system paths");
}

TEST(AuditTrail, KeepsTheMostRecentDecisionsAndExactTotals) {
  Policy policy("p", "");
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  // Five more than the log holds, so the five oldest entries must go. Targets are numbered from 0,
  // which makes "5" the oldest one left.
  const std::size_t total = PolicyEvaluator::kAuditTrailLimit + 5;
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_TRUE(evaluator.evaluate(make_event(C::MEMORY_MAP, std::to_string(i), 1700000000.0)));
  }
  EXPECT_EQ(evaluator.event_log().size(), PolicyEvaluator::kAuditTrailLimit);
  EXPECT_EQ(evaluator.event_log().front().event.target, "5");
  // The totals are kept apart from the log and still count the entries that were dropped.
  EXPECT_EQ(evaluator.decisions_total(), total);
  EXPECT_EQ(evaluator.decisions_with(V::DENY), total);
}

}  // namespace
}  // namespace oxlan::rule_forge
