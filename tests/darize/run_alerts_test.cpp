// A KILL in `oxlan darize run` with both alert channels configured: the e-mail reaches the
// loopback mail server over STARTTLS and the message reaches the loopback Bot API before the
// program ends. Needs a test build (OXLAN_TEST_ENDPOINTS) and python3-aiosmtpd.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/loopback_servers.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

using oxlan::testing::LoopbackServer;
using oxlan::testing::TempDir;

TEST(RunAlertsTest, KillDeliversTheEmailAndTheTelegramAlert) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps)";
  TempDir home;
  TempDir mail_state;
  const auto& certs = oxlan::testing::test_certificates();
  const LoopbackServer mail("smtp_server.py", {"--mode", "starttls", "--cert", certs.cert.string(), "--key",
                                               certs.key.string(), "--state", mail_state.path().string()});
  const std::filesystem::path bot_log = home / "bot-requests.jsonl";
  const LoopbackServer bot("bot_api.py", {"--cert", certs.cert.string(), "--key", certs.key.string(), "--script",
                                          home.write("bot-script.json", "{}").string(), "--log", bot_log.string()});
  const std::filesystem::path pids = home / "agent-pids";
  const std::vector<std::pair<std::string, std::string> > env = {
      {"PATH", std::string(OXLAN_FAKES_DIR) + ":/usr/bin:/bin"},
      {"FAKE_DOCKER_EXIT_info", "1"},
      {"OXLAN_NOTIFY_EMAIL", "me@example.com"},
      {"OXLAN_SMTP_HOST", "localhost"},
      {"OXLAN_SMTP_PORT", std::to_string(mail.port())},
      {"OXLAN_SMTP_USER", "bot@example.com"},
      {"OXLAN_SMTP_PASS", "secret"},
      {"OXLAN_TELEGRAM_TOKEN", "123456:TestToken"},
      {"OXLAN_TELEGRAM_CHAT", "42"},
      {"OXLAN_TEST_BOT_API_URL", "https://localhost:" + std::to_string(bot.port())},
      {"OXLAN_TEST_CA_FILE", certs.ca.string()},
  };
  // The agent connects to a loopback port the web-scraping policy does not allow: KILL.
  const oxlan::testing::ProgramRun run =
      oxlan::testing::run_program("oxlan",
                                  {"darize", "run", "--timeout", "60", "--policy", "web_scrape", OXLAN_TEST_AGENT,
                                   pids.string(), "0", std::to_string(mail.port()), "60"},
                                  home.path(), env, {}, 120);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(oxlan::testing::has_line(run.out, "  Status:      KILLED")) << run.out;

  // The program waited for both sends before it ended.
  ASSERT_TRUE(std::filesystem::exists(mail_state / "message-1.json")) << run.out << run.err;
  const common::Json message = common::parse_json(oxlan::testing::slurp(mail_state / "message-1.json")).value();
  EXPECT_EQ(message["rcpt_tos"], common::Json::array({"me@example.com"}));
  EXPECT_NE(message["data"].get<std::string>().find(
                "Subject: Oxlan Alert: Bot KILLED - Kill on connection to non-whitelisted domain"),
            std::string::npos);
  const std::vector<common::Json> requests = oxlan::testing::logged_requests(bot_log);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/bot123456:TestToken/sendMessage");
  const common::Json payload = common::parse_json(requests[0]["body"].get<std::string>()).value();
  EXPECT_EQ(payload["chat_id"], "42");
  EXPECT_NE(payload["text"].get<std::string>().find("OXLAN ALERT \u2014 BOT KILLED"), std::string::npos);
  EXPECT_EQ(run.err.find("TestToken"), std::string::npos);
#endif
}

}  // namespace
}  // namespace oxlan::darize
