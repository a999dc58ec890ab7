#pragma once
// The alert settings from the page: GET/POST /api/notifications/config, POST
// /api/notifications/test, GET/POST /api/telegram/config, POST /api/telegram/test and POST
// /api/telegram/discover. Each route answers its own failures. Secrets never leave through
// these routes, and a secret that came from the environment is never written to config.json.
// The routes may be called from several request threads at once: saves of config.json go one
// after the other; a chat discovery, a test e-mail or a test message pressed while another one
// of its kind is under way is refused at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/json_text.hpp"
#include "panel_host/http_server.hpp"
#include "panel_host/reply.hpp"
#include "panel_host/solo_send.hpp"

namespace oxlan::notifications {
class BotApi;
class NotificationManager;
}  // namespace oxlan::notifications

namespace oxlan::panel_host {

// How long one discovery press may take, its every Bot API call included.
inline constexpr int kDiscoverSeconds = 10;

// A chat id the Bot API takes: a whole number, or "@" and a public channel's user name.
bool is_valid_chat_id(std::string_view chat_id);

class SettingsRoutes {
 public:
  // `alerts` is the running alert manager, whose settings a save replaces; `bot_api` carries the
  // chat discovery's requests. Both outlive the routes.
  SettingsRoutes(const common::Context& context, notifications::NotificationManager& alerts,
                 std::shared_ptr<notifications::BotApi> bot_api,
                 std::chrono::seconds discover_budget = std::chrono::seconds(kDiscoverSeconds));

  Reply email_settings() const;
  // The saves throw RequestFailure for a request that is wrong in itself (no JSON object, a
  // member of the wrong kind), as the other POST routes do.
  Reply save_email_settings(HttpExchange& exchange);
  // The test e-mail and the test message each go out on a thread of their own, which answers
  // the request when the send ends: however long the server takes, no request worker waits for
  // it. A press while one of its kind is under way is refused at once; a send that the
  // service's stop cuts short is not answered.
  void test_email(HttpExchange& exchange);
  Reply telegram_settings() const;
  Reply save_telegram_settings(HttpExchange& exchange);
  void test_telegram(HttpExchange& exchange);
  // The first press for a token answers a one-time code to send to the bot; the next one waits
  // for a message holding it and answers its chat. A press ends within its budget, and at once
  // when the service stops, whatever the Bot API does.
  Reply discover_chat(HttpExchange& exchange);

 private:
  struct Discovery {
    std::string token;
    std::string code;
    std::int64_t offset = 0;  // the first update made after the code
  };

  const common::Context& context_;
  notifications::NotificationManager& alerts_;
  std::shared_ptr<notifications::BotApi> bot_api_;
  std::chrono::seconds discover_budget_;
  std::mutex settings_lock_;
  std::mutex discovery_lock_;
  std::optional<Discovery> discovery_;
  // Last, so that they go first: their sends stop, and are waited for while the rest is still
  // there.
  SoloSend mail_test_;
  SoloSend telegram_test_;
};

}  // namespace oxlan::panel_host
