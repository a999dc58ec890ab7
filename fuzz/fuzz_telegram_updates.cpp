// A getUpdates reply from the Bot API (or whoever answers in its place) through the callback
// poll and chat discovery: presses handled or refused, chats found or not, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/json_text.hpp"
#include "fuzz_support.hpp"
#include "notifications/telegram.hpp"

namespace {

using namespace oxlan;

// Answers every call with the fuzzed reply; a long poll moves the clock by its poll time.
class ReplayBotApi : public notifications::BotApi {
 public:
  ReplayBotApi(common::Json reply, common::ManualClock& clock) : reply_(std::move(reply)), clock_(clock) {}
  common::Expected<std::optional<common::Json>> call(std::string_view, std::string_view, const common::Json& payload,
                                                     std::chrono::seconds, std::stop_token) override {
    clock_.advance(1.0 + (payload.contains("timeout") ? 10.0 : 0.0));
    if (!reply_.is_object()) return common::Error{"not an object"};
    return std::optional<common::Json>(reply_);
  }

 private:
  common::Json reply_;
  common::ManualClock& clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  common::Expected<common::Json> parsed = common::parse_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  common::ManualClock clock;
  auto api = std::make_shared<ReplayBotApi>(*parsed, clock);
  {
    notifications::TelegramNotifier notifier(notifications::TelegramConfig{"1:a", "42"}, api, clock);
    (void)notifier.poll_once();
    (void)notifier.poll_once();
  }
  (void)notifications::discover_chat_id(*api, clock, "1:a", 30);
  (void)notifications::discover_chat_id(*api, clock, "1:a", 30, "CODE");
  // Every id read as a whole number, and every text as a chat id someone might save.
  if (parsed->is_object() && parsed->contains("result") && (*parsed)["result"].is_array()) {
    for (const common::Json& update : (*parsed)["result"]) {
      (void)notifications::update_id_of(update);
      for (const common::Json& value : update.is_object() ? update : common::Json::object()) {
        (void)notifications::telegram_integer(value);
        (void)notifications::chat_id_text(value);
        if (value.is_string()) (void)notifications::is_valid_chat_id(value.get_ref<const std::string&>());
      }
    }
  }
  return 0;
}
