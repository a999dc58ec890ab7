/*
 * Checks the plain data of a policy and the behaviour attached to it: enumeration texts, default
 * values, event details, rule matching and the policy fingerprint. Matching is an unanchored
 * regular expression search that returns either a yes or no or an error, so the tests look first
 * at whether there is an answer and then at the answer itself. The fingerprint tests share
 * worked_example, whose canonical text and hash are written out in full; a change to a default, a
 * field or a text form shows up there.
 */
#include "rule_forge/model.hpp"

#include <gtest/gtest.h>

#include <set>

#include "rule_forge/templates.hpp"

namespace oxlan::rule_forge {
namespace {

TEST(Enumerations, TextFormsAndExactLookups) {
  EXPECT_EQ(to_string(Verdict::QUARANTINE), "QUARANTINE");
  // The numbers behind the verdicts are fixed as well as the names, so reordering the enumerators
  // would fail here.
  EXPECT_EQ(static_cast<int>(Verdict::ALLOW), 1);
  EXPECT_EQ(static_cast<int>(Verdict::KILL), 4);
  EXPECT_EQ(to_string(MonitoringMode::SUPERVISED), "supervised");
  EXPECT_EQ(to_string(SyscallCategory::PRIVILEGE_ESCALATION), "privilege_escalation");
  EXPECT_EQ(qualified_name(Verdict::KILL), "Verdict.KILL");
  EXPECT_EQ(qualified_name(MonitoringMode::AUTONOMOUS), "MonitoringMode.AUTONOMOUS");
  EXPECT_EQ(qualified_name(SyscallCategory::NET_DNS), "SyscallCategory.NET_DNS");

  // Lookups are exact about case: verdicts are found by their upper-case name, modes and
  // categories by their lower-case value.
  EXPECT_EQ(verdict_from_name("KILL"), Verdict::KILL);
  EXPECT_EQ(verdict_from_name("kill"), std::nullopt);
  EXPECT_EQ(mode_from_value("supervised"), MonitoringMode::SUPERVISED);
  EXPECT_EQ(mode_from_value("SUPERVISED"), std::nullopt);
  EXPECT_EQ(category_from_value("net_connect"), SyscallCategory::NET_CONNECT);
  EXPECT_EQ(category_from_value("NET_CONNECT"), std::nullopt);
  // Each listed category must survive the trip to text and back, which also fails if two of them
  // share a text.
  for (const auto category : kAllCategories) EXPECT_EQ(category_from_value(to_string(category)), category);
}

TEST(Records, DefaultsAreFreshAndDecisionsAreStamped) {
  Policy first("a", "b");
  Policy second("a", "b");
  // Changing the first policy must leave the second at its defaults, so the two cannot share lists
  // or limits.
  first.allowed_domains.push_back("example.com");
  first.rules.push_back({SyscallCategory::FILE_READ, ".*", Verdict::KILL, "x"});
  first.resource_limits.max_memory_mb = 1;
  EXPECT_TRUE(second.allowed_domains.empty());
  EXPECT_TRUE(second.rules.empty());
  EXPECT_EQ(second.resource_limits.max_memory_mb, 256);
  EXPECT_EQ(second.version, "1.0.0");
  EXPECT_EQ(second.default_verdict, Verdict::DENY);
  EXPECT_EQ(second.mode, MonitoringMode::AUTONOMOUS);

  // Three values are given and confidence is left out, so it must take its default of 1.0.
  const PolicyDecision decision{Verdict::ALLOW, std::nullopt, SyscallEvent{}};
  EXPECT_EQ(decision.confidence, 1.0);
}

TEST(Records, EventDetailsHoldTextAndNumbersInTheGivenOrder) {
  SyscallEvent event;
  event.details = {{"remote_ip", std::string("2001:db8::1")}, {"remote_port", std::int64_t{443}}, {"ratio", 0.5}};
  event.details.set("remote_port", std::int64_t{8443});  // replaced where it stands
  // A new key goes to the end, while the replaced remote_port keeps its second place.
  event.details.set("action", std::string("net_connect"));
  EXPECT_EQ(common::dumps(event.details.to_dict()),
            R"({"remote_ip": "2001:db8::1", "remote_port": 8443, "ratio": 0.5, "action": "net_connect"})");
  // A stored integer is handed out as floating here, though the text form above still prints it as
  // 8443 without a point.
  EXPECT_EQ(event.details.number("remote_port"), 8443.0);
  EXPECT_EQ(event.details.number("ratio"), 0.5);
  EXPECT_EQ(event.details.number("remote_ip"), std::nullopt);  // text is no figure
  EXPECT_EQ(event.details.number("missing"), std::nullopt);
  EXPECT_EQ(event.details.text("remote_ip"), "2001:db8::1");
  EXPECT_EQ(event.details.text("ratio"), std::nullopt);

  // Figures alone, as measuring producers hand them over.
  const std::map<std::string, double> figures = {{"ingress_bytes", 10.0}, {"egress_bytes", 5.0}};
  // Assigning a map replaces the earlier entries altogether. The order is then the map's sorted
  // one, so egress_bytes comes first although ingress_bytes was listed first.
  event.details = figures;
  EXPECT_EQ(common::dumps(event.details.to_dict()), R"({"egress_bytes": 5.0, "ingress_bytes": 10.0})");
  EXPECT_TRUE(SyscallEvent{}.details.empty());
}

TEST(RuleMatching, UnanchoredCaseSensitiveSearch) {
  struct Case {
    std::string pattern;
    std::string target;
    bool expected;
  };
  // "passwd" is found in the middle of a path, while "^/tmp/" does not match /var/tmp/x because
  // the anchor means the start of the target. An empty target is still searched, and ".*" matches
  // it.
  const Case cases[] = {
      {"^/tmp/", "/tmp/results.json", true}, {"^/tmp/", "/etc/hosts", false},
      {"^/tmp/", "/var/tmp/x", false},       {"passwd", "/etc/passwd", true},
      {"PASSWD", "/etc/passwd", false},      {".*", "", true},
      {R"(\.\w+$)", "/tmp/a.txt", true},     {"https?://(example\\.com)", "see https://example.com/x", true},
  };
  for (const auto& c : cases) {
    const BehavioralRule rule(SyscallCategory::FILE_READ, c.pattern, Verdict::KILL, "r");
    const auto found = rule.matches(c.target);
    // The result has two layers: whether the pattern could be used at all, and behind the
    // dereference whether it matched. Without the dereference a plain non-match would count as
    // success.
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.expected) << c.pattern << " in " << c.target;
  }
}

TEST(RuleMatching, MapFormAndPatternChanges) {
  BehavioralRule rule(SyscallCategory::FILE_READ, ".*", Verdict::KILL, "r");
  // A map without a "target" entry is matched as an empty target: ".*" accepts it and "^/tmp/"
  // below does not.
  EXPECT_TRUE(*rule.matches(std::map<std::string, std::string>{}));
  // The pattern is changed after the rule has already been used, so a result or compiled form kept
  // from the first call must not be applied to the new pattern.
  rule.pattern = "^/tmp/";
  EXPECT_FALSE(*rule.matches(std::map<std::string, std::string>{}));
  EXPECT_TRUE(*rule.matches(std::map<std::string, std::string>{{"target", "/tmp/x"}}));
  // A copy keeps working after the original's pattern changes.
  const BehavioralRule copy = rule;
  rule.pattern = "^/etc/";
  EXPECT_TRUE(*copy.matches("/tmp/x"));
  EXPECT_FALSE(*rule.matches("/tmp/x"));
}

TEST(RuleMatching, InvalidPatternIsAnError) {
  // Building the rule does not report the unclosed group; the error comes from matches and quotes
  // the pattern.
  const BehavioralRule rule(SyscallCategory::FILE_READ, "(unclosed", Verdict::KILL, "broken");
  const auto found = rule.matches("/tmp/x");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("(unclosed"), std::string::npos);
  // No dereference here: this expects an error again, not a non-match.
  EXPECT_FALSE(rule.matches("/tmp/y"));  // fails the same way every time
}

// Both the canonical text and the hash below depend on each character of this policy. The rule
// leaves out the count and the window, which therefore appear as null and 10.0.
Policy worked_example() {
  Policy policy("demo", "Policy for agents analyzing untrusted files");
  policy.allowed_paths = {"/tmp/output/"};
  policy.rules.push_back({SyscallCategory::FILE_WRITE, R"(^/tmp/.*\.(exe|bat|cmd|ps1|vbs|scr|msi|dll|sh)$)",
                          Verdict::KILL, "Kill on executable file write"});
  return policy;
}

TEST(PolicyHash, ReproducesTheWorkedExample) {
  const Policy policy = worked_example();
  // Keys are sorted at every level, unlike the stored file layout, and enumerators appear in their
  // qualified form, such as Verdict.DENY. Numbers keep the same whole and floating forms as in the
  // file.
  EXPECT_EQ(policy.canonical_text(),
            R"({"allowed_commands": [], "allowed_domains": [], "allowed_paths": ["/tmp/output/"], )"
            R"("default_verdict": "Verdict.DENY", "description": "Policy for agents analyzing untrusted files", )"
            R"("mode": "MonitoringMode.AUTONOMOUS", "name": "demo", "oddity_watch": {"burst_syscall_count": 50, )"
            R"("cpu_violation_seconds": 30.0, "idle_burst_threshold_seconds": 30.0, "loop_threshold": 0.7, )"
            R"("max_dns_queries_per_minute": 30, "max_egress_ingress_ratio": 10.0, "max_process_tree_depth": 3, )"
            R"("max_requests_per_minute": 60, "max_write_entropy": 7.5, "rate_spike_multiplier": 5.0, )"
            R"("stall_timeout": 300.0}, "resource_limits": {"max_child_processes": 4, "max_cpu_percent": 80.0, )"
            R"("max_disk_write_mb": 100, "max_execution_seconds": 300, "max_memory_mb": 256, )"
            R"("max_net_egress_mb": 50, "max_open_files": 256}, "rules": [{"category": )"
            R"("SyscallCategory.FILE_WRITE", "description": "Kill on executable file write", "max_count": null, )"
            R"("pattern": "^/tmp/.*\\.(exe|bat|cmd|ps1|vbs|scr|msi|dll|sh)$", "rate_window_seconds": 10.0, )"
            R"("verdict": "Verdict.KILL"}], "version": "1.0.0"})");
  EXPECT_EQ(policy.get_policy_hash(), "e3fd32450010be89");
}

TEST(PolicyHash, FollowsEveryChangeAndOnlyContent) {
  const Policy base = worked_example();
  const std::string hash = base.get_policy_hash();
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Same contents built in another order give the same fingerprint.
  Policy other;
  other.rules = base.rules;
  other.allowed_paths = {"/tmp/output/"};
  other.description = base.description;
  other.name = "demo";
  EXPECT_EQ(other.get_policy_hash(), hash);

  // Each change is applied to a fresh copy of the base, so the effects do not add up.
  std::vector<std::function<void(Policy&)>> changes = {
      [](Policy& p) { p.name = "demo2"; },
      [](Policy& p) { p.mode = MonitoringMode::SUPERVISED; },
      [](Policy& p) { p.default_verdict = Verdict::KILL; },
      [](Policy& p) { p.resource_limits.max_cpu_percent = 80.5; },
      [](Policy& p) { p.oddity_watch.stall_timeout = 301.0; },
      [](Policy& p) { p.rules[0].max_count = 3; },
      [](Policy& p) { p.rules.push_back(p.rules[0]); },
      [](Policy& p) { p.allowed_domains.push_back("example.com"); },
      [](Policy& p) { p.allowed_paths.push_back("/a"); },
      [](Policy& p) {
        // The same two paths as in the change before, but swapped: with /a first the hash must
        // differ again, so list order counts.
        p.allowed_paths.push_back("/a");
        std::swap(p.allowed_paths[0], p.allowed_paths[1]);
      },
  };
  // The set starts with the base hash and insert reports a value already present, so each change
  // must differ from the base and from all the other changes.
  std::set<std::string> seen{hash};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Policy changed = base;
    changes[i](changed);
    EXPECT_TRUE(seen.insert(changed.get_policy_hash()).second) << "change " << i;
  }
}

TEST(PolicyHash, EscapesNonAsciiText) {
  Policy policy("caf\xc3\xa9", "");
  EXPECT_NE(policy.canonical_text().find(R"("name": "caf\u00e9")"), std::string::npos);
}

}  // namespace
}  // namespace oxlan::rule_forge
