#pragma once
// What every dashboard request passes through: the loopback Host check, the session-token check,
// the route path of a target, the JSON body reader and the JSON answer writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "panel_host/http_server.hpp"
#include "panel_host/reply.hpp"

namespace oxlan::panel_host {

inline constexpr std::uint64_t kMaxUploadBytes = 52428800;  // 50 MiB
inline constexpr std::uint64_t kMaxJsonBytes = 1048576;     // 1 MiB

// True when the Host header (none: "") names the loopback: "127.0.0.1", "localhost" or "::1",
// with or without a port.
bool host_ok(std::string_view host_header);

// True when `presented` equals the session token (compared in constant time). An empty session
// token (no dashboard started) and any text outside ASCII are refused.
bool token_ok(std::string_view presented, std::string_view session_token);

// The path of a request target, for matching: no query, fragment or ";parameters", not
// percent-decoded; none when the target's authority is malformed.
std::optional<std::string> route_path(std::string_view target);

// Standard URL decoding of a name taken from a path: "%XX" is one byte, the bytes are read as
// UTF-8 (bad sequences become U+FFFD); a "%" without two hexadecimal digits and "+" stay.
std::string percent_decode(std::string_view text);

// The body as JSON: at most kMaxJsonBytes declared, strict UTF-8, then one JSON value that must
// be an object or null. Throws RequestFailure (kValue, kJson or kOther).
common::Json read_json(HttpExchange& exchange);

// A text member of a JSON body: `fallback` when absent; throws RequestFailure (kOther) for a
// null body or a member that is not text.
std::string text_member(const common::Json& body, std::string_view key, std::string_view fallback = {});

// Writes one JSON answer: "Content-Type", "Content-Length", "Cache-Control", then the body on
// one line with every character outside ASCII escaped.
void send_json(HttpExchange& exchange, const common::Json& body, int status = 200);
void send_error(HttpExchange& exchange, int status, std::string_view message);
void send_reply(HttpExchange& exchange, const Reply& reply);

}  // namespace oxlan::panel_host
