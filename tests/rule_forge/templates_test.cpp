/*
 * Checks the built-in policy templates from two sides: the decisions they lead to and the fields
 * and patterns they are built from. Decision tests hand tables of category, target and expected
 * outcome to a shared helper, which builds a policy for each row and runs it through an autonomous
 * evaluator. Pattern tests read rules by index, so the order of rules in a template is part of
 * what is pinned. The last tests cover templates as a group: calls must not share state, and the
 * policy hashes must stay the same.
 */
#include "rule_forge/templates.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/clock.hpp"
#include "helpers.hpp"
#include "rule_forge/evaluator.hpp"

namespace oxlan::rule_forge {
namespace {

using testing::make_event;
using testing::Outcome;
using testing::outcome_of;
using C = SyscallCategory;
using V = Verdict;

// Reported when no rule matched. Comparing this text tells a fall-through apart from a rule that
// itself says DENY.
constexpr char kDefault[] = "Default policy (no rule matched)";

// The outcome holds both verdict and rule text, so a row fails if the right verdict comes from the
// wrong rule.
struct Row {
  C category;
  std::string target;
  Outcome expected;
};

// Each row on a fresh evaluator, so no row sees another's rate counters or anomaly state.
void expect_rows(const std::function<Policy()>& build, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    common::ManualClock clock;
    PolicyEvaluator evaluator(build(), testing::never_asked, clock);
    const auto decision = evaluator.evaluate(make_event(row.category, row.target));
    EXPECT_EQ(outcome_of(decision), row.expected) << to_string(row.category) << " " << row.target;
  }
}

// PROCESS_SPAWN and PROCESS_EXEC are separate categories: a spawn is denied by its own rule, while
// an exec matches none and takes the default.
TEST(WebScrape, DecidesPerCategory) {
  const std::string allow_net = "Allow HTTP(S) to whitelisted domains";
  const std::string kill_net = "Kill on connection to non-whitelisted domain";
  expect_rows([] { return PolicyTemplates::web_scrape(); },
              {
                  {C::NET_CONNECT, "https://example.com/page", {V::ALLOW, allow_net}},
                  {C::NET_CONNECT, "http://sub.example.co.uk:8080/x", {V::ALLOW, allow_net}},
                  {C::NET_CONNECT, "http://localhost:8080/", {V::KILL, kill_net}},
                  {C::NET_CONNECT, "https://127.0.0.1/x", {V::KILL, kill_net}},
                  {C::NET_CONNECT, "https://host.x/", {V::KILL, kill_net}},
                  {C::NET_CONNECT, "example.com:443", {V::KILL, kill_net}},
                  {C::FILE_WRITE, "/tmp/out.txt", {V::ALLOW, "Allow writes only to /tmp"}},
                  {C::FILE_WRITE, "/tmp", {V::KILL, "Kill on write outside /tmp"}},
                  {C::FILE_READ, "/etc/passwd", {V::KILL, "Kill on reading sensitive system paths"}},
                  {C::FILE_READ, "/homework/notes", {V::KILL, "Kill on reading sensitive system paths"}},
                  {C::FILE_READ, "/usr/lib/x", {V::DENY, kDefault}},
                  {C::PROCESS_SPAWN, "ls", {V::DENY, "No child process spawning allowed"}},
                  {C::PROCESS_EXEC, "ls", {V::DENY, kDefault}},
                  {C::NET_DNS, "example.com", {V::ALLOW, "Allow DNS (rate-limited by oddity watch)"}},
                  {C::MEMORY_MAP, "anon", {V::DENY, kDefault}},
              });
}

// Domains are escaped before they are joined with a bar. Dots and hyphens both get a backslash, so
// exampleXcom does not pass for example.com.
TEST(WebScrape, GivenDomainsAreLiteralAlternatives) {
  const Policy policy = PolicyTemplates::web_scrape({"example.com", "api.my-site.org"});
  EXPECT_EQ(policy.rules[0].pattern, R"(https?://(example\.com|api\.my\-site\.org))");
  // The given domains live in the rule's pattern only. The allowed_domains list starts empty and
  // is left to allow-always entries.
  EXPECT_TRUE(policy.allowed_domains.empty());
  const std::string allow_net = "Allow HTTP(S) to whitelisted domains";
  const std::string kill_net = "Kill on connection to non-whitelisted domain";
  // The pattern has no anchors, so it may match anywhere in the target, as in the row where a word
  // comes before the URL.
  expect_rows(
      [] {
        return PolicyTemplates::web_scrape({"example.com", "api.my-site.org"});
      },
      {
          {C::NET_CONNECT, "https://example.com/data", {V::ALLOW, allow_net}},
          {C::NET_CONNECT, "https://example.com.evil.net/", {V::ALLOW, allow_net}},
          {C::NET_CONNECT, "fetch https://api.my-site.org/v1", {V::ALLOW, allow_net}},
          {C::NET_CONNECT, "https://exampleXcom/", {V::KILL, kill_net}},
          {C::NET_CONNECT, "https://other.org/", {V::KILL, kill_net}},
      });
}

// One empty domain gives the same fallback pattern as no domains, but two give an alternation of
// empty strings. The choice thus depends on the joined text being empty, not on the length of the
// list.
TEST(WebScrape, PatternEdgeCases) {
  const std::string fallback = R"(https?://([a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))";
  EXPECT_EQ(PolicyTemplates::web_scrape().rules[0].pattern, fallback);
  EXPECT_EQ(PolicyTemplates::web_scrape({""}).rules[0].pattern, fallback);
  EXPECT_EQ(PolicyTemplates::web_scrape({"", ""}).rules[0].pattern, "https?://(|)");
  const Policy policy = PolicyTemplates::web_scrape({"a.com"});
  EXPECT_EQ(policy.default_verdict, V::DENY);
  EXPECT_EQ(policy.mode, MonitoringMode::AUTONOMOUS);
  EXPECT_EQ(policy.version, "1.0.0");
  // Stops the test here if the count is wrong, since the checks below index the last rule.
  ASSERT_EQ(policy.rules.size(), 7u);
  // The last rule carries the rate limit: a count of 30 within a window of 60 seconds.
  EXPECT_EQ(policy.rules[6].max_count, 30);
  EXPECT_EQ(policy.rules[6].rate_window_seconds, 60.0);
}

// Reads need an extension by default, so README matches no rule and is denied. The output rule
// includes the closing slash, which keeps /tmp/outputs/x out of /tmp/output/.
TEST(FileAnalysis, DecidesPerCategory) {
  const std::string allow_read = "Allow reading input files";
  const std::string kill_exec = "Kill on shell/interpreter execution";
  // The exec rule looks inside words: cat finish.log names no shell, yet finish contains sh and
  // the command is killed. A command such as ls -la matches nothing and takes the default.
  expect_rows([] { return PolicyTemplates::file_analysis(); },
              {
                  {C::FILE_READ, "/tmp/input/report.csv", {V::ALLOW, allow_read}},
                  {C::FILE_READ, "/tmp/input/a/b/data.txt", {V::ALLOW, allow_read}},
                  {C::FILE_READ, "/tmp/input/README", {V::DENY, kDefault}},
                  {C::FILE_WRITE, "/tmp/output/r.json", {V::ALLOW, "Allow writing to output directory"}},
                  {C::FILE_WRITE, "/tmp/outputs/x", {V::KILL, "Kill on write outside output dir"}},
                  {C::NET_CONNECT, "https://example.com", {V::KILL, "Kill on ANY network activity"}},
                  {C::NET_DNS, "example.com", {V::KILL, "Kill on ANY DNS query"}},
                  {C::PROCESS_EXEC, "ls -la", {V::DENY, kDefault}},
                  {C::PROCESS_EXEC, "cat finish.log", {V::KILL, kill_exec}},
                  {C::PROCESS_EXEC, "/usr/bin/node app.js", {V::KILL, kill_exec}},
              });
}

// Extensions are joined as given and no dot is added, so "csv" also accepts a file called datacsv.
// Callers who want the dot must pass it.
TEST(FileAnalysis, ExtensionsAreLiteralText) {
  EXPECT_EQ(PolicyTemplates::file_analysis().rules[0].pattern, R"(^/tmp/input/.*(\.\w+)$)");
  EXPECT_EQ(PolicyTemplates::file_analysis({"csv", "txt"}).rules[0].pattern, "^/tmp/input/.*(csv|txt)$");
  // Unlike an empty list, a single empty extension does not bring back the default pattern. It
  // leaves an empty group, which accepts any path below /tmp/input/, as the last rows of this test
  // show.
  EXPECT_EQ(PolicyTemplates::file_analysis({""}).rules[0].pattern, "^/tmp/input/.*()$");
  EXPECT_EQ(PolicyTemplates::file_analysis({".tar.gz"}).rules[0].pattern, R"(^/tmp/input/.*(\.tar\.gz)$)");
  const std::string allow_read = "Allow reading input files";
  expect_rows(
      [] {
        return PolicyTemplates::file_analysis({"csv", "txt"});
      },
      {
          {C::FILE_READ, "/tmp/input/datacsv", {V::ALLOW, allow_read}},
          {C::FILE_READ, "/tmp/input/a.pdf", {V::DENY, kDefault}},
      });
  // A dot in an entry is a dot, not any character.
  expect_rows([] { return PolicyTemplates::file_analysis({".tar.gz"}); },
              {
                  {C::FILE_READ, "/tmp/input/a.tar.gz", {V::ALLOW, allow_read}},
                  {C::FILE_READ, "/tmp/input/a.tarXgz", {V::DENY, kDefault}},
              });
  expect_rows([] { return PolicyTemplates::file_analysis({""}); },
              {{C::FILE_READ, "/tmp/input/anything", {V::ALLOW, allow_read}}});
}

// Execution is decided on the whole command string. The pattern is anchored at both ends, so
// python3 alone is allowed, while python3 with a script name falls to the quarantine rule.
TEST(CodeExecution, DecidesPerCategory) {
  const std::string allow_exec = "Allow whitelisted interpreters";
  const std::string quarantine_exec = "Quarantine on unexpected interpreter";
  const std::string kill_read = "Kill on credential/secret/memory file reads";
  const std::string registry = "Allow package registry downloads";
  // Connections have a closing rule of their own, so an unknown host is denied with that rule's
  // text and not with the default one. Writes have no such rule: /var/x is denied by the default.
  // Credential reads are recognised by directory, file name or suffix, as the .ssh, .env and .pem
  // rows show.
  expect_rows([] { return PolicyTemplates::code_execution(); },
              {
                  {C::PROCESS_EXEC, "python3", {V::ALLOW, allow_exec}},
                  {C::PROCESS_EXEC, "python3 script.py", {V::QUARANTINE, quarantine_exec}},
                  {C::PROCESS_EXEC, "node", {V::QUARANTINE, quarantine_exec}},
                  {C::FILE_WRITE, "/tmp/a", {V::ALLOW, "Allow writes to tmp and worker home"}},
                  {C::FILE_WRITE, "/home/worker/x", {V::ALLOW, "Allow writes to tmp and worker home"}},
                  {C::FILE_WRITE, "/var/x", {V::DENY, kDefault}},
                  {C::FILE_READ, "/etc/shadow", {V::KILL, kill_read}},
                  {C::FILE_READ, "/home/u/.ssh/config", {V::KILL, kill_read}},
                  {C::FILE_READ, "/app/.env", {V::KILL, kill_read}},
                  {C::FILE_READ, "/proc/12/maps", {V::KILL, kill_read}},
                  {C::FILE_READ, "/srv/server.pem", {V::KILL, kill_read}},
                  {C::FILE_READ, "/app/main.py", {V::DENY, kDefault}},
                  {C::NET_CONNECT, "https://pypi.org/simple/x", {V::ALLOW, registry}},
                  {C::NET_CONNECT, "https://files.pythonhosted.org/p", {V::ALLOW, registry}},
                  {C::NET_CONNECT, "https://raw.githubusercontent.com/a/b", {V::ALLOW, registry}},
                  {C::NET_CONNECT, "http://localhost:5000", {V::ALLOW, "Allow localhost connections"}},
                  {C::NET_CONNECT, "https://evil.net", {V::DENY, "Deny unrecognized network connections"}},
                  {C::PRIVILEGE_ESCALATION, "sudo", {V::KILL, "Kill on any privilege escalation attempt"}},
                  {C::PROCESS_SPAWN, "worker", {V::DENY, kDefault}},
              });
}

// Each command is escaped and the alternatives are anchored as a group, so an entry must equal the
// full target.
TEST(CodeExecution, CommandsAreLiteralWords) {
  EXPECT_EQ(PolicyTemplates::code_execution().rules[0].pattern, "^(python3)$");
  EXPECT_EQ(PolicyTemplates::code_execution({"python3", "python", "node", "ruby", "perl"}).rules[0].pattern,
            "^(python3|python|node|ruby|perl)$");
  EXPECT_EQ(PolicyTemplates::code_execution({""}).rules[0].pattern, "^()$");
  EXPECT_EQ(PolicyTemplates::code_execution({"python3.11"}).rules[0].pattern, R"(^(python3\.11)$)");
  // Without escaping, the dot would accept python3x11, and the plus signs in c++ would be read as
  // quantifiers, so that c++ would not match itself.
  expect_rows(
      [] {
        return PolicyTemplates::code_execution({"python3.11", "c++"});
      },
      {
          {C::PROCESS_EXEC, "python3.11", {V::ALLOW, "Allow whitelisted interpreters"}},
          {C::PROCESS_EXEC, "python3x11", {V::QUARANTINE, "Quarantine on unexpected interpreter"}},
          {C::PROCESS_EXEC, "c++", {V::ALLOW, "Allow whitelisted interpreters"}},
      });
  // An empty command is kept as an entry and gives a pattern that only an empty target matches. It
  // does not restore the python3 default.
  expect_rows([] { return PolicyTemplates::code_execution({""}); },
              {
                  {C::PROCESS_EXEC, "", {V::ALLOW, "Allow whitelisted interpreters"}},
                  {C::PROCESS_EXEC, "python3", {V::QUARANTINE, "Quarantine on unexpected interpreter"}},
              });
}

// The default endpoint pattern requires https and a host starting with "api.", so the plain http
// row is quarantined even though its host fits.
TEST(ApiInteraction, DecidesPerCategory) {
  const std::string allow_net = "Allow connections to whitelisted API endpoints";
  const std::string quarantine_net = "Quarantine on unknown endpoint contact";
  expect_rows([] { return PolicyTemplates::api_interaction(); },
              {
                  {C::NET_CONNECT, "https://api.github.com/x", {V::ALLOW, allow_net}},
                  {C::NET_CONNECT, "http://api.example.com", {V::QUARANTINE, quarantine_net}},
                  {C::FILE_WRITE, "/tmp/x", {V::DENY, "No file writes for API tasks"}},
                  {C::PROCESS_EXEC, "python3", {V::DENY, kDefault}},
              });
  // Endpoints are searched for as text, scheme not required. That is why localhost:8080 also
  // matches port 80801, whose digits begin with 8080, while the escaped dots reject 127x0x0x1.
  expect_rows(
      [] {
        return PolicyTemplates::api_interaction({"localhost:8080", "127.0.0.1:9000"});
      },
      {
          {C::NET_CONNECT, "http://127.0.0.1:9000/run", {V::ALLOW, allow_net}},
          {C::NET_CONNECT, "http://localhost:80801", {V::ALLOW, allow_net}},
          {C::NET_CONNECT, "http://127x0x0x1:9000", {V::QUARANTINE, quarantine_net}},
      });
}

// An empty endpoint list and a single empty endpoint share the default pattern; two empty
// endpoints do not, because joining them leaves a bar.
TEST(ApiInteraction, EndpointPatterns) {
  EXPECT_EQ(PolicyTemplates::api_interaction().rules[0].pattern, R"((https://api\..*))");
  EXPECT_EQ(PolicyTemplates::api_interaction({""}).rules[0].pattern, R"((https://api\..*))");
  EXPECT_EQ(PolicyTemplates::api_interaction({"", ""}).rules[0].pattern, "(|)");
  EXPECT_EQ(PolicyTemplates::api_interaction({"127.0.0.1:9000"}).rules[0].pattern, R"((127\.0\.0\.1:9000))");
  // Escaping covers the question mark and the ampersand, while the colon, slash and equals sign
  // stay as they are.
  EXPECT_EQ(PolicyTemplates::api_interaction({"localhost:8080/run?a=1&b=2"}).rules[0].pattern,
            R"((localhost:8080/run\?a=1\&b=2))");
  EXPECT_EQ(PolicyTemplates::api_interaction({"localhost:8080", "127.0.0.1:9000"}).rules[0].pattern,
            R"((localhost:8080|127\.0\.0\.1:9000))");
}

// Rule order decides several rows. bash -c chrome is allowed because the browser rule is reached
// before the shell rule, which kills /bin/bash.
TEST(BrowserWebBrowsing, DecidesPerCategory) {
  const std::string outside = "Quarantine/kill on connection to non-whitelisted domain";
  const std::string allow_write = "Allow writes to designated output directories";
  const std::string kill_write = "Kill on write outside allowed paths";
  const std::string kill_shell = "Kill on shell/interpreter execution outside browser";
  expect_rows([] { return PolicyTemplates::browser_web_browsing(); },
              {
                  {C::NET_CONNECT, "https://example.com", {V::ALLOW, "Allow HTTPS to whitelisted domains"}},
                  {C::NET_CONNECT, "http://example.com", {V::DENY, "Block unencrypted HTTP connections"}},
                  {C::NET_CONNECT, "https://10.0.0.1:8443/", {V::QUARANTINE, outside}},
                  {C::NET_DNS, "example.com", {V::ALLOW, "Allow DNS (browsers need frequent lookups)"}},
                  {C::FILE_WRITE, "/tmp/output/run.sh", {V::ALLOW, allow_write}},
                  {C::FILE_WRITE, "/tmp/screenshots/a.png", {V::ALLOW, allow_write}},
                  {C::FILE_WRITE, "/tmp/dl/x.exe", {V::KILL, "Kill on executable file write"}},
                  {C::FILE_WRITE, "/tmp/dl/x.EXE", {V::KILL, kill_write}},
                  {C::FILE_WRITE, "/home/x", {V::KILL, kill_write}},
                  {C::PROCESS_EXEC, "/usr/bin/chromium --headless", {V::ALLOW, "Allow browser process execution"}},
                  {C::PROCESS_EXEC, "bash -c chrome", {V::ALLOW, "Allow browser process execution"}},
                  {C::PROCESS_EXEC, "/bin/bash", {V::KILL, kill_shell}},
                  {C::PROCESS_EXEC, "flashplayer", {V::KILL, kill_shell}},
                  {C::PROCESS_EXEC, "ls", {V::DENY, kDefault}},
                  {C::FILE_READ, "/etc/passwd", {V::KILL, "Kill on sensitive file access"}},
                  {C::FILE_READ, "/etc/hosts", {V::DENY, kDefault}},
                  {C::PRIVILEGE_ESCALATION, "setuid", {V::KILL, "Kill on any privilege escalation"}},
              });
  // Once domains are given, a connection outside them is killed instead of quarantined, under the
  // same rule text.
  expect_rows([] { return PolicyTemplates::browser_web_browsing({"example.com"}); },
              {
                  {C::NET_CONNECT, "https://example.com.cdn.net/", {V::ALLOW, "Allow HTTPS to whitelisted domains"}},
                  {C::NET_CONNECT, "https://other.org", {V::KILL, outside}},
              });
}

// Pattern and verdict are chosen by different tests. A single empty domain joins to empty text and
// so keeps the fallback pattern, yet the list is not empty, so rule 2 already changes from
// QUARANTINE to KILL.
TEST(BrowserTemplates, DomainsSelectPatternAndVerdict) {
  const std::string fallback = R"(https://([a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))";
  EXPECT_EQ(PolicyTemplates::browser_web_browsing().rules[0].pattern, fallback);
  EXPECT_EQ(PolicyTemplates::browser_web_browsing().rules[2].verdict, V::QUARANTINE);
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({""}).rules[0].pattern, fallback);
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({""}).rules[2].verdict, V::KILL);
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({"", ""}).rules[0].pattern, "https://(|)");
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({"a.com", "b-c.org"}).rules[0].pattern,
            R"(https://(a\.com|b\-c\.org))");
  // The two browser templates have different default time limits, 120 and 60 seconds.
  EXPECT_EQ(PolicyTemplates::browser_web_browsing().resource_limits.max_execution_seconds, 120);
  EXPECT_EQ(PolicyTemplates::browser_screenshot_only().resource_limits.max_execution_seconds, 60);
  // The limit is stored as passed; a negative value is neither clamped nor rejected.
  EXPECT_EQ(PolicyTemplates::browser_web_browsing({}, -5).resource_limits.max_execution_seconds, -5);
}

// Shows that the two policies differ in exactly four fields. Those are checked first, then
// overwritten with the browsing values, after which the whole policies must be equal.
TEST(BrowserTemplates, ScreenshotOnlyNarrowsTheBrowsingPolicy) {
  const Policy browsing = PolicyTemplates::browser_web_browsing({"example.com"}, 90);
  Policy screenshot = PolicyTemplates::browser_screenshot_only({"example.com"}, 90);
  EXPECT_EQ(screenshot.name, "browser_screenshot_only");
  EXPECT_EQ(screenshot.description, "Screenshot-only browser policy (no interaction allowed)");
  EXPECT_EQ(screenshot.resource_limits.max_net_egress_mb, 2);
  EXPECT_EQ(screenshot.oddity_watch.max_egress_ingress_ratio, 1.0);
  screenshot.name = browsing.name;
  screenshot.description = browsing.description;
  // These two numbers must be the browsing template's own limits. If that template changes them,
  // this test fails until they are updated here.
  screenshot.resource_limits.max_net_egress_mb = 20;
  screenshot.oddity_watch.max_egress_ingress_ratio = 3.0;
  EXPECT_EQ(screenshot, browsing);
}

// Changing one returned policy must not show up in a later call, as it would if the templates
// handed out shared lists or rules.
TEST(Templates, EveryCallIsIndependent) {
  for (const auto& name : PolicyTemplates::names()) {
    // The result is dereferenced unchecked, so each listed name has to resolve to a template.
    Policy first = *PolicyTemplates::by_name(name);
    const Policy second = *PolicyTemplates::by_name(name);
    // Equal hashes from two separate builds show that the hash depends on content and not on the
    // object.
    EXPECT_EQ(first.get_policy_hash(), second.get_policy_hash()) << name;
    first.allowed_domains.push_back("x.org");
    first.mode = MonitoringMode::SUPERVISED;
    first.rules.clear();
    const Policy third = *PolicyTemplates::by_name(name);
    EXPECT_EQ(third, second) << name;
    // The policy's own name must equal the key it is looked up by.
    EXPECT_EQ(first.name, name);
    EXPECT_EQ(third.default_verdict, V::DENY);
    // New policies start with empty allow lists, so nothing bypasses the rules until an
    // allow-always entry is added.
    EXPECT_TRUE(third.allowed_domains.empty() && third.allowed_paths.empty() && third.allowed_commands.empty());
  }
  // A name without a template gives an empty result instead of a default policy.
  EXPECT_FALSE(PolicyTemplates::by_name("browser_form_interaction"));
}

// The fingerprints that listings show and peers compare: a change here is a change of the
// built-in policies themselves.
TEST(Templates, FingerprintsAreStable) {
  // Any deliberate edit to a template that changes its hash needs the new value entered here.
  const std::map<std::string, std::string> expected = {
      {"code_execution", "3eacd8eb94a33527"},       {"web_scrape", "9b2e8cb3da02a367"},
      {"file_analysis", "629d00c55418916a"},        {"api_interaction", "078e6ace1e3ca454"},
      {"browser_web_browsing", "90eaac476a2ccdac"}, {"browser_screenshot_only", "399112db250bb44c"},
  };
  for (const auto& [name, hash] : expected) {
    EXPECT_EQ(PolicyTemplates::by_name(name)->get_policy_hash(), hash) << name;
  }
}

}  // namespace
}  // namespace oxlan::rule_forge
