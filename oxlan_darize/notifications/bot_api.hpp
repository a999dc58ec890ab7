#pragma once
// The one way to the Telegram Bot API: a method and its JSON payload as one HTTPS POST, the
// decoded reply back. Failures are values: an HTTP status outside 2xx carries its code, the
// rest one of the kinds below. The bot token travels in the URL path, so it never appears in a
// failure's text, and the client follows no redirect.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json_text.hpp"

namespace oxlan::notifications {

// Error codes of a Bot API call besides HTTP statuses (100 to 599).
enum class BotApiFailure {
  kNetworkError = 1,  // no answer, refused, TLS, time-out, stopped
  kBadReply,          // not UTF-8 or not JSON
  kWrongKind,         // JSON, but neither an object nor null
  kRefused,           // a token or method that is never sent
};
inline constexpr BotApiFailure kBotApiNetworkError = BotApiFailure::kNetworkError;
inline constexpr BotApiFailure kBotApiBadReply = BotApiFailure::kBadReply;
inline constexpr BotApiFailure kBotApiWrongKind = BotApiFailure::kWrongKind;
inline constexpr BotApiFailure kBotApiRefused = BotApiFailure::kRefused;
// An HTTP status other than 2xx, as the failure's code.
enum class HttpStatus : long {};

inline constexpr std::chrono::seconds kBotApiTimeout{15};

class BotApi {
 public:
  virtual ~BotApi() = default;
  // The reply object, or nullopt for a JSON null. `timeout` bounds the whole call, however its
  // bytes come; a stop request ends a call under way (a long poll, a silent server) within
  // about a second.
  virtual common::Expected<std::optional<common::Json>> call(std::string_view token, std::string_view method,
                                                             const common::Json& payload,
                                                             std::chrono::seconds timeout = kBotApiTimeout,
                                                             std::stop_token stop = {}) = 0;
};

// Where the Bot API is. Only the program's test builds and the tests set anything but the
// public service (see real_delivery in manager.hpp).
struct BotApiEndpoint {
  std::string base_url = "https://api.telegram.org";
  std::optional<std::filesystem::path> ca_file;  // none: the system's trusted roots
};

// The real client over libcurl: HTTPS only, certificates and host names verified, HTTP/1.1
// (the reason phrase of an error status is read from the status line), no redirects, a reply
// of at most 4 MiB.
class CurlBotApi : public BotApi {
 public:
  explicit CurlBotApi(BotApiEndpoint endpoint = {});
  common::Expected<std::optional<common::Json>> call(std::string_view token, std::string_view method,
                                                     const common::Json& payload,
                                                     std::chrono::seconds timeout = kBotApiTimeout,
                                                     std::stop_token stop = {}) override;

 private:
  BotApiEndpoint endpoint_;
};

// What a call answers once the server's reply is in: its HTTP status, its status line as sent
// ("HTTP/1.1 403 Forbidden") and its body. A status outside 2xx fails with "HTTP Error CODE: "
// and the reason phrase, followed by the API's description of the refusal where its body gives
// one ("HTTP Error 400: Bad Request: message is too long"). The token never appears in a
// failure's text.
common::Expected<std::optional<common::Json>> read_bot_reply(long status, std::string_view status_line,
                                                             std::string_view body, std::string_view token);

// The reason phrase of an HTTP-status failure: the text after "HTTP Error CODE: ", without the
// API's description after it.
std::string http_reason(const common::Error& error);

// `text` with every occurrence of `token` replaced by "<token>".
std::string redact_token(std::string text, std::string_view token);

}  // namespace oxlan::notifications
