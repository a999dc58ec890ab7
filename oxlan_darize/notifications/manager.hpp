#pragma once
// The one object through which the system raises alerts about frozen and killed agents: it
// holds the e-mail settings and the Telegram channel, lets at most one alert through per
// 10-second window, and fans an accepted alert out to background threads, so the caller never
// waits on the network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/json_text.hpp"
#include "notifications/alert_text.hpp"
#include "notifications/background.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/settings.hpp"
#include "notifications/smtp.hpp"
#include "notifications/telegram.hpp"

namespace oxlan::notifications {

// How alerts leave the process: the real SMTP and Bot API clients in the program, fakes in
// tests.
struct AlertDelivery {
  std::shared_ptr<MailSender> mail;
  std::shared_ptr<BotApi> bot_api;
};

// Where the settings are reloaded from.
struct SettingsSource {
  const common::Environment& environment;
  common::UserPaths paths;
};

inline constexpr double kAlertWindowSeconds = 10.0;

class NotificationManager {
 public:
  // `clock` (monotonic time for the window, wall time for the e-mail's stamp) and `source`
  // outlive the manager.
  NotificationManager(NotificationConfig config, TelegramConfig telegram_config, AlertDelivery delivery,
                      const common::Clock& clock, std::optional<SettingsSource> source = std::nullopt);
  // Both records loaded from the context's environment and per-user folder.
  NotificationManager(const common::Context& context, AlertDelivery delivery);
  // Waits for the sends still running.
  ~NotificationManager();
  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  NotificationConfig config() const;
  void set_config(NotificationConfig config);
  TelegramNotifier& telegram() { return telegram_; }
  const TelegramNotifier& telegram() const { return telegram_; }
  // Both records anew from the settings source (nothing without one).
  void reload_config();

  bool is_configured() const { return email_configured() || telegram_configured(); }
  bool email_configured() const { return config().is_configured(); }
  bool telegram_configured() const { return telegram_.is_configured(); }
  // "Email (jo***@example.com) + Telegram (chat 42)", "Not configured" or "Disabled".
  std::string status_text() const;
  // "configured", "enabled", "recipient", "smtp_host", "smtp_port", "smtp_user", "send_count",
  // "fail_count", "telegram" (never the password).
  Json get_stats() const;

  // Sends `alert` through every configured channel on background threads. Only FROZEN, FREEZE,
  // KILLED and KILL (any case) are sent; at most one alert per window, except a KILLED alert
  // that follows a FROZEN one for the same agent (so nobody is left with buttons for a dead
  // agent). Never blocks on the network and never fails for a channel's failure.
  void send_alert(const Alert& alert);

  // The alert e-mail on the caller's thread; the error's code is one of smtp.hpp's kinds.
  common::Expected<void> send_email(const Alert& alert);
  // The test e-mail on the caller's thread, answered for a person to read.
  TestOutcome send_test();

  // Waits for the alert sends still running (e-mail and Telegram); true when none is left.
  bool wait_for_sends(std::chrono::milliseconds limit);
  std::size_t sends_in_flight() const { return email_sends_.in_flight() + telegram_.sends_in_flight(); }

 private:
  void send_email_safe(const Alert& alert);

  const common::Clock& clock_;
  std::optional<SettingsSource> source_;
  std::shared_ptr<MailSender> mail_;
  mutable std::mutex config_mutex_;
  std::shared_ptr<const NotificationConfig> config_;
  TelegramNotifier telegram_;

  std::mutex send_lock_;
  std::optional<double> last_send_time_;  // monotonic seconds of the last accepted alert
  std::string last_action_;
  std::string last_agent_;
  std::atomic<std::uint64_t> send_count_{0};
  std::atomic<std::uint64_t> fail_count_{0};
  BackgroundSends email_sends_;
};

// The real delivery: libcurl's SMTP and HTTPS clients, aimed at the public Bot API (a test
// build may aim both at loopback stand-ins through OXLAN_TEST_BOT_API_URL and
// OXLAN_TEST_CA_FILE; a release build reads neither).
AlertDelivery real_delivery(const common::Context& context);

// The process-wide manager, made on first use from `context` with the real delivery. It is
// never destroyed, so threads still sending at exit never meet a destroyed manager.
NotificationManager& get_notification_manager(const common::Context& context);
// Whether the process-wide manager has been made.
NotificationManager* existing_notification_manager();

// What the entry points pass on besides the reason.
struct AlertOptions {
  std::string policy_name;
  std::string rule_matched;
  std::string command;
  std::string mode = "autonomous";
  std::optional<Json> details;
};

// A FROZEN / KILLED alert through the process-wide manager; returns at once.
void notify_freeze(const common::Context& context, std::string reason, AlertOptions options = {});
void notify_kill(const common::Context& context, std::string reason, AlertOptions options = {});

// Before the program ends: waits at most `limit` for the alert sends still running, writing one
// line to `out` when that takes more than a second. Nothing when no alert was raised.
void finish_alert_sends(std::ostream& out, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same for one manager (nothing for none); true when no send is left.
bool finish_alert_sends(NotificationManager* manager, std::ostream& out, std::chrono::milliseconds limit);

}  // namespace oxlan::notifications
