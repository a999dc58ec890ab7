// The SMTP client as programs use it: its own library, loaded from the program's folder at the
// first e-mail. A send through it reaches the loopback mail server; the login and greeting
// refusals keep their kinds across the library's boundary (each side has its own copy of the
// error codes); a library that is missing or not one fails the send with a clear message.
#include "notifications/mail_library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "notifications/manager.hpp"
#include "support/loopback_servers.hpp"
#include "support/test_support.hpp"

namespace oxlan::notifications {
namespace {

using oxlan::testing::LoopbackServer;
using oxlan::testing::TempDir;

// Where the build puts the library: beside this suite, as beside every program.
std::filesystem::path library_folder() {
  return oxlan::testing::built_program(kMailLibraryFile).parent_path();
}

NotificationConfig library_account(int port, std::string password = "secret") {
  return NotificationConfig{true, "me@example.com", "localhost", port, "bot@example.com", std::move(password)};
}

TestOutcome send_test_through(const std::filesystem::path& folder, const NotificationConfig& config) {
  SmtpOptions options;
  options.ca_file = oxlan::testing::test_certificates().ca;
  common::ManualClock clock;
  NotificationManager manager(config, TelegramConfig{},
                              AlertDelivery{std::make_shared<LoadedSmtpMailSender>(folder, options), nullptr}, clock);
  return manager.send_test();
}

TEST(MailLibraryTest, SendsThroughTheLibraryAndEachRefusalKeepsItsKind) {
  if (!oxlan::testing::have_aiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps --tests)";
  struct Case {
    const char* mode;
    const char* password;
    std::string expected;  // "PORT" stands for the server's port
  };
  const std::vector<Case> cases = {
      {"starttls", "secret", "Test email sent to me@example.com"},
      {"starttls", "wrong",
       "SMTP authentication failed \u2014 check username and password (use app password for Gmail)"},
      {"bad-greeting", "secret", "Could not connect to localhost:PORT"},
      {"no-auth", "secret", "Failed to send: the server offers no authentication"},
  };
  const auto& certs = oxlan::testing::test_certificates();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.password);
    const TempDir state;
    const LoopbackServer server("smtp_server.py", {"--mode", c.mode, "--cert", certs.cert.string(), "--key",
                                                   certs.key.string(), "--state", state.path().string()});
    std::string expected = c.expected;
    if (const auto at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(server.port()));
    }
    const TestOutcome outcome = send_test_through(library_folder(), library_account(server.port(), c.password));
    EXPECT_EQ(outcome.message, expected);
    EXPECT_EQ(std::filesystem::exists(state / "message-1.json"), outcome.success);
  }
}

TEST(MailLibraryTest, ALibraryThatIsMissingOrNoLibraryFailsTheSendSayingSo) {
  const TempDir empty;
  const TempDir garbage;
  garbage.write(kMailLibraryFile, "not a library\n");
  struct Case {
    std::filesystem::path folder;
    std::string says;
  };
  // The dynamic loader's own words follow the library's path.
  const std::vector<Case> cases = {
      {empty.path(), (empty / kMailLibraryFile).string() + ": "},
      {garbage.path(), (garbage / kMailLibraryFile).string() + ": "},
      // Never looked for along the system's library path.
      {std::filesystem::path(), "the program's folder is not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const TestOutcome outcome = send_test_through(c.folder, library_account(1));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.message.starts_with("Failed to send: the mail client is not available: ")) << outcome.message;
    EXPECT_NE(outcome.message.find(c.says), std::string::npos) << outcome.message;
  }
}

}  // namespace
}  // namespace oxlan::notifications
