// A real SMTP exchange with a loopback mail server: STARTTLS required and verified against the
// test CA, the login refused, a greeting other than the ready reply, a server without STARTTLS,
// one that refuses it, one that offers no login; QUIT ends every dialogue past the greeting.
// Replies that trickle in, a caller's stop, hosts with an address that never answers, CRAM-MD5,
// and a trusted certificate for another host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "common/name_resolver.hpp"
#include "notifications/manager.hpp"
#include "notifications/smtp.hpp"
#include "support/loopback_servers.hpp"
#include "support/test_support.hpp"

namespace oxlan::notifications {
namespace {

using oxlan::testing::LoopbackServer;
using oxlan::testing::TempDir;
using std::chrono::steady_clock;

// Answers every host with the same addresses, in order.
class ListedAddresses : public common::NameResolver {
 public:
  explicit ListedAddresses(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
  common::Expected<std::vector<std::string>> resolve(std::string_view, std::stop_token,
                                                     std::chrono::milliseconds) const override {
    return addresses_;
  }

 private:
  std::vector<std::string> addresses_;
};

// A listener on a loopback address whose queue of unaccepted connections is full, so the kernel
// drops every further attempt to connect: a host that never answers, without leaving the machine.
class FullListener {
 public:
  FullListener(const char* address, int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &at.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 0) != 0) {
      throw std::runtime_error(std::string("cannot listen on ") + address);
    }
    // A backlog of 0 holds one connection: the first filler takes it, the second waits.
    for (int i = 0; i < 2; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at);
      pollfd connected{filler, POLLOUT, 0};
      if (i == 0 && ::poll(&connected, 1, 10'000) != 1) throw std::runtime_error("the queue did not fill");
    }
  }
  ~FullListener() {
    for (const int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
};

struct SmtpLoopbackFixture : ::testing::Test {
  TempDir state;

  void SetUp() override {
    if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  }
  LoopbackServer start(const std::string& mode) {
    const auto& certs = oxlan::testing::test_certificates();
    return LoopbackServer("smtp_server.py", {"--mode", mode, "--cert", certs.cert.string(), "--key", certs.key.string(),
                                             "--state", state.path().string()});
  }
  static SmtpOptions waiting(std::chrono::seconds wait) {
    SmtpOptions options;
    options.wait = wait;
    return options;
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

// However the bytes of a reply arrive, the wait for it ends within the wait of its start: at the
// greeting, at EHLO, at STARTTLS and, over TLS, at MAIL FROM. Each byte comes well within the
// wait, so a time-out on each read would never end the send.
TEST_F(SmtpLoopbackFixture, AReplyThatTricklesInEndsTheSendWithinOneWait) {
  constexpr std::chrono::seconds kWait{3};
  for (const char* mode : {"trickle-greeting", "trickle-ehlo", "trickle-starttls", "trickle-mail"}) {
    SCOPED_TRACE(mode);
    const TempDir fresh;
    const auto& certs = oxlan::testing::test_certificates();
    const LoopbackServer server("smtp_server.py", {"--mode", mode, "--cert", certs.cert.string(), "--key",
                                                   certs.key.string(), "--state", fresh.path().string()});
    NotificationManager sender = manager(account(server.port()), waiting(kWait));
    const auto began = steady_clock::now();
    const TestOutcome outcome = sender.send_test();
    const auto took = steady_clock::now() - began;
    EXPECT_EQ(outcome.message, "Failed to send: the server did not finish its reply within 3 s");
    EXPECT_TRUE(std::filesystem::exists(fresh / "trickle-1.json"));
    EXPECT_GE(took, kWait);
    // The other steps answer at once; the rest is room for a loaded machine.
    EXPECT_LT(took, kWait + std::chrono::seconds(6));
  }
}

// A caller's stop ends a send that waits on the server at once, whatever is left of its wait,
// before TLS and over it.
TEST_F(SmtpLoopbackFixture, AStopEndsASendThatWaitsOnTheServerAtOnce) {
  for (const char* mode : {"trickle-greeting", "trickle-mail"}) {
    SCOPED_TRACE(mode);
    const TempDir fresh;
    const auto& certs = oxlan::testing::test_certificates();
    const LoopbackServer server("smtp_server.py", {"--mode", mode, "--cert", certs.cert.string(), "--key",
                                                   certs.key.string(), "--state", fresh.path().string()});
    NotificationManager sender = manager(account(server.port()));
    std::stop_source stop;
    steady_clock::time_point stopped_at;
    std::jthread stopper([&] {
      if (oxlan::testing::wait_for_file(fresh / "trickle-1.json")) {
        stopped_at = steady_clock::now();
        stop.request_stop();
      }
    });
    const TestOutcome outcome = sender.send_test(stop.get_token());
    const auto ended_at = steady_clock::now();
    stopper.join();
    EXPECT_EQ(outcome.message, "Failed to send: the send was stopped");
    ASSERT_TRUE(stop.stop_requested());
    EXPECT_LT(ended_at - stopped_at, std::chrono::seconds(1));
    EXPECT_EQ(sender.get_stats()["fail_count"], 1);
  }
}

// Each address of the host gets its share of the connection's wait: one that never answers
// leaves time for the next, and when none answers the send still ends within the wait.
TEST_F(SmtpLoopbackFixture, EachAddressOfTheHostGetsItsShareOfTheConnectionWait) {
  constexpr std::chrono::seconds kWait{3};
  const LoopbackServer server = start("starttls");
  const FullListener unanswering("127.0.0.2", server.port());
  const FullListener also_unanswering("127.0.0.3", server.port());
  struct Case {
    std::vector<std::string> addresses;
    bool delivered;
  };
  const Case cases[] = {
      {{"127.0.0.2", "127.0.0.1"}, true},
      {{"127.0.0.2", "127.0.0.3", "127.0.0.1"}, true},
      {{"127.0.0.2", "127.0.0.3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses.front() + " first of " + std::to_string(c.addresses.size()));
    const ListedAddresses resolver(c.addresses);
    SmtpOptions options = waiting(kWait);
    options.resolver = &resolver;
    const auto began = steady_clock::now();
    const TestOutcome outcome = manager(account(server.port()), options).send_test();
    const auto took = steady_clock::now() - began;
    if (c.delivered) {
      EXPECT_EQ(outcome.message, "Test email sent to me@example.com");
    } else {
      EXPECT_EQ(outcome.message, "Failed to send: cannot connect to localhost:" + std::to_string(server.port()) +
                                     ": Connection timed out");
      EXPECT_GE(took, kWait);
    }
    EXPECT_LT(took, kWait + std::chrono::seconds(6));
  }
}

// CRAM-MD5 logs in with a server that offers only it; beside PLAIN, PLAIN is taken. A wrong
// password through CRAM-MD5 is the login kind.
TEST_F(SmtpLoopbackFixture, CramMd5LogsInWhereItIsOfferedAndPlainIsTakenBesideIt) {
  struct Case {
    const char* mode;
    const char* password;
    const char* mechanism;
    const char* answer;
  };
  const Case cases[] = {
      {"cram-md5", "secret", "CRAM-MD5", "Test email sent to me@example.com"},
      {"cram-md5-plain", "secret", "PLAIN", "Test email sent to me@example.com"},
      {"cram-md5", "wrong", "CRAM-MD5",
       "SMTP authentication failed \u2014 check username and password (use app password for Gmail)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.password);
    const TempDir fresh;
    const auto& certs = oxlan::testing::test_certificates();
    const LoopbackServer server("smtp_server.py", {"--mode", c.mode, "--cert", certs.cert.string(), "--key",
                                                   certs.key.string(), "--state", fresh.path().string()});
    EXPECT_EQ(manager(account(server.port(), c.password)).send_test().message, c.answer);
    ASSERT_TRUE(oxlan::testing::wait_for_file(fresh / "auth-1.json"));
    const common::Json auth = common::parse_json(oxlan::testing::slurp(fresh / "auth-1.json")).value();
    EXPECT_EQ(auth["mechanism"], c.mechanism);
    EXPECT_EQ(auth["tls"], true);
    EXPECT_EQ(auth["success"], std::string(c.password) == "secret");
    EXPECT_EQ(std::filesystem::exists(fresh / "message-1.json"), std::string(c.password) == "secret");
  }
}

// A certificate from a trusted CA that names another host is refused, for a host name and for
// an address, before any login.
TEST_F(SmtpLoopbackFixture, ATrustedCertificateForAnotherHostIsRefused) {
  const auto& certs = oxlan::testing::test_certificates();
  const LoopbackServer server("smtp_server.py",
                              {"--mode", "starttls", "--cert", certs.other_host_cert.string(), "--key",
                               certs.other_host_key.string(), "--state", state.path().string()});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    NotificationConfig config = account(server.port());
    config.smtp_host = host;
    const TestOutcome outcome = manager(config).send_test();
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Failed to send: the server's certificate is not trusted: "))
        << outcome.message;
    EXPECT_NE(outcome.message.find("mismatch"), std::string::npos) << outcome.message;
  }
  EXPECT_FALSE(std::filesystem::exists(state / "auth-1.json"));
}

}  // namespace
}  // namespace oxlan::notifications
