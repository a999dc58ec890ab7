#pragma once
// A dashboard world for the run and policy tests: a fresh home folder, the real process
// launcher (runs start real `sh`, `echo` and `sleep` children), a manual clock, a scanner
// without a signature memory and an alert manager whose e-mail is recorded, not sent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "gate_probe/scanner.hpp"
#include "notifications/alert_fakes.hpp"
#include "notifications/manager.hpp"
#include "panel_host/services.hpp"
#include "proc_control/system_world.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::testing {

inline notifications::NotificationConfig panel_mail_config() {
  notifications::NotificationConfig config;
  config.enabled = true;
  config.recipient = "jo@example.com";
  config.smtp_user = "bot@example.com";
  config.smtp_pass = "pw";
  return config;
}

struct PanelWorld {
  PanelWorld()
      : context{launcher, lookup, containers, clock, environment, common::UserPaths(home.path()), "/proc"},
        alerts(panel_mail_config(), notifications::TelegramConfig{}, notifications::AlertDelivery{mail, nullptr},
               clock),
        scanner(gate_probe::InputScanner::without_memory(clock)) {}
  PanelWorld(const PanelWorld&) = delete;
  PanelWorld& operator=(const PanelWorld&) = delete;

  panel_host::PanelServices services() { return panel_host::PanelServices{context, scanner, alerts}; }
  std::filesystem::path policies() const { return context.paths.policies(); }
  // The alert e-mails sent so far, once every send has finished.
  std::vector<std::string> sent_alerts() {
    EXPECT_TRUE(alerts.wait_for_sends(std::chrono::seconds(20)));
    return mail->messages();
  }

  TempDir home;
  proc_control::SystemProcessLauncher launcher{"/proc"};
  FakeLookup lookup;
  common::ManualClock clock;
  FakeContainerEngine containers{&clock};
  FakeEnvironment environment;
  common::Context context;
  std::shared_ptr<notifications::testing::FakeMailSender> mail =
      std::make_shared<notifications::testing::FakeMailSender>();
  notifications::NotificationManager alerts;
  gate_probe::InputScanner scanner;
};

}  // namespace oxlan::testing
