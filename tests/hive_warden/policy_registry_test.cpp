/*
 * Checks how a policy registry is filled from a set of templates, in which order it lists them and
 * what its summaries hold. The first test reads the shared registry built from the real policy
 * library; the others fill registries of their own from a fake set that can refuse or throw for
 * chosen names. Order is compared through the registry's entries, so a type that is dropped and
 * one that is misplaced both show.
 */
#include "hive_warden/policy_registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "common/regex.hpp"
#include "rule_forge/templates.hpp"

namespace oxlan::hive_warden {
namespace {

// A template set of the test's choosing: which names it offers, and which of them fail.
class RegistryFakeTemplates : public PolicyTemplateSet {
 public:
  explicit RegistryFakeTemplates(std::set<std::string> offered) : offered_(std::move(offered)) {}
  bool offers(std::string_view name) const override { return offered_.count(std::string(name)) > 0; }
  // A template can fail in two ways, by returning an error or by throwing, and the registry has to
  // survive both.
  common::Expected<rule_forge::Policy> make(std::string_view name) const override {
    if (failing.count(std::string(name)) > 0) return common::Error{"template broken"};
    if (throwing.count(std::string(name)) > 0) throw std::runtime_error("template threw");
    rule_forge::Policy policy(std::string(name), "made by the fake");
    // Gives the policies differing rule counts that follow from the name's length: web_scrape has
    // 10 letters and gets 2 rules, file_analysis has 13 and gets 1.
    policy.rules.resize(name.size() % 4);
    return policy;
  }
  // Both sets are public so that a test can fill them after construction. A name listed here must
  // also be offered if the test wants it to look like a broken template instead of a missing one.
  std::set<std::string> failing;
  std::set<std::string> throwing;

 private:
  std::set<std::string> offered_;
};

std::vector<std::string> registry_keys(const PolicyRegistry& registry) {
  std::vector<std::string> keys;
  for (const auto& [name, policy] : registry.entries()) keys.push_back(name);
  return keys;
}

// The order matters: the fixed types come first, the browser types after them.
const std::vector<std::string> kSixTypes = {"web_scrape",      "file_analysis",        "code_execution",
                                            "api_interaction", "browser_web_browsing", "browser_screenshot_only"};

TEST(PolicyRegistryTest, ThePolicyLibraryGivesSixTypesInTheirOrder) {
  const PolicyRegistry& registry = *policy_registry();
  EXPECT_EQ(registry_keys(registry), kSixTypes);
  EXPECT_EQ(registry.find("browser_form_interaction"), nullptr);
  const std::vector<common::Json> summaries = registry.summaries();
  ASSERT_EQ(summaries.size(), 6u);
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const common::Json& summary = summaries[i];
    // Nine characters reach just past the opening quote of the value, which proves that name is
    // the first key of the summary.
    EXPECT_EQ(summary.dump().substr(0, 9), R"({"name":")");
    EXPECT_EQ(summary["name"], kSixTypes[i]);
    EXPECT_TRUE(common::Regex::must("[0-9a-f]{16}").fullmatch(summary["hash"].get<std::string>()).has_value());
    EXPECT_EQ(summary["rules"], rule_forge::PolicyTemplates::by_name(kSixTypes[i])->rules.size());
    EXPECT_EQ(registry.find(kSixTypes[i])->name, kSixTypes[i]);
  }
}

TEST(PolicyRegistryTest, FailingAndMissingTemplatesCostOnlyTheirOwnType) {
  EXPECT_EQ(PolicyRegistry::fill(nullptr).size(), 0u);
  EXPECT_TRUE(PolicyRegistry::fill(nullptr).summaries().empty());

  // A std::set sorts its names alphabetically, so the order expected below has to come from the
  // registry and not from the template set.
  std::set<std::string> all(kSixTypes.begin(), kSixTypes.end());
  all.insert("browser_form_interaction");
  const RegistryFakeTemplates seven(all);
  std::vector<std::string> expected = kSixTypes;
  expected.push_back("browser_form_interaction");
  EXPECT_EQ(registry_keys(PolicyRegistry::fill(&seven)), expected);

  RegistryFakeTemplates broken(all);
  broken.failing = {"file_analysis"};
  broken.throwing = {"browser_web_browsing"};
  EXPECT_EQ(registry_keys(PolicyRegistry::fill(&broken)),
            (std::vector<std::string>{"web_scrape", "code_execution", "api_interaction", "browser_screenshot_only",
                                      "browser_form_interaction"}));

  // Fixed types missing from the set are skipped; no browser type is offered.
  const RegistryFakeTemplates two({"code_execution", "web_scrape"});
  EXPECT_EQ(registry_keys(PolicyRegistry::fill(&two)), (std::vector<std::string>{"web_scrape", "code_execution"}));

  // Each name is offered but each make fails, which leaves an empty registry and no error for the
  // caller.
  RegistryFakeTemplates none_work(all);
  none_work.failing = all;
  EXPECT_EQ(PolicyRegistry::fill(&none_work).size(), 0u);
}

TEST(PolicyRegistryTest, AChangedPolicyShowsInItsFreshFingerprint) {
  const RegistryFakeTemplates templates({"code_execution"});
  const PolicyRegistry registry = PolicyRegistry::fill(&templates);
  const std::string before = registry.summaries()[0]["hash"];
  // Even a const registry hands out a policy that can be changed in place. The summary computes
  // its hash when asked, so a change to the description alone is enough to alter it.
  registry.find("code_execution")->description = "changed";
  EXPECT_NE(registry.summaries()[0]["hash"], before);
}

}  // namespace
}  // namespace oxlan::hive_warden
