/*
 * Holds the checks and conversions between a raw HTTP exchange and the routes. Reading throws
 * RequestFailure, whose kind tells bad text, bad JSON and a wrong shape apart, while the host and
 * token checks just return false. Every JSON answer, errors and replies included, leaves through
 * send_json, so all carry the same headers.
 */
#include "panel_host/request_frame.hpp"

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace oxlan::panel_host {

bool host_ok(std::string_view host_header) {
  std::string_view host = host_header;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Host names ignore case: "LocalHost:8080" is "LocalHost" by now and matches once lowered.
  const std::string lowered = common::text::ascii_lower(host);
  return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "::1" || lowered.empty();
}

bool token_ok(std::string_view presented, std::string_view session_token) {
  // Without the first test, an empty presented token would equal an empty session token.
  if (session_token.empty() || !common::text::is_ascii(presented)) return false;
  return common::constant_time_equal(presented, session_token);
}

std::optional<std::string> route_path(std::string_view target) {
  const common::UrlParts parts = common::split_url(target);
  if (!parts.valid) return std::nullopt;
  return parts.path;
}

std::string percent_decode(std::string_view text) {
  // Bytes are decoded before UTF-8 is read, because one character can span several escapes:
  // "%C3%A9" gives two bytes, then one "é", while a lone "%FF" becomes U+FFFD.
  return common::text::decode_utf8_replace(common::percent_decode(text));
}

common::Json read_json(HttpExchange& exchange) {
  const std::string body = exchange.read_body(kMaxJsonBytes);
  if (!common::text::is_valid_utf8(body)) {
    throw RequestFailure(RequestFailureKind::kValue, "Request body is not valid UTF-8");
  }
  // A byte-order mark is no JSON white space.
  if (common::text::starts_with(body, "\xef\xbb\xbf")) {
    // Raised before parsing, so the caller gets this message rather than the parser's.
    throw RequestFailure(RequestFailureKind::kJson, "Unexpected UTF-8 byte-order mark");
  }
  common::Expected<common::Json> parsed = common::parse_json(body);
  if (!parsed) throw RequestFailure(RequestFailureKind::kJson, parsed.error());
  // Null passes here, so a route that needs members must still check; text_member does.
  if (!parsed->is_object() && !parsed->is_null()) {
    throw RequestFailure(RequestFailureKind::kOther,
                         "Request body must be a JSON object, not " + std::string(parsed->type_name()));
  }
  return std::move(*parsed);
}

std::string text_member(const common::Json& body, std::string_view key, std::string_view fallback) {
  // find() on a null body finds nothing, so without this test the fallback would be returned as if
  // the member were merely absent.
  if (!body.is_object()) throw RequestFailure(RequestFailureKind::kOther, "Request body must be a JSON object");
  const auto found = body.find(key);
  if (found == body.end()) return std::string(fallback);
  if (!found->is_string()) {
    throw RequestFailure(RequestFailureKind::kOther,
                         "'" + std::string(key) + "' must be a string, not " + std::string(found->type_name()));
  }
  return found->get<std::string>();
}

void send_json(HttpExchange& exchange, const common::Json& body, int status) {
  // Content-Length counts the bytes of this very string, so the body must be serialised before the
  // headers are built.
  const std::string text = common::dumps(body);
  exchange.send(status,
                {{"Content-Type", "application/json"},
                 {"Content-Length", std::to_string(text.size())},
                 {"Cache-Control", "no-cache, no-store"}},
                text);
}

void send_error(HttpExchange& exchange, int status, std::string_view message) {
  common::Json body = common::Json::object();
  body["error"] = std::string(message);
  send_json(exchange, body, status);
}

// The Reply holds the status first, but send_json takes the body first.
void send_reply(HttpExchange& exchange, const Reply& reply) {
  send_json(exchange, reply.body, reply.status);
}

}  // namespace oxlan::panel_host
