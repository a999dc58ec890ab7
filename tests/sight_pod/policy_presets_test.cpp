/*
 * Pins the limits of the three browser policy presets, the defaults they start from and the JSON
 * form of a policy. The presets are checked field by field, and web browsing is also compared with
 * a default policy as a whole. Domain lists must come through unchanged, and the JSON keys must
 * keep their order.
 */
#include "sight_pod/policy_presets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace oxlan::sight_pod {
namespace {

using Domains = std::vector<std::string>;

TEST(BrowserPolicyPresets, EachPresetHoldsItsLimits) {
  struct Case {
    BrowserPolicyConfig preset;
    const char* name;
    const char* description;
    // Compared with plain equality below, which works because the presets store these values
    // without calculating them.
    double cpu;
    int memory;
    int timeout;
    bool forms;
    // Counted in bytes: 52428800 is 50 * 1024 * 1024, and the other two presets allow 2 and 10
    // times 1024 * 1024.
    std::int64_t egress;
    int tabs;
  };
  const Case cases[] = {
      {BrowserPolicyTemplates::web_browsing(), "browser_web_browsing", "General web browsing with HTTPS enforcement",
       95.0, 512, 120, false, 52428800, 3},
      {BrowserPolicyTemplates::screenshot_only(), "browser_screenshot_only",
       "Screenshot capture only, minimal permissions", 80.0, 256, 30, false, 2097152, 1},
      {BrowserPolicyTemplates::form_interaction(), "browser_form_interaction",
       "Form interaction with controlled egress", 90.0, 384, 60, true, 10485760, 3},
  };
  for (const Case& c : cases) {
    const BrowserPolicyConfig& p = c.preset;
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.description, c.description);
    EXPECT_EQ(p.max_cpu_percent, c.cpu) << c.name;
    EXPECT_EQ(p.max_memory_mb, c.memory) << c.name;
    EXPECT_EQ(p.timeout_seconds, c.timeout) << c.name;
    EXPECT_EQ(p.allow_forms, c.forms) << c.name;
    EXPECT_EQ(p.max_egress_bytes, c.egress) << c.name;
    EXPECT_EQ(p.max_tabs, c.tabs) << c.name;
    // No preset permits downloads, every one permits scripts, and none touches the rest.
    EXPECT_FALSE(p.allow_downloads) << c.name;
    EXPECT_TRUE(p.allow_javascript) << c.name;
    EXPECT_TRUE(p.allowed_domains.empty()) << c.name;
    EXPECT_TRUE(p.blocked_domains.empty()) << c.name;
    EXPECT_EQ(p.user_agent, "Oxlan-Vedaza/2.0 (Secure Browser Agent)") << c.name;
    EXPECT_EQ(p.cpu_grace_period_seconds, 5.0) << c.name;
  }
}

TEST(BrowserPolicyPresets, WebBrowsingDiffersFromTheDefaultsOnlyInNameDescriptionAndDomains) {
  BrowserPolicyConfig preset = BrowserPolicyTemplates::web_browsing(Domains{"example.com"});
  EXPECT_EQ(preset.allowed_domains, Domains{"example.com"});
  // Emptying these three fields makes the preset equal to a default policy, so the comparison also
  // shows that they are empty by default. A changed default limit has to be changed in the preset
  // too, or this test fails.
  preset.name.clear();
  preset.description.clear();
  preset.allowed_domains.clear();
  EXPECT_EQ(preset, BrowserPolicyConfig{});
}

TEST(BrowserPolicyPresets, DomainListsAreKeptAsGiven) {
  // No list and an empty list give the same policy, so a caller cannot tell them apart afterwards.
  EXPECT_TRUE(BrowserPolicyTemplates::web_browsing(std::nullopt).allowed_domains.empty());
  EXPECT_TRUE(BrowserPolicyTemplates::web_browsing(Domains{}).allowed_domains.empty());
  // Entries are stored unchanged: no lower-casing, trimming or removal of duplicates.
  const Domains given = {"B.example", " a.example", "B.example"};
  // Vector equality also compares order and length, so a sorted or shortened list would fail.
  EXPECT_EQ(BrowserPolicyTemplates::form_interaction(given).allowed_domains, given);
}

TEST(BrowserPolicyPresets, DictionaryHoldsTheFourteenFieldsInOrder) {
  const common::Json dict = BrowserPolicyConfig{}.to_dict();
  std::vector<std::string> keys;
  // Walks the keys in the order the object holds them, which is not alphabetical, so the
  // dictionary has to preserve insertion order.
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "max_cpu_percent", "max_memory_mb",
                                            "timeout_seconds", "allowed_domains", "blocked_domains", "allow_downloads",
                                            "allow_forms", "allow_javascript", "max_egress_bytes", "max_tabs",
                                            "user_agent", "cpu_grace_period_seconds"}));
  EXPECT_EQ(dict["max_egress_bytes"], 52428800);
  EXPECT_EQ(dict["max_tabs"], 3);
  EXPECT_EQ(dict["user_agent"], "Oxlan-Vedaza/2.0 (Secure Browser Agent)");
  // Comparing with 95 would also accept an integer; this check makes sure that the value stays a
  // floating-point number in the JSON.
  EXPECT_TRUE(dict["max_cpu_percent"].is_number_float());
  EXPECT_EQ(BrowserPolicyTemplates::form_interaction(Domains{"a", "b"}).to_dict()["allowed_domains"],
            common::Json::array({"a", "b"}));
}

}  // namespace
}  // namespace oxlan::sight_pod
