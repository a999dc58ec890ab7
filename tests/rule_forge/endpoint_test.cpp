// Connections of the live watch: ALLOW rules and the host allowlist must name the host, not
// text that merely holds an allowed name or address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "helpers.hpp"
#include "rule_forge/evaluator.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::rule_forge {
namespace {

using testing::make_event;
using testing::Outcome;
using testing::outcome_of;
using C = SyscallCategory;
using V = Verdict;

// Builds the same event as make_event but marks its target as an endpoint. That mark is the one
// difference between the two readings compared below, so a differing outcome comes from it alone.
SyscallEvent connection(std::string target) {
  SyscallEvent event = make_event(C::NET_CONNECT, std::move(target));
  event.target_form = TargetForm::kEndpoint;
  return event;
}

// These constants repeat the rule names that the templates report as rule_matched. Outcomes are
// compared by verdict and name, so renaming a rule in a template means changing it here too.
constexpr char kLocal[] = "Allow localhost connections";
constexpr char kRegistry[] = "Allow package registry downloads";
constexpr char kUnrecognized[] = "Deny unrecognized network connections";
constexpr char kEndpoint[] = "Allow connections to whitelisted API endpoints";
constexpr char kUnknownEndpoint[] = "Quarantine on unknown endpoint contact";
constexpr char kNotWhitelisted[] = "Kill on connection to non-whitelisted domain";
constexpr char kBrowserOther[] = "Quarantine/kill on connection to non-whitelisted domain";

// One target with two expected outcomes. Where they differ, the free-text reading was satisfied by
// a piece of a longer name, address or port.
struct TemplateCase {
  std::string policy;
  std::string target;
  Outcome as_connection;  // judged as a connection of the live watch
  Outcome as_text;        // the same text judged as free text
};

// Turns the name in a table row into a template; the part in parentheses marks the variant built
// with its own domains or endpoints. A name that matches none of the tests falls through to
// browser_screenshot_only, so a misspelt row is judged by that template instead of being reported.
Policy policy_named(const std::string& name) {
  if (name == "code_execution") return PolicyTemplates::code_execution({"python3", "python", "node", "ruby", "perl"});
  if (name == "api_interaction") return PolicyTemplates::api_interaction();
  if (name == "api_interaction(endpoints)") {
    return PolicyTemplates::api_interaction({"localhost:8080", "127.0.0.1:9000"});
  }
  if (name == "web_scrape") return PolicyTemplates::web_scrape();
  if (name == "web_scrape(domains)") return PolicyTemplates::web_scrape({"example.com"});
  if (name == "file_analysis") return PolicyTemplates::file_analysis();
  if (name == "browser_web_browsing") return PolicyTemplates::browser_web_browsing();
  if (name == "browser_web_browsing(domains)") return PolicyTemplates::browser_web_browsing({"example.com"});
  return PolicyTemplates::browser_screenshot_only();
}

TEST(EndpointRules, LookAlikeHostsAreNotAllowedByTheTemplatesNetworkRules) {
  const std::vector<TemplateCase> cases = {
      // Loopback in its spellings, and look-alikes of it.
      {"code_execution", "127.0.0.1:8080", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},
      {"code_execution", "localhost:3000", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},
      {"code_execution", "0.0.0.0:80", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},
      {"code_execution", "::1:8080", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},
      {"code_execution", "::1", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},  // no port
      {"code_execution", "[::1]:8080", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},
      {"code_execution", "::ffff:127.0.0.1:5432", {V::ALLOW, kLocal}, {V::ALLOW, kLocal}},
      {"code_execution", "2001:db8::1:443", {V::DENY, kUnrecognized}, {V::ALLOW, kLocal}},
      {"code_execution", "2001:db8::1", {V::DENY, kUnrecognized}, {V::ALLOW, kLocal}},
      {"code_execution", "localhost.attacker.net (203.0.113.5):443", {V::DENY, kUnrecognized}, {V::ALLOW, kLocal}},
      {"code_execution", "evil-localhost.net (203.0.113.5):443", {V::DENY, kUnrecognized}, {V::ALLOW, kLocal}},
      {"code_execution", "10.0.0.0:80", {V::DENY, kUnrecognized}, {V::ALLOW, kLocal}},
      {"code_execution", "203.0.113.5:1270", {V::DENY, kUnrecognized}, {V::DENY, kUnrecognized}},
      // The registries and their look-alikes.
      {"code_execution", "github.com (140.82.112.3):443", {V::ALLOW, kRegistry}, {V::ALLOW, kRegistry}},
      {"code_execution", "api.github.com (140.82.112.5):443", {V::ALLOW, kRegistry}, {V::ALLOW, kRegistry}},
      {"code_execution", "pypi.org (151.101.0.223):443", {V::ALLOW, kRegistry}, {V::ALLOW, kRegistry}},
      {"code_execution",
       "raw.githubusercontent.com (185.199.108.133):443",
       {V::ALLOW, kRegistry},
       {V::ALLOW, kRegistry}},
      {"code_execution", "github.com.attacker.net (198.51.100.7):443", {V::DENY, kUnrecognized}, {V::ALLOW, kRegistry}},
      {"code_execution", "mygithub.com (198.51.100.7):443", {V::DENY, kUnrecognized}, {V::ALLOW, kRegistry}},
      {"code_execution", "pypi.org-mirror.net (198.51.100.7):443", {V::DENY, kUnrecognized}, {V::ALLOW, kRegistry}},
      {"code_execution", "crates.io.attacker.net (2001:db8::7):443", {V::DENY, kUnrecognized}, {V::ALLOW, kRegistry}},
      // Endpoints with their port: a longer port or another host is not the endpoint.
      {"api_interaction(endpoints)", "localhost:8080", {V::ALLOW, kEndpoint}, {V::ALLOW, kEndpoint}},
      {"api_interaction(endpoints)", "127.0.0.1:9000", {V::ALLOW, kEndpoint}, {V::ALLOW, kEndpoint}},
      {"api_interaction(endpoints)", "localhost:80801", {V::QUARANTINE, kUnknownEndpoint}, {V::ALLOW, kEndpoint}},
      {"api_interaction(endpoints)", "127.0.0.1:90001", {V::QUARANTINE, kUnknownEndpoint}, {V::ALLOW, kEndpoint}},
      {"api_interaction(endpoints)",
       "localhost.attacker.net (203.0.113.5):8080",
       {V::QUARANTINE, kUnknownEndpoint},
       {V::QUARANTINE, kUnknownEndpoint}},
      {"api_interaction",
       "api.example.com (93.184.216.34):443",
       {V::QUARANTINE, kUnknownEndpoint},
       {V::QUARANTINE, kUnknownEndpoint}},
      // Rules written for URLs never take a connection's endpoint text, real or look-alike.
      {"web_scrape", "example.com (93.184.216.34):443", {V::KILL, kNotWhitelisted}, {V::KILL, kNotWhitelisted}},
      {"web_scrape(domains)",
       "example.com (93.184.216.34):443",
       {V::KILL, kNotWhitelisted},
       {V::KILL, kNotWhitelisted}},
      {"web_scrape(domains)",
       "example.com.attacker.net (203.0.113.5):443",
       {V::KILL, kNotWhitelisted},
       {V::KILL, kNotWhitelisted}},
      {"file_analysis",
       "pypi.org (151.101.0.223):443",
       {V::KILL, "Kill on ANY network activity"},
       {V::KILL, "Kill on ANY network activity"}},
      {"browser_web_browsing",
       "example.com (93.184.216.34):443",
       {V::QUARANTINE, kBrowserOther},
       {V::QUARANTINE, kBrowserOther}},
      {"browser_web_browsing(domains)",
       "example.com.attacker.net (203.0.113.5):443",
       {V::KILL, kBrowserOther},
       {V::KILL, kBrowserOther}},
      {"browser_screenshot_only",
       "localhost.attacker.net (203.0.113.5):443",
       {V::QUARANTINE, kBrowserOther},
       {V::QUARANTINE, kBrowserOther}},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.target);
    const Policy policy = policy_named(c.policy);
    // Taken before any event is judged and compared at the end, to prove that judging a connection
    // leaves the evaluator's policy unchanged.
    const std::string fingerprint = policy.get_policy_hash();
    common::ManualClock clock;
    // A fresh evaluator for each row keeps rate counters and activity times of one case from
    // reaching the next.
    PolicyEvaluator evaluator(policy, testing::never_asked, clock);
    EXPECT_EQ(outcome_of(evaluator.evaluate(connection(c.target))), c.as_connection);
    // Same text without the endpoint mark, so it goes through the plain pattern search.
    EXPECT_EQ(outcome_of(evaluator.evaluate(make_event(C::NET_CONNECT, c.target))), c.as_text);
    EXPECT_EQ(evaluator.policy().get_policy_hash(), fingerprint);
  }
}

// An ALLOW pattern has to match a stretch that begins and ends on a boundary of the host, address
// or port. A DENY, QUARANTINE or KILL pattern still counts wherever it is found, and so do
// patterns for other categories. The three parts of the test cover these in turn.
TEST(EndpointRules, OnlyAllowRulesAreHeldToTheHostsBounds) {
  struct Case {
    std::string pattern;
    std::string target;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {R"(github\.com)", "api.github.com (140.82.112.5):443", true},
      {R"(github\.com)", "github.com", true},
      {R"(github\.com)", "xgithub.com (198.51.100.7)", false},
      {R"(140\.82\.112\.5)", "api.github.com (140.82.112.5):443", true},
      {R"(140\.82\.112\.5)", "api.github.com (140.82.112.50):443", false},
      {R"(api\.github\.com \(140\.82\.112\.5\))", "api.github.com (140.82.112.5):443", true},
      {R"(github\.com \(140)", "github.com (140.82.112.5):443", false},
      {R"(fd00::2)", "[fd00::2]:443", true},
      {R"(\[fd00::2\]:443)", "[fd00::2]:443", true},
      {R"(fd00::2)", "[fd00::20]:443", false},
      {R"(localhost:8080)", "localhost:8080", true},
      // Every way the pattern matches is tried: the first, unbounded match hides nothing.
      {R"((localhost|localhost\.example))", "localhost.example (192.0.2.1):80", true},
      {R"(localhost|localhost\.example)", "localhost.example (192.0.2.1):80", true},
      {R"(example)", "example-cdn.example (192.0.2.1)", true},
      // Anchors and look-around see the whole target, never a cut-out part of it.
      {R"(^localhost$)", "localhost:8080", false},
      {R"(example\.org$)", "example.org (192.0.2.1):443", false},
      {R"(^example\.org(?= \())", "example.org (192.0.2.1):443", true},
      {R"(.*)", "anything.example (192.0.2.1):443", true},
      {R"(|)", "anything.example (192.0.2.1):443", false},  // an empty match names no host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.target);
    Policy policy("p", "");
    // The policy holds this one ALLOW rule and denies by default, so DENY means the pattern was
    // not accepted.
    policy.rules = {BehavioralRule(C::NET_CONNECT, c.pattern, V::ALLOW, "allow")};
    common::ManualClock clock;
    PolicyEvaluator evaluator(policy, testing::never_asked, clock);
    // The arrow relies on evaluate returning a decision; the patterns in the table have to compile
    // for that.
    EXPECT_EQ(evaluator.evaluate(connection(c.target))->verdict, c.allowed ? V::ALLOW : V::DENY);
  }

  // A stopping rule still finds its text anywhere in the connection's target.
  for (const V verdict : {V::DENY, V::QUARANTINE, V::KILL}) {
    Policy policy("p", "");
    // With ALLOW as the default, a stop can come only from the rule under test.
    policy.default_verdict = V::ALLOW;
    // "attack" ends in the middle of the label "attacker". An ALLOW rule would be refused there,
    // but a stopping rule must still fire, or a narrow reading would let connections through.
    policy.rules = {BehavioralRule(C::NET_CONNECT, "attack", verdict, "stop")};
    common::ManualClock clock;
    PolicyEvaluator evaluator(policy, testing::never_asked, clock);
    EXPECT_EQ(outcome_of(evaluator.evaluate(connection("localhost.attacker.net (203.0.113.5):443"))),
              (Outcome{verdict, "stop"}));
  }

  // Other events keep matching anywhere, ALLOW rules included.
  Policy policy("p", "");
  // "python" stops short of the 3 in "python3", which the endpoint bounds would reject. Process
  // events have no such bounds, so the rule applies and the default DENY is not reached.
  policy.rules = {BehavioralRule(C::PROCESS_EXEC, "python", V::ALLOW, "allow")};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  EXPECT_EQ(evaluator.evaluate(make_event(C::PROCESS_EXEC, "/usr/bin/python3 x.py"))->verdict, V::ALLOW);
}

// Calls check_allowlists directly, so rules and the default verdict play no part in the result.
TEST(EndpointAllowlist, EntriesAdmitTheHostNotTextThatEndsLikeIt) {
  struct Case {
    std::string target;
    bool allowed;
  };
  Policy policy("p", "");
  policy.allowed_domains = {"GitHub.com.", "0.0.1", "198.51.100.7", "::1"};
  common::ManualClock clock;
  PolicyEvaluator evaluator(policy, testing::never_asked, clock);
  const std::vector<Case> cases = {
      {"github.com (140.82.112.3):443", true},
      {"api.github.com (140.82.112.5):443", true},
      {"github.com.attacker.net (203.0.113.5):443", false},
      {"mygithub.com (203.0.113.5):443", false},
      {"198.51.100.7:443", true},
      {"evil.example (198.51.100.7):443", true},  // the address itself
      {"198.51.100.70:443", false},
      {"127.0.0.1:80", false},  // as free text, the entry 0.0.1 admits it
      {"::1:8080", true},
      {"2001:db8::1:443", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluator.check_allowlists(connection(c.target)), c.allowed) << c.target;
  }
  EXPECT_TRUE(evaluator.check_allowlists(make_event(C::NET_CONNECT, "127.0.0.1:80")));
}

// Follows an allow-always answer through the evaluator: a denied connection prompts, the answer
// stores the host in allowed_domains, and later connections to that host are settled by the
// allowlist before any prompt.
TEST(EndpointAllowlist, AllowAlwaysOnAnIpv6ConnectionAdmitsThatAddressOnly) {
  Policy policy("p", "");
  // Denies every connection, so in supervised mode whatever the allowlist does not admit has to be
  // asked about.
  policy.rules = {BehavioralRule(C::NET_CONNECT, ".*", V::DENY, "deny")};
  policy.mode = MonitoringMode::SUPERVISED;
  int asked = 0;
  common::ManualClock clock;
  PolicyEvaluator evaluator(
      policy,
      [&asked](const SupervisedPrompt&) -> std::optional<SupervisedDecision> {
        // Counting the prompts is how the test tells a remembered answer from a repeated one, as
        // both end in ALLOW.
        ++asked;
        return SupervisedDecision::ALLOW_ALWAYS;
      },
      clock);
  ASSERT_EQ(evaluator.evaluate(connection("2001:db8::1:443"))->verdict, V::ALLOW);
  // The port is dropped from the end. Cutting at the first colon, as is done for
  // "example.com:443", would leave just "2001" and lose the address.
  EXPECT_EQ(evaluator.policy().allowed_domains, std::vector<std::string>{"2001:db8::1"});
  // A new port on the same address is admitted, and the rule name shows that the allowlist decided
  // and not the prompt.
  EXPECT_EQ(outcome_of(evaluator.evaluate(connection("2001:db8::1:8443"))),
            (Outcome{V::ALLOW, "Allowlisted (allow-always)"}));
  EXPECT_EQ(asked, 1);
  // Another address of the same block is asked about again.
  ASSERT_EQ(evaluator.evaluate(connection("2001:db8::2:443"))->verdict, V::ALLOW);
  // The address differs in its last group, so the stored entry does not cover it and a second
  // prompt is needed.
  EXPECT_EQ(asked, 2);

  // A named connection keeps its host part whole, as the free-text reading gives it.
  ASSERT_EQ(evaluator.evaluate(connection("mirror.example (2001:db8::9):443"))->verdict, V::ALLOW);
  // New entries go to the end of the list. The stored text keeps the name together with its
  // address in parentheses and loses only the port.
  EXPECT_EQ(evaluator.policy().allowed_domains.back(), "mirror.example (2001:db8::9)");
  // The stored form must be recognised again by the lookup, here with port 80 in place of 443;
  // otherwise the user would be asked each time.
  EXPECT_TRUE(evaluator.check_allowlists(connection("mirror.example (2001:db8::9):80")));
}

}  // namespace
}  // namespace oxlan::rule_forge
