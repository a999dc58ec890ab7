// A sendMessage reply from the Bot API (or whoever answers in its place): the input's first line
// is the status line, the rest the body. Read as the client reads a finished exchange, then
// handed to the test send and to a supervised alert.
//   - A 2xx reply is taken exactly when its body is a JSON object or null; any other status is a
//     failure carrying that status, whose reason is printable ASCII from the status line (all of
//     it when it already was printable, at most 100 characters and without ": "), else from the
//     description of an error body, and whose text holds the printable part of that description.
//   - The bot token appears in no failure and no message.
//   - The test send answers the fixed text of each outcome, as valid UTF-8; the alert is counted
//     as sent or failed as the reply says, and waits for a decision only when a message came back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "notifications/bot_api.hpp"
#include "notifications/telegram.hpp"

namespace {

using namespace oxlan;
using Reply = common::Expected<std::optional<common::Json>>;

constexpr std::string_view kToken = "110201543:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
constexpr std::string_view kActionId = "fa11ed0c0de1";

// Answers every call with the same reply.
class ReplayBotApi : public notifications::BotApi {
 public:
  explicit ReplayBotApi(Reply reply) : reply_(std::move(reply)) {}
  Reply call(std::string_view, std::string_view method, const common::Json&, std::chrono::seconds,
             std::stop_token) override {
    if (method != "sendMessage") std::abort();
    return reply_;
  }

 private:
  Reply reply_;
};

// The status as the client reads it from "HTTP/1.1 403 Forbidden": three digits after the first
// blank; none for a line it would not take.
std::optional<long> status_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return std::nullopt;
  long status = 0;
  for (const char digit : line.substr(blank + 1, 3)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    status = status * 10 + (digit - '0');
  }
  if (line.size() > blank + 4 && line[blank + 4] != ' ') return std::nullopt;
  return status < 100 ? std::nullopt : std::optional<long>(status);
}

bool printable(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

void check_reply(const Reply& reply, long status, std::string_view line, std::string_view body) {
  if (!reply && reply.error().find(kToken) != std::string::npos) std::abort();
  if (status >= 200 && status <= 299) {
    const common::Expected<common::Json> parsed = common::parse_json(body);
    const bool taken = parsed && (parsed->is_null() || parsed->is_object());
    if (taken != reply.ok()) std::abort();
    if (reply && (parsed->is_null() ? reply->has_value() : (!reply->has_value() || **reply != *parsed))) std::abort();
    return;
  }
  if (reply || !reply.error_code().is<notifications::HttpStatus>() ||
      static_cast<long>(reply.error_code().as<notifications::HttpStatus>()) != status) {
    std::abort();
  }
  const std::string head = "HTTP Error " + std::to_string(status) + ": ";
  if (!reply.error().starts_with(head)) std::abort();
  const std::string reason = notifications::http_reason(reply.take_error());
  if (!printable(reason) || reason.size() > 200 || !reply.error().starts_with(head + reason)) std::abort();
  // The reason phrase proper: what follows the status code's blank.
  const std::size_t blank = line.find(' ', line.find(' ') + 1);
  const std::string_view phrase = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  if (!phrase.empty() && printable(phrase) && phrase.size() <= 100 && phrase.find(kToken) == std::string_view::npos &&
      phrase.find(": ") == std::string_view::npos && reason != phrase) {
    std::abort();
  }
  // A description of printable words that names no token is shown whole.
  const common::Expected<common::Json> parsed = common::parse_json(body, common::JsonReading::kLenient);
  if (parsed && parsed->is_object() && parsed->contains("description") && parsed->at("description").is_string()) {
    const std::string& description = parsed->at("description").get_ref<const std::string&>();
    if (printable(description) && description.size() <= 200 && description.find(kToken) == std::string::npos &&
        std::string_view(kToken).find(description) == std::string_view::npos &&
        reply.error().find(description) == std::string::npos) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::optional<long> status = status_of(line);
  if (!status) return 0;

  const Reply reply = notifications::read_bot_reply(*status, line, body, kToken);
  check_reply(reply, *status, line, body);

  common::ManualClock clock;
  notifications::TelegramNotifier notifier(notifications::TelegramConfig{std::string(kToken), "42"},
                                           std::make_shared<ReplayBotApi>(reply), clock);
  const notifications::TestOutcome test = notifier.send_test();
  if (test.success != reply.ok()) std::abort();
  if (!common::text::is_valid_utf8(test.message) || test.message.find(kToken) != std::string::npos) std::abort();
  if (reply) {
    if (test.message != "Test message sent to chat 42") std::abort();
  } else if (*status == 401) {
    if (test.message != "Invalid bot token \u2014 check your token from @BotFather") std::abort();
  } else if (*status == 400) {
    if (test.message != "Invalid chat ID \u2014 run 'oxlan setup telegram' to get your chat ID") std::abort();
  } else if (*status < 200 || *status > 299) {
    if (test.message !=
        "Telegram API error: " + std::to_string(*status) + " " + notifications::http_reason(reply.take_error())) {
      std::abort();
    }
  } else if (!test.message.starts_with("Failed to send: ")) {
    std::abort();
  }

  notifications::TelegramAlert alert;
  alert.action = "FROZEN";
  alert.reason = "Unauthorized network access: evil.example";
  alert.command = "agent --run";
  alert.supervised = true;
  alert.action_id = std::string(kActionId);
  const common::Expected<std::optional<std::string>> sent = notifier.deliver_alert(alert);
  if (sent.ok() != reply.ok() || (sent && *sent != std::optional<std::string>(kActionId))) std::abort();
  const common::Json stats = notifier.get_stats();
  const bool message_back = reply && reply->has_value() && !(*reply)->empty();
  if (stats.at("pending_actions") != (message_back ? 1 : 0)) std::abort();
  if (stats.at("send_count") != (reply ? 2 : 0) || stats.at("fail_count") != (reply ? 0 : 2)) std::abort();
  return 0;
}
