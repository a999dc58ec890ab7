/*
 * Pins down what `oxlan policies` prints and the tables it prints from. The program itself is run
 * once and compared byte for byte; the other listing tests call print_policy_listing directly,
 * with hand-built tables or a palette, to reach cases the real tables lack. The listing takes
 * policy entries, whose factories build a policy on demand, and aliases that point to an entry's
 * task type. The last group of tests checks those tables and the lookups on them, since a name
 * given by a user goes through resolve_policy_name and find_policy before a factory is called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "darize_cli/policies_listing.hpp"
#include "darize_run/policy_tables.hpp"
#include "rule_forge/templates.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

using oxlan::testing::ProgramRun;
using oxlan::testing::run_program;
using oxlan::testing::TempDir;
using rule_forge::BehavioralRule;
using rule_forge::Policy;
using rule_forge::SyscallCategory;
using rule_forge::Verdict;

// The whole listing, colour off. The fingerprints are part of it: a template that changes
// changes its fingerprint, and that must never happen silently.
const char* const kListing = R"(

============================================================
  OXLAN DARIZE | Available Security Policies
============================================================

  code_execution
  Policy for agents executing generated code
  Hash: a7f4abfd4de171df | 8 rules
  Limits: CPU 90.0% | MEM 1024MB | Disk 200MB | Net 5MB | Timeout 180s
  Default verdict: DENY
    ALLOW       process_exec         Allow whitelisted interpreters
    QUARANTINE  process_exec         Quarantine on unexpected interpreter
    ALLOW       file_write           Allow writes to tmp and worker home
    KILL        file_read            Kill on credential/secret/memory file reads
    ALLOW       net_connect          Allow package registry downloads
    ALLOW       net_connect          Allow localhost connections
    DENY        net_connect          Deny unrecognized network connections
    KILL        privilege_escalation Kill on any privilege escalation attempt

  web_scrape
  Policy for agents performing web scraping
  Hash: 9b2e8cb3da02a367 | 7 rules
  Limits: CPU 60.0% | MEM 512MB | Disk 100MB | Net 10MB | Timeout 120s
  Default verdict: DENY
    ALLOW       net_connect          Allow HTTP(S) to whitelisted domains
    KILL        net_connect          Kill on connection to non-whitelisted domain
    ALLOW       file_write           Allow writes only to /tmp
    KILL        file_write           Kill on write outside /tmp
    KILL        file_read            Kill on reading sensitive system paths
    DENY        process_spawn        No child process spawning allowed
    ALLOW       net_dns              Allow DNS (rate-limited by oddity watch)

  file_analysis
  Policy for agents analyzing untrusted files
  Hash: 629d00c55418916a | 6 rules
  Limits: CPU 70.0% | MEM 256MB | Disk 50MB | Net 0MB | Timeout 60s
  Default verdict: DENY
    ALLOW       file_read            Allow reading input files
    ALLOW       file_write           Allow writing to output directory
    KILL        file_write           Kill on write outside output dir
    KILL        net_connect          Kill on ANY network activity
    KILL        net_dns              Kill on ANY DNS query
    KILL        process_exec         Kill on shell/interpreter execution

  api_interaction
  Policy for agents calling external APIs
  Hash: 078e6ace1e3ca454 | 3 rules
  Limits: CPU 40.0% | MEM 128MB | Disk 100MB | Net 20MB | Timeout 90s
  Default verdict: DENY
    ALLOW       net_connect          Allow connections to whitelisted API endpoints
    QUARANTINE  net_connect          Quarantine on unknown endpoint contact
    DENY        file_write           No file writes for API tasks

  browser_web_browsing
  Secure browser automation policy with domain whitelisting
  Hash: 90eaac476a2ccdac | 11 rules
  Limits: CPU 95.0% | MEM 512MB | Disk 200MB | Net 20MB | Timeout 120s
  Default verdict: DENY
    ALLOW       net_connect          Allow HTTPS to whitelisted domains
    DENY        net_connect          Block unencrypted HTTP connections
    QUARANTINE  net_connect          Quarantine/kill on connection to non-whitelisted domain
    ALLOW       net_dns              Allow DNS (browsers need frequent lookups)
    ALLOW       file_write           Allow writes to designated output directories
    KILL        file_write           Kill on executable file write
    KILL        file_write           Kill on write outside allowed paths
    ALLOW       process_exec         Allow browser process execution
    KILL        process_exec         Kill on shell/interpreter execution outside browser
    KILL        file_read            Kill on sensitive file access
    KILL        privilege_escalation Kill on any privilege escalation

  browser_screenshot_only
  Screenshot-only browser policy (no interaction allowed)
  Hash: 399112db250bb44c | 11 rules
  Limits: CPU 95.0% | MEM 512MB | Disk 200MB | Net 2MB | Timeout 60s
  Default verdict: DENY
    ALLOW       net_connect          Allow HTTPS to whitelisted domains
    DENY        net_connect          Block unencrypted HTTP connections
    QUARANTINE  net_connect          Quarantine/kill on connection to non-whitelisted domain
    ALLOW       net_dns              Allow DNS (browsers need frequent lookups)
    ALLOW       file_write           Allow writes to designated output directories
    KILL        file_write           Kill on executable file write
    KILL        file_write           Kill on write outside allowed paths
    ALLOW       process_exec         Allow browser process execution
    KILL        process_exec         Kill on shell/interpreter execution outside browser
    KILL        file_read            Kill on sensitive file access
    KILL        privilege_escalation Kill on any privilege escalation

  Friendly aliases (use with --policy):
    code_assistant       → code_execution
    customer_support     → api_interaction
    data_analyst         → file_analysis
    email_assistant      → api_interaction
    file_organizer       → file_analysis
    social_media         → web_scrape
    web_researcher       → web_scrape

  Auto-detection maps commands to policies automatically.
  python/node -> code_execution | curl/wget -> api_interaction
  scrapy -> web_scrape | cp/mv/rm -> file_analysis

  Usage: oxlan darize run --policy email_assistant python my_bot.py

)";

TEST(PoliciesCommandTest, WholeListing) {
  TempDir home;
  const ProgramRun run = run_program("oxlan", {"policies"}, home.path());
  EXPECT_EQ(run.exit_code, 0);
  // The raw string opens with a line break that only serves the layout of the source, so the first
  // character is dropped. The second line break is real output.
  EXPECT_EQ(run.out, std::string(kListing).substr(1));
  EXPECT_EQ(run.err, "");
}

TEST(PoliciesCommandTest, ColourCodesStandOutsideTheFields) {
  const std::string esc = "\x1b";
  // Set by position: green, yellow, red, cyan, bold, dim and reset. The searches below depend on
  // this order, with green for ALLOW, red for KILL and yellow for QUARANTINE.
  const common::Palette colours{esc + "[32m", esc + "[33m", esc + "[31m", esc + "[36m",
                                esc + "[1m",  esc + "[2m",  esc + "[0m"};
  std::ostringstream listing;
  print_policy_listing(policy_map(), policy_aliases(), listing, colours);
  const std::string out = listing.str();
  // Six characters: the line break, the escape byte, the three characters "[1m" and the first "="
  // of the rule.
  EXPECT_EQ(out.substr(0, 6), "\n\x1b[1m=");
  EXPECT_NE(out.find("  \x1b[1m\x1b[36mfile_analysis\x1b[0m\n"), std::string::npos);
  // The verdict is padded to 11 characters inside the colour codes, so the escape bytes do not
  // count towards the width: ALLOW gets six blanks, KILL seven and QUARANTINE one. The blank that
  // separates the next column comes after the reset, so the columns line up with colour on or off.
  EXPECT_NE(out.find("    \x1b[32mALLOW      \x1b[0m file_read            Allow reading input files\n"),
            std::string::npos);
  EXPECT_NE(out.find("    \x1b[31mKILL       \x1b[0m net_dns              Kill on ANY DNS query\n"), std::string::npos);
  EXPECT_NE(out.find("    \x1b[33mQUARANTINE \x1b[0m"), std::string::npos);
  // Aliases follow the same pattern with a width of 20: the 14 characters of code_assistant and
  // six blanks, then the reset, a blank and the arrow.
  EXPECT_NE(out.find("    \x1b[36mcode_assistant      \x1b[0m \u2192 code_execution\n"), std::string::npos);
}

// A default palette has empty codes, so the tests below can compare plain text.
std::string listing(const std::vector<PolicyEntry>& entries, const std::vector<PolicyAlias>& aliases) {
  std::ostringstream out;
  print_policy_listing(entries, aliases, out, common::Palette{});
  return out.str();
}

// The part before the first policy, the same for any table. It ends with a blank line, so a policy
// block or the alias heading can follow directly.
const std::string kBanner =
    "\n" + std::string(60, '=') + "\n  OXLAN DARIZE | Available Security Policies\n" + std::string(60, '=') + "\n\n";
// Starts with the blank line that ends the alias list, which is why it can follow the last alias
// or, with no aliases, the heading itself.
const std::string kClosing =
    "\n"
    "  Auto-detection maps commands to policies automatically.\n"
    "  python/node -> code_execution | curl/wget -> api_interaction\n"
    "  scrapy -> web_scrape | cp/mv/rm -> file_analysis\n"
    "\n"
    "  Usage: oxlan darize run --policy email_assistant python my_bot.py\n"
    "\n";

TEST(PolicyListingTest, EmptyTablesKeepTheFrame) {
  // With no policies and no aliases the alias heading is still printed, and no message says that
  // the tables are empty.
  EXPECT_EQ(listing({}, {}), kBanner + "  Friendly aliases (use with --policy):\n" + kClosing);
}

TEST(PolicyListingTest, UnusualPoliciesAndLongAliases) {
  const std::vector<PolicyEntry> entries = {
      {"bare", "Bare",
       [] {
         Policy policy("bare", "No rules at all");
         // Only the CPU and network limits are changed, so the other numbers in the expected line,
         // 256, 100 and 300, are the defaults of a new policy. The value 7.5 shows the one decimal
         // place, and the zero must be printed as 0MB, not left out.
         policy.resource_limits.max_cpu_percent = 7.5;
         policy.resource_limits.max_net_egress_mb = 0;
         // Set because a new policy denies by default, as the second entry shows.
         policy.default_verdict = Verdict::ALLOW;
         return policy;
       }},
      {"one", "One",
       [] {
         // The policy's own name differs from the table key "one". The expected listing shows
         // "one-rule", so the heading comes from the built policy and not from the entry.
         Policy policy("one-rule", "Built under another name");
         // The category fills its column of 20 exactly and the verdict leaves one blank of its 11,
         // so the separators between the columns are tested at their tightest. The second
         // argument, "x", does not appear in the listing.
         policy.rules.emplace_back(SyscallCategory::PRIVILEGE_ESCALATION, "x", Verdict::QUARANTINE, "Long fields");
         return policy;
       }},
  };
  // Out of order and with a repeated alias on purpose. The listing sorts by alias and then by
  // target, so zeta to bare comes before zeta to one although it was given last, and neither is
  // dropped. The name of 30 characters is wider than its column: it is not cut, and one blank
  // still parts it from the arrow.
  const std::vector<PolicyAlias> aliases = {
      {"zeta", "one"}, {"a_role_name_longer_than_twenty", "bare"}, {"zeta", "bare"}};
  // Built apart from the policies that the listing builds for itself. The test can only pass if
  // the fingerprint depends on the content and is the same for each build.
  const Policy bare = entries[0].factory();
  const Policy one = entries[1].factory();
  // The count is printed without regard to grammar, so a single rule reads "1 rules".
  EXPECT_EQ(listing(entries, aliases), kBanner +
                                           "  bare\n"
                                           "  No rules at all\n"
                                           "  Hash: " +
                                           bare.get_policy_hash() +
                                           " | 0 rules\n"
                                           "  Limits: CPU 7.5% | MEM 256MB | Disk 100MB | Net 0MB | Timeout 300s\n"
                                           "  Default verdict: ALLOW\n"
                                           "\n"
                                           "  one-rule\n"
                                           "  Built under another name\n"
                                           "  Hash: " +
                                           one.get_policy_hash() +
                                           " | 1 rules\n"
                                           "  Limits: CPU 80.0% | MEM 256MB | Disk 100MB | Net 50MB | Timeout 300s\n"
                                           "  Default verdict: DENY\n"
                                           "    QUARANTINE  privilege_escalation Long fields\n"
                                           "\n"
                                           "  Friendly aliases (use with --policy):\n"
                                           "    a_role_name_longer_than_twenty \u2192 bare\n"
                                           "    zeta                 \u2192 bare\n"
                                           "    zeta                 \u2192 one\n" +
                                           kClosing);
}

TEST(PolicyListingTest, FailingFactoryStopsTheListingThere) {
  // The failing entry stands between two good ones, to show what is printed before the failure and
  // what is not reached after it.
  const std::vector<PolicyEntry> entries = {
      {"web_scrape", "Web Scraping", [] { return rule_forge::PolicyTemplates::web_scrape(); }},
      {"broken", "Broken", []() -> Policy { throw std::runtime_error("template failed"); }},
      {"api_interaction", "API Interaction", [] { return rule_forge::PolicyTemplates::api_interaction(); }},
  };
  std::ostringstream out;
  // The exception passes through to the caller. Each factory is called only when its entry is
  // reached, so the text written before the failure stays in the stream.
  EXPECT_THROW(print_policy_listing(entries, policy_aliases(), out, common::Palette{}), std::runtime_error);
  const std::string text = out.str();
  EXPECT_NE(text.find("  web_scrape\n"), std::string::npos);
  // The first policy's block is complete, with its closing blank line, and nothing of the broken
  // one follows. The size is tested first because size() - 2 would wrap round on a shorter text.
  EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\n\n") << text;
  // This name also stands in the alias list and in the closing hints, so its absence shows that
  // those were not printed either.
  EXPECT_EQ(text.find("api_interaction"), std::string::npos);
  EXPECT_EQ(text.find("Friendly aliases"), std::string::npos);
}

TEST(PolicyTablesTest, TablesInOrderAndConsistent) {
  std::vector<std::string> keys;
  for (const PolicyEntry& entry : policy_map()) {
    keys.push_back(entry.task_type);
    // The listing prints the policy's name but lookups use the entry's key. They must be equal, or
    // a user could copy a name from the listing that is not found.
    EXPECT_EQ(entry.factory().name, entry.task_type);
  }
  // The order counts, because the listing prints the entries as the table holds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"code_execution", "web_scrape", "file_analysis", "api_interaction",
                                            "browser_web_browsing", "browser_screenshot_only"}));
  EXPECT_EQ(find_policy("web_scrape")->display_name, "Web Scraping");
  EXPECT_EQ(find_policy("browser_screenshot_only")->display_name, "Browser Screenshot");
  // The display name is only for show and is not accepted as a key.
  EXPECT_EQ(find_policy("Web Scraping"), nullptr);

  // Asserted so that front() and back() below have elements to return.
  ASSERT_EQ(policy_aliases().size(), 7u);
  EXPECT_EQ(policy_aliases().front().alias, "email_assistant");
  // The table keeps its own order, not the alphabetical one of the listing, where data_analyst is
  // third.
  EXPECT_EQ(policy_aliases().back().alias, "data_analyst");
  for (const PolicyAlias& alias : policy_aliases()) {
    // An alias must lead to an existing policy and must not itself be a policy's key, or one name
    // would have two meanings.
    EXPECT_NE(find_policy(alias.task_type), nullptr) << alias.alias;
    EXPECT_EQ(find_policy(alias.alias), nullptr) << alias.alias;
    // rfind with position 0 looks only at the start of the text, so this is a prefix test: no
    // alias may lead to one of the browser policies.
    EXPECT_EQ(alias.task_type.rfind("browser_", 0), std::string::npos) << alias.alias;
  }
}

TEST(PolicyTablesTest, CodeExecutionAllowsTheFiveInterpreters) {
  // The policy is kept in a local variable because `allow` refers into its rules; taken from a
  // temporary, the reference would dangle.
  const Policy policy = find_policy("code_execution")->factory();
  // Takes the first rule by position. The two assertions after it stop the test if a reordered
  // template has put another rule there.
  const BehavioralRule& allow = policy.rules.front();
  ASSERT_EQ(allow.category, SyscallCategory::PROCESS_EXEC);
  ASSERT_EQ(allow.verdict, Verdict::ALLOW);
  // Five names that must pass and one, bash, that must not, so a pattern that matches everything
  // fails too.
  for (const char* command : {"python3", "python", "node", "ruby", "perl", "bash"}) {
    const common::Expected<bool> passes = allow.matches(command);
    // A match that could not be carried out is told apart from one that answered no; only then may
    // the result be read.
    ASSERT_TRUE(passes.ok()) << passes.error();
    EXPECT_EQ(*passes, std::string(command) != "bash") << command;
  }
}

TEST(PolicyTablesTest, FactoriesBuildIndependentPolicies) {
  Policy first = find_policy("web_scrape")->factory();
  // Changes the copy and then builds again. If the factory handed out shared state, the second
  // policy would come back SUPERVISED instead of AUTONOMOUS.
  first.mode = rule_forge::MonitoringMode::SUPERVISED;
  EXPECT_EQ(find_policy("web_scrape")->factory().mode, rule_forge::MonitoringMode::AUTONOMOUS);
}

TEST(PolicyTablesTest, ResolvesNamesExactly) {
  const struct {
    std::string name, task_type;
  } cases[] = {
      {"email_assistant", "api_interaction"},
      {"data_analyst", "file_analysis"},
      {"web_scrape", "web_scrape"},
      {"browser_screenshot_only", "browser_screenshot_only"},
      {"Email_Assistant", "Email_Assistant"},
      {"code-execution", "code-execution"},
      {" web_scrape", " web_scrape"},
      {"Web Scraping", "Web Scraping"},
      {"", ""},
  };
  // An alias gives its target and a task type gives itself. Any other name comes back unchanged,
  // with no trimming, no change of case and no swap of hyphen and underscore: "code-execution"
  // stays as it is. The result alone therefore does not show that a name is known; find_policy
  // answers that, with null for a name it lacks.
  for (const auto& c : cases) EXPECT_EQ(resolve_policy_name(c.name), c.task_type) << "'" << c.name << "'";
}

}  // namespace
}  // namespace oxlan::darize
