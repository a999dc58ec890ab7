// Saved policy files through the policy routes: the file written byte for byte, the listing,
// the details, deletion, and names, values and files that try to break out.

#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "panel_host/policy_routes.hpp"
#include "panel_host/saved_policies.hpp"
#include "rule_forge/allowlist_file.hpp"
#include "run_fixture.hpp"

namespace oxlan::panel_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PanelWorld;

class PolicyFilesTest : public ::testing::Test {
 protected:
  PolicyFilesTest() { ::tzset(); }
  ~PolicyFilesTest() override {
    utc_.reset();
    ::tzset();
  }
  Reply save(const json& request) { return routes_.save(request); }

  std::optional<testing::ScopedEnv> utc_{std::in_place, "TZ", "UTC"};
  PanelWorld world_;
  PolicyRoutes routes_{world_.services()};
};

TEST_F(PolicyFilesTest, ASavedPolicyIsWrittenByteForByteAndReadBack) {
  world_.clock.set(1700000000.0);  // 2023-11-14 22:13:20 UTC
  const json rules = json::array({
      {{"action", "ALLOW"}, {"text", "Access a.b"}, {"category", "net_connect"}, {"pattern", "a.b"}, {"enabled", true}},
      {{"pattern", "x.org"}},
  });
  const Reply reply = save({{"name", " Web Research! "}, {"rules", rules}, {"description", std::string(250, 'd')}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path file = world_.policies() / "Web_Research_.yaml";
  EXPECT_EQ(reply.body.dump(), (json{{"saved", file.string()}}.dump()));
  const std::string cut(200, 'd');
  EXPECT_EQ(testing::slurp(file),
            "# Oxlan Darize Policy: Web Research!\n"
            "# Generated: 2023-11-14 22:13:20\n"
            "# Description: " +
                cut +
                "\n"
                "\n"
                "name: Web Research!\n"
                "version: '1.0'\n"
                "description: '" +
                cut +
                "'\n"
                "mode: autonomous\n"
                "\n"
                "rules:\n"
                "  - action: ALLOW\n"
                "    category: net_connect\n"
                "    pattern: 'a.b'\n"
                "    description: 'Access a.b'\n"
                "\n"
                "  - action: DENY\n"
                "    category: general\n"
                "    pattern: 'x.org'\n"
                "    description: ''\n");
  EXPECT_EQ(testing::file_mode(file), 0600);
  EXPECT_EQ(testing::file_mode(world_.policies()), 0700);

  const json listed = routes_.list().body;
  ASSERT_EQ(listed["policies"].size(), 1u);
  const json summary = listed["policies"][0];
  EXPECT_EQ(summary["name"], "Web Research!");
  EXPECT_EQ(summary["file"], "Web_Research_.yaml");
  EXPECT_EQ(summary["rule_count"], 2);
  EXPECT_EQ(summary["domains"], json::array({"a.b"}));  // x.org is refused, not allowed
  EXPECT_EQ(summary["description"], cut);

  const Reply details = routes_.details("/api/policy/Web%20Research%21/details");
  ASSERT_EQ(details.status, 200);
  EXPECT_EQ(details.body["name"], "Web Research!");
  EXPECT_EQ(details.body["rules"][0].dump(),
            R"({"action":"ALLOW","category":"net_connect","pattern":"a.b","text":"Access a.b"})");
  EXPECT_EQ(details.body["yaml"], testing::slurp(file));

  const Reply empty = save({{"name", "***"}});
  EXPECT_TRUE(testing::slurp(world_.policies() / "___.yaml").ends_with("\nrules:"));
  EXPECT_EQ(empty.status, 200);
}

// Values cannot start lines of their own, so a description cannot plant a pattern or a name,
// and nothing outside a pattern line counts as a domain.
TEST_F(PolicyFilesTest, ControlCharactersInValuesPlantNothing) {
  const std::string planted = "safe\n    pattern: 'evil.com'\nname: other\r- action: ALLOW\u2028x";
  ASSERT_EQ(save({{"name", "p"}, {"description", planted}, {"rules", json::array({{{"text", planted}}})}}).status, 200);
  const std::string text = testing::slurp(world_.policies() / "p.yaml");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);  // 15 lines: the header and one rule
  const json summary = routes_.list().body["policies"][0];
  EXPECT_EQ(summary["name"], "p");
  EXPECT_EQ(summary["domains"], json::array());
  EXPECT_EQ(load_policy_hosts(world_.context.paths, "p").rules, std::vector<DomainRule>{});
  EXPECT_EQ(routes_.details("/api/policy/p/details").body["rules"].size(), 1u);
}

// Saving again under the same name keeps the hosts allowed always; another name that maps to the
// same file is refused and the file is left alone.
TEST_F(PolicyFilesTest, SavingAgainKeepsAllowAlwaysAndAnotherNameIsRefused) {
  ASSERT_EQ(save({{"name", "my policy"}, {"rules", json::array({{{"action", "ALLOW"}, {"pattern", "a.com"}}})}}).status,
            200);
  const fs::path file = world_.policies() / "my_policy.yaml";
  ASSERT_TRUE(rule_forge::append_allowlist_to_yaml(file, "domain", "b.net", world_.clock).written());
  ASSERT_TRUE(rule_forge::append_allowlist_to_yaml(file, "domain", "c.net", world_.clock).written());
  ASSERT_EQ(save({{"name", "my policy"}, {"rules", json::array({{{"action", "ALLOW"}, {"pattern", "d.com"}}})}}).status,
            200);
  const std::string text = testing::slurp(file);
  EXPECT_TRUE(text.ends_with("\n\n# Added by allow-always (" + std::string(text.substr(text.rfind('(') + 1, 19)) +
                             ")\nallowed_domains:\n  - 'c.net'\n  - 'b.net'\n"))
      << text;
  const PolicyHosts hosts = load_policy_hosts(world_.context.paths, "my policy");
  EXPECT_EQ(hosts.rules, (std::vector<DomainRule>{{"d.com", true}}));
  EXPECT_EQ(hosts.allowed_always, (std::vector<std::string>{"c.net", "b.net"}));

  const Reply refused = save({{"name", "my_policy"}, {"rules", json::array()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body["error"].get<std::string>().find("my policy"), std::string::npos);
  EXPECT_EQ(testing::slurp(file), text);
}

TEST_F(PolicyFilesTest, BadSaveRequestsWriteNothing) {
  struct Case {
    json request;
    int status;
  };
  for (const Case& c :
       {Case{json{{"name", "  "}}, 400}, Case{json{{"name", 5}}, 500},
        Case{json{{"name", "n"}, {"rules", json::object()}}, 500}, Case{json{{"name", "n"}, {"rules", nullptr}}, 500},
        Case{json{{"name", "n"}, {"rules", json::array({1})}}, 500},
        Case{json{{"name", "n"}, {"description", nullptr}}, 500}, Case{json::array(), 500}}) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(save(c.request).status, c.status);
  }
  EXPECT_FALSE(fs::exists(world_.policies() / "n.yaml"));
  EXPECT_EQ(save(json{{"name", "../../etc/passwd"}}).body["saved"],
            (world_.policies() / "______etc_passwd.yaml").string());
}

TEST_F(PolicyFilesTest, ListingTakesYamlFilesInNameOrderAndSkipsWhatItCannotRead) {
  EXPECT_EQ(routes_.list().body.dump(), R"({"policies":[]})");
  fs::create_directories(world_.policies());
  const auto put = [&](const char* name, const std::string& text) { std::ofstream(world_.policies() / name) << text; };
  put("b.yaml", "pattern: 'b.io'\n");
  put("A.yaml", "name: Alpha\ndescription: 'first'\n  - action: X\n    pattern: 'a.io|b.io'\n");
  put("a.yaml", "\xff\xfe");
  put("c.yml", "");
  put("d.YAML", "");
  ASSERT_EQ(::mkfifo((world_.policies() / "fifo.yaml").c_str(), 0600), 0);
  fs::create_symlink("/etc/passwd", world_.policies() / "link.yaml");
  fs::create_directory(world_.policies() / "dir.yaml");
  const json policies = routes_.list().body["policies"];
  ASSERT_EQ(policies.size(), 2u) << policies;
  EXPECT_EQ(policies[0]["name"], "Alpha");
  EXPECT_EQ(policies[0]["rule_count"], 1);
  EXPECT_EQ(policies[0]["domains"], json::array());
  EXPECT_EQ(policies[1]["name"], "b");
  EXPECT_EQ(policies[1]["domains"], json::array({"b.io"}));
  EXPECT_EQ(routes_.details("/api/policy/fifo/details").status, 500);
  EXPECT_EQ(routes_.remove("/api/policy/dir").status, 500);
  EXPECT_EQ(routes_.remove("/api/policy/fifo").body.dump(), R"({"deleted":"fifo"})");
  EXPECT_EQ(routes_.details("/api/policy/B/details").body.dump(), R"({"error":"Policy not found: B"})");
}

TEST_F(PolicyFilesTest, DetailsAndDeleteFindTheFileByItsSafeName) {
  ASSERT_EQ(save({{"name", "a/details"}}).status, 200);
  ASSERT_EQ(save({{"name", "My Policy"}}).status, 200);
  EXPECT_EQ(routes_.details("/api/policy/My%20Policy/details").status, 200);
  EXPECT_EQ(routes_.details("/api/policy//details").body.dump(), R"({"error":"Policy not found: "})");
  EXPECT_EQ(routes_.details("/api/policy/details").body.dump(), R"({"error":"Policy not found: "})");
  EXPECT_EQ(routes_.details("/api/policy/%ff%2/details").body.dump(),
            "{\"error\":\"Policy not found: \xEF\xBF\xBD%2\"}");
  EXPECT_EQ(routes_.remove("/api/policy/a/details").body.dump(), R"({"deleted":"a/details"})");
  EXPECT_FALSE(fs::exists(world_.policies() / "a_details.yaml"));
  EXPECT_EQ(routes_.remove("/api/policy/a/details").body.dump(), R"({"error":"Policy not found: a/details"})");
  EXPECT_EQ(routes_.remove("/api/other").body.dump(), R"({"error":"Not found"})");
  // A link in a policy's place goes itself; what it points at stays.
  const fs::path target = world_.home / "precious";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, world_.policies() / "linked.yaml");
  EXPECT_EQ(routes_.remove("/api/policy/linked").status, 200);
  EXPECT_EQ(testing::slurp(target), "keep");
}

// Every rule that names hosts keeps its action, wherever its action line stands; only those
// that allow are listed as the policy's domains, and only network rules and rules of no category
// of their own name hosts. The values themselves are read as before: the first quoted text, each
// time it is listed.
TEST_F(PolicyFilesTest, EachDomainRuleKeepsItsActionAndOnlyThoseThatAllowAreListed) {
  fs::create_directories(world_.policies());
  std::ofstream(world_.policies() / "p.yaml") << "name: p\n"
                                                 "pattern: 'loose.io'\n"
                                                 "rules:\n"
                                                 "  - action: ALLOW\n"
                                                 "    pattern: 'good.example'\n"
                                                 "  - action: DENY\n"
                                                 "    pattern: 'evil.example'\n"
                                                 "  - action: ALLOW\n"
                                                 "    pattern: 'written.example'\n"
                                                 "    category: file_write\n"
                                                 "  - category: net_connect\n"
                                                 "    pattern: 'late.example'\n"
                                                 "    action: KILL\n"
                                                 "  - pattern: 'first.example'\n"
                                                 "    pattern: 'missing.example'\n"
                                                 "  - category: 'NET_DNS'\n"
                                                 "    pattern: 'quoted.example' and 'more.example'\n"
                                                 "# a comment inside the list\n"
                                                 "    action: 'ALLOW'\n"
                                                 "- action: allow\n"
                                                 "  pattern: 'lower.example'\n"
                                                 "- action: ALLOW\n"
                                                 "  pattern: 'good.example'\n"
                                                 "  pattern: '*'\n"
                                                 "  pattern: 'a.io|b.io'\n"
                                                 "  pattern: 'nodot'\n"
                                                 "  pattern: 'com.'\n"
                                                 "  pattern: ' .Dots.Example. '\n"
                                                 "after: 1\n"
                                                 "    pattern: 'outside.io'\n"
                                                 "allowed_domains:\n"
                                                 "  - 'Always.Example.'\n"
                                                 "  - 'it''s.example'\n";
  const std::vector<DomainRule> rules = {
      {"loose.io", true},       {"good.example", true},     {"evil.example", false},    {"late.example", false},
      {"first.example", false}, {"missing.example", false}, {"quoted.example", true},   {"lower.example", false},
      {"good.example", true},   {"a.io|b.io", true},        {" .Dots.Example. ", true}, {"outside.io", true},
  };
  const PolicyHosts hosts = load_policy_hosts(world_.context.paths, "p");
  EXPECT_EQ(hosts.rules, rules);
  EXPECT_EQ(hosts.allowed_always, (std::vector<std::string>{"Always.Example.", "it's.example"}));
  const json summary = routes_.list().body["policies"][0];
  EXPECT_EQ(summary["domains"], json::array({"loose.io", "good.example", "quoted.example", "good.example", "a.io|b.io",
                                             " .Dots.Example. ", "outside.io"}));
}

}  // namespace
}  // namespace oxlan::panel_host
