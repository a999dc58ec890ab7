// A real SMTP exchange with a loopback mail server: STARTTLS required and verified against the
// test CA, the login refused, a greeting other than the ready reply, a server without STARTTLS,
// one that refuses it, one that offers no login; QUIT ends every dialogue past the greeting.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "notifications/manager.hpp"
#include "notifications/smtp.hpp"
#include "support/loopback_servers.hpp"
#include "support/test_support.hpp"

namespace oxlan::notifications {
namespace {

using oxlan::testing::LoopbackServer;
using oxlan::testing::TempDir;

struct SmtpLoopbackFixture : ::testing::Test {
  TempDir state;

  void SetUp() override {
    if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps)";
  }
  LoopbackServer start(const std::string& mode) {
    const auto& certs = oxlan::testing::test_certificates();
    return LoopbackServer("smtp_server.py", {"--mode", mode, "--cert", certs.cert.string(), "--key", certs.key.string(),
                                             "--state", state.path().string()});
  }
  static NotificationConfig account(int port, std::string password = "secret") {
    return NotificationConfig{true, "me@example.com", "localhost", port, "bot@example.com", std::move(password)};
  }
  NotificationManager manager(const NotificationConfig& config, SmtpOptions options = {}) {
    if (!options.ca_file) options.ca_file = oxlan::testing::test_certificates().ca;
    return NotificationManager(config, TelegramConfig{},
                               AlertDelivery{std::make_shared<SmtpMailSender>(options), nullptr}, clock);
  }
  common::Json record(const char* name) {
    EXPECT_TRUE(oxlan::testing::wait_for_file(state / name)) << name;
    return common::parse_json(oxlan::testing::slurp(state / name)).value_or(common::Json());
  }
  common::ManualClock clock;
};

TEST_F(SmtpLoopbackFixture, GoodLoginOverStartTlsDeliversTheAlert) {
  const LoopbackServer server = start("starttls");
  NotificationManager sender = manager(account(server.port()));
  const TestOutcome outcome = sender.send_test();
  EXPECT_TRUE(outcome.success) << outcome.message;
  EXPECT_EQ(outcome.message, "Test email sent to me@example.com");
  const common::Json auth = record("auth-1.json");
  EXPECT_EQ(auth["tls"], true);
  EXPECT_EQ(auth["success"], true);
  const common::Json message = record("message-1.json");
  EXPECT_EQ(message["mail_from"], "bot@example.com");
  EXPECT_EQ(message["rcpt_tos"], common::Json::array({"me@example.com"}));
  const std::string data = message["data"];
  EXPECT_NE(data.find("Content-Type: multipart/alternative;"), std::string::npos);
  EXPECT_NE(data.find("Subject: Oxlan Alert: Bot TEST - This is a test notification from Oxlan Darize\r\n"),
            std::string::npos);
  EXPECT_NE(data.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(data.find("\r\nMessage-ID: <"), std::string::npos);
  EXPECT_EQ(record("quit-1.json")["tls"], true);
  EXPECT_EQ(sender.get_stats()["send_count"], 1);
}

TEST_F(SmtpLoopbackFixture, WrongPasswordIsTheLoginKindAndStillEndsWithQuit) {
  const LoopbackServer server = start("starttls");
  NotificationManager sender = manager(account(server.port(), "wrong"));
  EXPECT_EQ(sender.send_test().message,
            "SMTP authentication failed \u2014 check username and password (use app password for Gmail)");
  EXPECT_EQ(record("quit-1.json")["tls"], true);
  EXPECT_FALSE(std::filesystem::exists(state / "message-1.json"));
  EXPECT_EQ(sender.get_stats()["fail_count"], 1);
}

TEST_F(SmtpLoopbackFixture, AGreetingOtherThanReadyIsTheConnectKindAndNothingButQuitFollows) {
  for (const char* mode : {"bad-greeting", "greeting-250"}) {
    SCOPED_TRACE(mode);
    const TempDir fresh;
    const auto& certs = oxlan::testing::test_certificates();
    const LoopbackServer server("smtp_server.py", {"--mode", mode, "--cert", certs.cert.string(), "--key",
                                                   certs.key.string(), "--state", fresh.path().string()});
    EXPECT_EQ(manager(account(server.port())).send_test().message,
              "Could not connect to localhost:" + std::to_string(server.port()));
    ASSERT_TRUE(oxlan::testing::wait_for_file(fresh / "session-1.json"));
    const common::Json session = common::parse_json(oxlan::testing::slurp(fresh / "session-1.json")).value();
    EXPECT_EQ(session["lines"], common::Json::array({"QUIT\r\n"}));
  }
}

TEST_F(SmtpLoopbackFixture, WithALoginConfiguredAServerOfferingNoneGetsNoMail) {
  const LoopbackServer server = start("no-auth");
  NotificationManager sender = manager(account(server.port()));
  const TestOutcome outcome = sender.send_test();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.message, "Failed to send: the server offers no authentication");
  EXPECT_EQ(record("quit-1.json")["tls"], true);
  EXPECT_FALSE(std::filesystem::exists(state / "message-1.json"));
  EXPECT_EQ(sender.get_stats()["fail_count"], 1);
}

TEST_F(SmtpLoopbackFixture, ARefusedStartTlsEndsWithQuitAndNoLogin) {
  const LoopbackServer server = start("refuse-starttls");
  const TestOutcome outcome = manager(account(server.port())).send_test();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.message,
            "Failed to send: the server refused STARTTLS: 454 4.7.0 TLS not available due to "
            "temporary reason");
  EXPECT_EQ(record("quit-1.json")["tls"], false);
  EXPECT_FALSE(std::filesystem::exists(state / "auth-1.json"));
}

TEST_F(SmtpLoopbackFixture, RepliesSlippedInBeforeTheTlsSessionAreNeverTaken) {
  const LoopbackServer server = start("inject-after-starttls");
  const TestOutcome outcome = manager(account(server.port())).send_test();
  EXPECT_EQ(outcome.message, "Failed to send: the server sent more than its answer to STARTTLS");
  EXPECT_FALSE(std::filesystem::exists(state / "auth-1.json"));
}

TEST_F(SmtpLoopbackFixture, NoStartTlsOrAnUntrustedCertificateNeverSendsThePassword) {
  {
    const LoopbackServer plain = start("plain");
    const TestOutcome outcome = manager(account(plain.port())).send_test();
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Failed to send: ")) << outcome.message;
  }
  // The system's roots do not know the test CA.
  const LoopbackServer server = start("starttls");
  NotificationManager untrusting(account(server.port()), TelegramConfig{},
                                 AlertDelivery{std::make_shared<SmtpMailSender>(), nullptr}, clock);
  const TestOutcome outcome = untrusting.send_test();
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.message.starts_with("Failed to send: ")) << outcome.message;
  EXPECT_FALSE(std::filesystem::exists(state / "auth-1.json"));
}

TEST_F(SmtpLoopbackFixture, HostileHostsAreRefusedBeforeAnyConnection) {
  SmtpMailSender sender;
  for (const char* host : {"", "mail.example/x", "user@mail", "a b", "mail\r\nRCPT"}) {
    NotificationConfig config = account(25);
    config.smtp_host = host;
    const common::Expected<void> sent = sender.send(config, MailMessage{"a@b.c", "d@e.f", "x"});
    ASSERT_FALSE(sent) << host;
    EXPECT_EQ(sent.error_code(), kSmtpOtherFailure);
  }
}

}  // namespace
}  // namespace oxlan::notifications
