// The page's URL notice and a run judge every host alike: one table of addresses and policies,
// through the notice's route, a real run and the judge itself.

#include "panel_host/url_notice.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_fixture.hpp"
#include "panel_host/host_screen.hpp"
#include "panel_host/run_session.hpp"
#include "panel_host/saved_policies.hpp"
#include "run_fixture.hpp"

namespace oxlan::panel_host {
namespace {

using common::Json;

Json rule(const char* action, const char* category, const char* pattern) {
  return Json{{"action", action}, {"category", category}, {"pattern", pattern}, {"text", pattern}};
}

// The policies of the table, one column each.
const std::vector<Json>& table_policies() {
  static const std::vector<Json> policies = {
      // A: an address refused
      Json::array({rule("DENY", "net_connect", "169.254.169.254")}),
      // B: an address allowed, nothing else
      Json::array({rule("ALLOW", "net_connect", "0.0.1")}),
      // C: names with blanks and dots around them
      Json::array({rule("DENY", "net_connect", "evil.com ."), rule("DENY", "general", ". bad.net")}),
      // D: a file rule names no host
      Json::array({rule("ALLOW", "net_connect", "good.com"), rule("ALLOW", "file_write", "evil.com")}),
      // E: refusing regular expressions
      Json::array({rule("DENY", "net_connect", "^evil\\.com$"), rule("DENY", "net_dns", ".*\\.bad\\.net"),
                   rule("DENY", "net_connect", "evil.org|bad.org")}),
      // F: an allowing regular expression
      Json::array({rule("ALLOW", "general", "good\\.com")}),
      // G: a pattern that does not compile
      Json::array({rule("DENY", "net_connect", "evil(")}),
  };
  return policies;
}

struct Row {
  const char* url;
  const char* verdicts;  // one per policy of the table: '+' passes, '-' refused
  const char* reached;   // the host a client reaches
};

const std::vector<Row>& table_rows() {
  static const std::vector<Row> rows = {
      {"http://169.254.169.254/latest", "--+-+--", "169.254.169.254"},
      {"http://2852039166/", "--+-+--", "169.254.169.254"},
      {"http://0xa9fea9fe/", "--+-+--", "169.254.169.254"},
      {"http://169.254.43518/", "--+-+--", "169.254.169.254"},
      {"http://0251.0376.0251.0376/", "--+-+--", "169.254.169.254"},
      {"http://[::ffff:a9fe:a9fe]/", "--+-+--", "169.254.169.254"},
      {"http://%31%36%39.254.169.254/", "--+-+--", "169.254.169.254"},
      {"http://127.0.0.1/", "+-+-+--", "127.0.0.1"},
      {"http://10.0.0.1:8080/", "+-+-+--", "10.0.0.1"},
      {"http://0.0.0.1/", "+++-+--", "0.0.0.1"},
      {"https://evil.com/", "+------", "evil.com"},
      {"https://user@EVIL.com:8443/x", "+------", "evil.com"},
      {"ws://evil.com/", "+------", "evil.com"},
      {"wss://evil.com/feed", "+------", "evil.com"},
      {"https://x.evil.com./", "+---+--", "x.evil.com"},
      {"https://bad.net/", "+---+--", "bad.net"},
      {"https://a.bad.net/", "+------", "a.bad.net"},
      {"https://www.bad.org/", "+-+----", "www.bad.org"},
      {"https://good.com/", "+-++++-", "good.com"},
      {"https://api.good.com/", "+-+++--", "api.good.com"},
      {"https://good.com.evil.net/", "+-+-+--", "good.com.evil.net"},
      // A mark that closes the link ends the host.
      {"https://good.com)", "+-++++-", "good.com"},
      {"https://good.com**,", "+-++++-", "good.com"},
      {"https://evil.com)", "+------", "evil.com"},
      {"https://good.com).evil.net/", "-------", "good.com).evil.net"},
      // So does a blank of another script, whatever follows: no client reaches a host with one.
      {"https://good.com\u00a0", "+-++++-", "good.com"},
      {"https://good.com\u3000\u7136\u540e", "+-++++-", "good.com"},
      {"https://good.com\u200d!", "+-++++-", "good.com"},
      {"https://evil.com\u2009!", "+------", "evil.com"},
  };
  return rows;
}

class HostAgreementTest : public ::testing::Test {
 protected:
  void save_only(std::size_t column) {
    std::error_code ignored;
    std::filesystem::remove_all(world_.policies(), ignored);
    ASSERT_TRUE(save_policy_yaml(world_.context.paths, Json("column"), table_policies()[column], "", 1.0e9).ok());
  }

  testing::PanelWorld world_;
};

// For each policy: the notice says whether each address is allowed, and a run that prints the
// addresses flags exactly those refused, each by the host the client reaches.
TEST_F(HostAgreementTest, TheNoticeAndARunJudgeEveryHostAlike) {
  const std::vector<Row>& rows = table_rows();
  std::string command = "printf '%s\\n'";
  for (const Row& row : rows) command += std::string(" '") + row.url + "'";
  for (std::size_t column = 0; column < table_policies().size(); ++column) {
    SCOPED_TRACE(column);
    save_only(column);
    const common::Expected<std::optional<PolicyHosts>> loaded = load_policy_hosts(world_.context.paths, "column");
    ASSERT_TRUE(loaded && *loaded);
    const PolicyHosts& hosts = **loaded;
    const HostJudge judge(hosts.allowed_always, hosts.rules);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.url);
      const bool passes = row.verdicts[column] == '+';
      const Reply notice = judge_notice_url(world_.context.paths, Json{{"url", row.url}});
      ASSERT_EQ(notice.status, 200);
      EXPECT_EQ(notice.body["host"], row.reached);
      EXPECT_EQ(notice.body["allowed"], passes);
      const std::vector<std::string> written = hosts_in_line(std::string("fetch ") + row.url + " now");
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(!judge.flagged(written[0]), passes);
    }

    RunSession run(world_.services(), command, std::string("column"), "autonomous");
    run.start();
    ASSERT_TRUE(run.wait_until_ended(std::chrono::seconds(30)));
    const Json output = run.to_dict()["output"];
    std::size_t at = 3;  // after the start lines
    for (const Row& row : rows) {
      SCOPED_TRACE(row.url);
      ASSERT_LT(at + 1, output.size());
      EXPECT_EQ(output[at++], row.url);
      const bool flagged = output[at] == std::string("[OXLAN] VIOLATION: Unauthorized access to ") + row.reached;
      EXPECT_EQ(flagged, row.verdicts[column] == '-') << output[at];
      if (flagged) ++at;
    }
  }
}

TEST_F(HostAgreementTest, TheNoticeNamesNoHostForTextNoClientReaches) {
  save_only(0);
  for (const std::string typed : {"", "   ", "http:", "not an address", "https://1.2.3.256/", "https://[::1/",
                                  "https://evil.com\\@good.com/", "http:///"}) {
    const Reply notice = judge_notice_url(world_.context.paths, Json{{"url", typed}});
    ASSERT_EQ(notice.status, 200) << typed;
    EXPECT_EQ(notice.body["host"], nullptr) << typed;
    EXPECT_EQ(notice.body["allowed"], false) << typed;
  }
  // Typed without a scheme, it is read as an https address.
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json{{"url", " 2852039166 "}}).body["host"], "169.254.169.254");
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json{{"url", "httpbin.org/get"}}).body["host"], "httpbin.org");
  // A WebSocket address names its own host, not one called "ws".
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json{{"url", "ws://evil.com/"}}).body["host"], "evil.com");
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json{{"url", "WSS://Evil.com:443/feed"}}).body["host"], "evil.com");
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json{{"url", 3}}).status, 400);
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json::array()).status, 400);
  // No saved policy allows anything.
  std::filesystem::remove_all(world_.policies());
  EXPECT_EQ(judge_notice_url(world_.context.paths, Json{{"url", "good.com"}}).body["allowed"], false);
}

// The notice is allowed when some saved policy that judges lets the host pass; one that names
// no host judges nothing, so it allows nothing either.
TEST(UrlNoticeRoute, SomeSavedPolicyThatJudgesMustAllowTheHost) {
  testing::DashboardFixture dashboard;
  const common::UserPaths& paths = dashboard.context_->paths;
  ASSERT_TRUE(save_policy_yaml(paths, Json("files"), Json::array({rule("ALLOW", "file_write", "/tmp")}), "", 1.0).ok());
  const auto allowed = [&](const std::string& url) {
    const testing::RawAnswer answer = dashboard.post(std::string(kUrlNoticePath), Json{{"url", url}});
    EXPECT_EQ(answer.status(), 200) << answer.body;
    return answer.json()["allowed"].get<bool>();
  };
  EXPECT_FALSE(allowed("https://good.com/"));
  ASSERT_TRUE(
      save_policy_yaml(paths, Json("deny"), Json::array({rule("DENY", "net_connect", "evil.com")}), "", 1.0).ok());
  ASSERT_TRUE(
      save_policy_yaml(paths, Json("allow"), Json::array({rule("ALLOW", "net_connect", "evil.com")}), "", 1.0).ok());
  EXPECT_TRUE(allowed("https://good.com/"));
  EXPECT_TRUE(allowed("https://www.evil.com/"));
  ASSERT_TRUE(
      save_policy_yaml(paths, Json("allow"), Json::array({rule("ALLOW", "net_connect", "other.com")}), "", 1.0).ok());
  EXPECT_FALSE(allowed("https://www.evil.com/"));
  // Every host a run would read there must pass: the one a client reads on to past a quote,
  // and an address further on.
  EXPECT_TRUE(allowed("HTTPS://other.com/"));
  EXPECT_FALSE(allowed("https://other.com\"@evil.com/"));
  EXPECT_FALSE(allowed("https://other.com/?to=https://evil.com/"));
  EXPECT_FALSE(allowed("ws://evil.com/"));
  EXPECT_TRUE(allowed("wss://other.com/feed"));
}

}  // namespace
}  // namespace oxlan::panel_host
