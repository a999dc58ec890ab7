/*
 * Checks PolicyLoader in both directions: from a Policy to JSON text or a file, and from JSON back
 * to a Policy or an error text. The layout tests fix the exact bytes written, and the template
 * test sends policies out, in and out again. The reading tests feed small documents through parse
 * into from_dict, to separate what falls back to a default from what is refused and to fix which
 * fault is named first. The file tests use a temporary folder of their own.
 */
#include "rule_forge/loader.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "rule_forge/templates.hpp"
#include "support/test_support.hpp"

namespace oxlan::rule_forge {
namespace {

using common::Json;

// A syntax error in a test document is recorded as a failure here, and the caller goes on with a
// null Json instead of dereferencing an empty result. The error text is evaluated only when the
// check fails.
Json parse(std::string_view text) {
  auto parsed = common::parse_json(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(Json());
}

TEST(PolicyLoader, RoundTripsEveryTemplateByteForByte) {
  oxlan::testing::TempDir dir;
  for (const auto& name : PolicyTemplates::names()) {
    Policy policy = *PolicyTemplates::by_name(name);
    // The changes give each template a mode other than the default and text that needs escaping: a
    // two-byte UTF-8 letter, a quote, a backslash, and a four-byte character that JSON escapes can
    // express only as a surrogate pair.
    policy.mode = MonitoringMode::SUPERVISED;
    policy.allowed_domains = {"caf\xc3\xa9.example", "x\"y\\z"};
    policy.description += " \xf0\x9f\x98\x80";
    const auto first = dir / (name + ".json");
    ASSERT_TRUE(PolicyLoader::to_json(policy, first));
    const auto read = PolicyLoader::from_json(first);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, policy) << name;
    EXPECT_EQ(read->get_policy_hash(), policy.get_policy_hash());
    // Writing the policy that was read back must give the same bytes, so a value that compares
    // equal but prints differently still fails.
    const auto second = dir / (name + "-again.json");
    ASSERT_TRUE(PolicyLoader::to_json(*read, second));
    const std::string text = oxlan::testing::slurp(first);
    EXPECT_EQ(oxlan::testing::slurp(second), text);
    // The set holds the printable ASCII characters and the newline; npos means nothing else
    // occurs, so a raw tab, a carriage return or an unescaped UTF-8 byte fails.
    EXPECT_EQ(
        text.find_first_not_of(
            " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\n"),
        std::string::npos)
        << "pure ASCII";
  }
}

// Member order, indentation and number forms are all part of the expected text. Floating fields
// keep their point (80.0) while whole ones have none (256), the pattern a\.b is stored with its
// backslash doubled, and the verdict is written as its name but the category and mode in lower
// case.
TEST(PolicyLoader, WritesTheStoredLayout) {
  Policy policy("p", "d\xc3\xa9");
  policy.rules = {{SyscallCategory::NET_DNS, "a\\.b", Verdict::ALLOW, "dns", 30, 60.0}};
  EXPECT_EQ(PolicyLoader::to_text(policy), R"({
  "name": "p",
  "description": "d\u00e9",
  "version": "1.0.0",
  "resource_limits": {
    "max_cpu_percent": 80.0,
    "max_memory_mb": 256,
    "max_disk_write_mb": 100,
    "max_net_egress_mb": 50,
    "max_open_files": 256,
    "max_child_processes": 4,
    "max_execution_seconds": 300
  },
  "rules": [
    {
      "category": "net_dns",
      "pattern": "a\\.b",
      "verdict": "ALLOW",
      "description": "dns",
      "max_count": 30,
      "rate_window_seconds": 60.0
    }
  ],
  "oddity_watch": {
    "max_egress_ingress_ratio": 10.0,
    "idle_burst_threshold_seconds": 30.0,
    "burst_syscall_count": 50,
    "max_dns_queries_per_minute": 30,
    "max_write_entropy": 7.5,
    "max_process_tree_depth": 3,
    "loop_threshold": 0.7,
    "rate_spike_multiplier": 5.0,
    "stall_timeout": 300.0,
    "max_requests_per_minute": 60,
    "cpu_violation_seconds": 30.0
  },
  "default_verdict": "DENY",
  "mode": "autonomous",
  "allowed_domains": [],
  "allowed_paths": [],
  "allowed_commands": []
})");
  // An absent count is written as null; the member is not dropped.
  policy.rules[0].max_count.reset();
  EXPECT_NE(PolicyLoader::to_text(policy).find(R"("max_count": null,)"), std::string::npos);
}

TEST(PolicyLoader, MissingMembersTakeDefaults) {
  const auto policy = PolicyLoader::from_dict(parse(R"({"name": "only"})"));
  ASSERT_TRUE(policy) << policy.error();
  Policy expected("only", "");
  EXPECT_EQ(*policy, expected);

  // Apart from oddity_watch this is the same document as the next one, so the refusal can come
  // only from max_cpu. Unknown members at the top level ("extra") and inside a rule ("note") are
  // tolerated.
  const auto read = PolicyLoader::from_dict(parse(
      R"({"name": "n", "extra": 1, "mode": "Supervised", "default_verdict": "KILL", "resource_limits": {},
          "rules": [{"category": "net_connect", "pattern": "x", "verdict": "DENY", "description": "d",
                     "max_count": null, "rate_window_seconds": null, "note": "ignored"},
                    {"category": "file_read", "pattern": "y", "verdict": "KILL", "description": "e"}],
          "oddity_watch": {"max_cpu": 1}}
      )"));
  EXPECT_FALSE(read);  // the unknown threshold member
  const auto lenient = PolicyLoader::from_dict(parse(
      R"({"name": "n", "extra": 1, "mode": "Supervised", "default_verdict": "KILL", "resource_limits": {},
          "rules": [{"category": "net_connect", "pattern": "x", "verdict": "DENY", "description": "d",
                     "max_count": null, "rate_window_seconds": null, "note": "ignored"},
                    {"category": "file_read", "pattern": "y", "verdict": "KILL", "description": "e"}]})"));
  ASSERT_TRUE(lenient) << lenient.error();
  // The capitalised "Supervised" is accepted here although mode_from_value is exact about case, so
  // the leniency belongs to the loader.
  EXPECT_EQ(lenient->mode, MonitoringMode::SUPERVISED);
  EXPECT_EQ(lenient->default_verdict, Verdict::KILL);
  ASSERT_EQ(lenient->rules.size(), 2u);
  EXPECT_EQ(lenient->rules[0].max_count, std::nullopt);
  // Null means different things in the two fields: max_count stays without a value, while the
  // window takes its default of 10.0.
  EXPECT_EQ(lenient->rules[0].rate_window_seconds, 10.0);
  EXPECT_EQ(lenient->rules[1].category, SyscallCategory::FILE_READ);

  // An unknown mode text falls back to AUTONOMOUS, unlike an unknown verdict, which is an error.
  const auto unknown_mode = PolicyLoader::from_dict(parse(R"({"name": "n", "mode": "paranoid"})"));
  ASSERT_TRUE(unknown_mode);
  EXPECT_EQ(unknown_mode->mode, MonitoringMode::AUTONOMOUS);
  // A whole number in a floating field is held as floating.
  const auto whole = PolicyLoader::from_dict(parse(R"({"name": "n", "resource_limits": {"max_cpu_percent": 50}})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->resource_limits.max_cpu_percent, 50.0);
}

TEST(PolicyLoader, ReportsTheFirstFaultInReadingOrder) {
  struct Case {
    std::string document;
    std::string expected_fragment;
  };
  // Many documents carry several faults, and the fragment shows which one wins. The one with bad
  // rules, thresholds and limits lists them in the reverse of the expected order, so the loader's
  // own order decides, not the order in the text.
  const Case cases[] = {
      {R"([])", "must be a JSON object"},
      {R"({})", "'name'"},
      {R"({"name": "n", "default_verdict": "kill"})", "\"kill\""},
      {R"({"name": "n", "default_verdict": null})", "null"},
      {R"({"name": "n", "rules": [{"category": "NET_CONNECT", "pattern": "x", "verdict": "DENY", "description": "d"}]})",
       "\"NET_CONNECT\""},
      // A missing category is reported before a misspelt verdict.
      {R"({"name": "n", "rules": [{"pattern": "x", "verdict": "DENNY", "description": "d"}]})", "'category'"},
      // A rule's missing pattern is reported before the missing name.
      {R"({"rules": [{"category": "file_read", "verdict": "DENY", "description": "d"}]})", "'pattern'"},
      {R"({"rules": [{"category": "file_read", "pattern": "x", "description": "d"}]})", "'verdict'"},
      {R"({"rules": [{"category": "file_read", "pattern": "x", "verdict": "DENY"}]})", "'description'"},
      // Limits come first of all, then thresholds, then rules.
      {R"({"rules": [1], "oddity_watch": {"bogus": 1}, "resource_limits": {"max_gpu": 1}})", "'max_gpu'"},
      {R"({"rules": [1], "oddity_watch": {"bogus": 1}})", "'bogus'"},
      {R"({"rules": [1]})", "rule 1 must be an object"},
      {R"({"rules": {}})", "'rules' must be a list"},
      {R"({"name": "n", "resource_limits": null})", "'resource_limits' must be an object"},
      {R"({"mode": null})", "'mode' must be text"},
      {R"({"mode": 3, "default_verdict": "bad"})", "'mode' must be text"},
      {R"({"name": "n", "resource_limits": {"max_memory_mb": "lots"}})", "'max_memory_mb'"},
      {R"({"name": "n", "resource_limits": {"max_memory_mb": 1.5}})", "'max_memory_mb'"},
      {R"({"name": "n", "allowed_paths": "/tmp"})", "'allowed_paths'"},
      {R"({"name": 5})", "'name' must be text"},
  };
  for (const auto& c : cases) {
    const auto policy = PolicyLoader::from_dict(parse(c.document));
    ASSERT_FALSE(policy) << c.document;
    EXPECT_NE(policy.error().find(c.expected_fragment), std::string::npos) << c.document << " -> " << policy.error();
  }
}

TEST(PolicyLoader, FileFaults) {
  oxlan::testing::TempDir dir;
  EXPECT_FALSE(PolicyLoader::from_json(dir / "missing.json"));
  // A folder in place of a file has to come back as an error too.
  EXPECT_FALSE(PolicyLoader::from_json(dir.path()));
  EXPECT_FALSE(PolicyLoader::from_json(dir.write("bad.json", "{not json")));
  const auto ok =
      PolicyLoader::from_json(dir.write("nan.json", R"({"name": "n", "oddity_watch": {"stall_timeout": NaN}})"));
  ASSERT_TRUE(ok) << ok.error();
  // NaN differs from itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(ok->oddity_watch.stall_timeout));

  // A write into a missing folder fails and leaves nothing behind.
  EXPECT_FALSE(PolicyLoader::to_json(Policy("p", ""), dir / "no-such-folder" / "p.json"));
  // A failed write leaves the earlier file as it was.
  const auto existing = dir.write("keep.json", "{}");
  // Without write permission on the folder no new file can be created in it, though the existing
  // file keeps its own permissions.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool written = static_cast<bool>(PolicyLoader::to_json(Policy("p", ""), existing));
  // Permissions come back before any check, so that the temporary folder can be emptied again.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  // The write may still succeed, for instance for root, who is not bound by the permission bits;
  // the old content is checked only after a failure.
  if (!written) {
    EXPECT_EQ(oxlan::testing::slurp(existing), "{}");
  }
}

}  // namespace
}  // namespace oxlan::rule_forge
