#pragma once
// The one object through which the system raises alerts about frozen and killed agents: it
// holds the e-mail settings and the Telegram channel, lets at most one alert through per
// 10-second window, and fans an accepted alert out to background threads, so the caller never
// waits on the network.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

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

// An alert that did not reach one of its channels: failed there, or still under way when its
// sender stopped waiting.
struct UndeliveredAlert {
  std::string action;   // "FROZEN" or "KILLED"
  std::string channel;  // "e-mail" or "Telegram"
  std::string reason;   // why, for a person to read
};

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
  // A stop request ends it at once, as a failure of the other kind.
  common::Expected<void> send_email(const Alert& alert, std::stop_token stop = {});
  // The test e-mail on the caller's thread, answered for a person to read; a stop request ends
  // it at once (the dashboard's, when it shuts down).
  TestOutcome send_test(std::stop_token stop = {});

  // Waits for the alert sends still running (e-mail and Telegram); true when none is left.
  bool wait_for_sends(std::chrono::milliseconds limit);
  std::size_t sends_in_flight() const { return email_sends_.in_flight() + telegram_.sends_in_flight(); }

  // Waits at most `limit` for the sends of the alerts accepted since the last call, then
  // answers those that did not arrive, each once. The sends still under way are given up on:
  // wait_for_reported_sends no longer waits for them.
  // `shown_wait` (default: `limit`) is the wait named for a send still under way.
  std::vector<UndeliveredAlert> settle_sends(std::chrono::milliseconds limit,
                                             std::optional<std::chrono::milliseconds> shown_wait = std::nullopt);
  // Waits for the sends that settle_sends has not given up on; true when none is left.
  bool wait_for_reported_sends(std::chrono::milliseconds limit);

 private:
  // One send of one alert on one channel, from its start to its outcome.
  struct Delivery {
    std::string action;
    std::string channel;
    bool finished = false;
    std::optional<std::string> failure;
    bool settled = false;  // answered by settle_sends: nobody waits for it any more
  };
  // A new delivery under way; its number for finish_delivery.
  std::uint64_t open_delivery(const std::string& action, const std::string& channel);
  void finish_delivery(std::uint64_t number, const common::Expected<void>& outcome);

  common::Expected<void> send_email_safe(const Alert& alert);

  const common::Clock& clock_;
  std::optional<SettingsSource> source_;
  std::shared_ptr<MailSender> mail_;
  mutable std::mutex config_mutex_;
  std::shared_ptr<const NotificationConfig> config_;
  // Before the channels: their sends report here until their threads are joined.
  std::mutex deliveries_mutex_;
  std::condition_variable deliveries_changed_;
  std::map<std::uint64_t, Delivery> deliveries_;  // unsettled, or settled and still under way
  std::uint64_t next_delivery_ = 1;
  TelegramNotifier telegram_;

  std::mutex send_lock_;
  std::optional<double> last_send_time_;  // monotonic seconds of the last accepted alert
  std::string last_action_;
  std::string last_agent_;
  std::atomic<std::uint64_t> send_count_{0};
  std::atomic<std::uint64_t> fail_count_{0};
  BackgroundSends email_sends_;
};

// The real delivery: the SMTP client's own library, loaded from the program's folder at the
// first e-mail (host names looked up by the context's resolver), and libcurl's HTTPS client aimed
// at the public Bot API (a test build may aim both at loopback stand-ins through
// OXLAN_TEST_BOT_API_URL and OXLAN_TEST_CA_FILE; a release build reads neither).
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

// Before the program ends: waits at most `limit` for the alert sends still running (but those
// already reported as not delivered), writing one line to `out` when that takes more than a
// second. Nothing when no alert was raised. True when no send runs any more; false while one
// still does (one given up on, or past the wait), on a thread that uses the program's static
// objects and its libraries' global state: the program must then end without tearing those down
// under it (std::_Exit, not a return from main).
bool finish_alert_sends(std::ostream& out, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same for one manager (nothing for none); true when no send is left.
bool finish_alert_sends(NotificationManager* manager, std::ostream& out, std::chrono::milliseconds limit);

// After a run: waits at most `limit` for the alerts raised so far (writing the same line when that
// takes more than a second), then answers those not delivered, with their reasons; the program's
// end does not wait for them again. Nothing for no manager.
std::vector<UndeliveredAlert> settle_alert_sends(NotificationManager* manager, std::ostream& out,
                                                 std::chrono::milliseconds limit);

}  // namespace oxlan::notifications
