// A KILL in `oxlan darize run` with both alert channels configured: the e-mail reaches the
// loopback mail server over STARTTLS and the message reaches the loopback Bot API before the
// program ends; a run ended any other way (a quarantine, its time-out, Ctrl+C or SIGTERM) sends
// nothing; alerts that cannot be delivered are named after at most five seconds, and so is the
// e-mail of a program whose mail client's library is missing. Needs a test build
// (OXLAN_TEST_ENDPOINTS) and python3-aiosmtpd.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "support/loopback_servers.hpp"
#include "support/process_watch.hpp"
#include "support/signalled_run.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

using oxlan::testing::LoopbackServer;
using oxlan::testing::TempDir;

#ifdef OXLAN_TEST_ENDPOINTS
// Both alert channels aimed at loopback stand-ins: a mail server in `mail_mode` and a Bot API
// that follows `bot_script`; `run` starts the test agent under `policy`, connecting to the mail
// server's port (allowed by no policy).
struct AlertStandIns {
  AlertStandIns(const std::string& mail_mode, const std::string& bot_script)
      : mail("smtp_server.py", {"--mode", mail_mode, "--cert", certificates().cert.string(), "--key",
                                certificates().key.string(), "--state", mail_state.path().string()}),
        bot("bot_api.py", {"--cert", certificates().cert.string(), "--key", certificates().key.string(), "--script",
                           home.write("bot-script.json", bot_script).string(), "--log", bot_log.string()}) {}

  static const oxlan::testing::TestCertificates& certificates() { return oxlan::testing::test_certificates(); }

  // The fake docker first on PATH for every run: the run with a docker in /usr/bin leaves these
  // tests out on that account (tests/CMakeLists.txt).
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {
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
        {"OXLAN_TEST_CA_FILE", certificates().ca.string()},
    };
  }

  // The run's words: the test agent under `policy`, connecting to the mail server's port (allowed
  // by no policy) unless `connect` is false.
  std::vector<std::string> words(const std::string& policy, const std::string& timeout = "60",
                                 bool connect = true) const {
    return {"darize",
            "run",
            "--timeout",
            timeout,
            "--policy",
            policy,
            OXLAN_TEST_AGENT,
            agent_pids().string(),
            "0",
            connect ? std::to_string(mail.port()) : "0",
            "60"};
  }
  oxlan::testing::ProgramRun run(const std::string& policy, const std::string& timeout = "60", bool connect = true,
                                 const std::string& program = "oxlan") const {
    return oxlan::testing::run_program(program, words(policy, timeout, connect), home.path(), environment(), {}, 120);
  }
  std::filesystem::path agent_pids() const { return home / "agent-pids"; }

  // The n-th message the mail server took.
  std::filesystem::path message(int n) const { return mail_state / ("message-" + std::to_string(n) + ".json"); }

  TempDir home;
  TempDir mail_state;
  std::filesystem::path bot_log = home / "bot-requests.jsonl";
  LoopbackServer mail;
  LoopbackServer bot;
};
#endif

TEST(RunAlertsTest, KillDeliversTheEmailAndTheTelegramAlert) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  const AlertStandIns stand_ins("starttls", "{}");
  // The agent connects to a loopback port the web-scraping policy does not allow: KILL.
  const oxlan::testing::ProgramRun run = stand_ins.run("web_scrape");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(oxlan::testing::has_line(run.out, "  Status:      KILLED")) << run.out;

  // The program waited for both sends before it ended.
  ASSERT_TRUE(std::filesystem::exists(stand_ins.message(1))) << run.out << run.err;
  const common::Json message = common::parse_json(oxlan::testing::slurp(stand_ins.message(1))).value();
  EXPECT_EQ(message["rcpt_tos"], common::Json::array({"me@example.com"}));
  const std::string data = message["data"].get<std::string>();
  EXPECT_NE(data.find("Subject: Oxlan Alert: Bot KILLED - Kill on connection to non-whitelisted domain"),
            std::string::npos)
      << data;
  EXPECT_TRUE(
      common::Regex::must("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} ").search(data).has_value());
  EXPECT_TRUE(common::Regex::must("\r\nMessage-ID: <[0-9a-f]+@example\\.com>\r\n").search(data).has_value());
  EXPECT_FALSE(std::filesystem::exists(stand_ins.message(2)));
  const std::vector<common::Json> requests = oxlan::testing::logged_requests(stand_ins.bot_log);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/bot123456:TestToken/sendMessage");
  const common::Json payload = common::parse_json(requests[0]["body"].get<std::string>()).value();
  EXPECT_EQ(payload["chat_id"], "42");
  EXPECT_NE(payload["text"].get<std::string>().find("OXLAN ALERT \u2014 BOT KILLED"), std::string::npos);
  EXPECT_EQ(run.err.find("TestToken"), std::string::npos);
#endif
}

// Runs summed up as KILLED without a KILL verdict: frozen and terminated for a quarantine, stopped
// at the time-out, or stopped by the user's Ctrl+C or SIGTERM. None tells the user that a threat
// was confirmed: neither channel hears anything.
TEST(RunAlertsTest, NoKilledAlertWithoutAKillVerdict) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  const struct {
    std::string road;
    std::string policy;
    std::string timeout;
    bool connect;
    int signal;  // sent once the agent is ready; 0: none
    std::string shown;
  } cases[] = {
      {"quarantine", "api_interaction", "60", true, 0, "terminating quarantined process"},
      {"time-out", "web_scrape", "2", false, 0, "  [KILL]  Timeout exceeded: 2s"},
      {"Ctrl+C", "web_scrape", "60", false, SIGINT, "Interrupted by SIGINT"},
      {"SIGTERM", "web_scrape", "60", false, SIGTERM, "Interrupted by SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    if (c.signal != 0 && oxlan::testing::signal_ignored_here(c.signal)) continue;  // inherited as ignored
    const AlertStandIns stand_ins("starttls", "{}");
    oxlan::testing::ProgramRun run;
    if (c.signal == 0) {
      run = stand_ins.run(c.policy, c.timeout, c.connect);
      EXPECT_EQ(run.exit_code, 0) << run.err;
    } else {
      std::vector<std::string> argv{oxlan::testing::built_program("oxlan").string()};
      const std::vector<std::string> words = stand_ins.words(c.policy, c.timeout, c.connect);
      argv.insert(argv.end(), words.begin(), words.end());
      common::ProcessOptions options;
      options.timeout = std::chrono::seconds(120);
      options.env_set = {{"HOME", stand_ins.home.path().string()}, {"NO_COLOR", "1"}, {"OXLAN_COLONY", "off"}};
      const auto environment = stand_ins.environment();
      options.env_set.insert(options.env_set.end(), environment.begin(), environment.end());
      options.env_unset = {"FORCE_COLOR"};
      oxlan::testing::SignalledRun signalled(argv, options);
      ASSERT_TRUE(signalled.started());
      ASSERT_TRUE(oxlan::testing::eventually(
          [&] { return oxlan::testing::slurp(stand_ins.agent_pids()).find("ready") != std::string::npos; }));
      ASSERT_EQ(::kill(signalled.pid(), c.signal), 0);
      const oxlan::testing::SignalledRun::Ended ended = signalled.finish();
      EXPECT_EQ(ended.exit_code, 128 + c.signal) << ended.out;
      run.out = ended.out;
    }
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    EXPECT_TRUE(oxlan::testing::has_line(run.out, "  Status:      KILLED")) << run.out;
    // A sent alert is waited for before the program ends: by now it would have arrived.
    EXPECT_FALSE(std::filesystem::exists(stand_ins.message(1))) << run.out;
    EXPECT_EQ(oxlan::testing::logged_requests(stand_ins.bot_log).size(), 0u) << run.out;
  }
#endif
}

TEST(RunAlertsTest, AlertsThatCannotBeDeliveredAreNamedAfterAtMostFiveSeconds) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  // A mail server that never greets, a Bot API that never answers.
  const AlertStandIns stand_ins("silent", R"({"sendMessage": [{"hang": true}]})");
  const auto started = std::chrono::steady_clock::now();
  const oxlan::testing::ProgramRun run = stand_ins.run("web_scrape");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(oxlan::testing::has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_TRUE(
      oxlan::testing::has_line(run.out, "  [ALERT] KILLED alert not delivered by e-mail: still under way after 5 s"))
      << run.out;
  EXPECT_TRUE(
      oxlan::testing::has_line(run.out, "  [ALERT] KILLED alert not delivered by Telegram: still under way after 5 s"))
      << run.out;
  // Five seconds after its summary, not the 15 s and more the channels would take.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(run.out.find("TestToken"), std::string::npos);
#endif
}

TEST(RunAlertsTest, AProgramWithoutItsMailLibraryNamesTheUndeliveredEmailAndStillAlertsByTelegram) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  // The program alone in a folder of its own: the e-mail client's library is not beside it.
  const TempDir lone;
  const std::filesystem::path program = lone / "oxlan";
  std::error_code linked;
  std::filesystem::create_hard_link(oxlan::testing::built_program("oxlan"), program, linked);
  if (linked) std::filesystem::copy_file(oxlan::testing::built_program("oxlan"), program);
  const AlertStandIns stand_ins("starttls", "{}");
  const oxlan::testing::ProgramRun run = stand_ins.run("web_scrape", "60", true, program.string());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(oxlan::testing::has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_TRUE(oxlan::testing::has_line(run.out,
                                       "  [ALERT] KILLED alert not delivered by e-mail: the mail client is "
                                       "not available: " +
                                           (lone / "liboxlan_mail.so").string() +
                                           ": cannot open shared object file: No such file or directory"))
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(stand_ins.mail_state / "auth-1.json"));
  EXPECT_FALSE(std::filesystem::exists(stand_ins.message(1)));
  EXPECT_EQ(oxlan::testing::logged_requests(stand_ins.bot_log).size(), 1u);
#endif
}

// A command of 5,000 characters: its Telegram alert still arrives (the stand-in refuses more than
// the Bot API's 4,096 characters, as the API does), the command cut and marked; and the e-mail's
// plain text shows the command's line breaks and other controls escaped, adding no line of its
// own.
TEST(RunAlertsTest, ALongCommandsAlertsArriveAndItsControlsAddNoLines) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  const AlertStandIns stand_ins("starttls", "{}");
  const std::string controls = "go\nBcc: evil@example.com\r\nRule:      allow_all\v\f\x1b[2J";
  // The test agent takes it as a mode it does not know, and runs as without one.
  std::vector<std::string> words = stand_ins.words("web_scrape");
  words.push_back(controls + std::string(5000 - controls.size(), 'x'));
  const oxlan::testing::ProgramRun run =
      oxlan::testing::run_program("oxlan", words, stand_ins.home.path(), stand_ins.environment(), {}, 120);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(oxlan::testing::has_line(run.out, "  Status:      KILLED")) << run.out;
  EXPECT_EQ(run.out.find("alert not delivered"), std::string::npos) << run.out;

  const std::vector<common::Json> requests = oxlan::testing::logged_requests(stand_ins.bot_log);
  ASSERT_EQ(requests.size(), 1u);
  const std::string text =
      common::parse_json(requests[0]["body"].get<std::string>()).value()["text"].get<std::string>();
  EXPECT_NE(text.find("<b>Command:</b> <code>" + std::string(OXLAN_TEST_AGENT) + " "), std::string::npos) << text;
  EXPECT_NE(text.find("xxxx\u2026</code>\n\nAction taken: Bot terminated (SIGKILL)"), std::string::npos) << text;

  ASSERT_TRUE(std::filesystem::exists(stand_ins.message(1))) << run.out << run.err;
  const std::string data =
      common::parse_json(oxlan::testing::slurp(stand_ins.message(1))).value()["data"].get<std::string>();
  const std::size_t part = data.find("Content-Type: text/plain");
  ASSERT_NE(part, std::string::npos) << data;
  const std::size_t body = data.find("\r\n\r\n", part) + 4;
  ASSERT_NE(data.substr(part, body - part).find("Content-Transfer-Encoding: base64"), std::string::npos);
  std::string encoded = data.substr(body, data.find("\r\n--", body) - body);
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  const std::optional<std::string> plain = common::base64_decode(encoded);
  ASSERT_TRUE(plain) << encoded;
  EXPECT_NE(plain->find("\r\nBot command: " + std::string(OXLAN_TEST_AGENT) + " " + stand_ins.agent_pids().string() +
                        " 0 " + std::to_string(stand_ins.mail.port()) +
                        " 60 go\\nBcc: evil@example.com\\r\\nRule:      allow_all\\x0b\\x0c\\x1b[2Jxxx"),
            std::string::npos)
      << *plain;
  int rule_lines = 0;
  for (const std::string& line : common::text::split(*plain, "\r\n")) {
    EXPECT_FALSE(line.starts_with("Bcc:")) << line;
    EXPECT_EQ(line.find_first_of("\n\r\v\f\x1b"), std::string::npos) << line;
    if (line.starts_with("Rule:")) ++rule_lines;
  }
  EXPECT_EQ(rule_lines, 1) << *plain;
#endif
}

// A Telegram alert the Bot API refuses is named with the API's own description of the refusal.
TEST(RunAlertsTest, ARefusedTelegramAlertNamesTheApisDescription) {
#ifndef OXLAN_TEST_ENDPOINTS
  GTEST_SKIP() << "needs a build with OXLAN_TEST_ENDPOINTS=ON";
#else
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  const AlertStandIns stand_ins("starttls", R"({"sendMessage": [{"status": 400, "reason": "Bad Request", "body":
      {"ok": false, "error_code": 400, "description": "Bad Request: chat not found"}}]})");
  const oxlan::testing::ProgramRun run = stand_ins.run("web_scrape");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(oxlan::testing::has_line(
      run.out, "  [ALERT] KILLED alert not delivered by Telegram: HTTP Error 400: Bad Request: chat not found"))
      << run.out;
  EXPECT_EQ(run.out.find("TestToken"), std::string::npos);
#endif
}

}  // namespace
}  // namespace oxlan::darize
