/*
 * Answers the dashboard's HTTP requests. The Host header is checked first, then the method picks a
 * branch, and apart from the page itself and the exchange of the opener code a request must carry
 * the session token before its route runs. The routes pass the work to the scan, settings, policy,
 * status and run members; only feedback is stored from here. body_allowance() applies the same
 * Host and token tests to the request head alone, so a change to who may call a route has to be
 * made in both places.
 */
#include "panel_host/dashboard.hpp"

#include <cstdio>
#include <ctime>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "gate_probe/scanner.hpp"
#include "panel_host/page.hpp"
#include "panel_host/request_frame.hpp"
#include "panel_host/url_notice.hpp"

namespace oxlan::panel_host {

namespace {

using common::Json;

// The page goes out before any token check, so nothing secret may be put into it. The policy
// allows inline script and style but limits connections to this origin, and both framing headers
// refuse embedding, the older one for browsers that do not know frame-ancestors.
void send_page(HttpExchange& exchange) {
  const std::string_view page = dashboard_page();
  exchange.send(200,
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Length", std::to_string(page.size())},
                 {"Cache-Control", "no-cache, no-store, must-revalidate"},
                 {"Pragma", "no-cache"},
                 {"Expires", "0"},
                 {"X-Frame-Options", "DENY"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy",
                  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'"}},
                page);
}

// The route's own answer of a request JSON body, as the run and policy routes take it.
nlohmann::json plain(const Json& body) {
  // nlohmann::json keeps object keys sorted, so the order in which the client wrote them does not
  // reach these routes.
  return nlohmann::json(body);
}

// Local time of `epoch` as the feedback stamp ("%Y%m%d_%H%M%S") and in ISO form with microseconds.
std::pair<std::string, std::string> local_times(double epoch) {
  const auto whole = static_cast<std::time_t>(epoch);
  // The cast above drops the fraction, which is taken up here: 1700000000.25 leaves 250000
  // microseconds. The clamp keeps the result within six digits, and makes it 0 for a negative
  // fraction.
  auto micros = static_cast<long>((epoch - static_cast<double>(whole)) * 1e6);
  micros = std::clamp(micros, 0L, 999999L);
  std::tm parts{};
  // localtime_r fills the caller's own struct; plain localtime shares one between threads, and
  // requests run on several.
  localtime_r(&whole, &parts);
  char stamp[32];
  char iso[48];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &parts);
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string iso_text = iso;
  // A whole second gets no fraction at all; otherwise it is padded to six digits, so 1500
  // microseconds give ".001500".
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    iso_text += fraction;
  }
  return {stamp, iso_text};
}

}  // namespace

std::string make_session_token() {
  return common::random_urlsafe(32);
}

// Members are built in the order the class declares them, so parts_ must stay declared before
// settings_ and status_. Both read from the member, since the parameter has been moved from by
// then.
Dashboard::Dashboard(PanelServices services, DashboardParts parts)
    : services_(services),
      parts_(std::move(parts)),
      scans_(services),
      settings_(services.context, services.alerts, parts_.bot_api, parts_.discover_budget),
      policies_(services),
      status_(services.context, parts_.monitor),
      runs_(services) {}

// Replaces a code not yet spent. Code and deadline change under one lock, so an exchange never
// pairs a new code with an old deadline.
void Dashboard::set_opener_code(std::string code, double valid_until) {
  const std::lock_guard hold(opener_lock_);
  opener_code_ = std::move(code);
  opener_valid_until_ = valid_until;
}

std::uint64_t Dashboard::body_allowance(const RequestHead& head) const {
  // Any other request is answered without its body being read: a client without the token
  // makes the service hold nothing for it.
  if (head.method() != "POST" || !host_ok(head.header("Host")) ||
      !token_ok(head.header("X-Session-Token"), session_token_)) {
    return 0;
  }
  const std::optional<std::string> path = route_path(head.target());
  if (!path) return 0;
  // The opener exchange normally comes without a token and so gets 0 above; it needs no body, as
  // its code travels in a header.
  return *path == "/api/scan/file" ? kMaxUploadBytes : kMaxJsonBytes;
}

void Dashboard::exchange_opener_code(HttpExchange& exchange) {
  bool granted = false;
  {
    // Comparing and spending happen under one hold, so of two requests with the same code only one
    // is granted. The reply is sent after the lock is released, so a slow client does not block
    // the others.
    const std::lock_guard hold(opener_lock_);
    // The deadline itself still counts: with 100.0 a code is taken at 100.0 and refused at 100.1.
    // A wrong code leaves the stored one unspent.
    if (opener_code_ && services_.context.clock.monotonic() <= opener_valid_until_ &&
        token_ok(exchange.header("X-Session-Code"), *opener_code_)) {
      granted = true;
      opener_code_.reset();
    }
  }
  if (!granted) {
    send_error(exchange, 403, "Invalid session code");
    return;
  }
  if (token_seen_) token_seen_();
  Json body = Json::object();
  body["token"] = session_token_;
  send_json(exchange, body);
}

// On false the 403 has already been sent, so the caller must return without answering again.
bool Dashboard::check_token(HttpExchange& exchange) {
  if (token_ok(exchange.header("X-Session-Token"), session_token_)) {
    if (token_seen_) token_seen_();
    return true;
  }
  send_error(exchange, 403, "Invalid session token");
  return false;
}

void Dashboard::handle(HttpExchange& exchange) {
  // Comes before everything else, the page included: a request made through a foreign name pointed
  // at this machine still carries that name in Host.
  if (!host_ok(exchange.header("Host"))) {
    send_error(exchange, 403, "Invalid Host header");
    return;
  }
  const std::string_view method = exchange.method();
  if (method == "GET") {
    do_get(exchange);
  } else if (method == "POST") {
    do_post(exchange);
  } else if (method == "DELETE") {
    do_delete(exchange);
  }
}

void Dashboard::do_get(HttpExchange& exchange) {
  const std::optional<std::string> path = route_path(exchange.target());
  if (!path) return;
  if (*path == "/" || *path == "/index.html") {
    send_page(exchange);
    return;
  }
  // A browser opening an address cannot add the token header, which is why the page is served
  // above this line. Below it even an unknown path needs the token: without one the answer is 403,
  // not 404.
  if (!check_token(exchange)) return;
  if (*path == "/api/status") {
    if (const std::optional<common::Json> report = status_.report(exchange.stop_token())) {
      send_json(exchange, *report);
    } else {
      send_error(exchange, 500, "The status report could not be made");
    }
  } else if (*path == "/api/history") {
    send_reply(exchange, scans_.history());
  } else if (*path == "/api/policies") {
    send_reply(exchange, policies_.list());
  } else if (*path == "/api/run/status") {
    send_reply(exchange, runs_.status());
  } else if (*path == "/api/notifications/config") {
    send_reply(exchange, settings_.email_settings());
  } else if (*path == "/api/telegram/config") {
    send_reply(exchange, settings_.telegram_settings());
  } else if (common::text::starts_with(*path, kPolicyPrefix) && common::text::ends_with(*path, kDetailsSuffix)) {
    send_reply(exchange, policies_.details(*path));
  } else {
    send_error(exchange, 404, "Not found");
  }
}

void Dashboard::do_delete(HttpExchange& exchange) {
  if (!check_token(exchange)) return;
  const std::optional<std::string> path = route_path(exchange.target());
  if (!path) return;
  if (common::text::starts_with(*path, kPolicyPrefix)) {
    send_reply(exchange, policies_.remove(*path));
  } else {
    send_error(exchange, 404, "Not found");
  }
}

void Dashboard::do_post(HttpExchange& exchange) {
  // The one POST that comes without the token: it is how the opened browser gets it.
  if (route_path(exchange.target()) == kSessionPath) {
    exchange_opener_code(exchange);
    return;
  }
  // A target without a path compares unequal to kSessionPath, so it also has to pass this check
  // before it is dropped below.
  if (!check_token(exchange)) return;
  const std::optional<std::string> path = route_path(exchange.target());
  if (!path) return;
  // Exceptions from the routes become replies here: a RequestFailure gives 400, another
  // std::exception 500. A route that has already answered should not throw, or a second reply
  // would follow the first.
  try {
    route_post(exchange, *path);
  } catch (const RequestFailure& failure) {
    // Whatever is wrong with the request itself is the client's to mend.
    send_error(exchange, 400, failure.kind() == RequestFailureKind::kJson ? "Invalid JSON" : failure.what());
  } catch (const std::exception& failure) {
    send_error(exchange, 500, failure.what());
  }
}

// Most branches send the Reply their handler returns. The file upload and the two test routes are
// given the exchange instead, and their answer is theirs to send. Bodies are read inside the
// branch, so an unknown path gets its 404 without any parsing.
void Dashboard::route_post(HttpExchange& exchange, const std::string& path) {
  if (path == "/api/scan/url") {
    send_reply(exchange, scans_.scan_url(read_json(exchange)));
  } else if (path == "/api/scan/cmd") {
    send_reply(exchange, scans_.scan_command(read_json(exchange)));
  } else if (path == "/api/scan/file") {
    scans_.upload(exchange);
  } else if (path == "/api/policy/generate") {
    send_reply(exchange, policies_.generate(plain(read_json(exchange))));
  } else if (path == "/api/policy/save") {
    send_reply(exchange, policies_.save(plain(read_json(exchange))));
  } else if (path == kUrlNoticePath) {
    send_reply(exchange, judge_notice_url(services_.context.paths, read_json(exchange)));
  } else if (path == "/api/history/clear") {
    send_reply(exchange, scans_.clear_history());
  } else if (path == "/api/run/start") {
    send_reply(exchange, runs_.start(plain(read_json(exchange))));
  } else if (path == "/api/run/action") {
    // Without a run there is nothing to act on, whatever the body says.
    if (!runs_.active_run()) {
      send_error(exchange, 400, "No active run");
      return;
    }
    send_reply(exchange, runs_.action(plain(read_json(exchange))));
  } else if (path == "/api/notifications/config") {
    send_reply(exchange, settings_.save_email_settings(exchange));
  } else if (path == "/api/notifications/test") {
    settings_.test_email(exchange);
  } else if (path == "/api/telegram/config") {
    send_reply(exchange, settings_.save_telegram_settings(exchange));
  } else if (path == "/api/telegram/test") {
    settings_.test_telegram(exchange);
  } else if (path == "/api/telegram/discover") {
    send_reply(exchange, settings_.discover_chat(exchange));
  } else if (path == "/api/feedback") {
    send_reply(exchange, save_feedback(read_json(exchange)));
  } else {
    send_error(exchange, 404, "Not found");
  }
}

Reply Dashboard::save_feedback(const Json& body) {
  const std::string suggestion(common::text::strip(text_member(body, "suggestion")));
  const std::string category(common::text::strip(text_member(body, "category", "Other")));
  // Tested after stripping, so a suggestion of blanks alone is refused too, before the folder is
  // opened.
  if (suggestion.empty()) return error_reply(400, "Missing suggestion");
  // Made through the handle of the folder that was checked: a link swapped in for a folder
  // after the check cannot take the suggestion elsewhere.
  const common::Expected<common::HeldFolder> folder =
      common::HeldFolder::open_private_below(services_.context.paths.oxlan_home(), services_.context.paths.feedback());
  if (!folder) return error_reply(500, folder.error());
  // One clock reading gives both forms, so the file name and the record inside agree on the
  // second.
  const auto [stamp, iso] = local_times(services_.context.clock.now());
  Json record = Json::object();
  record["timestamp"] = iso;
  record["category"] = category;
  record["suggestion"] = suggestion;
  // Two suggestions in one second get two files: a later one never replaces an earlier one.
  const common::Expected<std::filesystem::path> written =
      folder->write_exclusive("feedback_" + stamp + ".json", common::dumps_indented(record));
  if (!written) return error_reply(500, written.error());
  Json answer = Json::object();
  // The path comes from the write and not from the name asked for, since a second suggestion
  // within the same second lands in another file. The answer carries the compact stamp, while the
  // record holds the ISO time.
  answer["saved"] = written->string();
  answer["timestamp"] = stamp;
  return json_reply(std::move(answer));
}

}  // namespace oxlan::panel_host
