// The plain-language policy builder's worked examples, and its route.

#include "panel_host/policy_generator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "panel_host/policy_routes.hpp"
#include "run_fixture.hpp"

namespace oxlan::panel_host {
namespace {

using common::Json;

// Flattens each rule to one "action|text|category|pattern" line, so a single string comparison
// pins the rules, their number and their order. A pattern may hold "|" itself, so the lines serve
// for comparing, not for splitting.
std::string generated_rules(const Json& result) {
  std::string shown;
  for (const auto& rule : result["rules"]) {
    shown += rule["action"].get<std::string>() + "|" + rule["text"].get<std::string>() + "|" +
             rule["category"].get<std::string>() + "|" + rule["pattern"].get<std::string>() + "\n";
    // The flag is left out of the returned text, so it is checked here for each rule.
    EXPECT_EQ(rule["enabled"], true);
  }
  return shown;
}

TEST(PolicyGenerator, ABroadDescriptionGetsTheBroadRulesAndTheWarning) {
  const Json empty = parse_policy_description("");
  // Comparing the serialized text pins the order of the keys as well as the values, so moving or
  // adding a key fails here.
  EXPECT_EQ(common::dumps(empty),
            R"X({"rules": [{"action": "DENY", "text": "All unspecified activity (policy is broad)", )X"
            R"X("category": "general", "pattern": "*", "enabled": true}, {"action": "KILL", "text": )X"
            R"X("If violated: Freeze and alert you", "category": "violation", "pattern": "*", "enabled": true}], )X"
            R"X("warning": "This policy is very broad. The more specific you are about what your bot should do, )X"
            R"X(the better Oxlan can protect you. Try mentioning specific websites, file types, or folder paths.", )X"
            R"X("suggested_name": "custom-policy", "domains": [], "paths": [], "extensions": [], "summary": )X"
            R"X("This policy provides broad monitoring (consider being more specific).", "confidence": 0})X");
  // Verbs match in either case and a repeat counts once: "Read", "SAVE" and "read" give "read,
  // save". "homework" and "blocks" add none.
  const Json verbs = parse_policy_description("Only Read, then SAVE and read again; homework and blocks");
  EXPECT_EQ(generated_rules(verbs),
            "ALLOW|General activity: read, save|general|*\n"
            "DENY|All unspecified activity (policy is broad)|general|*\n"
            "KILL|If violated: Freeze and alert you|violation|*\n");
  EXPECT_EQ(verbs["confidence"], 25);
  EXPECT_EQ(parse_policy_description("it blocks things")["confidence"], 0);
}

TEST(PolicyGenerator, DomainsPathsAndFileTypesMakeTheirRules) {
  // ".CSV" and "csv" fold into one .csv, while "text files" and "markdown" become .txt and .md.
  const Json result = parse_policy_description(
      "Only visit News.example.com and docs.python.org, save .CSV and csv files plus text files "
      "and markdown output to ~/reports/ or /tmp/x. Never go elsewhere.");
  // Each group of allow rules comes before the deny rule for the rest of its category, and the
  // violation rule stands last. Two paths share one rule, joined by ", " in its text and by "|" in
  // its pattern. The full stop after /tmp/x stays part of the path.
  EXPECT_EQ(generated_rules(result),
            "ALLOW|Access News.example.com|net_connect|News.example.com\n"
            "ALLOW|Access docs.python.org|net_connect|docs.python.org\n"
            "DENY|All other websites|net_connect|*\n"
            "ALLOW|Write .csv, .txt, .md to ~/reports/, /tmp/x.|file_write|~/reports/|/tmp/x.\n"
            "DENY|All other file writes|file_write|*\n"
            "KILL|If violated: Freeze and alert you|violation|*\n");
  // The name comes from the first label of the first domain, in the case it was typed.
  EXPECT_EQ(result["suggested_name"], "News-policy");
  EXPECT_EQ(result["warning"], nullptr);
  EXPECT_EQ(result["summary"],
            "This policy allows access to News.example.com and docs.python.org; blocks all other websites; allows "
            "writing .csv, .txt, .md to ~/reports/ and /tmp/x.; blocks all other file writes.");
  EXPECT_EQ(result["confidence"], 100);
}

TEST(PolicyGenerator, SummariesCountDomainsAndAddressesYieldAPath) {
  // Up to three domains are written out; with four, the first two are named and the rest counted,
  // hence "2 more". Without a restricting word such as "Only", the summary says nothing of
  // blocking other websites.
  EXPECT_EQ(parse_policy_description("a.com b.com c.com")["summary"],
            "This policy allows access to a.com and b.com and c.com.");
  const Json four = parse_policy_description("a.com b.com c.com d.com");
  EXPECT_EQ(four["summary"], "This policy allows access to a.com, b.com and 2 more.");
  EXPECT_EQ(four["confidence"], 30);
  const Json address = parse_policy_description("get https://site.io/feed");
  // The path begins at the second slash of "//", so the address yields a path that holds the host,
  // besides the domain itself.
  EXPECT_EQ(address["paths"], Json::array({"/site.io/feed"}));
  EXPECT_EQ(address["domains"], Json::array({"site.io"}));
  // A word without a slash can be a path too, and keeps its capital.
  EXPECT_EQ(parse_policy_description("take Notes")["paths"], Json::array({"Notes"}));
  // One letter after the slash is too short to make a path.
  EXPECT_EQ(parse_policy_description("/a alone")["paths"], Json::array());
  // Length alone earns confidence only past 80 characters: 80 give 0, 81 give 10.
  EXPECT_EQ(parse_policy_description(std::string(80, 'x'))["confidence"], 0);
  EXPECT_EQ(parse_policy_description(std::string(81, 'x'))["confidence"], 10);
}

// The description is read up to its cap, and a pathological one finishes.
TEST(PolicyGenerator, LongDescriptionsAreCapped) {
  // The padding fills the cap exactly, so the domain after it lies wholly beyond what is read.
  const std::string padding(kMaxDescriptionCharacters, 'a');
  EXPECT_EQ(parse_policy_description(padding + " far.com")["domains"], Json::array());
  const Json hostile = parse_policy_description(std::string(200'000, '-') + std::string(200'000, 'a'));
  EXPECT_EQ(hostile["suggested_name"], "custom-policy");
}

TEST(PolicyGenerator, TheRouteTrimsAndRefusesAnEmptyDescription) {
  testing::PanelWorld world;
  PolicyRoutes routes(world.services());
  // Blanks and line breaks are trimmed first, so this counts as empty. The route refuses it,
  // although the parser itself answers an empty text with the broad policy.
  EXPECT_EQ(routes.generate(nlohmann::json{{"description", " \n "}}).body.dump(), R"({"error":"Missing description"})");
  EXPECT_EQ(routes.generate(nlohmann::json::object()).status, 400);
  // A request that is wrong in itself is the client's to mend.
  for (const auto& [request, error] :
       {std::pair{nlohmann::json{{"description", nullptr}}, "'description' must be text, not null"},
        std::pair{nlohmann::json::array(), "Request body must be a JSON object, not array"}}) {
    const Reply refused = routes.generate(request);
    EXPECT_EQ(refused.status, 400);
    // The message names the JSON type that was received, so null is told apart from a missing
    // description.
    EXPECT_EQ(refused.body["error"], error);
  }
  const Reply reply = routes.generate(nlohmann::json{{"description", "  visit a.com  "}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["domains"], Json::array({"a.com"}));
}

}  // namespace
}  // namespace oxlan::panel_host
