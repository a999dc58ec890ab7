/*
 * Turns freeze and kill events into e-mail and Telegram messages and keeps track of what became of
 * each one. An alert passes an action filter, a check for usable channels and a rate window in
 * send_alert, which then opens one numbered delivery per channel and hands the sending to
 * background threads. Those threads report to finish_delivery, and settle_sends or the wait
 * methods read the same map under the same mutex. Settings, window and deliveries each have their
 * own lock. The free functions at the end work on one process-wide manager and do the waiting
 * before a program ends.
 */
#include "notifications/manager.hpp"

#include <algorithm>
#include <exception>
#include <ostream>

#include "common/py_format.hpp"
#include "common/text.hpp"
#include "notifications/mail_library.hpp"

namespace oxlan::notifications {

namespace {

// Failed sends kept for settle_sends when nobody asks.
constexpr std::size_t kKeptFailures = 64;

// A masked address: the first two characters of the local part, "***@", the domain.
std::string masked(const std::string& recipient) {
  const std::size_t at = recipient.rfind('@');
  if (at == std::string::npos) return recipient;
  return std::string(common::text::head(recipient.substr(0, at), 2)) + "***@" + recipient.substr(at + 1);
}

// Anything but the two freeze words comes out as "KILLED", so the caller must have filtered the
// action first, as send_alert does. "FREEZE" gives "FROZEN" and "KILL" gives "KILLED".
std::string display_action(const std::string& upper) {
  return upper == "FREEZE" || upper == "FROZEN" ? "FROZEN" : "KILLED";
}

std::mutex& manager_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or write the slot only while holding manager_mutex(). It is a plain pointer, so program
// exit runs no destructor for the manager.
NotificationManager*& manager_slot() {
  static NotificationManager* manager = nullptr;
  return manager;
}

}  // namespace

NotificationManager::NotificationManager(NotificationConfig config, TelegramConfig telegram_config,
                                         AlertDelivery delivery, const common::Clock& clock,
                                         std::optional<SettingsSource> source)
    : clock_(clock),
      source_(std::move(source)),
      mail_(std::move(delivery.mail)),
      config_(std::make_shared<const NotificationConfig>(std::move(config))),
      telegram_(std::move(telegram_config), std::move(delivery.bot_api), clock) {}

// The settings source copies the paths but holds the environment by reference, so the context's
// environment must live as long as the manager.
NotificationManager::NotificationManager(const common::Context& context, AlertDelivery delivery)
    : NotificationManager(NotificationConfig::load(context.environment, context.paths),
                          TelegramConfig::load(context.environment, context.paths), std::move(delivery), context.clock,
                          SettingsSource{context.environment, context.paths}) {}

// Members are destroyed in reverse order of declaration: email_sends_ goes first, then telegram_,
// while the delivery map, its mutex and mail_ still exist. Moving those declarations could let a
// last send report into destroyed members.
NotificationManager::~NotificationManager() = default;

// Hands out a copy, so a caller works with one consistent record even if set_config swaps it
// meanwhile.
NotificationConfig NotificationManager::config() const {
  std::lock_guard lock(config_mutex_);
  return *config_;
}

void NotificationManager::set_config(NotificationConfig config) {
  // Built before the lock is taken, so readers in config() are not held up by the allocation.
  auto replacement = std::make_shared<const NotificationConfig>(std::move(config));
  std::lock_guard lock(config_mutex_);
  config_ = std::move(replacement);
}

void NotificationManager::reload_config() {
  if (!source_) return;
  set_config(NotificationConfig::load(source_->environment, source_->paths));
  telegram_.set_config(TelegramConfig::load(source_->environment, source_->paths));
}

std::string NotificationManager::status_text() const {
  const NotificationConfig email = config();
  std::vector<std::string> parts;
  if (email.enabled && email.is_configured()) parts.push_back("Email (" + masked(email.recipient) + ")");
  if (telegram_.is_configured()) parts.push_back("Telegram (chat " + telegram_.config().chat_id + ")");
  if (!parts.empty()) return common::text::join(parts, " + ");
  // Reached when neither channel is listed: e-mail that is switched on but incomplete reads "Not
  // configured", e-mail switched off reads "Disabled".
  return email.enabled ? "Not configured" : "Disabled";
}

Json NotificationManager::get_stats() const {
  const NotificationConfig email = config();
  Json stats = Json::object();
  stats["configured"] = is_configured();
  stats["enabled"] = email.enabled;
  stats["recipient"] = email.recipient;
  stats["smtp_host"] = email.smtp_host;
  stats["smtp_port"] = email.smtp_port;
  stats["smtp_user"] = email.smtp_user;
  // These two counters cover e-mail only, alerts and test messages alike; Telegram's figures come
  // from its own object below.
  stats["send_count"] = send_count_.load();
  stats["fail_count"] = fail_count_.load();
  stats["telegram"] = telegram_.get_stats();
  return stats;
}

void NotificationManager::send_alert(const Alert& alert) {
  const std::string upper = common::text::upper(alert.action);
  if (upper != "FROZEN" && upper != "KILLED" && upper != "FREEZE" && upper != "KILL") return;
  // Checked before the window, so an alert with nowhere to go does not use up the window for a
  // later one.
  const bool email_ok = email_configured();
  const bool telegram_ok = telegram_configured();
  if (!email_ok && !telegram_ok) {
    OXLAN_LOG(logger(), kDebug, "Notification skipped: no channels configured");
    return;
  }
  Alert accepted = alert;
  accepted.action = display_action(upper);
  {
    // The check and the update happen under one lock; otherwise two threads raising alerts
    // together could both find the window open.
    std::lock_guard lock(send_lock_);
    const double now = clock_.monotonic();
    // The separator keeps the two fields apart: without it, command "ab" with policy "c" would
    // equal command "a" with policy "bc".
    const std::string agent = alert.command + '\x1f' + alert.policy_name;
    // Say a FROZEN alert is accepted at 100.0. A KILLED one for the same agent at 103.0 passes and
    // restarts the window; another KILLED at 104.0 is dropped, because the last action is now
    // KILLED. At 113.0 the difference is 10.0, no longer below the limit, so the next alert
    // passes.
    const bool ends_frozen_agent = accepted.action == "KILLED" && last_action_ == "FROZEN" && last_agent_ == agent;
    if (last_send_time_ && now - *last_send_time_ < kAlertWindowSeconds && !ends_frozen_agent) {
      OXLAN_LOG(
          logger(), kDebug,
          "Notification skipped: rate limit (" + common::format_fixed(now - *last_send_time_, 1) + "s since last)");
      return;
    }
    // The window starts at acceptance, whatever the sends come to. A skipped alert returns above
    // and does not extend it.
    last_send_time_ = now;
    last_action_ = accepted.action;
    last_agent_ = agent;
  }
  if (email_ok) {
    // Opened before the thread starts, so finish_delivery finds the number however fast the send
    // is, and a settle_sends call right after this method already counts it.
    const std::uint64_t delivery = open_delivery(accepted.action, "e-mail");
    email_sends_.start("oxlan-email", [this, accepted, delivery] {
      common::Expected<void> outcome = common::Error{"the send ended unexpectedly"};
      // An exception becomes a failed outcome, so finish_delivery still runs. Without that the
      // delivery would stay unfinished and settle_sends would wait out its whole limit.
      try {
        outcome = send_email_safe(accepted);
      } catch (const std::exception& error) {
        outcome = common::Error{error.what()};
      }
      finish_delivery(delivery, outcome);
    });
  }
  if (telegram_ok) {
    TelegramAlert message;
    message.action = accepted.action;
    message.reason = accepted.reason;
    message.policy_name = accepted.policy_name;
    // The matched rule wins; without one the action decides, so a FROZEN alert with no rule is
    // shown as "SUSPICIOUS".
    message.risk_level = !accepted.rule_matched.empty() ? accepted.rule_matched
                         : accepted.action == "KILLED"  ? "DANGEROUS"
                                                        : "SUSPICIOUS";
    message.command = accepted.command;
    message.supervised = accepted.mode == "supervised";
    const std::uint64_t delivery = open_delivery(accepted.action, "Telegram");
    telegram_.send_alert_bg(std::move(message), [this, delivery](const common::Expected<void>& outcome) {
      finish_delivery(delivery, outcome);
    });
  }
}

std::uint64_t NotificationManager::open_delivery(const std::string& action, const std::string& channel) {
  std::lock_guard lock(deliveries_mutex_);
  // Numbers only grow, so the map's order is the order in which deliveries were opened. The
  // trimming in finish_delivery relies on this to drop the oldest first.
  const std::uint64_t number = next_delivery_++;
  Delivery delivery;
  delivery.action = action;
  delivery.channel = channel;
  deliveries_[number] = std::move(delivery);
  return number;
}

void NotificationManager::finish_delivery(std::uint64_t number, const common::Expected<void>& outcome) {
  {
    std::lock_guard lock(deliveries_mutex_);
    const auto found = deliveries_.find(number);
    if (found == deliveries_.end()) return;
    // A settled delivery was already answered as still under way, so even a late failure is
    // dropped here and not reported a second time.
    if (found->second.settled || outcome) {
      deliveries_.erase(found);  // delivered, or already reported: nobody asks about it again
    } else {
      found->second.finished = true;
      found->second.failure = outcome.error();
      // A program that never settles (the dashboard) keeps only the latest failures.
      std::size_t failures = static_cast<std::size_t>(std::count_if(
          deliveries_.begin(), deliveries_.end(), [](const auto& entry) { return entry.second.finished; }));
      // With 65 finished failures the one with the lowest number is erased and the loop stops at
      // 64. Deliveries under way are stepped over, since their threads have yet to report.
      for (auto entry = deliveries_.begin(); failures > kKeptFailures && entry != deliveries_.end();) {
        if (entry->second.finished) {
          entry = deliveries_.erase(entry);
          --failures;
        } else {
          ++entry;
        }
      }
    }
  }
  // Also needed after an erase, because removing the last open delivery is what makes the waiters'
  // condition true.
  deliveries_changed_.notify_all();
}

std::vector<UndeliveredAlert> NotificationManager::settle_sends(std::chrono::milliseconds limit,
                                                                std::optional<std::chrono::milliseconds> shown_wait) {
  std::unique_lock lock(deliveries_mutex_);
  // True for an empty map too, so with nothing to wait for the call returns at once.
  const auto all_finished = [this] {
    return std::all_of(deliveries_.begin(), deliveries_.end(),
                       [](const auto& entry) { return entry.second.settled || entry.second.finished; });
  };
  // The result is not needed: the loop below tells from each entry whether it finished or ran out
  // of time.
  deliveries_changed_.wait_for(lock, limit, all_finished);
  std::vector<UndeliveredAlert> undelivered;
  const std::string waited = common::format_fixed(std::chrono::duration<double>(shown_wait.value_or(limit)).count(), 0);
  for (auto entry = deliveries_.begin(); entry != deliveries_.end();) {
    Delivery& delivery = entry->second;
    if (delivery.settled) {
      ++entry;
      continue;
    }
    if (!delivery.finished) {
      undelivered.push_back({delivery.action, delivery.channel, "still under way after " + waited + " s"});
      // Marked and kept, not erased: both waits now pass over it, and finish_delivery removes it
      // when its thread reports.
      delivery.settled = true;
      ++entry;
      continue;
    }
    if (delivery.failure) undelivered.push_back({delivery.action, delivery.channel, *delivery.failure});
    entry = deliveries_.erase(entry);
  }
  return undelivered;
}

bool NotificationManager::wait_for_reported_sends(std::chrono::milliseconds limit) {
  std::unique_lock lock(deliveries_mutex_);
  return deliveries_changed_.wait_for(lock, limit, [this] {
    return std::all_of(deliveries_.begin(), deliveries_.end(),
                       [](const auto& entry) { return entry.second.settled || entry.second.finished; });
  });
}

common::Expected<void> NotificationManager::send_email(const Alert& alert, std::stop_token stop) {
  // One snapshot supplies the sender, the recipient and the server settings, so a reload during
  // the send cannot mix two records.
  const NotificationConfig current = config();
  const AlertEmail email = format_alert_email(alert, clock_);
  const common::Expected<MailMessage> message =
      build_mail_message(email, current.smtp_user, current.recipient, clock_.now());
  // Failures that come before the SMTP dialogue carry a code as well, so send_test can compare
  // codes in the same way for all of them.
  if (!message) return common::Error{message.error(), kSmtpOtherFailure};
  if (!mail_) return common::Error{"no mail sender", kSmtpOtherFailure};
  return mail_->send(current, *message, std::move(stop));
}

common::Expected<void> NotificationManager::send_email_safe(const Alert& alert) {
  const common::Expected<void> sent = send_email(alert);
  if (sent) {
    ++send_count_;
    // The reason is cut to 50 and its control characters are escaped, so the text cannot break up
    // the log line.
    OXLAN_LOG(logger(), kInfo,
              "Email notification sent: " + alert.action + " \u2014 " +
                  common::text::escape_control(common::text::head(alert.reason, 50)));
  } else {
    ++fail_count_;
    OXLAN_LOG(logger(), kWarning, "Email notification failed: " + common::text::escape_control(sent.error()));
  }
  return sent;
}

// Calls send_email directly, so a test neither waits for the alert window nor starts one, and it
// never appears among the deliveries. It does count in the e-mail totals.
TestOutcome NotificationManager::send_test(std::stop_token stop) {
  const NotificationConfig current = config();
  if (!current.is_configured()) {
    return {false, "Notification not configured (missing recipient, SMTP user, or password)"};
  }
  Alert test;
  test.action = "TEST";
  test.reason = "This is a test notification from Oxlan Darize";
  test.policy_name = "test";
  test.rule_matched = "Test rule";
  test.command = "oxlan test";
  const common::Expected<void> sent = send_email(test, std::move(stop));
  if (sent) {
    ++send_count_;
    return {true, "Test email sent to " + current.recipient};
  }
  ++fail_count_;
  if (sent.error_code() == kSmtpLoginRefused) {
    return {false, "SMTP authentication failed \u2014 check username and password (use app password for Gmail)"};
  }
  if (sent.error_code() == kSmtpGreetingRefused) {
    return {false, "Could not connect to " + current.smtp_host + ":" + std::to_string(current.smtp_port)};
  }
  return {false, "Failed to send: " + sent.error()};
}

bool NotificationManager::wait_for_sends(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool email_done = email_sends_.wait_idle(limit);
  // Both channels share one limit: if e-mail takes 2000 of 5000 ms, Telegram gets about 3000.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Telegram's wait stands first so that it runs even when e-mail timed out; the floor of zero
  // covers a deadline already passed.
  return telegram_.wait_for_sends(std::max(left, std::chrono::milliseconds(0))) && email_done;
}

AlertDelivery real_delivery(const common::Context& context) {
  BotApiEndpoint endpoint;
  SmtpOptions smtp;
  smtp.resolver = context.resolver;
#ifdef OXLAN_TEST_ENDPOINTS
  // Test builds only: the loopback stand-ins of the end-to-end tests.
  if (const auto url = context.environment.get("OXLAN_TEST_BOT_API_URL"); url && !url->empty()) {
    endpoint.base_url = *url;
  }
  if (const auto ca = context.environment.get("OXLAN_TEST_CA_FILE"); ca && !ca->empty()) {
    endpoint.ca_file = *ca;
    smtp.ca_file = *ca;
  }
#endif
  return AlertDelivery{std::make_shared<LoadedSmtpMailSender>(common::program_folder(context), smtp),
                       std::make_shared<CurlBotApi>(endpoint)};
}

// The context matters only on the first call; later calls return the existing manager whatever
// context they pass.
NotificationManager& get_notification_manager(const common::Context& context) {
  std::lock_guard lock(manager_mutex());
  NotificationManager*& manager = manager_slot();
  // Made once and never destroyed: alert threads may still run while the program exits.
  if (manager == nullptr) manager = std::make_unique<NotificationManager>(context, real_delivery(context)).release();
  return *manager;
}

// Null until get_notification_manager has run, which lets the exit path find out that no alert was
// raised without creating a manager.
NotificationManager* existing_notification_manager() {
  std::lock_guard lock(manager_mutex());
  return manager_slot();
}

namespace {

Alert entry_alert(const char* action, std::string reason, AlertOptions options) {
  Alert alert;
  alert.action = action;
  alert.reason = std::move(reason);
  alert.policy_name = std::move(options.policy_name);
  alert.rule_matched = std::move(options.rule_matched);
  alert.command = std::move(options.command);
  alert.mode = std::move(options.mode);
  alert.details = std::move(options.details);
  return alert;
}

}  // namespace

void notify_freeze(const common::Context& context, std::string reason, AlertOptions options) {
  get_notification_manager(context).send_alert(entry_alert("FROZEN", std::move(reason), std::move(options)));
}

void notify_kill(const common::Context& context, std::string reason, AlertOptions options) {
  get_notification_manager(context).send_alert(entry_alert("KILLED", std::move(reason), std::move(options)));
}

bool finish_alert_sends(NotificationManager* manager, std::ostream& out, std::chrono::milliseconds limit) {
  if (manager == nullptr) return true;
  // Splits the limit around the message: 20000 ms becomes 1000 silent and 19000 after the line,
  // while 500 ms becomes 500 and then 0.
  const std::chrono::milliseconds first = std::min(limit, std::chrono::milliseconds(1000));
  if (manager->wait_for_reported_sends(first)) return true;
  out << "  Waiting for alerts to be sent..." << std::endl;
  return manager->wait_for_reported_sends(limit - first);
}

std::vector<UndeliveredAlert> settle_alert_sends(NotificationManager* manager, std::ostream& out,
                                                 std::chrono::milliseconds limit) {
  if (manager == nullptr) return {};
  const std::chrono::milliseconds first = std::min(limit, std::chrono::milliseconds(1000));
  if (!manager->wait_for_reported_sends(first)) out << "  Waiting for alerts to be sent..." << std::endl;
  // Called even when the first wait succeeded, because it is what collects the failures. The full
  // limit goes along as the shown wait: with 20000 ms it waits at most 19000 here, yet reports "20
  // s".
  return manager->settle_sends(limit - first, limit);
}

bool finish_alert_sends(std::ostream& out, std::chrono::milliseconds limit) {
  NotificationManager* const manager = existing_notification_manager();
  (void)finish_alert_sends(manager, out, limit);
  // The wait's own result is ignored because it passes over deliveries that were given up on. The
  // in-flight count includes their threads, which may still be running.
  return manager == nullptr || manager->sends_in_flight() == 0;
}

}  // namespace oxlan::notifications
