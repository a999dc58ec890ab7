/*
 * Builds ready-made policies for the evaluator. Each base builder turns the caller's list into one
 * regular-expression fragment, sets limits, lists the rules and ends with DENY as the default
 * verdict; the screenshot policy is derived from the browser one. Where a category has both narrow
 * rules and a ".*" rule, the ".*" rule stands last, and that order should be kept when rules are
 * added. Limits and oddity settings that a builder does not assign keep the values of a newly
 * constructed Policy.
 */
#include "rule_forge/templates.hpp"

#include "common/regex.hpp"

namespace oxlan::rule_forge {

namespace {

using C = SyscallCategory;
using V = Verdict;

// Any dotted host name whose last label has at least two letters.
constexpr std::string_view kAnyHost = R"([a-zA-Z0-9.-]+\.[a-zA-Z]{2,})";

// The language package indexes and source hosting that generated code may download from.
constexpr std::string_view kRegistryHosts =
    R"((pypi\.org|files\.pythonhosted\.org|registry\.npmjs\.org|rubygems\.org|crates\.io|github\.com|raw\.githubusercontent\.com))";

}  // namespace

// The separator goes in before every entry but the first, so it adds no empty alternative of its
// own. An empty list gives an empty string, as does a list holding one empty entry; some callers
// take that result as the sign to use their default pattern.
std::string literal_alternation(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '|';
    out += common::regex_escape(entries[i]);
  }
  return out;
}

Policy PolicyTemplates::web_scrape(const std::vector<std::string>& allowed_domains) {
  std::string domain_pattern = literal_alternation(allowed_domains);
  // The test is on the joined text, so both an empty list and [""] fall back to any dotted host
  // name. The default is a regular expression and is put in unescaped, unlike the caller's
  // entries.
  if (domain_pattern.empty()) domain_pattern = kAnyHost;

  Policy policy("web_scrape", "Policy for agents performing web scraping");
  policy.resource_limits.max_cpu_percent = 60.0;
  policy.resource_limits.max_memory_mb = 512;
  policy.resource_limits.max_net_egress_mb = 10;
  policy.resource_limits.max_execution_seconds = 120;
  // The parentheses around the domains are needed: without them "|" would split the whole pattern,
  // and the scheme would belong to the first domain alone. Two domains a.com and b.com give
  // "https?://(a\.com|b\.com)".
  policy.rules = {
      {C::NET_CONNECT, "https?://(" + domain_pattern + ")", V::ALLOW, "Allow HTTP(S) to whitelisted domains"},
      {C::NET_CONNECT, ".*", V::KILL, "Kill on connection to non-whitelisted domain"},
      {C::FILE_WRITE, "^/tmp/", V::ALLOW, "Allow writes only to /tmp"},
      {C::FILE_WRITE, ".*", V::KILL, "Kill on write outside /tmp"},
      {C::FILE_READ, "^/(etc|proc|sys|root|home)", V::KILL, "Kill on reading sensitive system paths"},
      {C::PROCESS_SPAWN, ".*", V::DENY, "No child process spawning allowed"},
      {C::NET_DNS, ".*", V::ALLOW, "Allow DNS (rate-limited by oddity watch)", 30, 60.0},
  };
  policy.oddity_watch.max_egress_ingress_ratio = 2.0;
  policy.oddity_watch.max_dns_queries_per_minute = 20;
  policy.default_verdict = V::DENY;
  return policy;
}

// Extensions are used as given, so the caller includes the dot: ".csv" admits "/tmp/input/x.csv",
// while "csv" would also admit "/tmp/input/notcsv". The default asks for a dot followed by at
// least one word character, so a file name without an extension does not fit it.
Policy PolicyTemplates::file_analysis(const std::vector<std::string>& allowed_extensions) {
  // The emptiness test is on the list: [""] gives an empty alternation, not the default.
  const std::string ext_pattern = allowed_extensions.empty() ? R"(\.\w+)" : literal_alternation(allowed_extensions);

  Policy policy("file_analysis", "Policy for agents analyzing untrusted files");
  policy.resource_limits.max_cpu_percent = 70.0;
  policy.resource_limits.max_memory_mb = 256;
  policy.resource_limits.max_disk_write_mb = 50;
  policy.resource_limits.max_net_egress_mb = 0;
  policy.resource_limits.max_execution_seconds = 60;
  // Reads have no ".*" rule here, so a read that does not fit the input pattern is left to the
  // policy's default verdict, whereas writes, connections and DNS queries each have a catch-all
  // that kills.
  policy.rules = {
      {C::FILE_READ, "^/tmp/input/.*(" + ext_pattern + ")$", V::ALLOW, "Allow reading input files"},
      {C::FILE_WRITE, "^/tmp/output/", V::ALLOW, "Allow writing to output directory"},
      {C::FILE_WRITE, ".*", V::KILL, "Kill on write outside output dir"},
      {C::NET_CONNECT, ".*", V::KILL, "Kill on ANY network activity"},
      {C::NET_DNS, ".*", V::KILL, "Kill on ANY DNS query"},
      {C::PROCESS_EXEC, "(sh|bash|zsh|python|perl|ruby|node)", V::KILL, "Kill on shell/interpreter execution"},
  };
  policy.oddity_watch.max_write_entropy = 7.0;
  policy.oddity_watch.max_process_tree_depth = 1;
  policy.default_verdict = V::DENY;
  return policy;
}

Policy PolicyTemplates::code_execution(const std::vector<std::string>& allowed_commands) {
  // Decided on the list, as in file_analysis: [""] gives an empty alternation and not "python3".
  const std::string cmd_pattern = allowed_commands.empty() ? "python3" : literal_alternation(allowed_commands);

  Policy policy("code_execution", "Policy for agents executing generated code");
  policy.resource_limits.max_cpu_percent = 90.0;
  policy.resource_limits.max_memory_mb = 1024;
  policy.resource_limits.max_disk_write_mb = 200;
  policy.resource_limits.max_net_egress_mb = 5;
  policy.resource_limits.max_child_processes = 2;
  policy.resource_limits.max_execution_seconds = 180;
  // The anchors make the command pattern cover the whole target, so by default "python3" fits it
  // but "python3 x.py" and "/usr/bin/python3" do not and are left to the quarantine rule. In the
  // file-read pattern each "$" binds to its own alternative: "/app/.env" and "/srv/key.pem" fit,
  // "/app/.env.sample" does not, and a path through "/.ssh/" fits whatever follows.
  policy.rules = {
      {C::PROCESS_EXEC, "^(" + cmd_pattern + ")$", V::ALLOW, "Allow whitelisted interpreters"},
      {C::PROCESS_EXEC, ".*", V::QUARANTINE, "Quarantine on unexpected interpreter"},
      {C::FILE_WRITE, "^(/tmp/|/home/worker/)", V::ALLOW, "Allow writes to tmp and worker home"},
      {C::FILE_READ,
       R"((/(etc/(passwd|shadow|sudoers)|proc/.*/(maps|mem))|/\.(ssh|aws|gnupg|kube|docker)/|/\.(env|netrc|npmrc|pypirc|git-credentials)$|\.pem$|id_rsa|id_ed25519))",
       V::KILL, "Kill on credential/secret/memory file reads"},
      {C::NET_CONNECT, std::string(kRegistryHosts), V::ALLOW, "Allow package registry downloads"},
      {C::NET_CONNECT, R"((127\.0\.0\.1|localhost|0\.0\.0\.0|::1))", V::ALLOW, "Allow localhost connections"},
      {C::NET_CONNECT, ".*", V::DENY, "Deny unrecognized network connections"},
      {C::PRIVILEGE_ESCALATION, ".*", V::KILL, "Kill on any privilege escalation attempt"},
  };
  policy.oddity_watch.max_egress_ingress_ratio = 5.0;
  policy.oddity_watch.idle_burst_threshold_seconds = 20.0;
  policy.oddity_watch.max_process_tree_depth = 3;
  policy.default_verdict = V::DENY;
  return policy;
}

Policy PolicyTemplates::api_interaction(const std::vector<std::string>& allowed_endpoints) {
  std::string endpoint_pattern = literal_alternation(allowed_endpoints);
  if (endpoint_pattern.empty()) endpoint_pattern = R"(https://api\..*)";

  Policy policy("api_interaction", "Policy for agents calling external APIs");
  policy.resource_limits.max_cpu_percent = 40.0;
  policy.resource_limits.max_memory_mb = 128;
  policy.resource_limits.max_net_egress_mb = 20;
  policy.resource_limits.max_execution_seconds = 90;
  // Only connections and file writes have rules. File reads, DNS queries and process events match
  // none of them and are left to the default verdict.
  policy.rules = {
      {C::NET_CONNECT, "(" + endpoint_pattern + ")", V::ALLOW, "Allow connections to whitelisted API endpoints"},
      {C::NET_CONNECT, ".*", V::QUARANTINE, "Quarantine on unknown endpoint contact"},
      {C::FILE_WRITE, ".*", V::DENY, "No file writes for API tasks"},
  };
  policy.oddity_watch.max_egress_ingress_ratio = 5.0;
  policy.oddity_watch.max_dns_queries_per_minute = 15;
  policy.default_verdict = V::DENY;
  return policy;
}

Policy PolicyTemplates::browser_web_browsing(const std::vector<std::string>& allowed_domains, int timeout_seconds) {
  std::string domain_pattern = literal_alternation(allowed_domains);
  if (domain_pattern.empty()) domain_pattern = kAnyHost;
  // Decided on the list itself: [""] falls back to any host yet still kills the rest.
  const Verdict outside_verdict = allowed_domains.empty() ? V::QUARANTINE : V::KILL;

  Policy policy("browser_web_browsing", "Secure browser automation policy with domain whitelisting");
  policy.resource_limits.max_cpu_percent = 95.0;
  policy.resource_limits.max_memory_mb = 512;
  policy.resource_limits.max_disk_write_mb = 200;
  policy.resource_limits.max_net_egress_mb = 20;
  policy.resource_limits.max_open_files = 512;
  policy.resource_limits.max_child_processes = 8;
  policy.resource_limits.max_execution_seconds = timeout_seconds;
  policy.rules = {
      {C::NET_CONNECT, "https://(" + domain_pattern + ")", V::ALLOW, "Allow HTTPS to whitelisted domains"},
      {C::NET_CONNECT, "http://.*", V::DENY, "Block unencrypted HTTP connections"},
      {C::NET_CONNECT, ".*", outside_verdict, "Quarantine/kill on connection to non-whitelisted domain"},
      {C::NET_DNS, ".*", V::ALLOW, "Allow DNS (browsers need frequent lookups)", 60, 60.0},
      {C::FILE_WRITE, "^/tmp/(output|screenshots|work)/", V::ALLOW, "Allow writes to designated output directories"},
      {C::FILE_WRITE, R"(^/tmp/.*\.(exe|bat|cmd|ps1|vbs|scr|msi|dll|sh)$)", V::KILL, "Kill on executable file write"},
      {C::FILE_WRITE, ".*", V::KILL, "Kill on write outside allowed paths"},
      {C::PROCESS_EXEC, "(chromium|chrome|firefox|playwright)", V::ALLOW, "Allow browser process execution"},
      {C::PROCESS_EXEC, "(sh|bash|zsh|python|perl|ruby|node|curl|wget)", V::KILL,
       "Kill on shell/interpreter execution outside browser"},
      {C::FILE_READ, "^/(etc/passwd|etc/shadow|proc/.*/maps|proc/.*/mem)", V::KILL, "Kill on sensitive file access"},
      {C::PRIVILEGE_ESCALATION, ".*", V::KILL, "Kill on any privilege escalation"},
  };
  policy.oddity_watch.max_egress_ingress_ratio = 3.0;
  policy.oddity_watch.idle_burst_threshold_seconds = 15.0;
  policy.oddity_watch.max_dns_queries_per_minute = 60;
  policy.oddity_watch.max_write_entropy = 7.5;
  policy.oddity_watch.max_process_tree_depth = 4;
  policy.default_verdict = V::DENY;
  return policy;
}

Policy PolicyTemplates::browser_screenshot_only(const std::vector<std::string>& allowed_domains, int timeout_seconds) {
  // Rules, remaining limits and the choice of outside verdict come from the browser policy, so a
  // change made there changes this policy as well. The lines below replace only the identity and
  // two thresholds: egress falls from 20 to 2 and the ratio from 3.0 to 1.0.
  Policy policy = browser_web_browsing(allowed_domains, timeout_seconds);
  policy.name = "browser_screenshot_only";
  policy.description = "Screenshot-only browser policy (no interaction allowed)";
  policy.resource_limits.max_net_egress_mb = 2;
  policy.oddity_watch.max_egress_ingress_ratio = 1.0;
  return policy;
}

const std::vector<std::string>& PolicyTemplates::names() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. A name added here also needs a branch in by_name, or a listed name would yield
  // std::nullopt.
  static const std::vector<std::string> kNames = {"code_execution",  "web_scrape",           "file_analysis",
                                                  "api_interaction", "browser_web_browsing", "browser_screenshot_only"};
  return kNames;
}

// The comparison is exact, including case. Each builder runs with its default arguments, so the
// browser policy gets 120 seconds and the screenshot one 60.
std::optional<Policy> PolicyTemplates::by_name(std::string_view task_type) {
  if (task_type == "code_execution") return code_execution();
  if (task_type == "web_scrape") return web_scrape();
  if (task_type == "file_analysis") return file_analysis();
  if (task_type == "api_interaction") return api_interaction();
  if (task_type == "browser_web_browsing") return browser_web_browsing();
  if (task_type == "browser_screenshot_only") return browser_screenshot_only();
  return std::nullopt;
}

}  // namespace oxlan::rule_forge
