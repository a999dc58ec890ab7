/*
 * Sends one Bot API request over libcurl and turns what comes back into a value or a coded
 * failure. call checks the token and the method name, sets up a handle for this one request and
 * blocks in easy_perform, while the callbacks fill an Exchange on its stack with the body and the
 * status line. A transfer that fails is reported from there; a finished one goes to
 * read_bot_reply, which judges the status first and the JSON second. Text from libcurl or the
 * server passes through redact_token before it enters a failure.
 */
#include "notifications/bot_api.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "notifications/curl_library.hpp"
#include "notifications/settings.hpp"

namespace oxlan::notifications {

namespace {

using namespace std::chrono_literals;

// 4 << 20 is 4,194,304 bytes; a body of exactly that size is still accepted.
constexpr std::size_t kReplyLimit = std::size_t{4} << 20;

// The state the libcurl callbacks share with call, reached through the raw pointer each of them
// gets as its user data.
struct Exchange {
  std::string body;
  std::string status_line;
  bool too_large = false;
  std::stop_token stop;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the stored body never passes the limit. Returning fewer bytes
  // than were offered makes libcurl end the transfer with a general write error; too_large tells
  // call the real cause.
  if (exchange->body.size() + bytes > kReplyLimit) {
    exchange->too_large = true;
    return 0;
  }
  exchange->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Header lines arrive one at a time, and an interim answer such as 100 Continue brings a status
  // line of its own. The last one wins, which is the one that belongs to the final status.
  if (line.starts_with("HTTP/")) exchange->status_line = std::string(common::text::rstrip(line));
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which call reports as
  // "stopped".
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

// What a server said, for messages to the user: printable ASCII only, at most `limit` characters.
std::string printable_words(std::string_view said, std::size_t limit) {
  std::string kept;
  for (const char c : said) {
    // Bytes from 0x80 up are dropped whether char is signed or not: they are either negative or
    // above 0x7e.
    if (c >= 0x20 && c < 0x7f && kept.size() < limit) kept += c;
  }
  return kept;
}

// The reason phrase of "HTTP/1.1 403 Forbidden".
std::string reason_phrase(std::string_view status_line) {
  const std::size_t first = status_line.find(' ');
  // In "HTTP/1.1 403 Forbidden" the spaces are at 8 and 12, so the phrase starts at 13. A line
  // that ends after the code has no second space and gives an empty phrase.
  const std::size_t second = first == std::string_view::npos ? first : status_line.find(' ', first + 1);
  return second == std::string_view::npos ? std::string() : printable_words(status_line.substr(second + 1), 100);
}

// The Bot API's own account of a refusal: the "description" of its error reply
// ({"ok": false, "error_code": 400, "description": "Bad Request: message is too long"}), which
// says what the status alone does not.
std::string api_description(std::string_view body) {
  const common::Expected<common::Json> parsed = common::parse_json(body, common::JsonReading::kLenient);
  // An error body that is no JSON object, such as a proxy's HTML page, only means there is no
  // description; the status is still reported.
  if (!parsed || !parsed->is_object()) return {};
  const auto found = parsed->find("description");
  if (found == parsed->end() || !found->is_string()) return {};
  return printable_words(found->get_ref<const std::string&>(), 200);
}

// The reason phrase, and the API's description after it where that adds to it ("Bad Request:
// message is too long" after "Bad Request" stands for both).
std::string refusal_text(const std::string& reason, const std::string& description) {
  if (description.empty() || description == reason) return reason;
  // "Forbidden" with "Forbidden: bot was blocked" gives the description alone; "Forbidden" with
  // "bot was blocked" gives "Forbidden: bot was blocked".
  if (reason.empty() || description.starts_with(reason + ": ")) return description;
  return reason + ": " + description;
}

bool is_method_name(std::string_view method) {
  // The name goes into the URL path unescaped, so letters alone are let through: a slash, a dot or
  // a question mark would change which address is called.
  if (method.empty() || method.size() > 64) return false;
  for (const char c : method) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

std::string redact_token(std::string text, std::string_view token) {
  // An empty token is found at every position, so the loop below would never end.
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "<token>");
  }
  return text;
}

// Relies on the message layout read_bot_reply builds: "HTTP Error 400: Bad Request: message is too
// long" gives "Bad Request". When the server sent no phrase, the first part of the description
// comes back instead.
std::string http_reason(const common::Error& error) {
  const std::size_t colon = error.message.find(": ");
  if (colon == std::string::npos) return {};
  const std::string_view rest = std::string_view(error.message).substr(colon + 2);
  return std::string(rest.substr(0, rest.find(": ")));
}

CurlBotApi::CurlBotApi(BotApiEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

common::Expected<std::optional<common::Json>> CurlBotApi::call(std::string_view token, std::string_view method,
                                                               const common::Json& payload,
                                                               std::chrono::seconds timeout, std::stop_token stop) {
  using Result = common::Expected<std::optional<common::Json>>;
  // Checked before the URL is built, since the token is put into its path as it stands.
  if (!is_valid_bot_token(token))
    return Result::failure("the bot token is not of the form the Bot API issues", kBotApiRefused);
  if (!is_method_name(method)) return Result::failure("not a Bot API method name", kBotApiRefused);
  if (common::Expected<void> loaded = load_curl(); !loaded) return Result::failure(loaded.error(), kBotApiNetworkError);

  const std::string url = endpoint_.base_url + "/bot" + std::string(token) + "/" + std::string(method);
  // libcurl does not copy the POST data but keeps the pointer, so this string must live until the
  // transfer ends. The exchange and the error buffer are likewise declared before the handle, so
  // they outlive it.
  const std::string body = common::dumps(payload);
  Exchange exchange;
  exchange.stop = stop;
  std::string error_buffer(CURL_ERROR_SIZE + 1, '\0');

  std::unique_ptr<CURL, decltype(CurlLibrary::easy_cleanup)> curl(curl_api().easy_init(), curl_api().easy_cleanup);
  if (!curl) return Result::failure("could not set up an HTTPS request", kBotApiNetworkError);
  curl_slist* headers = curl_api().slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(CurlLibrary::slist_free_all)> header_list(headers, curl_api().slist_free_all);
  // libcurl takes a time-out of 0 as none at all, so zero or less becomes one second (1000 ms).
  const long milliseconds = static_cast<long>(std::chrono::milliseconds(timeout.count() > 0 ? timeout : 1s).count());
  CURL* h = curl.get();
  curl_api().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A 3xx therefore arrives as an ordinary reply and fails by its status, and the token in the
  // path is not passed on to another host.
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_api().easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (endpoint_.ca_file) curl_api().easy_setopt(h, CURLOPT_CAINFO, endpoint_.ca_file->c_str());
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_api().easy_setopt(h, CURLOPT_POST, 1L);
  curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The whole exchange, from the name's look-up to the reply's last byte, ends within `timeout`:
  // a server that drips its answer a byte at a time gets no longer than a silent one.
  curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
  curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds);
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  // Progress calls are off by default; without this on_progress would not run and a stop request
  // would go unnoticed.
  curl_api().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_api().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_api().easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());

  const CURLcode code = curl_api().easy_perform(h);
  if (code != CURLE_OK) {
    // The later checks override the earlier: libcurl's own detail, then a stop, then the size
    // limit, with the general text for the code only if nothing else was said.
    std::string why = error_buffer.c_str();
    if (code == CURLE_ABORTED_BY_CALLBACK) why = "stopped";
    if (exchange.too_large) why = "the reply is larger than 4 MiB";
    if (why.empty()) why = curl_api().easy_strerror(code);
    return Result::failure(redact_token(why, token), exchange.too_large ? kBotApiBadReply : kBotApiNetworkError);
  }
  // An HTTP error status is still CURLE_OK to libcurl, so refusals come this way too.
  long status = 0;
  curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return read_bot_reply(status, exchange.status_line, exchange.body, token);
}

common::Expected<std::optional<common::Json>> read_bot_reply(long status, std::string_view status_line,
                                                             std::string_view body, std::string_view token) {
  using Result = common::Expected<std::optional<common::Json>>;
  // Judged before the body is parsed, so an error page that is not JSON still fails with its HTTP
  // status and not as a bad reply.
  if (status < 200 || status > 299) {
    return Result::failure(redact_token("HTTP Error " + std::to_string(status) + ": " +
                                            refusal_text(reason_phrase(status_line), api_description(body)),
                                        token),
                           static_cast<HttpStatus>(status));
  }
  common::Expected<common::Json> parsed = common::parse_json(body);
  if (!parsed) return Result::failure("the reply is not JSON: " + redact_token(parsed.error(), token), kBotApiBadReply);
  // A JSON null is a success with an empty optional, which callers must tell apart from a failure.
  if (parsed->is_null()) return std::optional<common::Json>{};
  if (!parsed->is_object()) {
    return Result::failure(std::string("expected a JSON object in the reply, got ") + parsed->type_name(),
                           kBotApiWrongKind);
  }
  return std::optional<common::Json>{std::move(*parsed)};
}

}  // namespace oxlan::notifications
