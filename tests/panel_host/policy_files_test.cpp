// Saved policy files through the policy routes: the file written byte for byte, the listing,
// the details, deletion, and names, values and files that try to break out.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "common/owned_fd.hpp"
#include "panel_host/policy_routes.hpp"
#include "panel_host/run_routes.hpp"
#include "panel_host/run_session.hpp"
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
  // What a run of the policy `name` takes of its file; empty when it has no file of its own.
  PolicyHosts hosts_of(std::string_view name) {
    const common::Expected<std::optional<PolicyHosts>> loaded = load_policy_hosts(world_.context.paths, name);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded && *loaded ? **loaded : PolicyHosts{};
  }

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
  EXPECT_EQ(hosts_of("p").rules, std::vector<DomainRule>{});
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
  const PolicyHosts hosts = hosts_of("my policy");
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
       {Case{json{{"name", "  "}}, 400}, Case{json{{"name", 5}}, 400},
        Case{json{{"name", "n"}, {"rules", json::object()}}, 400}, Case{json{{"name", "n"}, {"rules", nullptr}}, 400},
        Case{json{{"name", "n"}, {"rules", json::array({1})}}, 400},
        Case{json{{"name", "n"}, {"description", nullptr}}, 400}, Case{json::array(), 400}}) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(save(c.request).status, c.status);
  }
  EXPECT_FALSE(fs::exists(world_.policies() / "n.yaml"));
  // A name too long for a file is the client's to shorten; the answer shows no path.
  const Reply long_name = save(json{{"name", std::string(256, 'n')}});
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(long_name.body["error"], "The policy name is too long (256 characters, at most 200)");
  EXPECT_EQ(save(json{{"name", std::string(201, 'n')}}).status, 400);
  EXPECT_FALSE(fs::exists(world_.policies()));
  // Counted in characters, as the file name has one for each.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(save(json{{"name", accented}}).status, 200);
  EXPECT_TRUE(fs::exists(world_.policies() / (std::string(200, '_') + ".yaml")));
  EXPECT_EQ(save(json{{"name", "../../etc/passwd"}}).body["saved"],
            (world_.policies() / "______etc_passwd.yaml").string());
}

// Every reader of a saved policy takes a file of at most 1 MiB: a save the readers could not read
// back is refused and writes nothing, a second save of an existing name included; one that comes
// to that size exactly is listed, shown and run.
TEST_F(PolicyFilesTest, ASaveTheReadersCouldNotReadBackIsRefusedAndWritesNothing) {
  const auto pattern_rules = [](std::string pattern) {
    return json::array({{{"action", "ALLOW"}, {"category", "net_connect"}, {"pattern", std::move(pattern)}}});
  };
  // 600,000 quotes come to 1.2 MB once written twice each.
  const Reply refused = save({{"name", "quotes"}, {"rules", pattern_rules(std::string(600000, '\''))}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"].get<std::string>().rfind("The policy is too large to save (", 0), 0u) << refused.body;
  EXPECT_NE(refused.body["error"].get<std::string>().find("at most 1048576)"), std::string::npos) << refused.body;
  EXPECT_FALSE(fs::exists(world_.policies()));

  // The file at exactly the limit: its size without the pattern, then quotes to fill it.
  ASSERT_EQ(save({{"name", "big"}, {"rules", pattern_rules("a.com")}}).status, 200);
  const fs::path file = world_.policies() / "big.yaml";
  const std::size_t room = (1u << 20) - (fs::file_size(file) - 5);
  std::string filling(room / 2, '\'');
  if (room % 2 == 1) filling += 'x';
  const Reply at_limit = save({{"name", "big"}, {"rules", pattern_rules(filling)}});
  ASSERT_EQ(at_limit.status, 200) << at_limit.body;
  EXPECT_EQ(fs::file_size(file), 1u << 20);
  const json policies = routes_.list().body["policies"];
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["name"], "big");
  const Reply details = routes_.details("/api/policy/big/details");
  ASSERT_EQ(details.status, 200);
  EXPECT_EQ(details.body["rules"][0]["pattern"], filling);
  RunRoutes runs(world_.services());
  const Reply run = runs.start(json{{"command", "true"}, {"policy", "big"}});
  EXPECT_EQ(run.status, 200) << run.body;
  EXPECT_NE(run.body["status"], "error");
  ASSERT_TRUE(runs.active_run()->wait_until_ended(std::chrono::seconds(30)));

  // One byte more, and a second save past the limit, leave the file as it was.
  const std::string kept = testing::slurp(file);
  EXPECT_EQ(save({{"name", "big"}, {"rules", pattern_rules(filling + "y")}}).status, 400);
  EXPECT_EQ(save({{"name", "big"}, {"rules", pattern_rules(std::string(600000, '\''))}}).status, 400);
  EXPECT_EQ(testing::slurp(file), kept);
  // Its allow-always block counts too: kept by the next save, it takes the room of the pattern.
  ASSERT_EQ(save({{"name", "big"}, {"rules", pattern_rules("a.com")}}).status, 200);
  ASSERT_TRUE(rule_forge::append_allowlist_to_yaml(file, "domain", "b.net", world_.clock).written());
  const std::string with_block = testing::slurp(file);
  EXPECT_EQ(save({{"name", "big"}, {"rules", pattern_rules(filling)}}).status, 400);
  EXPECT_EQ(testing::slurp(file), with_block);
  EXPECT_EQ(std::distance(fs::directory_iterator(world_.policies()), fs::directory_iterator()), 1);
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

// A policy that another user could have written (in a folder or a file they may write) would
// choose what the user's runs allow: it is neither listed nor read for a run, and nothing is
// saved into such a folder.
TEST_F(PolicyFilesTest, APolicyAnotherUserCouldWriteIsNeitherListedNorUsed) {
  ASSERT_EQ(save({{"name", "mine"}, {"rules", json::array({{{"action", "ALLOW"}, {"pattern", "mine.io"}}})}}).status,
            200);
  const fs::path file = world_.policies() / "mine.yaml";
  ASSERT_EQ(hosts_of("mine").rules.size(), 1u);
  for (const fs::path& spoiled : {file, world_.policies()}) {
    SCOPED_TRACE(spoiled.string());
    const std::string before = testing::slurp(file);
    ASSERT_EQ(::chmod(spoiled.c_str(), 0777), 0);
    EXPECT_EQ(routes_.list().body.dump(), R"({"policies":[]})");
    EXPECT_EQ(hosts_of("mine").rules.size(), 0u);
    EXPECT_EQ(routes_.details("/api/policy/mine/details").body.dump(), R"({"error":"Policy not found: mine"})");
    if (spoiled == world_.policies()) {
      EXPECT_NE(save({{"name", "other"}}).status, 200);
      EXPECT_FALSE(fs::exists(world_.policies() / "other.yaml"));
    }
    EXPECT_EQ(testing::slurp(file), before);
    ASSERT_EQ(::chmod(spoiled.c_str(), spoiled == file ? 0600 : 0700), 0);
  }
  EXPECT_EQ(hosts_of("mine").rules.size(), 1u);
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
  const PolicyHosts hosts = hosts_of("p");
  EXPECT_EQ(hosts.rules, rules);
  EXPECT_EQ(hosts.allowed_always, (std::vector<std::string>{"Always.Example.", "it's.example"}));
  const json summary = routes_.list().body["policies"][0];
  EXPECT_EQ(summary["domains"], json::array({"loose.io", "good.example", "quoted.example", "good.example", "a.io|b.io",
                                             " .Dots.Example. ", "outside.io"}));
}

// A value reads back whole whatever quotes it holds: quoted values are YAML single-quoted
// scalars (a quote inside written twice), and every reader takes them back so. Before, ALLOW
// api.openai.com'.evil was read back as api.openai.com, which a run then let through.
TEST_F(PolicyFilesTest, EveryValueReadsBackWholeWhateverQuotesItHolds) {
  const json rules = json::array({
      {{"action", "ALLOW"}, {"category", "net_connect"}, {"pattern", "api.openai.com'.evil"}, {"text", "it's 'it'"}},
      {{"action", "DENY"}, {"category", " my net "}, {"pattern", "x'evil.com"}, {"text", "'"}},
      {{"action", "it's"}, {"category", "''"}, {"pattern", "'quoted.example' # no comment"}, {"text", "a # b"}},
  });
  ASSERT_EQ(save({{"name", "q"}, {"rules", rules}, {"description", "Don't 'trust' it'"}}).status, 200);
  const std::string text = testing::slurp(world_.policies() / "q.yaml");
  for (const char* line : {"\ndescription: 'Don''t ''trust'' it'''\n", "\n    pattern: 'api.openai.com''.evil'\n",
                           "\n    description: 'it''s ''it'''\n", "\n    category: 'my net'\n",
                           "\n    description: ''''\n", "\n  - action: 'it''s'\n    category: ''''''\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }

  const Reply details = routes_.details("/api/policy/q/details");
  ASSERT_EQ(details.status, 200);
  EXPECT_EQ(details.body["description"], "Don't 'trust' it'");
  EXPECT_EQ(
      details.body["rules"],
      json::array({
          {{"action", "ALLOW"},
           {"category", "net_connect"},
           {"pattern", "api.openai.com'.evil"},
           {"text", "it's 'it'"}},
          {{"action", "DENY"}, {"category", "my net"}, {"pattern", "x'evil.com"}, {"text", "'"}},
          {{"action", "it's"}, {"category", "''"}, {"pattern", "'quoted.example' # no comment"}, {"text", "a # b"}},
      }));
  const json summary = routes_.list().body["policies"][0];
  EXPECT_EQ(summary["description"], "Don't 'trust' it'");
  EXPECT_EQ(summary["domains"], json::array({"api.openai.com'.evil"}));
  const PolicyHosts hosts = hosts_of("q");
  // Only the network rule names hosts.
  EXPECT_EQ(hosts.rules, (std::vector<DomainRule>{{"api.openai.com'.evil", true}}));
  EXPECT_FALSE(HostJudge(hosts.allowed_always, hosts.rules).passes("api.openai.com"));

  // A file an earlier version wrote, each value between quotes as it was, reads as it did.
  std::ofstream(world_.policies() / "old.yaml") << "name: old\n"
                                                   "description: 'it's fine'\n"
                                                   "rules:\n"
                                                   "  - action: ALLOW\n"
                                                   "    category: net_connect\n"
                                                   "    pattern: 'good.example'\n"
                                                   "    description: 'Don't go'\n";
  const Reply old = routes_.details("/api/policy/old/details");
  EXPECT_EQ(old.body["description"], "it's fine");
  EXPECT_EQ(
      old.body["rules"],
      json::array(
          {{{"action", "ALLOW"}, {"category", "net_connect"}, {"pattern", "good.example"}, {"text", "Don't go"}}}));
  EXPECT_EQ(hosts_of("old").rules, (std::vector<DomainRule>{{"good.example", true}}));
}

// A name finds only the file that belongs to it, by its "name:" line: never the file of another
// name that shares its file name. Before, deleting "a_b" removed the policy "a b".
TEST_F(PolicyFilesTest, ANameActsOnItsOwnPolicyOnly) {
  ASSERT_EQ(save({{"name", "a b"}, {"rules", json::array({{{"action", "ALLOW"}, {"pattern", "a.example"}}})}}).status,
            200);
  ASSERT_EQ(save({{"name", "."}}).status, 200);
  const fs::path file = world_.policies() / "a_b.yaml";
  const std::string text = testing::slurp(file);
  struct Other {
    std::string name;
    std::string in_path;
  };
  for (const Other& other : {Other{"a_b", "a_b"}, Other{"A B", "A%20B"}, Other{"a!b", "a%21b"}, Other{"%", "%25"}}) {
    SCOPED_TRACE(other.name);
    const std::string missing = R"({"error":"Policy not found: )" + other.name + R"("})";
    EXPECT_EQ(routes_.details("/api/policy/" + other.in_path + "/details").body.dump(), missing);
    EXPECT_EQ(routes_.remove("/api/policy/" + other.in_path).body.dump(), missing);
    const auto loaded = load_policy_hosts(world_.context.paths, other.name);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(record_allowed_always(world_.context.paths, other.name, "h.example", world_.clock).value(), false);
  }
  EXPECT_EQ(testing::slurp(file), text);
  EXPECT_TRUE(fs::exists(world_.policies() / "_.yaml"));

  EXPECT_EQ(routes_.details("/api/policy/a%20b/details").body["name"], "a b");
  // Allow always writes into the run's own policy, also when a value holds the list's key.
  ASSERT_EQ(save({{"name", "a b"}, {"description", "allowed_domains: none"}}).status, 200);
  EXPECT_EQ(record_allowed_always(world_.context.paths, "a b", "h.example", world_.clock).value(), true);
  EXPECT_EQ(hosts_of("a b").allowed_always, std::vector<std::string>{"h.example"});
  EXPECT_EQ(routes_.remove("/api/policy/a%20b").body.dump(), R"({"deleted":"a b"})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(routes_.remove("/api/policy/.").body.dump(), R"({"deleted":"."})");
  // A file without a "name:" line belongs to its file name.
  std::ofstream(world_.policies() / "plain.yaml") << "rules:\n";
  EXPECT_EQ(routes_.details("/api/policy/plain/details").body["name"], "plain");
  EXPECT_EQ(routes_.remove("/api/policy/plain").status, 200);
}

// ~/.oxlan exchanged with a link to a folder of another's, over and over, while deletes run (as
// a user may do to a root dashboard whose HOME is theirs): a delete removes from the folder it
// checked or refuses the link, and never removes what is behind the link. Before, a delete that
// looked through the link removed the file there.
TEST_F(PolicyFilesTest, ADeleteNeverReachesThroughAHomeFolderSwappedMeanwhile) {
  ASSERT_EQ(save({{"name", "important"}}).status, 200);
  const testing::TempDir elsewhere;
  const std::string_view kept_text = "name: important\n";
  const fs::path kept = elsewhere.write("policies/important.yaml", kept_text);
  const fs::path folder = world_.context.paths.oxlan_home();
  const fs::path link = folder.parent_path() / ".oxlan-link";
  fs::create_directory_symlink(elsewhere.path(), link);
  // The real folder, held whatever its name is meanwhile, gets its policy back after each delete.
  const common::OwnedFd real(::open(world_.policies().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real);

  std::atomic<bool> stop = false;
  std::atomic<int> exchanges = 0;
  std::thread swapper([&] {
    while (!stop.load() && ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
      exchanges.fetch_add(1);
    }
  });
  // Until deletes have met both the folder and the link (or the file behind the link is gone).
  int removed = 0;
  int refused = 0;
  for (int round = 0; round < 200000 && (removed == 0 || refused == 0) && fs::exists(kept); ++round) {
    const common::Expected<bool> deleted = delete_saved_policy(world_.context.paths, "important");
    if (!deleted) {
      ++refused;
    } else if (*deleted) {
      ++removed;
    }
    const common::OwnedFd put(
        ::openat(real.get(), "important.yaml", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!put || ::write(put.get(), kept_text.data(), kept_text.size()) != static_cast<ssize_t>(kept_text.size())) {
      ADD_FAILURE() << "cannot put the policy back: " << std::strerror(errno);
      break;
    }
  }
  stop = true;
  swapper.join();
  if (fs::is_symlink(folder)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  if (exchanges.load() == 0) GTEST_SKIP() << "this file system cannot exchange two names";
  EXPECT_GT(removed, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(testing::slurp(kept), kept_text);
}

}  // namespace
}  // namespace oxlan::panel_host
