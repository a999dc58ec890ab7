#pragma once
// In-process stand-ins for the two ways alerts leave the process: a Bot API that answers from
// queues per method and records every call, and a mail sender that records every message.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/smtp.hpp"

namespace oxlan::notifications::testing {

struct BotCall {
  std::string token;
  std::string method;
  Json payload;
  std::chrono::seconds timeout;
};

using BotAnswer = common::Expected<std::optional<Json>>;

inline BotAnswer bot_ok(Json result) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return std::optional<Json>(std::move(reply));
}

inline BotAnswer bot_error(common::ErrorCode code, std::string message) {
  return common::Error{std::move(message), code};
}

// Answers each method from its queue (the last answer repeats; none: {"ok": true, "result":
// {}}). A getUpdates call moves `clock` (when given) by its long-poll time, as the service
// would take it to answer "nothing new". With `hold` set for a method, its calls wait until
// release(), or until their caller's stop, which fails them as the real client fails them.
class FakeBotApi : public BotApi {
 public:
  explicit FakeBotApi(common::ManualClock* clock = nullptr) : clock_(clock) {}

  void answer(const std::string& method, BotAnswer reply) {
    std::lock_guard lock(mutex_);
    answers_[method].push_back(std::move(reply));
  }

  BotAnswer call(std::string_view token, std::string_view method, const Json& payload, std::chrono::seconds timeout,
                 std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(BotCall{std::string(token), std::string(method), payload, timeout});
    if (clock_ != nullptr && method == "getUpdates" && payload.contains("timeout")) {
      clock_->advance(payload["timeout"].get<double>());
    }
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return held_ != method; })) {
      return bot_error(kBotApiNetworkError, "stopped");
    }
    auto& queue = answers_[std::string(method)];
    if (queue.empty()) return bot_ok(Json::object());
    BotAnswer reply = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return reply;
  }

  // Holds every call of `method` from now until release().
  void hold(std::string method) {
    std::lock_guard lock(mutex_);
    held_ = std::move(method);
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Waits until `count` calls of `method` have begun.
  void wait_for_calls(const std::string& method, std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return static_cast<std::size_t>(std::count_if(
                 calls_.begin(), calls_.end(), [&](const BotCall& call) { return call.method == method; })) >= count;
    });
  }

  std::vector<BotCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<BotCall> calls_of(const std::string& method) const {
    std::vector<BotCall> out;
    for (const BotCall& call : calls()) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }

 private:
  common::ManualClock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, std::deque<BotAnswer>> answers_;
  std::vector<BotCall> calls_;
  std::string held_;  // empty: none
};

// Records each message; answers `result`. With `hold` set, a send waits until release(), or
// until its caller's stop, which fails it as it fails the real sender.
class FakeMailSender : public MailSender {
 public:
  common::Expected<void> send(const NotificationConfig& config, const MailMessage& message,
                              std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sent.push_back(message);
    configs.push_back(config);
    released_.notify_all();
    if (!released_.wait(lock, stop, [this] { return !hold; })) {
      return common::Error{"the send was stopped", kSmtpOtherFailure};
    }
    return result;
  }
  // Waits until a send has begun.
  void wait_until_sending() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !sent.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    released_.notify_all();
  }
  // The texts sent so far, read safely while sends may still come from another thread.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const MailMessage& message : sent) texts.push_back(message.data);
    return texts;
  }

  std::vector<MailMessage> sent;
  std::vector<NotificationConfig> configs;
  common::Expected<void> result;
  bool hold = false;

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
};

}  // namespace oxlan::notifications::testing
